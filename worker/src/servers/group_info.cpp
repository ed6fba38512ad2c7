/*
 * Builds the JSON picture of a room for its caller: one entry per joined or invited member, then
 * flags for what the caller may do. group_info fetches the members, labels each through
 * member_role, member_verified and member_trust, and derives the flags from the power levels held
 * in GroupCaller. The trust label comes from comparing stored account or device records with the
 * keys the crypto machine holds now. member_role sits outside the anonymous namespace because
 * removal and muting use the same rule to spot an owner.
 */
#include "servers/group_info.hpp"

#include "device_trust/key_query.hpp"
#include "device_trust/link_account.hpp"
#include "device_trust/trust_store.hpp"
#include "servers/room_helpers.hpp"
#include "session/params.hpp"

#include <algorithm>
#include <chrono>

namespace kiv::worker {
namespace {

constexpr std::int64_t kAdminLevel = 50;
constexpr const char* kRoleMention = "app.kiv.role_mention";
constexpr auto kMemberFetchLimit = std::chrono::seconds(10);

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The caller's own account passes without a device lookup and an invited user fails without one.
// For anyone else a single device the library reports as verified is enough.
bool member_verified(WorkerSession& session, const std::string& own, const std::string& user,
                     bool joined) {
  if (user == own) {
    return true;
  }
  if (!joined) {
    return false;
  }
  for (const auto& device : session_machine(session).devices(user)) {
    if (library_reports_verified(session, device)) {
      return true;
    }
  }
  return false;
}

std::string member_trust(WorkerSession& session, const std::string& user, bool joined) {
  if (!joined) {
    return "pending";
  }
  matrix::client::Client& client = *session.client;
  matrix::crypto::Machine& machine = session_machine(session);
  // A stored account key takes precedence: the per-device records below are read only when there
  // is none.
  if (const auto account = load_account_trust(client, user)) {
    const auto identity = machine.identity(user);
    // Without a known master key there is nothing to compare, so the label stays "automatic"
    // rather than "changed".
    if (identity && !identity->master.empty()) {
      return identity->master == *account ? "automatic" : "changed";
    }
    return "automatic";
  }
  const std::vector<matrix::crypto::Device> devices = machine.devices(user);
  const auto map = load_device_trust(client, user);
  if (!map || map->empty()) {
    return "first";
  }
  bool matched = false;
  bool manual = false;
  // One device whose present code equals its stored fingerprint is a match, and one manual record
  // among the matches makes the label "manual". Devices without a code are passed over. If no
  // device matches, or there are none, stored records exist but fit nothing, which gives
  // "changed".
  for (const auto& device : devices) {
    const auto code = sdk_device_code(device);
    if (!code) {
      continue;
    }
    const auto it = map->find(device.device_id);
    if (it != map->end() && it->second.fingerprint == *code) {
      matched = true;
      manual = manual || it->second.manual;
    }
  }
  if (!matched) {
    return "changed";
  }
  return manual ? "manual" : "automatic";
}

}  // namespace

std::string member_role(const std::vector<std::string>& creators,
                        const matrix::client::PowerLevels& power_levels, std::string_view user_id) {
  // Creators come first, so a creator is "owner" whatever their level. For the rest, level 50
  // gives "admin" and 49 gives "member".
  if (contains(creators, user_id)) {
    return "owner";
  }
  return power_levels.user_level(user_id) >= kAdminLevel ? "admin" : "member";
}

asio::awaitable<json> group_info(WorkerSession& session, const GroupCaller& caller) {
  matrix::client::Client& client = *session.client;
  const matrix::client::PowerLevels& levels = caller.power_levels;
  const std::int64_t own_level = levels.user_level(caller.own_user);
  const std::vector<matrix::client::Member> members =
      co_await client.fetch_members(caller.room_id, kMemberFetchLimit);
  json listed = json::array();
  for (const auto& m : members) {
    if (m.membership != "join" && m.membership != "invite") {
      continue;
    }
    if (is_link_account(session, m.user_id)) {
      continue;
    }
    const bool joined = m.membership == "join";
    const std::int64_t level = levels.user_level(m.user_id);
    const bool self = m.user_id == caller.own_user;
    json entry = json::object();
    entry["id"] = m.user_id;
    entry["name"] = member_name(m.user_id, m.display_name);
    entry["role"] = member_role(caller.creators, levels, m.user_id);
    entry["joined"] = joined;
    entry["verified"] = member_verified(session, caller.own_user, m.user_id, joined);
    entry["trust"] = member_trust(session, m.user_id, joined);
    // The target must rank strictly lower: with kick at 50, a caller at 50 can remove a member at
    // 0 but not another at 50. Invited users qualify too, as joining is not asked for.
    entry["canRemove"] = !self && own_level >= levels.kick && level < own_level;
    // Follows the conditions server_mute enforces: the target has joined, is no creator, and ranks
    // below the caller unless the caller is the owner.
    entry["canMute"] = caller.can_moderate && joined && !self &&
                       !contains(caller.creators, m.user_id) &&
                       (caller.is_owner || own_level > level);
    listed.push_back(std::move(entry));
  }
  const std::string visibility = co_await room_history_visibility(session, caller.room_id);

  // Looked up directly, so a room without this entry counts as not granting mentions instead of
  // falling back to a default level.
  const auto mention = levels.events.find(kRoleMention);
  const bool has_mention = mention != levels.events.end();
  json info = json::object();
  info["members"] = std::move(listed);
  info["owner"] = caller.is_owner;
  info["canInvite"] = levels.can_invite(caller.own_user);
  info["canPin"] = levels.can_send_state(caller.own_user, "m.room.pinned_events");
  info["canModerate"] = caller.can_moderate;
  info["canViewAudit"] = caller.is_staff;
  info["canRedact"] =
      own_level >= levels.event_level("m.room.redaction", false) && own_level >= levels.redact;
  info["canEditAvatar"] = levels.can_send_state(caller.own_user, "app.kiv.community_avatar");
  info["shareHistory"] = visibility == "shared";
  // The admin flags describe the room, not the caller: they tell whether level 50 is enough. An
  // invite level of 50 gives true, 51 gives false.
  info["adminInvite"] = levels.invite <= kAdminLevel;
  info["adminRemove"] = levels.kick <= kAdminLevel;
  info["adminPin"] = levels.event_level("m.room.pinned_events", true) <= kAdminLevel;
  info["adminMentionRoles"] = has_mention && mention->second <= kAdminLevel;
  info["canMentionRoles"] =
      caller.server && (caller.is_owner || (has_mention && own_level >= mention->second));
  co_return info;
}

}  // namespace kiv::worker
