/*
 * Carries out the three membership operations on a room: inviting, removing and switching history
 * sharing. handle_membership_op picks the operation, and each one checks the caller's rights
 * before it changes anything. An invitation to a room with shared history goes further, as the
 * caller's own device and then the peer's keys must pass before the invite is sent. Removal and
 * history changes end by discarding the room's outbound session, so later messages use a new key.
 */
#include "servers/invitations.hpp"

#include "device_trust/enforce.hpp"
#include "device_trust/key_query.hpp"
#include "device_trust/trust_store.hpp"
#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "security/own_device.hpp"
#include "servers/communities.hpp"
#include "servers/room_helpers.hpp"
#include "session/params.hpp"

#include <chrono>

namespace kiv::worker {
namespace {

constexpr auto kInviteeFetchLimit = std::chrono::seconds(10);

// The refusals in check_history_peer share this one message, so the caller is not told which
// condition failed.
[[noreturn]] void peer_not_ready() { fail("history peer setup"); }

// Whether the peer's account and devices are known well enough to hand them
// the room's history keys.
asio::awaitable<void> check_history_peer(WorkerSession& session, const std::string& peer) {
  const std::vector<std::string> users{peer};
  bool trusted = true;
  try {
    co_await enforce_device_trust(session, users);
  } catch (const std::exception&) {
    trusted = false;
  }
  if (!trusted) {
    peer_not_ready();
  }
  // The master key just queried must equal the one stored for this account. A missing stored key
  // or a missing master key refuses as well.
  QueriedKeys queried = co_await query_device_keys(session, users);
  const QueriedUserKeys keys = queried[peer];
  const auto pinned = load_account_trust(*session.client, peer);
  if (!pinned || !keys.master || *keys.master != *pinned) {
    peer_not_ready();
  }
  const std::vector<matrix::crypto::Device> devices =
      co_await usable_sdk_devices(session, peer, keys);
  const auto signed_and_current = [&](const matrix::crypto::Device& device) {
    return device_matches_query(device, keys) && keys.cross_signed.contains(device.device_id);
  };
  bool any = false;
  // At least one device must both match the queried keys and be cross-signed, so a peer with no
  // usable device is refused.
  for (const auto& device : devices) {
    any = any || signed_and_current(device);
  }
  if (!any) {
    peer_not_ready();
  }
  // One good device does not make up for a bad one. If A is cross-signed but B is verified in the
  // library, not blacklisted and not cross-signed, A satisfies the test above and B still refuses
  // the peer.
  for (const auto& device : devices) {
    if (library_reports_verified(session, device) &&
        device.trust != matrix::crypto::LocalTrust::blacklisted && !signed_and_current(device)) {
      peer_not_ready();
    }
  }
}

asio::awaitable<json> group_invite(WorkerSession& session, const GroupCaller& caller,
                                   const json& request) {
  const std::string peer = peer_user_id(caller.own_user, str_param(request, "peer"));
  if (!caller.power_levels.can_invite(caller.own_user)) {
    fail("group permission");
  }
  const std::string current = co_await room_history_visibility(session, caller.room_id);
  // The visibility fetched here decides whether the key checks run, so the client must hold the
  // same value before the invitation goes out. A difference stops the operation until the two
  // agree.
  if (session.client->history_visibility(caller.room_id) != current) {
    fail("history sync pending");
  }
  if (current == "shared") {
    bool confirmed = true;
    try {
      own_device_confirmed(session);
    } catch (const std::exception&) {
      confirmed = false;
    }
    if (!confirmed) {
      fail("history own setup");
    }
    co_await check_history_peer(session, peer);
  }
  co_await session.client->invite(caller.room_id, peer);
  if (current == "shared") {
    // The invitee reads from the invitation on: the next message's key must
    // reach them even before the next sync brings the new member.
    try {
      co_await session.client->fetch_members(caller.room_id, kInviteeFetchLimit);
    } catch (const std::exception&) {
      // The next sync brings the member all the same.
    }
  }
  co_return json(nullptr);
}

asio::awaitable<json> group_remove(WorkerSession& session, const GroupCaller& caller,
                                   const json& request) {
  const std::string target = peer_user_id(caller.own_user, str_param(request, "peer"));
  // An owner is refused before levels are compared, so not even a caller with a higher level can
  // remove one.
  if (member_role(caller.creators, caller.power_levels, target) == "owner") {
    fail("group permission");
  }
  const auto& levels = caller.power_levels;
  const std::int64_t own_level = levels.user_level(caller.own_user);
  // The caller must reach the kick level and rank strictly above the target: 50 against 50 is
  // refused.
  if (own_level < levels.kick || own_level <= levels.user_level(target)) {
    fail("group permission");
  }
  // Private channels come before the kick: if releasing them throws, the target is still in the
  // main room and the removal can be tried again.
  co_await release_private_channels(session, caller.room_id, target);
  co_await session.client->kick(caller.room_id, target);
  // The next message goes under a key the removed account never gets.
  session_machine(session).discard_outbound_session(caller.room_id);
  co_return json(nullptr);
}

asio::awaitable<json> group_history(WorkerSession& session, const GroupCaller& caller,
                                    const json& request) {
  if (!caller.is_owner) {
    fail("group permission");
  }
  const json& enabled = path(request, {"enabled"});
  // Only a JSON boolean is accepted; a missing value or the string "true" is refused before any
  // state is sent.
  if (!enabled.is_boolean()) {
    fail("invalid request");
  }
  json content = json::object();
  content["history_visibility"] = enabled.get<bool>() ? "shared" : "joined";
  co_await session.client->send_state(caller.room_id, "m.room.history_visibility", "",
                                      std::move(content));
  // Discarded after the state is sent, so the next message starts a fresh session instead of
  // continuing one begun under the former setting.
  session_machine(session).discard_outbound_session(caller.room_id);
  co_return json(nullptr);
}

}  // namespace

asio::awaitable<json> handle_membership_op(const std::string& op, WorkerSession& session,
                                           const GroupCaller& caller, const json& request) {
  if (op == "groupInvite") {
    co_return co_await group_invite(session, caller, request);
  }
  if (op == "groupRemove") {
    co_return co_await group_remove(session, caller, request);
  }
  // Everything but the two names above lands here, so the caller must pass no operation other than
  // the three this handler serves.
  co_return co_await group_history(session, caller, request);
}

}  // namespace kiv::worker
