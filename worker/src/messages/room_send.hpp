#pragma once
// The gate of every operation that puts an event into a room. It checks, in
// order, the own device, the kind of room with its encryption, history
// visibility, mute and membership, and the recipients' device trust; it sends
// nothing. The caller sends its own content afterwards.

#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace kiv::worker {

asio::awaitable<void> send_room_event(WorkerSession& session, std::string room_id);

// The joined members of a group whose devices are checked before a send:
// everyone but the own user and the community service's link account, each
// a user of the own homeserver ("invalid peer" otherwise).
std::vector<std::string> group_trust_peers(const std::vector<matrix::client::Member>& joined,
                                           const std::string& own_user_id);

}  // namespace kiv::worker
