/*
 * Measures a capture device's peak level from a stream that peak() opens on demand. The capture
 * callback collects the highest value under the engine's lock, and the next peak() call takes it
 * and starts again from zero. Asking for another device replaces the stream, and the callback
 * closes it after five seconds without a question.
 */
#include "microphone_meter.h"

#include <algorithm>
#include <cmath>

#include "pulse_engine.h"

namespace kiv::host::platform {
namespace {

// One reading per 10 ms: the server computes each as the peak of its span.
constexpr std::uint32_t kPeakRate = 100;
constexpr auto kIdleClose = std::chrono::seconds(5);
constexpr auto kFirstReading = std::chrono::milliseconds(250);

}  // namespace

struct MicrophoneMeter::Impl {
  media::PulseEngine engine;
  // Built from engine, so it must be declared after it; it is then also destroyed first.
  media::PulseStream stream{engine};
  std::string device;
  double highest = 0.0;  // since the last reading
  double last = 0.0;
  bool fresh = false;
  std::chrono::steady_clock::time_point lastAsked;
};

MicrophoneMeter::MicrophoneMeter() : impl_(std::make_unique<Impl>()) {}

MicrophoneMeter::~MicrophoneMeter() {
  // The callback refers to Impl, so the stream is closed under the lock before Impl goes away.
  media::PulseEngine::Lock lock(impl_->engine);
  impl_->stream.close();
}

std::optional<double> MicrophoneMeter::peak(const std::string& device) {
  Impl& m = *impl_;
  media::PulseEngine::Lock lock(m.engine);
  m.lastAsked = std::chrono::steady_clock::now();
  if (!m.stream.isOpen() || m.device != device) {
    m.stream.close();
    m.highest = m.last = 0.0;
    m.fresh = false;
    m.stream.onCapture = [&m](const void* data, std::size_t bytes) {
      const auto* values = static_cast<const float*>(data);
      for (std::size_t i = 0; i < bytes / sizeof(float); ++i) {
        const float v = std::fabs(values[i]);
        if (std::isfinite(v)) m.highest = std::max(m.highest, static_cast<double>(v));
      }
      m.fresh = true;
      // Runs on the main loop thread with the lock held.
      if (std::chrono::steady_clock::now() - m.lastAsked > kIdleClose) m.stream.close();
    };
    if (!m.stream.open(media::PulseStream::Direction::Capture, device, PA_SAMPLE_FLOAT32LE,
                       kPeakRate, sizeof(float), true)) {
      return std::nullopt;
    }
    m.device = device;
    // If no data arrives in time, the result is 0.0.
    m.engine.waitFor([&m]() { return m.fresh; }, kFirstReading);
  }
  if (m.fresh) {
    m.last = std::min(1.0, m.highest);
    m.highest = 0.0;
    m.fresh = false;
  }
  // Without new data since the last call, the previous level is repeated.
  return m.last;
}

}  // namespace kiv::host::platform
