#pragma once
// The router of the signed-in worker: picks the handler of an operation by
// its exact name and answers what the handler answers.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kiv::worker {

asio::awaitable<json> handle_session_op(const std::string& op, WorkerSession& session,
                                        const json& request);

// Whether the router serves an operation of this exact name.
bool is_session_op(std::string_view op);

// "room" as a room the client knows (any membership).
std::string room_param(WorkerSession& session, const json& request);

// The text when it equals one of the two, byte for byte.
std::optional<std::string> either_of(const std::optional<std::string>& text, std::string_view a,
                                     std::string_view b);
std::optional<std::string> owned_text(const std::string* text);

}  // namespace kiv::worker
