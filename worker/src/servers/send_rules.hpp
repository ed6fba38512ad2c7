#pragma once
// What the servers code decides for a send: which text channel a message
// belongs to, whether the own user is muted in a server, and whether the
// client's member list of a group matches the homeserver's.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::worker {

// The request's "channel" as a public, live text channel of the server room,
// read from the homeserver's current state; none for the room itself
// ("channel" absent, not a text, or "general"). Fails with "group unavailable".
asio::awaitable<std::optional<std::string>> text_channel_param(WorkerSession& session,
                                                               std::string room_id,
                                                               const json& request);

// The server room whose mutes hold for this room: the room itself for a
// server, the known parent server of a private text channel, else none.
std::optional<std::string> mute_room_of(matrix::client::Client& client, const std::string& room_id);

// Whether an "app.kiv.server_mute" content still stops sending at `now_ms`.
bool mute_is_running(const json& content, std::uint64_t now_ms);

// Whether every member's user id is a key of `joined` (the homeserver's
// "joined" object of /joined_members).
bool all_members_in_set(const std::vector<matrix::client::Member>& members, const json& joined);

// The localpart of a user id ("@bob:host" -> "bob").
std::string localpart_of(const std::string& user_id);

}  // namespace kiv::worker
