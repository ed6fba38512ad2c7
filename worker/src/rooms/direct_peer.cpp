#include "rooms/direct_peer.hpp"

#include "protocol/failure.hpp"
#include "session/params.hpp"

namespace kiv::worker {

std::string joined_direct_peer(WorkerSession& session, std::string_view room_id) {
  auto& client = *session.client;
  if (client.membership(room_id) != matrix::client::Membership::joined ||
      client.encryption_state(room_id) != matrix::client::EncryptionState::on) {
    fail("unencrypted");
  }
  // Only members who are in the room or on their way in count; a third
  // person who left long ago does not make it a group.
  std::vector<matrix::client::Member> members;
  for (auto& m : client.members(room_id)) {
    if (m.membership == "join" || m.membership == "invite") {
      members.push_back(std::move(m));
    }
  }
  const std::string own = client.user_id().value_or("");
  if (members.size() != 2 || members[0].membership != "join" || members[1].membership != "join") {
    fail("wait for peer");
  }
  const auto& other = members[0].user_id != own ? members[0] : members[1];
  return peer_user_id(own, other.user_id);
}

}  // namespace kiv::worker
