/*
 * Gets a video's first frame from a separately loaded decoder module and shrinks it to a small
 * RGBA picture. decodeFirstVideoFrame() checks the input, has the module loaded if need be, lets
 * it decode, and passes the borrowed pixels to makePreviewThumbnail(). The thumbnail is a copy, so
 * the module's frame is released straight afterwards.
 */
#include "video_frame.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "video_decoder.h"

namespace kiv::host::platform {
namespace {

// Either both pointers are set or both are null, so testing firstFrame is enough before using
// release.
struct DecoderModule {
  decltype(&kiv_video_first_frame) firstFrame = nullptr;
  decltype(&kiv_video_free) release = nullptr;
};

std::string programDirectory() {
  char path[PATH_MAX];
  // readlink() adds no terminating zero, so the text is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string text(path, static_cast<std::size_t>(n));
  const auto slash = text.rfind('/');
  // /opt/kiv/host gives /opt/kiv. A program directly in the root gives an empty string, which
  // skips the first dlopen.
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

// Loaded once, on the first preview: beside the program, else where the
// program's own library path finds it. Without it no video gets a preview.
const DecoderModule& decoderModule() {
  // The static makes loading happen once even with several threads, and a failure is remembered as
  // well. The handle is never closed, because the function pointers stay in use until the process
  // ends.
  static const DecoderModule module = [] {
    DecoderModule m;
    void* handle = nullptr;
    const std::string dir = programDirectory();
    if (!dir.empty())
      handle = ::dlopen((dir + "/" + kVideoDecoderModule).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) handle = ::dlopen(kVideoDecoderModule, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return m;
    m.firstFrame = reinterpret_cast<decltype(&kiv_video_first_frame)>(
        ::dlsym(handle, "kiv_video_first_frame"));
    m.release = reinterpret_cast<decltype(&kiv_video_free)>(::dlsym(handle, "kiv_video_free"));
    if (m.firstFrame == nullptr || m.release == nullptr) m = DecoderModule{};
    return m;
  }();
  return module;
}

}  // namespace

std::optional<PreviewFrame> makePreviewThumbnail(const std::uint8_t* buffer,
                                                 std::int64_t bufferSize, std::int64_t firstRow,
                                                 std::int64_t stride, std::int64_t width,
                                                 std::int64_t height, std::int64_t durationMs) {
  if (buffer == nullptr || bufferSize <= 0 || !frameSizeAllowed(width, height)) return std::nullopt;
  const std::int64_t rowBytes = width * 4;
  const std::int64_t absStride = stride < 0 ? -stride : stride;
  // A stride shorter than a row would make rows overlap; one longer than the buffer cannot be
  // right and is refused before it is multiplied.
  if (absStride < rowBytes || absStride > bufferSize) return std::nullopt;
  // Both the first and the last row must lie wholly inside the buffer.
  const std::int64_t lastRow = firstRow + stride * (height - 1);
  // Row starts move in equal steps, so those in between lie between these two. For 2 x 3 pixels in
  // 24 bytes with stride 8, the last row starts at 16, just within 24 - 8. Bottom-up, firstRow 16
  // and stride -8 end at 0.
  for (const std::int64_t row : {firstRow, lastRow}) {
    if (row < 0 || row > bufferSize - rowBytes) return std::nullopt;
  }
  const std::int64_t longer = std::max(width, height);
  // Small pictures are never enlarged. 1920 x 1080 gives side 360 and a 360 x 202 thumbnail; 8000
  // x 10 would get height 0, which the lower bound of 1 prevents.
  const std::int64_t side = std::min(longer, kMaxPreviewSide);
  const std::int64_t tw = std::max<std::int64_t>(1, width * side / longer);
  const std::int64_t th = std::max<std::int64_t>(1, height * side / longer);
  PreviewFrame out;
  out.width = static_cast<std::int32_t>(tw);
  out.height = static_cast<std::int32_t>(th);
  out.durationMs = std::max<std::int64_t>(0, durationMs);
  out.rgba.resize(static_cast<std::size_t>(tw * th * 4));
  std::uint8_t* dst = out.rgba.data();
  for (std::int64_t i = 0; i < th; ++i) {
    // i stays below th, so r stays below height: of 1080 rows shown as 202, the last one taken is
    // 1074. Columns are picked the same way, and each pixel is reordered from B, G, R to R, G, B
    // with full alpha.
    const std::int64_t r = height * i / th;
    const std::uint8_t* row = buffer + (firstRow + r * stride);
    for (std::int64_t j = 0; j < tw; ++j) {
      const std::uint8_t* px = row + 4 * (width * j / tw);
      *dst++ = px[2];
      *dst++ = px[1];
      *dst++ = px[0];
      *dst++ = 255;
    }
  }
  return out;
}

std::optional<PreviewFrame> decodeFirstVideoFrame(const std::uint8_t* data, std::size_t size,
                                                  std::chrono::steady_clock::duration limit) {
  // Checked here as well as in the module, so that unusable input does not cause FFmpeg to be
  // loaded.
  if (data == nullptr || size == 0 || size > static_cast<std::size_t>(INT32_MAX))
    return std::nullopt;
  const DecoderModule& module = decoderModule();
  if (module.firstFrame == nullptr) return std::nullopt;
  KivVideoFrame frame{};
  const auto limitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  if (module.firstFrame(data, size, limitNs, &frame) == 0) return std::nullopt;
  auto out = makePreviewThumbnail(frame.pixels, frame.bytes, 0, frame.stride, frame.width,
                                  frame.height, frame.durationMs);
  // Needed whether or not a thumbnail came out, and only the module can free its own pixels.
  module.release(&frame);
  return out;
}

}  // namespace kiv::host::platform
