#pragma once

// The first frame of a video file held in memory, scaled down so that its
// longer side is at most 360 pixels, as RGBA, with the video's duration.
// Decoded with FFmpeg, limited to the MP4 family of containers and the
// usual camera and screen-recording codecs; a damaged or hostile file gives
// nothing, never a crash.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kiv::host::platform {

inline constexpr std::int64_t kMaxPreviewSide = 360;
inline constexpr std::int64_t kMaxFrameSide = 8192;
inline constexpr std::int64_t kMaxFramePixels = 20000000;
inline constexpr auto kDecodeTimeLimit = std::chrono::seconds(5);

inline bool frameSizeAllowed(std::int64_t w, std::int64_t h) {
  return w >= 1 && h >= 1 && w <= kMaxFrameSide && h <= kMaxFrameSide && w * h <= kMaxFramePixels;
}

struct PreviewFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t durationMs = 0;
  std::vector<std::uint8_t> rgba;  // width x height x 4, rows top to bottom
};

// Nearest-neighbour thumbnail of a B, G, R, X image inside buffer: the first
// row starts firstRow bytes in, each next row stride bytes (negative for a
// bottom-up image) further. Nothing when any row would leave the buffer.
std::optional<PreviewFrame> makePreviewThumbnail(const std::uint8_t* buffer,
                                                 std::int64_t bufferSize, std::int64_t firstRow,
                                                 std::int64_t stride, std::int64_t width,
                                                 std::int64_t height, std::int64_t durationMs);

std::optional<PreviewFrame> decodeFirstVideoFrame(
    const std::uint8_t* data, std::size_t size,
    std::chrono::steady_clock::duration limit = kDecodeTimeLimit);

}  // namespace kiv::host::platform
