#pragma once

// The momentary peak level of a capture device. PulseAudio keeps no meter
// of its own, so the first reading opens a small peak-detecting stream on
// the device; later readings take the highest peak since the one before.
// The stream closes itself once nobody has asked for a few seconds.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kiv::host::platform {

class MicrophoneMeter {
 public:
  MicrophoneMeter();
  ~MicrophoneMeter();
  MicrophoneMeter(const MicrophoneMeter&) = delete;
  MicrophoneMeter& operator=(const MicrophoneMeter&) = delete;

  // The source name, or empty for the default source. 0..1, or nothing
  // when the device cannot be opened.
  std::optional<double> peak(const std::string& device);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::host::platform
