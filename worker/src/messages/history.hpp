#pragma once

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

namespace kiv::worker {

inline constexpr int kHistoryPageSize = 60;

// One page of up to 60 events read backwards, as message records.
asio::awaitable<json> room_history(WorkerSession& session, const json& request);

}  // namespace kiv::worker
