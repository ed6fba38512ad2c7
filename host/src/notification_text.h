#pragma once

// The rules of the desktop notifications that need no desktop: the balloon
// key and count of a notification payload, the balloon text, and the checks
// of call ids and GIF ids.

#include <string>
#include <string_view>

#include <QString>

namespace kiv::host {

// Longest payload or preview the host accepts, in bytes.
inline constexpr std::size_t kMaxNotificationBytes = 1024;
// Longest balloon text, in UTF-16 units.
inline constexpr int kMaxBalloonChars = 255;
inline constexpr int kMaxBalloonCount = 999;
inline constexpr std::size_t kMaxGifIdBytes = 120;

inline constexpr char kCallBalloonText[] = "Входящий звонок";
inline constexpr char kOneMessageText[] = "Новое сообщение";
inline constexpr char kCallLinkPrefix[] = "kivchat://call/";

// The text before the first line feed (room id and optional channel); the
// whole text when it has none.
std::string_view balloonKey(std::string_view payload);
// The digits after the last line feed when there are at least two line feeds
// and 1 to 3 digits; 0 counts as 1; anything else is 1.
int payloadMessageCount(std::string_view payload);
// "Новое сообщение" for one, "Новые сообщения: N" for more.
QString countText(int count);
// The preview as UTF-16, cut to 255 units without splitting a character.
QString previewText(std::string_view preview);

// Exactly 32 characters of 0-9 a-f.
bool isValidCallId(std::string_view id);
// Only A-Z a-z 0-9 "_" "-"; the empty id is valid. Length is checked apart.
bool isValidGifId(std::string_view id);

}  // namespace kiv::host
