#pragma once
// Who a text message names: members by their user id or "@" and localpart,
// and in servers the members of the roles it names with "@роль:".

#include "protocol/line_codec.hpp"

#include "client/types.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::worker {

inline constexpr std::size_t kMaxMentions = 25;

bool contains_at_sign(std::string_view body);
bool has_role_mention(std::string_view body);

// The role slugs a body names: each white-space word that begins with
// "@роль:", after the marker, trailing ")?!:,." removed, lower-cased.
std::set<std::string> role_mention_slugs(std::string_view body);
// A role's slug: its trimmed name's words (runs of letters, digits and "_")
// joined with "-", lower-cased.
std::string role_slug(std::string_view name);

// The members of the named roles, from an "app.kiv.server_roles" content.
std::set<std::string> collect_role_members(const json& roles_content,
                                           const std::set<std::string>& slugs);

// Up to 25 joined members other than the sender, in the library's order,
// named in the body or in a named role.
std::vector<std::string> collect_mentioned_members(
    std::string_view body, const std::vector<matrix::client::Member>& joined,
    const std::string& own_user_id, const std::set<std::string>& role_members);

}  // namespace kiv::worker
