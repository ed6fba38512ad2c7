#pragma once
// "send": one text message (plain, reply, edit or GIF, with mentions) into
// an encrypted room or a text channel of a server. Answers the new event id.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

namespace kiv::worker {

inline constexpr std::size_t kMaxBodyCharacters = 4000;

asio::awaitable<json> send_message(WorkerSession& session, const json& request);

}  // namespace kiv::worker
