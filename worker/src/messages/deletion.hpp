#pragma once
// "deleteMessage": redacts one message; in a server the redaction's reason
// names the channel the message was in, for the moderation log.
// "clearOrvo" and "clearOrvoState": the clear-history marker of a
// one-to-one chat, sent and read back.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace kiv::worker {

inline constexpr int kClearMarkerPageSize = 30;

// "app.kiv.channel:" and the channel id ("general" without one), when tagged.
std::optional<std::string> channel_tag(bool tagged, const std::optional<std::string>& channel);

asio::awaitable<json> delete_message(WorkerSession& session, const json& request);
asio::awaitable<json> clear_direct_history(WorkerSession& session, const json& request);
asio::awaitable<json> latest_clear_marker(WorkerSession& session, const json& request);

}  // namespace kiv::worker
