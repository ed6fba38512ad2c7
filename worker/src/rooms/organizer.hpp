#pragma once
// The pinned chats and the chat organizer: validated writes of the account
// data the sync snapshot hands back to the app.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

namespace kiv::worker {

inline constexpr std::size_t kMaxPinnedChats = 5;

// "setPinnedChats" {"rooms"}: at most five distinct room ids.
asio::awaitable<json> set_pinned_chats(WorkerSession& session, const json& request);
// "setOrganizer" {"entry"}: one folder, archive or saved-delete entry.
asio::awaitable<json> set_organizer(WorkerSession& session, const json& request);

// The content stored for an organizer entry; fails as "setOrganizer" does
// before anything is sent.
json organizer_content(const json& entry);

}  // namespace kiv::worker
