/*
 * Takes notification payloads apart and checks ids, as plain functions without shared state. A
 * payload is text split by line feeds, with its key first and its count last, and a malformed
 * count falls back to one.
 */
#include "notification_text.h"

namespace kiv::host {

std::string_view balloonKey(std::string_view payload) {
  const std::size_t feed = payload.find('\n');
  return feed == std::string_view::npos ? payload : payload.substr(0, feed);
}

int payloadMessageCount(std::string_view payload) {
  const std::size_t first = payload.find('\n');
  const std::size_t last = payload.rfind('\n');
  // "room\nchannel\n12" gives 12, while "room\n12" has a single line feed and gives 1.
  if (first == std::string_view::npos || first == last) return 1;
  const std::string_view digits = payload.substr(last + 1);
  // Three digits at most keep the value within 999, so it cannot overflow.
  if (digits.empty() || digits.size() > 3) return 1;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    value = value * 10 + (c - '0');
  }
  return value == 0 ? 1 : value;
}

QString countText(int count) {
  if (count == 1) return QString::fromUtf8(kOneMessageText);
  return QStringLiteral("Новые сообщения: %1").arg(count);
}

QString previewText(std::string_view preview) {
  QString text = QString::fromUtf8(preview.data(), static_cast<qsizetype>(preview.size()));
  if (text.size() <= kMaxBalloonChars) return text;
  // With a high surrogate at index 254 the cut moves from 255 to 254.
  qsizetype cut = kMaxBalloonChars;
  // A surrogate pair is one character: keep both halves or neither.
  if (text.at(cut - 1).isHighSurrogate()) --cut;
  text.truncate(cut);
  return text;
}

bool isValidCallId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    // Upper-case hex digits are refused.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isValidGifId(std::string_view id) {
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kiv::host
