#pragma once
// The text form of a secret-storage key that users write down: base58 of
// 0x8B 0x01, the 32 key bytes and a parity byte (XOR of all the bytes
// before it), shown in groups of four characters.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::matrix::crypto {

using SecretKeyBytes = std::array<std::uint8_t, 32>;

std::string encode_recovery_key(std::span<const std::uint8_t, 32> key);
// White space anywhere is ignored; anything that is not base58, another
// prefix, another length or a wrong parity byte gives none.
std::optional<SecretKeyBytes> decode_recovery_key(std::string_view text);

// Base58 with the Bitcoin alphabet (leading zero bytes as '1').
std::string base58_encode(std::span<const std::uint8_t> bytes);
std::optional<std::string> base58_decode(std::string_view text);

}  // namespace kiv::matrix::crypto
