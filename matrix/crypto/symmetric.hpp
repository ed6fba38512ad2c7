#pragma once
// AES-256-CTR and HMAC-SHA-256 as the key export and secret storage formats
// use them: a 32-byte key, a 16-byte counter block, a 32-byte MAC.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv::matrix::crypto {

std::vector<std::uint8_t> aes256_ctr(const std::uint8_t* key, const std::uint8_t* iv,
                                     const std::uint8_t* in, std::size_t n);
std::array<std::uint8_t, 32> hmac_sha256(const std::uint8_t* key, const std::uint8_t* data,
                                         std::size_t n);

}  // namespace kiv::matrix::crypto
