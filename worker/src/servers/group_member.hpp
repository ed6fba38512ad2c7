#pragma once

#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kiv::worker {

// The group-like room is joined and encrypted ("unencrypted" otherwise) and
// the user is among its joined members as the client knows them ("not a
// group member" otherwise).
asio::awaitable<void> require_group_member(WorkerSession& session, std::string room_id,
                                           std::string user_id);

}  // namespace kiv::worker
