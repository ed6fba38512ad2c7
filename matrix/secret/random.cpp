/*
 * Fills buffers from getrandom in a loop that continues after short reads and throws on failure;
 * the hex secret and the bounded number both draw their bytes through it.
 */
#include "secret/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace kiv::matrix::secret {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Blocks only until the kernel pool is first initialised.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RandomnessError();
    }
    if (n == 0) throw RandomnessError();
    done += static_cast<std::size_t>(n);
  }
}

std::string random_hex_secret() {
  std::uint8_t bytes[32];
  fill_random(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::uint64_t random_below(std::uint64_t bound) {
  // Zero is refused first because the modulo below would divide by it.
  if (bound == 0) throw RandomnessError();
  // Rejection sampling keeps the result uniform.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    std::uint64_t v;
    fill_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    // For bound 10, UINT64_MAX % 10 is 5, so the five values from limit up are drawn again and
    // each remainder stays equally likely.
    if (v < limit) return v % bound;
  }
}

}  // namespace kiv::matrix::secret
