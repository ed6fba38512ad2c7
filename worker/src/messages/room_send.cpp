/*
 * Guards sends by comparing what the client believes about a room with what the homeserver answers
 * now; a check that does not hold ends in fail, and a normal return means the room may be written
 * to. Control splits three ways: group-like rooms, the user's own saved room, and direct rooms.
 * For a group, the independent checks run together and hand back their failures as values, and
 * device trust follows because it needs the member list they produce. The other two paths run
 * their checks one after another.
 */
#include "messages/room_send.hpp"

#include "device_trust/enforce.hpp"
#include "device_trust/key_query.hpp"
#include "device_trust/link_account.hpp"
#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "rooms/direct_peer.hpp"
#include "rooms/saved_room.hpp"
#include "security/own_device.hpp"
#include "servers/room_helpers.hpp"
#include "servers/room_kinds.hpp"
#include "servers/send_rules.hpp"
#include "session/homeserver_request.hpp"
#include "session/params.hpp"
#include "settings.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <functional>

namespace kiv::worker {
namespace {

using namespace asio::experimental::awaitable_operators;
using matrix::client::EncryptionState;
using matrix::client::Member;
using matrix::client::Membership;

// Invited, departed and banned users drop out here, which makes the result comparable with the
// homeserver's joined list.
std::vector<Member> joined_members(matrix::client::Client& client, const std::string& room_id) {
  std::vector<Member> joined;
  for (auto& m : client.members(room_id)) {
    if (m.membership == "join") {
      joined.push_back(std::move(m));
    }
  }
  return joined;
}

// The encryption state as the homeserver reports it now.
asio::awaitable<void> require_encrypted(WorkerSession& session, const std::string& room_id) {
  // This waits for a fresh answer instead of using a remembered state, and only the value on
  // passes.
  const EncryptionState state = co_await session.client->refresh_encryption_state(room_id);
  if (state != EncryptionState::on) {
    fail("unencrypted");
  }
}

// A difference means the client's view of the room has not caught up with the homeserver's, so the
// send stops until both give the same value.
asio::awaitable<void> require_same_history_visibility(WorkerSession& session,
                                                      const std::string& room_id) {
  const std::string server = co_await room_history_visibility(session, room_id);
  if (server != session.client->history_visibility(room_id)) {
    fail("history sync pending");
  }
}

asio::awaitable<void> require_not_muted(WorkerSession& session, const std::string& room_id) {
  const std::optional<std::string> mute_room = mute_room_of(*session.client, room_id);
  if (!mute_room) {
    co_return;
  }
  const std::optional<std::string> own = session.client->user_id();
  if (!own) {
    fail("missing account");
  }
  // The mute is a state event keyed by user: own id @ann:hs gives the key user:@ann:hs. No such
  // event lets the send through, and an existing one blocks only while it is still running at the
  // current time.
  std::vector<std::string> segments{"state", "app.kiv.server_mute", "user:" + *own};
  const std::optional<json> mute =
      co_await fetch_room_resource(session, *mute_room, std::move(segments));
  if (mute && mute_is_running(*mute, now_millis())) {
    fail("server muted");
  }
}

// The client's joined members, which must be exactly the homeserver's.
asio::awaitable<std::vector<Member>> matching_members(WorkerSession& session,
                                                      const std::string& room_id) {
  // The member list has to be loaded before joined_members reads it, or a partly known room would
  // look like a membership change.
  co_await session.client->ensure_members(room_id, std::chrono::seconds(20));
  std::vector<Member> joined = joined_members(*session.client, room_id);
  std::vector<std::string> segments{"joined_members"};
  const std::optional<json> server =
      co_await fetch_room_resource(session, room_id, std::move(segments));
  if (!server || !path(*server, {"joined"}).is_object()) {
    fail("group unavailable");
  }
  const json& keys = path(*server, {"joined"});
  // Both tests are needed. Local {a, b} against server {a, c} has equal sizes but b is absent;
  // local {a} against server {a, b} passes the lookup but not the size. A member known only to the
  // server would otherwise escape the device check.
  if (keys.size() != joined.size() || !all_members_in_set(joined, keys)) {
    fail("group membership changed");
  }
  co_return joined;
}

// A check's failure as a value, so that checks run side by side can still
// report the first failure in their fixed order.
asio::awaitable<std::exception_ptr> outcome_of(asio::awaitable<void> check) {
  // The && operator cancels the sibling operations when one throws. Turning the exception into a
  // value lets all of them finish.
  try {
    co_await std::move(check);
  } catch (const std::exception&) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// The counterpart of outcome_of for checks that need no waiting.
std::exception_ptr outcome_now(const std::function<void()>& check) {
  try {
    check();
  } catch (const std::exception&) {
    return std::current_exception();
  }
  return nullptr;
}

// A null entry is a passed check. The order of the list decides which failure the caller sees;
// with no failure the function simply returns.
void rethrow_first(std::initializer_list<std::exception_ptr> outcomes) {
  for (const auto& failed : outcomes) {
    if (failed) {
      std::rethrow_exception(failed);
    }
  }
}

// Gives matching_members the void form outcome_of takes. The list is written only on success, so
// the outcome must be looked at before out is used, and out must outlive the wait.
asio::awaitable<void> members_into(WorkerSession& session, const std::string& room_id,
                                   std::vector<Member>& out) {
  out = co_await matching_members(session, room_id);
}

// The community service's link account never holds a send back, but its
// devices get room keys only as a member's would: those recorded at first
// contact. Whatever its check finds wrong leaves all of them without keys.
asio::awaitable<void> settle_link_account(WorkerSession& session,
                                          const std::vector<Member>& joined) {
  for (const auto& m : joined) {
    if (!is_link_account(session, m.user_id)) {
      continue;
    }
    bool trusted = true;
    try {
      const std::vector<std::string> link{m.user_id};
      co_await enforce_device_trust(session, link);
    } catch (const std::exception&) {
      trusted = false;
    }
    if (!trusted) {
      matrix::crypto::Machine& machine = session_machine(session);
      for (const auto& device : machine.devices(m.user_id)) {
        if (device.trust != matrix::crypto::LocalTrust::blacklisted) {
          machine.set_local_trust(m.user_id, device.device_id,
                                  matrix::crypto::LocalTrust::blacklisted);
        }
      }
    }
  }
}

}  // namespace

std::vector<std::string> group_trust_peers(const std::vector<Member>& joined,
                                           const std::string& own_user_id) {
  // Only the link account of the own server is left out: the same localpart
  // on another server is a stranger whose devices must be checked.
  const auto colon = own_user_id.find(':');
  // For @ann:hs:8448 the first colon is at 4, so the suffix is :hs:8448 with its port. An own id
  // without a colon gives an empty link, and then no member is left out as the link account.
  const std::string link = colon == std::string::npos
                               ? std::string()
                               : "@" + link_account_localpart_setting() + own_user_id.substr(colon);
  std::vector<std::string> peers;
  for (const auto& m : joined) {
    if (m.user_id == own_user_id || (!link.empty() && m.user_id == link)) {
      continue;
    }
    peers.push_back(peer_user_id(own_user_id, m.user_id));
  }
  return peers;
}

asio::awaitable<void> send_room_event(WorkerSession& session, std::string room_id) {
  auto& client = *session.client;

  if (is_group_room(client, room_id)) {
    // The independent checks run side by side (each is a homeserver round
    // trip); their failures are reported in the order the checks are listed.
    const std::exception_ptr deleted = outcome_now([&] {
      if (community_deleted(client, room_id)) {
        fail("group unavailable");
      }
    });
    // Not being joined is reported with the same code as a room without encryption.
    const std::exception_ptr joined_state = outcome_now([&] {
      if (client.membership(room_id) != Membership::joined) {
        fail("unencrypted");
      }
    });
    std::vector<Member> joined;
    auto outcomes = co_await (outcome_of(require_confirmed_device(session)) &&
                              outcome_of(require_encrypted(session, room_id)) &&
                              outcome_of(require_same_history_visibility(session, room_id)) &&
                              outcome_of(require_not_muted(session, room_id)) &&
                              outcome_of(members_into(session, room_id, joined)));
    // If the mute and the membership check both fail, the mute is reported, because index 3 stands
    // before index 4. The own device comes first of all.
    rethrow_first({std::get<0>(outcomes), deleted, joined_state, std::get<1>(outcomes),
                   std::get<2>(outcomes), std::get<3>(outcomes), std::get<4>(outcomes)});
    // From here on joined is known to be complete, since a failed membership check has already
    // been rethrown.
    const std::vector<std::string> peers = group_trust_peers(joined, client.user_id().value_or(""));
    co_await enforce_device_trust(session, peers);
    co_await settle_link_account(session, joined);
    co_return;
  }

  co_await require_confirmed_device(session);

  // This has to be decided before the direct path, which looks for a peer that the saved room does
  // not have.
  if (session.saved_room_id && *session.saved_room_id == room_id) {
    co_await check_saved_room(session, room_id);
    co_await require_encrypted(session, room_id);
    co_return;  // nobody else is in the room
  }

  // joined_direct_peer is a plain call that cannot wait for the homeserver, so the members must be
  // loaded before it.
  co_await client.ensure_members(room_id, std::chrono::seconds(20));
  std::string peer = joined_direct_peer(session, room_id);
  co_await require_encrypted(session, room_id);
  const std::vector<std::string> peers{std::move(peer)};
  co_await enforce_device_trust(session, peers);
}

}  // namespace kiv::worker
