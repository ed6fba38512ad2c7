#pragma once

// The entry points of the video decoder module (libkivvideo.so), which the
// host loads on its first video preview.

#include <cstddef>
#include <cstdint>

inline constexpr const char* kVideoDecoderModule = "libkivvideo.so";

extern "C" {

// The first frame as B, G, R, X rows of stride bytes; the pixels belong to
// the module and go back through kiv_video_free.
struct KivVideoFrame {
  std::uint8_t* pixels;
  std::int64_t bytes;
  std::int64_t stride;
  std::int64_t width;
  std::int64_t height;
  std::int64_t durationMs;
};

// 1 with a filled frame, 0 when the file gives none within limitNs.
int kiv_video_first_frame(const std::uint8_t* data, std::size_t size, std::int64_t limitNs,
                          KivVideoFrame* out);
void kiv_video_free(KivVideoFrame* frame);
}
