/*
 * Creates and takes down groups and servers as Matrix rooms and routes the operations on an
 * existing one. handle_group_op lets group_entry check the room and work out the caller's
 * standing, then hands that GroupCaller, or parts of it, to the chosen operation. Deletion goes
 * member by member: private channel rooms are released, the member is kicked, and the deleted mark
 * follows after the last one. Leaving uses the same release step for the own user. Creation has no
 * room yet and so does not pass the entry.
 */
#include "servers/communities.hpp"

#include "device_trust/key_query.hpp"
#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "router/session_router.hpp"
#include "servers/channel_ids.hpp"
#include "servers/group_info.hpp"
#include "servers/invitations.hpp"
#include "servers/moderation.hpp"
#include "servers/pins.hpp"
#include "servers/roles.hpp"
#include "servers/room_kinds.hpp"
#include "session/homeserver_request.hpp"

#include "util/base64.hpp"
#include "util/identifiers.hpp"
#include "util/unicode.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace kiv::worker {
namespace {

using matrix::client::EncryptionState;
using matrix::client::Membership;

constexpr std::size_t kMaxGroupNameScalars = 80;
constexpr auto kMemberFetchLimit = std::chrono::seconds(10);
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47,
                                                       0x0D, 0x0A, 0x1A, 0x0A};

// Matrix keeps one state event per type and key, so the empty key makes this the room's single
// entry of its type.
json state_entry(const char* type, json content) {
  return json{{"type", type}, {"state_key", ""}, {"content", std::move(content)}};
}

