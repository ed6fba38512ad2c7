#pragma once
// The operating system's random source (getrandom(2)).
#include <cstdint>
#include <span>
#include <string>

#include "util/error.hpp"

namespace kiv::matrix::secret {

struct RandomnessError : Error {
  RandomnessError() : Error("system randomness unavailable") {}
};

// Fills the buffer completely or fails with RandomnessError.
void fill_random(std::span<std::uint8_t> out);

// 32 random bytes as 64 lower-case hexadecimal digits, in order.
std::string random_hex_secret();

// A uniform number below `bound` (bound > 0).
std::uint64_t random_below(std::uint64_t bound);

}  // namespace kiv::matrix::secret
