#pragma once

#include <cstdint>
#include <vector>

namespace kiv::media {

// One ring: two soft bell tones, about 1.3 seconds of 48 kHz mono audio at
// volume 0..100. The app repeats it while a call rings.
std::vector<std::int16_t> makeRingtone(int volume);

}  // namespace kiv::media