// Level 50 may invite, kick, ban, redact and send the state types listed at 50. A state type
// without an entry falls to state_default: "app.kiv.community_deleted" therefore needs 100.
// Members can read history from the point they joined, and m.federate sits in the creation event,
// which cannot be changed afterwards.
json group_creation_request(const std::string& name, bool server) {
  json initial = json::array({
      state_entry("m.room.encryption", {{"algorithm", "m.megolm.v1.aes-sha2"}}),
      state_entry("m.room.history_visibility", {{"history_visibility", "joined"}}),
  });
  if (!server) {
    initial.push_back(state_entry("app.kiv.chat_only", json::object()));
  }
  return json{
      {"name", name},
      {"preset", "private_chat"},
      {"visibility", "private"},
      {"is_direct", false},
      {"creation_content",
       {{"m.federate", false}, {"type", server ? kServerRoomType : kGroupRoomType}}},
      {"power_level_content_override",
       {{"invite", 50},
        {"kick", 50},
        {"ban", 50},
        {"redact", 50},
        {"state_default", 100},
        {"events",
         {{"m.room.power_levels", 100},
          {"m.room.pinned_events", 50},
          {"m.room.tombstone", 150},
          {"app.kiv.voice_channel", 50},
          {"app.kiv.text_channel", 50},
          {"app.kiv.channel_category", 50},
          {"app.kiv.community_avatar", 50}}}}},
      {"initial_state", std::move(initial)},
      {"invite", json::array()},
      {"invite_3pid", json::array()},
  };
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

GroupCaller group_entry(const std::string& op, WorkerSession& session, const json& request) {
  matrix::client::Client& client = *session.client;
  GroupCaller caller;
  caller.room_id = room_param(session, request);
  if (!is_group_room(client, caller.room_id) ||
      client.membership(caller.room_id) != Membership::joined ||
      client.encryption_state(caller.room_id) != EncryptionState::on) {
    fail("group unavailable");
  }
  // Deletion may also run on a community already marked as deleted, so its owner can repeat it for
  // members who are still there.
  if (op != "deleteCommunity" && community_deleted(client, caller.room_id)) {
    fail("group unavailable");
  }
  const auto own = client.user_id();
  if (!own) {
    fail("missing account");
  }
  caller.own_user = *own;
  caller.creators = client.creators(caller.room_id);
  caller.is_owner = contains(caller.creators, caller.own_user);
  caller.power_levels = client.power_levels(caller.room_id);
  // In a room that is no server these flags stay false even for the owner; is_owner is what counts
  // there.
  if (is_server_room(client, caller.room_id)) {
    caller.server = true;
    caller.can_moderate = caller.is_owner || caller.power_levels.can_send_state(
                                                 caller.own_user, "app.kiv.server_mute");
    caller.is_staff =
        member_role(caller.creators, caller.power_levels, caller.own_user) != "member";
  }
  return caller;
}

asio::awaitable<json> delete_community(WorkerSession& session, const GroupCaller& caller,
                                       const json& request) {
  matrix::client::Client& client = *session.client;
  if (!caller.is_owner) {
    fail("group permission");
  }
  const json& name = path(request, {"name"});
  if (!name.is_string()) {
    fail("invalid request");
  }
  // The request has to repeat the room's display name exactly, without trimming, as a
  // confirmation.
  if (client.display_name(caller.room_id) != name.get_ref<const std::string&>()) {
    fail("group permission");
  }
  // The homeserver's list: someone who joined since the last sync is
  // removed too.
  const std::vector<matrix::client::Member> members =
      co_await client.fetch_members(caller.room_id, kMemberFetchLimit);
  for (const auto& member : members) {
    // The owner stays in the room, since the mark below can be sent only by a member.
    if (member.user_id == caller.own_user) {
      continue;
    }
    // Private channels come before the community itself: if releasing them fails, this member has
    // not been kicked yet and a repeated deletion starts from a fresh member list.
    co_await release_private_channels(session, caller.room_id, member.user_id);
    // Creators of newer room versions are owners for good: no one can
    // remove them, so they stay and the room is marked all the same.
    if (caller.power_levels.creators_are_privileged && contains(caller.creators, member.user_id)) {
      continue;
    }
    co_await client.kick(caller.room_id, member.user_id, std::string(kCommunityClosedReason));
  }
  json mark = json::object();
  mark["deleted"] = true;
  // Sent after the loop, so a failed kick leaves the community unmarked.
  co_await client.send_state(caller.room_id, "app.kiv.community_deleted", "", std::move(mark));
  co_return json(nullptr);
}

asio::awaitable<json> community_avatar(WorkerSession& session, const GroupCaller& caller,
                                       const json& request) {
  if (!caller.power_levels.can_send_state(caller.own_user, "app.kiv.community_avatar")) {
    fail("group permission");
  }
  const json& png = path(request, {"png"});
  if (png.is_string()) {
    const std::string& text = png.get_ref<const std::string&>();
    // The limit counts base64 characters, not image bytes: 45,000 characters hold at most 33,750
    // bytes. Testing before the decoding spares the work for an oversized text.
    if (text.size() > kMaxCommunityAvatarBytes) {
      fail("invalid attachment");
    }
    const std::vector<std::uint8_t> bytes = matrix::util::base64_decode(
        text, matrix::util::Base64Alphabet::standard, matrix::util::Base64Padding::required);
    // The size test has to come first, because std::equal reads eight bytes from the decoded data
    // without checking where it ends. Beyond the signature the image is not examined.
    if (bytes.size() < kPngSignature.size() ||
        !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
      fail("invalid attachment");
    }
  }
  json content = json::object();
  content["png"] = png;
  co_await session.client->send_state(caller.room_id, "app.kiv.community_avatar", "",
                                      std::move(content));
  co_return json(nullptr);
}

}  // namespace

asio::awaitable<json> create_group(WorkerSession& session, const json& request, bool server) {
  const json& name = path(request, {"name"});
  if (!name.is_string()) {
    fail("invalid request");
  }
  const std::string_view trimmed =
      matrix::util::trim_white_space(name.get_ref<const std::string&>());
  // Length is counted in Unicode scalars after trimming, not in bytes: 80 two-byte letters take
  // 160 bytes and still pass, while 81 fail.
  const auto scalars = matrix::util::scalar_count(trimmed);
  if (trimmed.empty() || !scalars || *scalars > kMaxGroupNameScalars) {
    fail("invalid group name");
  }
  co_return json(
      co_await session.client->create_room(group_creation_request(std::string(trimmed), server)));
}

