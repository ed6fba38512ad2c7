/*
 * Reads and rewrites the rights a room keeps in its state: user levels and action levels in
 * "m.room.power_levels", and a server's named roles in "app.kiv.server_roles". handle_roles_op
 * passes each request to one coroutine; "serverRoles" answers the list, the others write one state
 * event and answer null. A state event replaces the one before it, so the level writers fetch the
 * homeserver's current content, change one part and send the whole back. The two level writers
 * work as a pair: one lifts a member to 50, the other decides whether an action needs 50 or 100.
 */
#include "servers/roles.hpp"
#include "servers/room_helpers.hpp"

#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "servers/group_member.hpp"
#include "servers/room_kinds.hpp"
#include "session/homeserver_request.hpp"
#include "session/params.hpp"

#include "util/unicode.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace kiv::worker {
namespace {

// Used on both sides of the comparison: an admin is given this level, and a delegated action asks
// for it, so 50 >= 50 lets admins through.
constexpr std::int64_t kDelegatedLevel = 50;
constexpr std::int64_t kOwnerOnlyLevel = 100;
constexpr std::size_t kMaxRoles = 16;
// Measured on the serialized JSON in bytes, so long names and many user ids both count toward it.
constexpr std::size_t kMaxRolesBytes = 32'000;
constexpr std::size_t kMaxRoleMembers = 100;
constexpr std::size_t kMaxRoleNameScalars = 40;
constexpr auto kMemberFetchLimit = std::chrono::seconds(10);

// Absent or unreadable levels are an error, not an empty object: the callers send back what they
// get here, and starting from an empty one would wipe the room's other levels.
asio::awaitable<json> fetch_power_levels(WorkerSession& session, const std::string& room_id) {
  std::vector<std::string> segments{"state", "m.room.power_levels"};
  std::optional<json> content = co_await fetch_room_resource(session, room_id, segments);
  if (!content || !content->is_object()) {
    fail("group unavailable");
  }
  co_return std::move(*content);
}

// Both letter cases pass, and ids are compared as plain text, so two ids that differ only in case
// count as two roles.
bool is_hex_id(const std::string& text) {
  if (text.size() != 20) {
    return false;
  }
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return false;
    }
  }
  return true;
}

// The limit counts Unicode scalars, not bytes: 40 Cyrillic letters fit although they take 80
// bytes. Trimming only serves to refuse a blank name; a name that passes is stored with its outer
// spaces.
bool is_role_name(const std::string& name) {
  const auto count = matrix::util::scalar_count(name);
  return !matrix::util::trim_white_space(name).empty() && count && *count <= kMaxRoleNameScalars &&
         !has_control_character(name);
}

asio::awaitable<json> group_role(WorkerSession& session, const GroupCaller& caller,
                                 const json& request) {
  const std::string peer = peer_user_id(caller.own_user, str_param(request, "peer"));
  // Only an owner may change admins, and an owner cannot be the target, so this operation never
  // lowers an owner's level.
  if (!caller.is_owner || member_role(caller.creators, caller.power_levels, peer) == "owner") {
    fail("group permission");
  }
  co_await require_group_member(session, caller.room_id, peer);
  const std::string& role = str_param(request, "role");
  if (role != "admin" && role != "member") {
    fail("group permission");
  }
  json content = co_await fetch_power_levels(session, caller.room_id);
  // A content without "users" is legal and gets an empty object to write into. One whose "users"
  // has another type is refused below, before it can be overwritten.
  if (!content.contains("users")) {
    content["users"] = json::object();
  }
  json& users = content["users"];
  if (!users.is_object()) {
    fail("group unavailable");
  }
  if (role == "admin") {
    users[peer] = kDelegatedLevel;
  } else {
    // Dropping the entry puts the peer back on the room's "users_default" level instead of pinning
    // a number to the user.
    users.erase(peer);
  }
  co_await session.client->send_state(caller.room_id, "m.room.power_levels", "",
                                      std::move(content));
  co_return json(nullptr);
}

