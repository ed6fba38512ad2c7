#pragma once
// Pinned messages of groups, servers and private channel rooms: up to 20
// pins in force, each for good or until an expiry time.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kiv::worker {

// "groupPin": pins or unpins one message and rewrites the room's pins.
asio::awaitable<json> group_pin(WorkerSession& session, const std::string& room_id,
                                const std::string& own_user,
                                const matrix::client::PowerLevels& power_levels,
                                const json& request);

// "groupPinnedMessage": the message record of a pin in force.
asio::awaitable<json> group_pinned_message(WorkerSession& session, const std::string& room_id,
                                           const json& request);

}  // namespace kiv::worker
