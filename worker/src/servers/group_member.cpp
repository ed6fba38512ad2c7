#include "servers/group_member.hpp"

#include "protocol/failure.hpp"

#include <algorithm>
#include <chrono>

namespace kiv::worker {
namespace {

bool joined_among(const std::vector<matrix::client::Member>& members, const std::string& user_id) {
  return std::any_of(members.begin(), members.end(), [&](const matrix::client::Member& m) {
    return m.user_id == user_id && m.membership == "join";
  });
}

}  // namespace

asio::awaitable<void> require_group_member(WorkerSession& session, std::string room_id,
                                           std::string user_id) {
  matrix::client::Client& client = *session.client;
  if (client.membership(room_id) != matrix::client::Membership::joined ||
      client.encryption_state(room_id) != matrix::client::EncryptionState::on) {
    fail("unencrypted");
  }
  if (joined_among(client.members(room_id), user_id)) {
    co_return;
  }
  const std::vector<matrix::client::Member> fetched =
      co_await client.fetch_members(room_id, std::chrono::seconds(20));
  if (!joined_among(fetched, user_id)) {
    fail("not a group member");
  }
}

}  // namespace kiv::worker
