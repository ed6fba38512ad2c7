#pragma once
// "forward": one text or attachment message copied into another chat or
// server channel, marked as forwarded, with its author when asked for and
// confirmed, and its origin when it goes into the saved-messages room.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kiv::worker {

inline constexpr std::size_t kMaxForwardedText = 4000;

// The new event id.
asio::awaitable<json> forward_message(WorkerSession& session, const json& request);

// Whether both user ids name the same server; false without the first.
bool same_server(const std::optional<std::string>& first, std::string_view second);

// The content of the copy without "app.kiv.forwarded" and "app.kiv.channel":
// a text message with the text to send (and its GIF), or the attachment's
// own keys; none for anything else or a text that is empty or too long.
std::optional<json> forwarded_content(const json& event, const json& edited);

}  // namespace kiv::worker
