/*
 * Passes 10 ms frames through WebRTC's audio processing, set to strong noise suppression plus a
 * high-pass filter. Without a processing object each frame is refused and left as it was.
 */
#include "noise_suppressor.h"

#include <algorithm>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace kiv::media {

NoiseSuppressor::NoiseSuppressor() : apm_(webrtc::AudioProcessing::Create()) {
  if (!apm_) return;
  apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm_->noise_suppression()->Enable(true);
  apm_->high_pass_filter()->Enable(true);
}

// Defined here because the header only forward-declares AudioProcessing, and unique_ptr needs the
// complete type to delete it.
NoiseSuppressor::~NoiseSuppressor() = default;

bool NoiseSuppressor::process(std::int16_t* frame) {
  if (!apm_) return false;
  webrtc::AudioFrame audio;
  audio.sample_rate_hz_ = 48000;
  audio.num_channels_ = 1;
  audio.samples_per_channel_ = kFrameSamples;
  std::copy(frame, frame + kFrameSamples, audio.data_);
  // The result is copied back only on success, so a failed frame keeps its original samples.
  if (apm_->ProcessStream(&audio) != webrtc::AudioProcessing::kNoError) return false;
  std::copy(audio.data_, audio.data_ + kFrameSamples, frame);
  return true;
}

}  // namespace kiv::media
