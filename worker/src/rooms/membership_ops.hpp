#pragma once
// Joining and leaving rooms, and importing a room-key export file.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>

namespace kiv::worker {

// A key export file larger than this is refused before it is read whole.
inline constexpr std::size_t kMaxKeyExportBytes = std::size_t{64} << 20;

// "join": joins a room the client knows (typically an invitation).
asio::awaitable<json> join_known_room(WorkerSession& session, const json& request);
// "leave": a server's private channel rooms first, then the room itself.
asio::awaitable<json> leave_known_room(WorkerSession& session, const json& request);
// "import": the room keys of a passphrase-sealed export file; how many were
// added.
json import_key_export(WorkerSession& session, const json& request);

}  // namespace kiv::worker
