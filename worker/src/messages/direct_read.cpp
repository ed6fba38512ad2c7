/*
 * Sends a read receipt for one event, after checking that the room is a joined, encrypted
 * one-to-one chat and neither a group nor the saved-messages room.
 */
#include "messages/direct_read.hpp"

#include "protocol/failure.hpp"
#include "rooms/direct_peer.hpp"
#include "router/session_router.hpp"
#include "servers/room_kinds.hpp"
#include "session/params.hpp"
#include "util/identifiers.hpp"

namespace kiv::worker {

asio::awaitable<json> send_direct_read(WorkerSession& session, const json& request) {
  auto& client = *session.client;
  const std::string room_id = room_param(session, request);
  if (client.membership(room_id) != matrix::client::Membership::joined ||
      is_group_room(client, room_id) ||
      (session.saved_room_id && *session.saved_room_id == room_id) ||
      client.encryption_state(room_id) != matrix::client::EncryptionState::on) {
    fail("invalid message");
  }
  // The returned peer goes unused; the call is made so that its exception ends the request before
  // a receipt leaves.
  joined_direct_peer(session, room_id);
  const std::string event_id = matrix::util::EventId::parse(str_param(request, "event")).str();
  const auto pub = request.find("public");
  // A missing key or a non-boolean such as the string "true" gives the private receipt.
  const bool is_public = pub != request.end() && pub->is_boolean() && pub->get<bool>();
  co_await client.send_receipt(
      room_id, event_id,
      is_public ? matrix::client::ReceiptType::read : matrix::client::ReceiptType::read_private);
  co_return nullptr;
}

}  // namespace kiv::worker
