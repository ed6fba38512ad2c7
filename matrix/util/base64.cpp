#include "util/base64.hpp"

#include <array>

namespace kiv::matrix::util {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet,
                          Base64Padding padding) {
  const char* a = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (padding == Base64Padding::required) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string base64_encode(std::string_view data, Base64Alphabet alphabet, Base64Padding padding) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                       alphabet, padding);
}

std::optional<std::vector<std::uint8_t>> try_base64_decode(std::string_view text,
                                                           Base64Alphabet alphabet,
                                                           Base64Padding padding) {
  const auto& table = alphabet == Base64Alphabet::standard ? kStandardTable : kUrlSafeTable;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (pad) {
    if (padding == Base64Padding::none || text.size() % 4 != 0) return std::nullopt;
  } else if (padding == Base64Padding::required && text.size() % 4 != 0) {
    return std::nullopt;
  }
  const std::size_t tail = body.size() % 4;
  if (tail == 1) return std::nullopt;
  if (pad && pad != 4 - tail) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : body) {
    std::int8_t v = table[c];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over in the last symbol must be zero: one encoding per value.
  if (acc != 0) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                        Base64Padding padding) {
  auto out = try_base64_decode(text, alphabet, padding);
  if (!out) throw Base64Error("invalid base64");
  return std::move(*out);
}

}  // namespace kiv::matrix::util