asio::awaitable<json> group_permissions(WorkerSession& session, const GroupCaller& caller,
                                        const json& request) {
  if (!caller.is_owner) {
    fail("group permission");
  }
  const json& allowed = path(request, {"allowed"});
  if (!allowed.is_boolean()) {
    fail("group permission");
  }
  // Allowed gives 50, which an admin at 50 reaches; not allowed gives 100, which the same admin
  // does not.
  const std::int64_t level = allowed.get<bool>() ? kDelegatedLevel : kOwnerOnlyLevel;
  json content = co_await fetch_power_levels(session, caller.room_id);
  const std::string& action = str_param(request, "action");
  if (!content.contains("events")) {
    content["events"] = json::object();
  }
  json& events = content["events"];
  if (!events.is_object()) {
    fail("group unavailable");
  }
  // The level's place depends on the action: state events and the mention right are keyed by event
  // type under "events", while "invite", "kick" and "ban" are fields of the content itself.
  if (action == "pin") {
    events["m.room.pinned_events"] = level;
  } else if (action == "mentionRoles" && caller.server) {
    events["app.kiv.role_mention"] = level;
  } else if (action == "invite") {
    content["invite"] = level;
  } else if (action == "remove") {
    // Removing a member covers kicking and banning, so both levels move together and an admin has
    // either both rights or neither.
    content["kick"] = level;
    content["ban"] = level;
  } else {
    fail("group permission");
  }
  co_await session.client->send_state(caller.room_id, "m.room.power_levels", "",
                                      std::move(content));
  co_return json(nullptr);
}

asio::awaitable<json> server_roles(WorkerSession& session, const GroupCaller& caller) {
  if (!caller.server) {
    fail("group unavailable");
  }
  std::vector<std::string> segments{"state", "app.kiv.server_roles"};
  const std::optional<json> content =
      co_await fetch_room_resource(session, caller.room_id, segments);
  // A server whose roles were never written has no such event; that reads as an empty list, not as
  // an error.
  if (!content) {
    co_return json::array();
  }
  const json& roles = path(*content, {"roles"});
  co_return roles.is_array() ? roles : json::array();
}

