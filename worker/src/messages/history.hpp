#pragma once

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

namespace kiv::worker {

inline constexpr int kHistoryPageSize = 60;

// One page of up to 60 events read backwards, as message records.
asio::awaitable<json> room_history(WorkerSession& session, const json& request);

// The answer for one page the homeserver sent: records, deletions, clear
// markers, the next position and the peer's read position.
json history_answer(WorkerSession& session, const std::string& room_id,
                    const std::optional<std::string>& channel,
                    const matrix::client::MessagesPage& page, bool first_page,
                    const std::optional<std::string>& before);

}  // namespace kiv::worker
