#pragma once

#include "protocol/line_codec.hpp"
#include "servers/group_caller.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

namespace kiv::worker {

// "groupInfo": the members with their roles, verification and trust, and the
// caller's rights.
asio::awaitable<json> group_info(WorkerSession& session, const GroupCaller& caller);

}  // namespace kiv::worker
