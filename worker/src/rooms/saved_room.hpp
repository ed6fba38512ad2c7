#pragma once
// The account's saved-messages room: found through the account data
// "app.kiv.saved_messages", searched for, or created.

#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kiv::worker {

asio::awaitable<std::string> find_saved_room(WorkerSession& session);
// Succeeds when the homeserver's state shows the user's own single-member,
// encrypted, invite-only saved room; else "saved room unavailable".
asio::awaitable<void> check_saved_room(WorkerSession& session, std::string room_id);
// <homeserver>/_matrix/client/v3/user/<user id>/account_data/<type>
std::string account_data_url(WorkerSession& session, std::string_view type);

}  // namespace kiv::worker
