#pragma once
// The app's own state, kept protected in the client's encrypted store.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace kiv::worker {

inline constexpr const char* kChatStateKey = "kiv.windows.chat-state.v1";
inline constexpr std::size_t kMaxChatStateBytes = 2'000'000;

// Writes "state" when the request has that key, else reads the stored state
// back (and may seed the sync position from it).
json handle_chat_state(WorkerSession& session, const json& request);

// Unprotects and parses a stored value; none when nothing was stored.
std::optional<json> read_chat_state(const std::optional<std::vector<std::uint8_t>>& stored);

}  // namespace kiv::worker
