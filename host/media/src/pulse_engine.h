#pragma once

// One PulseAudio connection on its own threaded main loop (PipeWire serves
// the same protocol). Every call into PulseAudio and every piece of state
// that the stream callbacks touch is guarded by the main loop's lock: take a
// Lock before touching either.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <pulse/pulseaudio.h>

namespace kiv::media {

class PulseEngine {
 public:
  PulseEngine();
  ~PulseEngine();
  PulseEngine(const PulseEngine&) = delete;
  PulseEngine& operator=(const PulseEngine&) = delete;

  class Lock {
   public:
    explicit Lock(PulseEngine& engine) : loop_(engine.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held: the context, connected (again) when it is not;
  // null when no server answers within the time limit.
  pa_context* context();

  // With the lock held: waits (releasing the lock meanwhile) until done()
  // holds or the time is up; done() is evaluated under the lock.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// A mono stream at a fixed rate, created and driven under the engine's lock.
// A capture stream hands every fragment to onCapture; a playback stream asks
// onPlayback to fill what the server can take and ends once it returns 0.
class PulseStream {
 public:
  enum class Direction { Capture, Playback };
  using CaptureFn = std::function<void(const void* data, std::size_t bytes)>;
  using PlaybackFn = std::function<std::size_t(void* data, std::size_t bytes)>;

  explicit PulseStream(PulseEngine& engine) : engine_(engine) {}
  ~PulseStream() { close(); }
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // Under the lock. An empty device names the server's default. True once
  // the stream runs; false when the device is unknown or nothing answers.
  bool open(Direction direction, const std::string& device, pa_sample_format_t format,
            std::uint32_t rate, std::uint32_t fragmentBytes, bool peakDetect = false);
  // Under the lock; harmless when not open.
  void close();
  // Open and not failed (a server that went away fails its streams).
  bool isOpen() const { return stream_ != nullptr && PA_STREAM_IS_GOOD(state_); }
  // Playback: the source said it is done and the server has played it all.
  bool finished() const { return finished_; }
  // Playback: microseconds played so far, from the server's clock.
  std::uint64_t playedMicroseconds();

  CaptureFn onCapture;
  PlaybackFn onPlayback;

 private:
  static void stateCallback(pa_stream* stream, void* self);
  static void readCallback(pa_stream* stream, std::size_t bytes, void* self);
  static void writeCallback(pa_stream* stream, std::size_t bytes, void* self);
  static void drainCallback(pa_stream* stream, int success, void* self);

  PulseEngine& engine_;
  pa_stream* stream_ = nullptr;
  pa_stream_state_t state_ = PA_STREAM_UNCONNECTED;
  pa_operation* drain_ = nullptr;
  bool sourceDone_ = false;
  bool finished_ = false;
  std::size_t frameBytes_ = 2;
};

}  // namespace kiv::media
