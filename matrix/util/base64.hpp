#pragma once
// Base64 of RFC 4648 with strict decoding: only the chosen alphabet, padding
// only where the chosen mode allows it, and no stray bits in the last symbol.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kiv::matrix::util {

struct Base64Error : Error {
  using Error::Error;
};

enum class Base64Alphabet { standard, url_safe };
enum class Base64Padding {
  none,      // write none / refuse "="
  required,  // write it / require it
  optional,  // decoding only: with or without, but complete when present
};

std::string base64_encode(std::span<const std::uint8_t> data,
                          Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::none);
std::string base64_encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::none);

// Fails with Base64Error("invalid base64").
std::vector<std::uint8_t> base64_decode(std::string_view text,
                                        Base64Alphabet alphabet = Base64Alphabet::standard,
                                        Base64Padding padding = Base64Padding::optional);
std::optional<std::vector<std::uint8_t>> try_base64_decode(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
    Base64Padding padding = Base64Padding::optional);

// Matrix's unpadded standard base64.
inline std::string unpadded_base64(std::span<const std::uint8_t> data) {
  return base64_encode(data);
}

}  // namespace kiv::matrix::util
