#include "rooms/direct_rooms.hpp"

#include "protocol/failure.hpp"
#include "rooms/direct_peer.hpp"
#include "router/session_router.hpp"
#include "servers/room_kinds.hpp"
#include "session/params.hpp"

namespace kiv::worker {
namespace {

json direct_room_request(const std::string& peer) {
  return json{
      {"visibility", "private"},
      {"is_direct", true},
      {"invite", json::array({peer})},
      {"creation_content", {{"m.federate", false}}},
      {"initial_state", json::array({{{"type", "m.room.encryption"},
                                      {"state_key", ""},
                                      {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})},
  };
}

// JSON true blocks, false or a missing key unblocks. Anything else is
// refused rather than read as "unblock": a sloppy caller must not silently
// lift a block.
bool blocked_param(const json& request) {
  const auto it = request.find("blocked");
  if (it == request.end()) {
    return false;
  }
  if (!it->is_boolean()) {
    fail("invalid request");
  }
  return it->get<bool>();
}

}  // namespace

asio::awaitable<std::string> create_direct_room(WorkerSession& session, std::string peer) {
  co_return co_await session.client->create_room(direct_room_request(peer));
}

asio::awaitable<json> block_contact(WorkerSession& session, const json& request) {
  matrix::client::Client& client = *session.client;
  const std::string room_id = room_param(session, request);
  const bool blocked = blocked_param(request);
  std::string peer;
  if (client.membership(room_id) == matrix::client::Membership::invited &&
      !is_group_room(client, room_id)) {
    const auto inviter = client.inviter(room_id);
    if (!inviter) {
      fail("invalid peer");
    }
    peer = peer_user_id(client.user_id().value_or(""), inviter->user_id);
  } else {
    peer = joined_direct_peer(session, room_id);
  }
  if (blocked) {
    co_await client.ignore_user(peer);
  } else {
    // Reads the server's list and writes it back only when the peer was on it.
    co_await client.unignore_user(peer);
  }
  co_return json(nullptr);
}

}  // namespace kiv::worker
