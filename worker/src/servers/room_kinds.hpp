#pragma once
// Room kinds of servers and groups, channel ids and call keys, and the small
// shared readers of server and group rooms.

#include "protocol/line_codec.hpp"
#include "servers/channel_ids.hpp"
#include "session/worker_session.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::worker {

bool is_group_room(matrix::client::Client& client, std::string_view room_id);
bool is_server_room(matrix::client::Client& client, std::string_view room_id);
bool is_private_text_channel(matrix::client::Client& client, std::string_view room_id);

// The "content" of the stored m.room.create event (full or stripped), or none.
std::optional<json> room_create_content(matrix::client::Client& client, std::string_view room_id);
// Whether the full stored "app.kiv.community_deleted" event says "deleted": true.
bool community_deleted(matrix::client::Client& client, std::string_view room_id);

// The ids of an m.room.pinned_events content whose expiry has not passed;
// fails when the content does not read as one.
std::vector<std::string> active_pinned_events(const json& content, std::uint64_t now_ms);

std::uint64_t now_millis();

}  // namespace kiv::worker
