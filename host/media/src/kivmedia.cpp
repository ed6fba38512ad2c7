// The fifteen exports. All audio state lives under the PulseAudio main
// loop's lock, which the capture and playback callbacks hold as well.

#include "kivmedia.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "key_state.h"
#include "noise_suppressor.h"
#include "pulse_engine.h"
#include "ringtone.h"
#include "wav.h"

namespace kiv::media {
namespace {

// Longest voice note (30 minutes) and microphone check (30 seconds) kept.
constexpr std::size_t kMaxVoiceNoteSamples = std::size_t{30} * 60 * kSampleRate;
constexpr std::size_t kMaxCheckSamples = std::size_t{30} * kSampleRate;
constexpr std::uint32_t kFragmentBytes = kFrameSamples * 2 * 2;  // 20 ms

enum class Capture { None, VoiceNote, Check };

// Holds the state the exports share. Hold the engine's Lock around everything here except
// pushToTalk, since the stream callbacks change the same fields on the main loop thread. The
// engine is declared ahead of the streams because each of them keeps a reference to it.
class Media {
 public:
  static Media& instance() {
    // Never destroyed: the main loop thread may still run at exit.
    static Media* media = new Media();
    return *media;
  }

  PulseEngine engine;
  PulseStream capture{engine};
  Capture capturing = Capture::None;
  // Captured samples that do not fill a 480-sample frame yet; they wait here for the next
  // fragment.
  std::vector<std::int16_t> partial;
  // Made for the first frame that needs it and dropped by finishCapture(), so the filter state of
  // one recording does not reach the next.
  std::unique_ptr<NoiseSuppressor> suppressor;
  bool suppression = true;
  // Counts across recordings and is not reset when a new one starts.
  std::int64_t processedFrames = 0;
  std::vector<std::int16_t> voiceNote;
  std::vector<std::int16_t> check;

  PulseStream checkPlayback{engine};
  std::size_t checkPlayPos = 0;
  // The position kept when a playback is stopped, for callers that ask after the stream is closed.
  std::int64_t checkPlayedFrames = 0;

  PulseStream ring{engine};
  std::vector<std::int16_t> ringSamples;
  std::size_t ringPos = 0;

  // Atomic because the push-to-talk exports work without the main loop's lock.
  std::atomic<std::int32_t> pushToTalk{0};

  // Empties the target before opening the device, so a failed start also loses the previous
  // recording of that kind. The caller makes sure that no capture is running.
  bool startCapture(Capture what, const char* device) {
    std::vector<std::int16_t>& target = what == Capture::VoiceNote ? voiceNote : check;
    target.clear();
    partial.clear();
    capture.onCapture = [this, what](const void* data, std::size_t bytes) {
      captured(what, static_cast<const std::int16_t*>(data), bytes / 2);
    };
    if (!capture.open(PulseStream::Direction::Capture, device != nullptr ? device : "",
                      PA_SAMPLE_S16LE, kSampleRate, kFragmentBytes)) {
      return false;
    }
    // Set only once the stream runs. open() releases the lock while it waits, and captured()
    // discards fragments that arrive in that time.
    capturing = what;
    return true;
  }

  void finishCapture() {
    if (capturing == Capture::None) return;
    capture.close();
    std::vector<std::int16_t>& target = capturing == Capture::VoiceNote ? voiceNote : check;
    // The last partial frame, under 10 ms, is too short for the suppressor and is stored as
    // captured.
    append(target, capturing, partial.data(), partial.size());
    partial.clear();
    suppressor.reset();
    capturing = Capture::None;
  }

  void stopCheckPlayback() {
    // The position has to be read before close(), because a closed stream reports 0.
    if (checkPlayback.isOpen()) checkPlayedFrames = playedFrames();
    checkPlayback.close();
  }

  // Converts the server's clock to 48 kHz frames: 1,500,000 microseconds give 72,000 frames. The
  // result is capped at the length of the recording, so a clock that runs on after the last sample
  // does not count further.
  std::int64_t playedFrames() {
    const std::uint64_t usec = checkPlayback.playedMicroseconds();
    const auto frames = static_cast<std::int64_t>(usec * kSampleRate / 1000000);
    return std::min<std::int64_t>(frames, static_cast<std::int64_t>(check.size()));
  }

