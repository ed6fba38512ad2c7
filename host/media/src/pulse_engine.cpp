/*
 * Connects to the PulseAudio server and runs capture and playback streams on a threaded main loop.
 * PulseStream::open() gets a ready context from the engine, connects a stream and waits until it
 * runs or fails. From then on the loop thread calls the static callbacks, which pass audio to
 * onCapture or fetch it from onPlayback. Callers hold the engine's Lock around these calls; the
 * loop thread already holds it when it runs a callback.
 */
#include "pulse_engine.h"

#include <thread>

namespace kiv::media {
namespace {

constexpr auto kConnectLimit = std::chrono::milliseconds(3000);
constexpr auto kStreamLimit = std::chrono::milliseconds(3000);

void contextStateCallback(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace

PulseEngine::PulseEngine() {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ != nullptr) pa_threaded_mainloop_start(loop_);
}

PulseEngine::~PulseEngine() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // The loop must be unlocked before it is stopped: stopping waits for the loop thread, which may
  // need the lock to finish.
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

// The condition is tested before the deadline, so one that came true during the last sleep still
// counts. Other state may have changed by the time this returns, because the lock was released in
// between. Do not call it from a stream callback, which would block the loop that has to make
// progress.
bool PulseEngine::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The callbacks signal, but a server that never answers must not hang
    // the caller: poll with the lock released.
    pa_threaded_mainloop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(loop_);
  }
  return true;
}

pa_context* PulseEngine::context() {
  if (loop_ == nullptr) return nullptr;
  if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  // A context that failed or was disconnected cannot be connected again, so it is replaced by a
  // new one.
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "KIV");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "kiv");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "KIV", props);
  pa_proplist_free(props);
  if (context_ == nullptr) return nullptr;
  pa_context_set_state_callback(context_, contextStateCallback, loop_);
  // With NOAUTOSPAWN the library does not start a server of its own when none is running.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    pa_context_unref(context_);
    context_ = nullptr;
    return nullptr;
  }
  const bool settled = waitFor(
      [this]() {
        const pa_context_state_t s = pa_context_get_state(context_);
        // Also stops on a failed or terminated context, so a refused connection does not use up
        // the whole time limit.
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      kConnectLimit);
  if (!settled || pa_context_get_state(context_) != PA_CONTEXT_READY) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    return nullptr;
  }
  return context_;
}

bool PulseStream::open(Direction direction, const std::string& device, pa_sample_format_t format,
                       std::uint32_t rate, std::uint32_t fragmentBytes, bool peakDetect) {
  // Lets open() be called on a running stream, which is replaced.
  close();
  pa_context* context = engine_.context();
  if (context == nullptr) return false;
  const pa_sample_spec spec{format, rate, 1};
  frameBytes_ = pa_frame_size(&spec);
  stream_ = pa_stream_new(context, direction == Direction::Capture ? "KIV capture" : "KIV playback",
                          &spec, nullptr);
  if (stream_ == nullptr) return false;
  state_ = PA_STREAM_UNCONNECTED;
  sourceDone_ = false;
  finished_ = false;
  pa_stream_set_state_callback(stream_, stateCallback, this);
  pa_buffer_attr attr;
  // The value -1 leaves the choice to the server, here and for prebuf.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Four fragments are buffered for playback: 1920-byte fragments give 7680 bytes, or 80 ms of 48
  // kHz 16-bit mono. The server then asks for at least one fragment at a time.
  attr.tlength = fragmentBytes * 4;
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = fragmentBytes;
  attr.fragsize = fragmentBytes;
  const char* name = device.empty() ? nullptr : device.c_str();
  // The two timing flags keep the stream's clock up to date and estimate it between updates, which
  // playedMicroseconds() relies on.
  int flags =
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING;
  if (peakDetect) flags |= PA_STREAM_PEAK_DETECT;
  int rc;
  if (direction == Direction::Capture) {
    pa_stream_set_read_callback(stream_, readCallback, this);
    rc = pa_stream_connect_record(stream_, name, &attr, static_cast<pa_stream_flags_t>(flags));
  } else {
    pa_stream_set_write_callback(stream_, writeCallback, this);
    rc = pa_stream_connect_playback(stream_, name, &attr, static_cast<pa_stream_flags_t>(flags),
                                    nullptr, nullptr);
  }
  if (rc < 0) {
    close();
    return false;
  }
  // stateCallback() updates state_ on the loop thread while waitFor() has the lock released. The
  // return value is not needed, since the check below covers both failure and timeout.
  engine_.waitFor([this]() { return state_ == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state_); },
                  kStreamLimit);
  if (state_ != PA_STREAM_READY) {
    close();
    return false;
  }
  return true;
}

