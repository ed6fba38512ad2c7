#pragma once
// Room types of servers and groups, channel ids and call keys.

#include <string_view>

namespace kiv::worker {

inline constexpr const char* kGroupRoomType = "app.kiv.group";
inline constexpr const char* kServerRoomType = "app.kiv.server";
inline constexpr const char* kPrivateTextRoomType = "app.kiv.private_text";

// The prefix followed by exactly 20 ASCII letters or digits.
bool is_channel_id(std::string_view text, std::string_view prefix);
bool is_text_channel_id(std::string_view text);
// "general", or a "v-" id.
bool is_voice_channel_id(std::string_view text);
// "call-" followed by 32 hexadecimal digits of either case.
bool is_call_key(std::string_view text);

}  // namespace kiv::worker