 private:
  static void append(std::vector<std::int16_t>& target, Capture what, const std::int16_t* data,
                     std::size_t n) {
    const std::size_t cap = what == Capture::VoiceNote ? kMaxVoiceNoteSamples : kMaxCheckSamples;
    // Takes only what still fits and drops the rest: a check holding 1,439,800 of its 1,440,000
    // samples accepts 200 of the next 480. The inner min keeps the unsigned subtraction from
    // wrapping.
    n = std::min(n, cap - std::min(cap, target.size()));
    target.insert(target.end(), data, data + n);
  }

  void captured(Capture what, const std::int16_t* data, std::size_t n) {
    if (capturing != what) return;
    std::vector<std::int16_t>& target = what == Capture::VoiceNote ? voiceNote : check;
    partial.insert(partial.end(), data, data + n);
    std::size_t used = 0;
    // Fragments need not match the frame size. With 300 samples left over and 960 new ones, two
    // frames are used and 300 samples stay for the next call.
    while (partial.size() - used >= kFrameSamples) {
      std::int16_t* frame = partial.data() + used;
      if (suppression) {
        if (!suppressor) suppressor = std::make_unique<NoiseSuppressor>();
        // The frame is changed in place. When processing fails it is left as captured, still
        // stored below, but not counted.
        if (suppressor->process(frame)) ++processedFrames;
      }
      append(target, what, frame, kFrameSamples);
      used += kFrameSamples;
    }
    partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(used));
  }
};

// Playback source shared by the ringtone and the microphone check. It advances pos by the samples
// copied and returns the bytes written; 0 at the end of the samples is what makes PulseStream
// drain and finish.
std::size_t copyFrom(const std::vector<std::int16_t>& samples, std::size_t& pos, void* out,
                     std::size_t bytes) {
  const std::size_t n = std::min(bytes / 2, samples.size() - std::min(pos, samples.size()));
  if (n > 0) std::memcpy(out, samples.data() + pos, n * 2);
  pos += n;
  return n * 2;
}

}  // namespace
}  // namespace kiv::media

using kiv::media::Capture;
using kiv::media::Media;
using kiv::media::PulseEngine;
using kiv::media::PulseStream;

