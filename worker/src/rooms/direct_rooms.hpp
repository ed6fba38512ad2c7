#pragma once
// One-to-one rooms: creating one with a peer invited, and blocking the peer
// of a chat through the account's Matrix ignore list.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kiv::worker {

// A new encrypted, non-federated direct room with `peer` invited; its id.
asio::awaitable<std::string> create_direct_room(WorkerSession& session, std::string peer);

// "blockContact": "blocked" true ignores the chat's peer (or the inviter of a
// one-to-one invitation), false or absent stops ignoring them; any other
// value is an invalid request.
asio::awaitable<json> block_contact(WorkerSession& session, const json& request);

}  // namespace kiv::worker
