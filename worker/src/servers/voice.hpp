#pragma once
// The right to enter a voice channel or a call: a participant token from the
// voice-token endpoint, checked before the app connects anywhere.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include "util/url.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kiv::worker {

// "joinVoiceChannel" after the voice family's room admission:
// {"canShare", "token", "url"}.
asio::awaitable<json> join_voice_channel(WorkerSession& session, std::string room_id,
                                         const json& request);

// Whether a media server URL (already parsed) may be connected to: wss, no
// credentials, on the homeserver's host or one the voice hosts setting names.
bool is_allowed_voice_url(const matrix::util::Url& url, const matrix::util::Url& homeserver);

}  // namespace kiv::worker
