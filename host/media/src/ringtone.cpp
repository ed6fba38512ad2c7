/*
 * Mixes two decaying sine tones as doubles and then scales the sum to 16-bit samples. The second
 * tone starts at 0.45 s, before the first ends at 0.6 s, so they overlap; it ends exactly at the
 * total length of 1.3 s, or 62,400 samples.
 */
#include "ringtone.h"

#include <algorithm>
#include <cmath>

#include "wav.h"

namespace kiv::media {

std::vector<std::int16_t> makeRingtone(int volume) {
  // Full volume reaches 60 percent of the 16-bit range, to leave room for overlapping tones:
  // volume 50 gives a gain of about 9830, and 150 counts as 100.
  const double gain = std::clamp(volume, 0, 100) / 100.0 * 0.6 * 32767.0;
  struct Tone {
    double startS, lengthS, hz;
  };
  const Tone tones[] = {{0.0, 0.6, 880.0}, {0.45, 0.85, 659.25}};
  const auto total = static_cast<std::size_t>(1.3 * kSampleRate);
  std::vector<double> mix(total, 0.0);
  for (const Tone& t : tones) {
    const auto start = static_cast<std::size_t>(t.startS * kSampleRate);
    const auto length = static_cast<std::size_t>(t.lengthS * kSampleRate);
    for (std::size_t i = 0; i < length && start + i < total; ++i) {
      const double s = static_cast<double>(i) / kSampleRate;
      // A short attack, then a bell-like decay with a quiet overtone.
      const double envelope = std::min(1.0, s / 0.01) * std::exp(-4.0 * s);
      const double wave = std::sin(2 * M_PI * t.hz * s) + 0.25 * std::sin(4 * M_PI * t.hz * s);
      mix[start + i] += envelope * wave * 0.7;
    }
  }
  std::vector<std::int16_t> out(total);
  for (std::size_t i = 0; i < total; ++i)
    out[i] = static_cast<std::int16_t>(std::clamp(mix[i] * gain, -32768.0, 32767.0));
  return out;
}

}  // namespace kiv::media
