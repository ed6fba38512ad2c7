#pragma once
// "react" and "callSignal": the small custom messages of a chat, a reaction
// from the fixed set of six and one step of a one-to-one call. Both answer null.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kiv::worker {

inline constexpr std::int64_t kMaxCallSeconds = 86'400;

bool is_reaction_emoji(std::string_view text);
// "audio" or "video" exactly, else none.
std::optional<std::string> call_kind(const std::optional<std::string>& text);

asio::awaitable<json> react_to_message(WorkerSession& session, const json& request);
asio::awaitable<json> send_call_signal(WorkerSession& session, const json& request);

}  // namespace kiv::worker