// Walks the text channels listed in the server's state. The own user leaves the private ones it is
// in and skips the rest. For another user the caller must be a creator of the server, and a child
// room that is unknown or not private ends the walk with an error. Channels are handled in turn,
// so a failure leaves the earlier ones done. The ids are taken by value because the coroutine
// still needs them after suspending.
asio::awaitable<void> release_private_channels(WorkerSession& session, std::string room_id,
                                               std::string user_id) {
  matrix::client::Client& client = *session.client;
  if (!is_server_room(client, room_id)) {
    co_return;
  }
  std::vector<std::string> segments{"state"};
  const std::optional<json> state = co_await fetch_room_resource(session, room_id, segments);
  // Taking an unreadable state for "no channels" would let the caller carry on while the user
  // remains in the private rooms.
  if (!state || !state->is_array()) {
    fail("group unavailable");
  }
  for (const json& entry : *state) {
    const json& type = path(entry, {"type"});
    const json& child = path(entry, {"content", "childRoom"});
    if (!type.is_string() || type != "app.kiv.text_channel" || !child.is_string()) {
      continue;
    }
    const std::string child_room =
        matrix::util::RoomId::parse(child.get_ref<const std::string&>()).str();
    const auto own = client.user_id();
    if (!own) {
      fail("missing account");
    }
    // A child room the client does not know counts as not private.
    const bool known = client.room(child_room).has_value();
    const bool private_room = known && is_private_text_channel(client, child_room);
    if (user_id == *own) {
      const auto membership = client.membership(child_room);
      if (!private_room ||
          (membership != Membership::joined && membership != Membership::invited)) {
        continue;
      }
      co_await client.leave(child_room);
      continue;
    }
    if (!contains(client.creators(room_id), *own)) {
      fail("group permission");
    }
    if (!private_room) {
      fail("group unavailable");
    }
    // The returned list is not used here; the call is made so that client.member below reads a
    // current record.
    co_await client.fetch_members(child_room, kMemberFetchLimit);
    const auto member = client.member(child_room, user_id);
    if (!member || (member->membership != "join" && member->membership != "invite")) {
      continue;
    }
    co_await client.kick(child_room, user_id);
    // The removed user may hold the key of the current outbound session. Discarding it makes the
    // next message start a new one. This follows the kick, so that the new key is not shared with
    // a user who is still a member.
    session_machine(session).discard_outbound_session(child_room);
  }
}

// User and room stand in the opposite order to release_private_channels. Both are plain strings,
// so swapped arguments would still compile.
asio::awaitable<void> leave_room(std::string own_user_id, WorkerSession& session,
                                 std::string room_id) {
  co_await release_private_channels(session, std::move(room_id), std::move(own_user_id));
}

asio::awaitable<json> handle_group_op(const std::string& op, WorkerSession& session,
                                      const json& request) {
  // The entry runs before the operation name is looked at: an unknown name in an unusable room
  // gives "group unavailable", not "unknown request".
  const GroupCaller caller = group_entry(op, session, request);
  if (op == "groupInfo") {
    co_return co_await group_info(session, caller);
  }
  if (op == "groupRole" || op == "groupPermissions" || op == "serverRoles" ||
      op == "setServerRoles") {
    co_return co_await handle_roles_op(op, session, caller, request);
  }
  if (op == "groupInvite" || op == "groupRemove" || op == "groupHistory") {
    co_return co_await handle_membership_op(op, session, caller, request);
  }
  if (op == "deleteCommunity") {
    co_return co_await delete_community(session, caller, request);
  }
  if (op == "communityAvatar") {
    co_return co_await community_avatar(session, caller, request);
  }
  if (op == "groupPin") {
    co_return co_await group_pin(session, caller.room_id, caller.own_user, caller.power_levels,
                                 request);
  }
  if (op == "groupPinnedMessage") {
    co_return co_await group_pinned_message(session, caller.room_id, request);
  }
  if (op == "serverMute") {
    co_return co_await server_mute(session, caller, request);
  }
  if (op == "serverModerationLog") {
    co_return co_await server_moderation_log(session, caller);
  }
  fail("unknown request");
}

}  // namespace kiv::worker
