/*
 * Walks UTF-8 text one scalar at a time to validate, count, cut and trim it. The strict decoder
 * serves all of these, and its zero length lets each caller choose to reject the text, stop, or
 * step over one byte. next_code_point does its own decoding and takes the length from the lead
 * byte. Returned views point into the caller's buffer, which must outlive them.
 */
#include "util/unicode.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace kiv::matrix::util {
namespace {

// Decodes one scalar at s[i]; returns its length, 0 when malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t n = s.size();
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The per-length minimum catches overlong forms: E0 80 80 decodes to 0, below 0x800. F4 90 80 80
  // gives 0x110000 and fails the upper bound.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_space(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return scalar_count(s).has_value(); }

std::optional<std::size_t> scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Fast path for ASCII runs.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i, ++count;
      continue;
    }
    char32_t cp;
    std::size_t len = decode(s, i, cp);
    if (len == 0) return std::nullopt;
    i += len, ++count;
  }
  return count;
}

std::string_view prefix_scalars(std::string_view s, std::size_t max_scalars) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < max_scalars; ++count) {
    char32_t cp;
    std::size_t len = decode(s, i, cp);
    // A malformed byte counts as one scalar and moves on by one, so the loop still ends.
    i += len ? len : 1;
  }
  return s.substr(0, i);
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t len = decode(s, begin, cp);
    if (len == 0 || !is_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last scalar.
    std::size_t start = end - 1;
    // For E3 80 80 (U+3000) this moves two bytes back to E3; four bytes is the longest sequence.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    char32_t cp;
    std::size_t len = decode(s, start, cp);
    // The scalar must finish exactly at end. In a space followed by a stray 80, decode covers the
    // space alone, so nothing is trimmed.
    if (len == 0 || start + len != end || !is_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask strips the length bits: E2 82 AC starts as 0x2, then becomes 0x82 and 0x20AC.
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

}  // namespace kiv::matrix::util
