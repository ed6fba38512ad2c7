#pragma once
// Small shared readers of server and group rooms: new channel ids, channel
// names, the implicit "general" channel, and what fetched state says about
// entries, members and power levels.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::worker {

inline constexpr const char* kGeneralChannel = "general";
inline constexpr const char* kGeneralTextName = "общий";
inline constexpr const char* kGeneralVoiceName = "Общий голосовой";

// The prefix and 20 lower-case hexadecimal digits of fresh system randomness;
// "system randomness unavailable" when the source fails.
std::string new_channel_id(std::string_view prefix);

// The request's "name" trimmed of white space: 1 to 40 characters without
// control characters ("invalid voice channel"); not a text: "invalid request".
std::string channel_name_param(const json& request);

// Whether a name holds a C0 or C1 control character (the text is UTF-8).
bool has_control_character(std::string_view text);

// The fetched content unchanged; without one the implicit content of
// "general" (voice or text), else none.
std::optional<json> channel_content_or_general(const std::optional<json>& fetched,
                                               std::string_view id, bool voice);

// A fetched entry that is not marked "deleted": true.
bool is_live_entry(const std::optional<json>& fetched);
bool is_live_entry(const json* fetched);

// An m.room.member content whose "membership" is "join" or "invite".
bool is_joined_or_invited(const json* member_content);

// The first "m.room.power_levels" event of a state list, or null.
const json* find_power_levels_event(const json& events);

// Whether the caller may send a state event of `type`, judged on the raw
// power-level content: owners always, others at the required level.
bool can_send_state(bool owner, std::int64_t own_level, const json& content, std::string_view type);

// The caller's level in a raw power-level content: "users" entry, else
// "users_default", else 0.
std::int64_t own_power_level(const json& content, std::string_view user_id);

// The client knows the room and the user is joined or invited there.
bool is_room_joined_or_invited(matrix::client::Client& client, std::string_view room_id);

// The room's history visibility as the homeserver has it ("shared" when it
// has none).
asio::awaitable<std::string> room_history_visibility(WorkerSession& session, std::string room_id);

}  // namespace kiv::worker