extern "C" {

bool KivPlayRingtone(const char* output_device, int32_t volume) {
  Media& m = Media::instance();
  PulseEngine::Lock lock(m.engine);
  // A ring that is still playing is cut off, and the new one starts from its first sample.
  m.ring.close();
  m.ringSamples = kiv::media::makeRingtone(volume);
  m.ringPos = 0;
  m.ring.onPlayback = [&m](void* out, std::size_t bytes) {
    return kiv::media::copyFrom(m.ringSamples, m.ringPos, out, bytes);
  };
  return m.ring.open(PulseStream::Direction::Playback, output_device ? output_device : "",
                     PA_SAMPLE_S16LE, kiv::media::kSampleRate, kiv::media::kFragmentBytes);
}

void KivStopRingtone(void) {
  Media& m = Media::instance();
  PulseEngine::Lock lock(m.engine);
  m.ring.close();
  m.ringSamples.clear();
}

void KivSetNoiseSuppression(bool enabled) {
  Media& m = Media::instance();
  PulseEngine::Lock lock(m.engine);
  // captured() reads this for every frame, so a change takes effect in the middle of a running
  // recording.
  m.suppression = enabled;
}

int32_t KivProcessedMicrophoneFrames(void) {
  Media& m = Media::instance();
  PulseEngine::Lock lock(m.engine);
  return static_cast<int32_t>(std::min<std::int64_t>(m.processedFrames, INT32_MAX));
}

void KivSetPushToTalk(int32_t binding) {
  // A binding that is negative or above the maximum is stored as 0, which means off.
  const bool valid = binding > 0 && binding <= kiv::host::platform::kMaxVoiceBinding;
  Media::instance().pushToTalk.store(valid ? binding : 0);
}

bool KivPushToTalkPressed(void) {
  const int32_t binding = Media::instance().pushToTalk.load();
  if (binding == 0) return false;
  return kiv::host::platform::bindingHeld(kiv::host::platform::readKeyboard(), binding);
}

bool KivStartVoiceNote(const char* input_device) {
  Media& m = Media::instance();
  PulseEngine::Lock lock(m.engine);
  // One recording at a time: a running check or note keeps the microphone.
  if (m.capturing != Capture::None) return false;
  return m.startCapture(Capture::VoiceNote, input_device);
}

// Asking for the size is what ends a running note, so call this before KivCopyVoiceNoteWav() to
// learn how large the buffer must be.
int32_t KivVoiceNoteWavSize(void) {
  Media& m = Media::instance();
  PulseEngine::Lock lock(m.engine);
  if (m.capturing == Capture::VoiceNote) m.finishCapture();
  if (m.voiceNote.empty()) return 0;
  // One second of audio gives 44 + 96,000 = 96,044 bytes. The 30-minute cap gives 172,800,044,
  // which still fits in int32_t.
  return static_cast<int32_t>(kiv::media::kWavHeaderBytes + m.voiceNote.size() * 2);
}

bool KivCopyVoiceNoteWav(uint8_t* buffer, int32_t size) {
  Media& m = Media::instance();
  PulseEngine::Lock lock(m.engine);
  // Ends a note that is still running, so the samples cannot grow between the size check and the
  // copy. The note is kept afterwards and can be copied again.
  if (m.capturing == Capture::VoiceNote) m.finishCapture();
  const std::size_t samples = m.voiceNote.size();
  const std::size_t total = kiv::media::kWavHeaderBytes + samples * 2;
  if (buffer == nullptr || samples == 0 || size < 0 || static_cast<std::size_t>(size) < total)
    return false;
  kiv::media::writeWavHeader(buffer, samples);
  std::memcpy(buffer + kiv::media::kWavHeaderBytes, m.voiceNote.data(), samples * 2);
  return true;
}

bool KivStartMicrophoneCheck(const char* input_device) {
  Media& m = Media::instance();
  PulseEngine::Lock lock(m.engine);
  // A voice note keeps the microphone, while a running check is ended and started anew.
  if (m.capturing == Capture::VoiceNote) return false;
  // Recording again drops the earlier sample and its playback.
  m.finishCapture();
  m.stopCheckPlayback();
  m.checkPlayedFrames = 0;
  return m.startCapture(Capture::Check, input_device);
}

int32_t KivFinishMicrophoneCheck(void) {
  Media& m = Media::instance();
  PulseEngine::Lock lock(m.engine);
  if (m.capturing == Capture::Check) m.finishCapture();
  return static_cast<int32_t>(m.check.size() * 1000 / kiv::media::kSampleRate);
}

bool KivPlayMicrophoneCheck(const char* output_device) {
  Media& m = Media::instance();
  PulseEngine::Lock lock(m.engine);
  // Playback reads the same vector that a running check appends to, so the recording has to be
  // finished first.
  if (m.capturing == Capture::Check || m.check.empty()) return false;
  m.stopCheckPlayback();
  m.checkPlayPos = 0;
  m.checkPlayedFrames = 0;
  m.checkPlayback.onPlayback = [&m](void* out, std::size_t bytes) {
    return kiv::media::copyFrom(m.check, m.checkPlayPos, out, bytes);
  };
  return m.checkPlayback.open(PulseStream::Direction::Playback, output_device ? output_device : "",
                              PA_SAMPLE_S16LE, kiv::media::kSampleRate, kiv::media::kFragmentBytes);
}

void KivStopMicrophoneCheckPlayback(void) {
  Media& m = Media::instance();
  PulseEngine::Lock lock(m.engine);
  m.stopCheckPlayback();
}

int32_t KivMicrophoneCheckPlayedFrames(void) {
  Media& m = Media::instance();
  PulseEngine::Lock lock(m.engine);
  // While the stream is open the position comes from the server's clock; after that the value
  // saved by stopCheckPlayback() is used.
  const std::int64_t frames = m.checkPlayback.isOpen() ? m.playedFrames() : m.checkPlayedFrames;
  return static_cast<int32_t>(std::min<std::int64_t>(frames, INT32_MAX));
}

void KivClearMicrophoneCheck(void) {
  Media& m = Media::instance();
  PulseEngine::Lock lock(m.engine);
  // Comes before the clearing below, because it appends the leftover partial frame to the
  // recording it ends.
  m.finishCapture();
  m.checkPlayback.close();
  m.checkPlayedFrames = 0;
  m.check.clear();
  // clear() alone keeps the capacity, which can be over 170 MB after a long voice note.
  m.check.shrink_to_fit();
  m.voiceNote.clear();
  m.voiceNote.shrink_to_fit();
}

}  // extern "C"