// Replaces the server's whole role list with the request's. The list is checked completely before
// the one write, so a bad role leaves the stored list as it was.
asio::awaitable<json> set_server_roles(WorkerSession& session, const GroupCaller& caller,
                                       const json& request) {
  if (!caller.server) {
    fail("group unavailable");
  }
  if (!caller.is_owner) {
    fail("group permission");
  }
  const json& roles = path(request, {"roles"});
  if (!roles.is_array()) {
    fail("invalid request");
  }
  // The size limits come first, so an oversized list is refused before the member list and the
  // stored roles are fetched.
  if (roles.size() > kMaxRoles || roles.dump().size() > kMaxRolesBytes) {
    fail("invalid group name");
  }
  // Fallback for the end: the list exactly as the editor sent it, used when the version with
  // restored members grows too large.
  json roles_to_write = roles;
  std::set<std::string> joined;
  std::set<std::string> invited;
  // Users in other states, such as those who left, land in neither set. They can neither be given
  // a role nor keep one.
  for (const auto& m : co_await session.client->fetch_members(caller.room_id, kMemberFetchLimit)) {
    if (m.membership == "join") {
      joined.insert(m.user_id);
    } else if (m.membership == "invite") {
      invited.insert(m.user_id);
    }
  }
  // Members who hold a role and are invited again (they left and come
  // back) are not shown to the editor; their entries stay with the role.
  std::vector<std::string> segments{"state", "app.kiv.server_roles"};
  const std::optional<json> stored_content =
      co_await fetch_room_resource(session, caller.room_id, segments);
  const std::map<std::string, std::string> stored =
      stored_content ? role_member_map(*stored_content) : std::map<std::string, std::string>{};
  // Builds the same key as role_member_map: member id, colon, role id. An invited user passes only
  // for a role already held, so an invitation alone is not enough to receive a new one.
  const auto held_while_invited = [&](const std::string& member, const std::string& role_id) {
    return invited.contains(member) && stored.contains(member + ":" + role_id);
  };
  std::set<std::string> seen;
  for (const json& role : roles) {
    const json& id = path(role, {"id"});
    const json& name = path(role, {"name"});
    if (!id.is_string() || !name.is_string()) {
      fail("invalid request");
    }
    const std::string& id_text = id.get_ref<const std::string&>();
    // insert() reports false for an id seen earlier in this list, which refuses duplicate role
    // ids.
    if (!is_hex_id(id_text) || !seen.insert(id_text).second) {
      fail("invalid group name");
    }
    if (!is_role_name(name.get_ref<const std::string&>())) {
      fail("invalid group name");
    }
    if (!path(role, {"separate"}).is_boolean()) {
      fail("invalid group name");
    }
    const json& members = path(role, {"members"});
    if (!members.is_array()) {
      fail("invalid request");
    }
    if (members.size() > kMaxRoleMembers) {
      fail("not a group member");
    }
    for (const json& member : members) {
      if (!member.is_string()) {
        fail("not a group member");
      }
      const std::string& text = member.get_ref<const std::string&>();
      if (!joined.contains(text) && !held_while_invited(text, id_text)) {
        fail("not a group member");
      }
    }
  }
  // Second pass over a copy. The loop above has proved that each role has a text id and a members
  // array, so the unchecked access below cannot hit another type.
  json kept = roles;
  for (json& role : kept) {
    const std::string& id_text = role["id"].get_ref<const std::string&>();
    json& members = role["members"];
    for (const std::string& user : invited) {
      // Restored members count toward the same limit. With 99 members given and two invited
      // holders missing, the first in user id order is added, the role is then full, and the
      // second is left out.
      if (members.size() >= kMaxRoleMembers) {
        break;
      }
      if (stored.contains(user + ":" + id_text) &&
          std::find(members.begin(), members.end(), json(user)) == members.end()) {
        members.push_back(user);
      }
    }
  }
  // Restoring members can push the JSON past the byte limit; then the editor's own list is written
  // instead of failing the request.
  if (kept.dump().size() <= kMaxRolesBytes) {
    roles_to_write = std::move(kept);
  }
  json content = json::object();
  content["roles"] = std::move(roles_to_write);
  co_await session.client->send_state(caller.room_id, "app.kiv.server_roles", "",
                                      std::move(content));
  co_return json(nullptr);
}

}  // namespace

// Skips malformed roles and members one by one, so a single bad entry does not hide the others. If
// one member and role id occur twice, the later role's name wins.
std::map<std::string, std::string> role_member_map(const json& content) {
  std::map<std::string, std::string> map;
  const json& roles = path(content, {"roles"});
  if (!roles.is_array()) {
    return map;
  }
  for (const json& role : roles) {
    const json& id = path(role, {"id"});
    const json& name = path(role, {"name"});
    const json& members = path(role, {"members"});
    if (!id.is_string() || !name.is_string() || !members.is_array()) {
      continue;
    }
    for (const json& member : members) {
      if (member.is_string()) {
        // Member "@bob:host" in a role with id "r" becomes the key "@bob:host:r". A lookup needs
        // the exact pair; the key is not meant to be split again, since user ids contain colons
        // themselves.
        map[member.get<std::string>() + ":" + id.get<std::string>()] = name.get<std::string>();
      }
    }
  }
  return map;
}

// An op that matches none of the three names is handled as "setServerRoles", so the caller must
// route only the four role operations here.
asio::awaitable<json> handle_roles_op(const std::string& op, WorkerSession& session,
                                      const GroupCaller& caller, const json& request) {
  if (op == "groupRole") {
    co_return co_await group_role(session, caller, request);
  }
  if (op == "groupPermissions") {
    co_return co_await group_permissions(session, caller, request);
  }
  if (op == "serverRoles") {
    co_return co_await server_roles(session, caller);
  }
  co_return co_await set_server_roles(session, caller, request);
}

}  // namespace kiv::worker
