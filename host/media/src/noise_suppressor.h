#pragma once

// WebRTC noise suppression over 10 ms frames of 48 kHz mono audio.

#include <cstdint>
#include <memory>

namespace webrtc {
class AudioProcessing;
}

namespace kiv::media {

inline constexpr std::size_t kFrameSamples = 480;  // 10 ms at 48 kHz

class NoiseSuppressor {
 public:
  NoiseSuppressor();
  ~NoiseSuppressor();
  // Cleans one frame of kFrameSamples in place; false when it could not.
  bool process(std::int16_t* frame);

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
};

}  // namespace kiv::media
