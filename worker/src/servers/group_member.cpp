#include "servers/group_member.hpp"

#include "protocol/failure.hpp"

#include <algorithm>

namespace kiv::worker {

asio::awaitable<void> require_group_member(WorkerSession& session, std::string room_id,
                                           std::string user_id) {
  matrix::client::Client& client = *session.client;
  if (client.membership(room_id) != matrix::client::Membership::joined ||
      client.encryption_state(room_id) != matrix::client::EncryptionState::on) {
    fail("unencrypted");
  }
  // The client's member list, as the last sync left it: a member who joined
  // since is found once the app's next poll has brought the change in.
  const std::vector<matrix::client::Member> members = client.members(room_id);
  const bool joined = std::any_of(members.begin(), members.end(), [&](const auto& m) {
    return m.user_id == user_id && m.membership == "join";
  });
  if (!joined) {
    fail("not a group member");
  }
  co_return;
}

}  // namespace kiv::worker