// Cancels the drain and removes the callbacks before letting go of the stream, so that no late
// callback reaches this object. Only a stream that is connecting or running is disconnected.
// finished_ keeps its value until the next open().
void PulseStream::close() {
  if (drain_ != nullptr) {
    pa_operation_cancel(drain_);
    pa_operation_unref(drain_);
    drain_ = nullptr;
  }
  if (stream_ == nullptr) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  state_ = PA_STREAM_UNCONNECTED;
}

std::uint64_t PulseStream::playedMicroseconds() {
  if (stream_ == nullptr) return 0;
  pa_usec_t usec = 0;
  // Fails while the server has not sent any timing data yet, which reads as nothing played.
  if (pa_stream_get_time(stream_, &usec) < 0) return 0;
  return usec;
}

void PulseStream::stateCallback(pa_stream* stream, void* self) {
  auto* s = static_cast<PulseStream*>(self);
  s->state_ = pa_stream_get_state(stream);
}

void PulseStream::readCallback(pa_stream* stream, std::size_t, void* self) {
  auto* s = static_cast<PulseStream*>(self);
  // onCapture may close the stream; keep it alive until we are done with it.
  pa_stream_ref(stream);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means that nothing is left to read. A hole has a size but no data, and still has
    // to be dropped below to move on.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    // A hole (data null) is audio that was never captured; skip it.
    if (data != nullptr && s->onCapture) s->onCapture(data, bytes);
    // After onCapture closed or reopened this object, the fragment belongs to a stream that is no
    // longer ours and must not be dropped.
    if (s->stream_ != stream) break;
    pa_stream_drop(stream);
  }
  pa_stream_unref(stream);
}

void PulseStream::writeCallback(pa_stream* stream, std::size_t bytes, void* self) {
  auto* s = static_cast<PulseStream*>(self);
  // Once the source has ended, further requests are ignored so that the drain can complete.
  if (s->sourceDone_ || bytes == 0) return;
  void* buffer = nullptr;
  std::size_t room = bytes;
  if (pa_stream_begin_write(stream, &buffer, &room) < 0 || buffer == nullptr) return;
  // The server may offer a different size than asked for; only whole frames are filled, so 1921
  // bytes become 1920 for 16-bit mono.
  room -= room % s->frameBytes_;
  const std::size_t filled = s->onPlayback ? s->onPlayback(buffer, room) : 0;
  if (filled == 0) {
    // The buffer taken by begin_write has to be given back when nothing is written. The drain then
    // reports when the queued audio has been played.
    pa_stream_cancel_write(stream);
    s->sourceDone_ = true;
    s->drain_ = pa_stream_drain(stream, drainCallback, self);
    return;
  }
  pa_stream_write(stream, buffer, filled - filled % s->frameBytes_, nullptr, 0, PA_SEEK_RELATIVE);
}

void PulseStream::drainCallback(pa_stream* stream, int, void* self) {
  auto* s = static_cast<PulseStream*>(self);
  if (s->stream_ == stream) s->finished_ = true;
}

}  // namespace kiv::media
