#pragma once

// A complete PCM WAV file: the 44-byte RIFF header and the samples.

#include <cstdint>
#include <cstring>
#include <vector>

namespace kiv::media {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kWavHeaderBytes = 44;

inline void putLe(std::uint8_t* out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Mono 16-bit samples at kSampleRate.
inline void writeWavHeader(std::uint8_t* out, std::size_t samples) {
  const auto dataBytes = static_cast<std::uint32_t>(samples * 2);
  std::memcpy(out, "RIFF", 4);
  putLe(out + 4, 36 + dataBytes, 4);
  std::memcpy(out + 8, "WAVEfmt ", 8);
  putLe(out + 16, 16, 4);  // format chunk size
  putLe(out + 20, 1, 2);   // PCM
  putLe(out + 22, 1, 2);   // channels
  putLe(out + 24, kSampleRate, 4);
  putLe(out + 28, kSampleRate * 2, 4);  // bytes per second
  putLe(out + 32, 2, 2);                // block align
  putLe(out + 34, 16, 2);               // bits per sample
  std::memcpy(out + 36, "data", 4);
  putLe(out + 40, dataBytes, 4);
}

}  // namespace kiv::media
