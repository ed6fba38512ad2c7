#pragma once
// A server's channels and categories: the listing, the voice and channel
// operations the router runs itself, and the editing and private channel
// operations of handle_server_channel_op.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kiv::worker {

// The room's channels, categories and the caller's rights, read fresh from
// the homeserver.
asio::awaitable<json> list_server_channels(WorkerSession& session, std::string room_id);

// Whether entry a sorts before entry b: by stored "order", then by name bytes.
bool compare_channel_order(const json& a, const json& b);

// "voiceChannels", "createVoiceChannel", "createTextChannel",
// "removeVoiceChannel" and "joinVoiceChannel", after the shared admission.
asio::awaitable<json> handle_voice_op(const std::string& op, WorkerSession& session,
                                      const json& request);

// "serverCategory", "serverChannelEdit", "privateChannelMember",
// "privateChannelAccess".
asio::awaitable<json> handle_server_channel_op(const std::string& op, WorkerSession& session,
                                               const json& request);

}  // namespace kiv::worker
