#pragma once

#include "protocol/line_codec.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kiv::worker {

// The text of a string parameter; anything else fails with "invalid request".
const std::string& str_param(const json& request, const char* key);

// A peer's handle as a user id on the own server: "  @@bob " -> "@bob:own.server".
// Fails with "missing account" without an own user id, "invalid peer" for the
// own user, another server or a handle that is no user id.
std::string peer_user_id(std::string_view own_user_id, std::string_view handle);

bool is_valid_email(std::string_view text);
bool is_valid_username(std::string_view text);

// 64 lower-case hexadecimal digits from the system's random source.
std::string random_hex_secret();

// The password proof inside a user-interactive request.
json password_auth(std::string_view own_user_id, const std::string& password,
                   const std::optional<std::string>& session,
                   const std::optional<std::string>& factor);

// The name shown for a member: the trimmed display name, else the localpart.
std::string member_name(std::string_view user_id, const std::optional<std::string>& display_name);

// The account-data type of one organizer entry.
std::string organizer_type(std::string_view kind, std::string_view id);

// Lower-case (or upper-case) hexadecimal digits of a SHA-256 digest.
std::string sha256_hex(std::string_view bytes, bool upper = false);

}  // namespace kiv::worker
