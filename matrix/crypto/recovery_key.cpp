/*
 * Converts a 32-byte key to text that can be written down, and back. Encoding frames the key with
 * a prefix and a parity byte, turns the 35 bytes into base58 and groups the characters; decoding
 * undoes these steps in reverse and checks each layer. The two base58 functions know nothing of
 * the frame and take input of any length.
 */
#include "crypto/recovery_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace kiv::matrix::crypto {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::uint8_t kPrefix[2] = {0x8B, 0x01};
// Two prefix bytes, 32 key bytes and one parity byte.
constexpr std::size_t kDecodedLength = 35;
// A key text is about 48 characters; anything far longer is not one.
constexpr std::size_t kMaxText = 256;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Zeroes a buffer of key material when it goes.
template <typename T>
struct Wiped {
  // Any type with data() and size() over contiguous bytes fits.
  T value;
  ~Wiped() { sodium_memzero(value.data(), value.size()); }
};

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base 256 to base 58, most significant digit first.
  Wiped<std::vector<std::uint8_t>> digits{
      std::vector<std::uint8_t>(bytes.size() * 138 / 100 + 1, 0)};
  // Digits written so far, counted from the right end. Each byte multiplies the number by 256 and
  // adds itself: for {1, 0} the digit 1 becomes 256 = 4 * 58 + 24, giving digits 4 and 24, or
  // "5R".
  std::size_t used = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    std::size_t j = 0;
    // Goes on after the carry reaches zero until all used digits have been multiplied.
    for (auto it = digits.value.rbegin(); (carry != 0 || j < used) && it != digits.value.rend();
         ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  std::string out(zeros, '1');
  // The buffer is sized for the worst case, so unused places in front are skipped; otherwise they
  // would appear as extra '1' characters.
  auto first = digits.value.end() - static_cast<std::ptrdiff_t>(used);
  for (auto it = first; it != digits.value.end(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<std::string> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // A base58 digit carries about 0.7322 bytes, so 733/1000 plus one always has room: 48 characters
  // get 36 bytes.
  Wiped<std::vector<std::uint8_t>> bytes{
      std::vector<std::uint8_t>(text.size() * 733 / 1000 + 1, 0)};
  std::size_t used = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    auto pos = kAlphabet.find(text[i]);
    if (pos == std::string_view::npos) return std::nullopt;
    unsigned carry = static_cast<unsigned>(pos);
    std::size_t j = 0;
    for (auto it = bytes.value.rbegin(); (carry != 0 || j < used) && it != bytes.value.rend();
         ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry % 256);
      carry /= 256;
    }
    used = j;
  }
  std::string out(ones, '\0');
  for (auto it = bytes.value.end() - static_cast<std::ptrdiff_t>(used); it != bytes.value.end();
       ++it)
    out.push_back(static_cast<char>(*it));
  return out;
}

std::string encode_recovery_key(std::span<const std::uint8_t, 32> key) {
  Wiped<std::array<std::uint8_t, kDecodedLength>> raw{};
  raw.value[0] = kPrefix[0];
  raw.value[1] = kPrefix[1];
  std::copy(key.begin(), key.end(), raw.value.begin() + 2);
  std::uint8_t parity = 0;
  for (std::size_t i = 0; i + 1 < kDecodedLength; ++i) parity ^= raw.value[i];
  raw.value[kDecodedLength - 1] = parity;
  Wiped<std::string> plain{base58_encode(raw.value)};
  std::string grouped;
  grouped.reserve(plain.value.size() + plain.value.size() / 4);
  for (std::size_t i = 0; i < plain.value.size(); ++i) {
    // The space goes before every fourth character except the first, so none trails: 48 characters
    // become 12 groups with 11 spaces.
    if (i > 0 && i % 4 == 0) grouped.push_back(' ');
    grouped.push_back(plain.value[i]);
  }
  return grouped;
}

std::optional<SecretKeyBytes> decode_recovery_key(std::string_view text) {
  // Checked before decoding, whose work grows with the square of the length.
  if (text.size() > kMaxText) return std::nullopt;
  Wiped<std::string> compact{};
  for (char c : text)
    if (!is_space(c)) compact.value.push_back(c);
  auto decoded = base58_decode(compact.value);
  if (!decoded) return std::nullopt;
  Wiped<std::string> raw{std::move(*decoded)};
  // The length is tested first, so the prefix reads stay in range.
  if (raw.value.size() != kDecodedLength || static_cast<std::uint8_t>(raw.value[0]) != kPrefix[0] ||
      static_cast<std::uint8_t>(raw.value[1]) != kPrefix[1])
    return std::nullopt;
  std::uint8_t parity = 0;
  for (char c : raw.value) parity ^= static_cast<std::uint8_t>(c);
  if (parity != 0) return std::nullopt;  // the parity byte cancels the XOR of the rest
  SecretKeyBytes key;
  std::copy(raw.value.begin() + 2, raw.value.begin() + 34, key.begin());
  return key;
}

}  // namespace kiv::matrix::crypto
