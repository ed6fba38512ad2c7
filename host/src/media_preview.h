#pragma once

// The host side of "kiv/media-preview": "frame" takes a whole video file and
// answers its first frame (longer side at most 360 pixels, RGBA) and its
// duration, or null. Decoding runs on at most two detached threads so the
// window never waits for a decoder; each answers its call from its thread.

#include <memory>
#include <mutex>

#include "kiv/embedding/method_channel.h"

namespace kiv::host {

inline constexpr char kMediaPreviewChannel[] = "kiv/media-preview";
inline constexpr std::size_t kMaxPreviewInput = 10u * 1024 * 1024;
inline constexpr int kMaxPreviewDecodes = 2;

class MediaPreviewChannel {
 public:
  // Shared by the channel, its handler and every running decode.
  struct State {
    std::mutex mutex;
    bool alive = true;
    int busy = 0;
  };

  explicit MediaPreviewChannel(embedding::Messenger& messenger);
  ~MediaPreviewChannel();
  MediaPreviewChannel(const MediaPreviewChannel&) = delete;
  MediaPreviewChannel& operator=(const MediaPreviewChannel&) = delete;

  int busy() const;

 private:
  std::shared_ptr<State> state_;
  embedding::MethodChannel channel_;
};

// The answer map of one decode, or null.
embedding::Value decodePreviewValue(const std::uint8_t* data, std::size_t size);

}  // namespace kiv::host
