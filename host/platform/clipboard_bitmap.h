#pragma once

// The clipboard's picture as the bytes of a BMP file: a device-independent
// bitmap block (header, masks, pixels) behind the 14-byte file header.

#include <cstdint>
#include <vector>

class QImage;

namespace kiv::host::platform {

inline constexpr std::size_t kMinBitmapBlock = 40;
inline constexpr std::size_t kMaxBitmapBlock = 64u << 20;

// The BMP file of a bitmap block, or nothing when the block is not an
// uncompressed 24- or 32-bit bitmap of at most 8192 pixels a side whose rows
// all lie inside it.
std::vector<std::uint8_t> bmpFromBitmapBlock(const std::uint8_t* block, std::size_t size);

// The block the system's bitmap clipboard format would hold for an image:
// a 40-byte header and 32-bit bottom-up rows (blue, green, red, alpha).
std::vector<std::uint8_t> bitmapBlockFromImage(const QImage& image);

// The clipboard's picture as a BMP file; empty when it holds none. A bitmap
// another program put there is passed on whole; any other picture is
// converted.
std::vector<std::uint8_t> readClipboardBitmap();

}  // namespace kiv::host::platform
