/*
 * Turns a picture on the clipboard into the bytes of a BMP file. readClipboardBitmap first tries
 * BMP data as it stands and otherwise has bitmapBlockFromImage build a block from the decoded
 * image. Both paths end in bmpFromBitmapBlock, which checks the header against the block's size
 * before it puts the 14-byte file header in front. An empty vector stands for failure at each
 * stage, so a block that could not be built simply yields an empty file.
 */
#include "clipboard_bitmap.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

namespace kiv::host::platform {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
  // Joining single bytes keeps the read independent of the pointer's alignment and of the
  // machine's byte order.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::int64_t kMaxSide = 8192;

}  // namespace

std::vector<std::uint8_t> bmpFromBitmapBlock(const std::uint8_t* block, std::size_t size) {
  if (block == nullptr || size < kMinBitmapBlock || size > kMaxBitmapBlock) return {};
  const std::uint32_t headerSize = le32(block);
  const auto width = static_cast<std::int32_t>(le32(block + 4));
  const auto height = static_cast<std::int32_t>(le32(block + 8));
  const std::uint16_t planes = le16(block + 12);
  const std::uint16_t bits = le16(block + 14);
  const std::uint32_t compression = le32(block + 16);
  if (headerSize < 40 || headerSize > size) return {};
  if (width < 1 || width > kMaxSide) return {};
  if (height == 0 || height < -kMaxSide || height > kMaxSide) return {};
  if (planes != 1 || (bits != 24 && bits != 32)) return {};
  if (compression != kBiRgb && compression != kBiBitfields) return {};
  // A bare 40-byte header keeps its three colour masks behind it.
  const std::int64_t maskBytes = headerSize == 40 && compression == kBiBitfields ? 12 : 0;
  // Sums are done in 64 bits, so a huge headerSize cannot wrap round and pass the comparison
  // below.
  const std::int64_t pixelOffset = std::int64_t{headerSize} + maskBytes;
  const auto blockSize = static_cast<std::int64_t>(size);
  if (pixelOffset > blockSize) return {};
  // Rows are padded to whole 4-byte units: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
  // units, so 12 bytes.
  const std::int64_t stride = (std::int64_t{width} * bits + 31) / 32 * 4;
  // A negative height marks rows stored top-down; only its size counts here, and the header is
  // copied with its sign intact.
  const std::int64_t rows = height < 0 ? -std::int64_t{height} : height;
  if (stride * rows > blockSize - pixelOffset) return {};
  std::vector<std::uint8_t> file(size + 14);
  file[0] = 'B';
  file[1] = 'M';
  put32(file.data() + 2, static_cast<std::uint32_t>(size + 14));
  put32(file.data() + 6, 0);
  // Counted from the start of the file: 54 for a bare 40-byte header, 66 when three masks follow
  // it.
  put32(file.data() + 10, static_cast<std::uint32_t>(pixelOffset + 14));
  std::copy(block, block + size, file.begin() + 14);
  return file;
}

std::vector<std::uint8_t> bitmapBlockFromImage(const QImage& source) {
  if (source.isNull() || source.width() > kMaxSide || source.height() > kMaxSide) return {};
  // This format holds each pixel as a QRgb with alpha not multiplied in, which the cast of the
  // scan lines below depends on.
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  const auto width = static_cast<std::size_t>(image.width());
  const auto height = static_cast<std::size_t>(image.height());
  const std::size_t stride = width * 4;
  // The side limit alone is not enough: 4096 by 4096 pixels take exactly 64 MiB, and the 40 header
  // bytes push that over the maximum.
  if (40 + stride * height > kMaxBitmapBlock) return {};
  std::vector<std::uint8_t> block(40 + stride * height, 0);
  std::uint8_t* h = block.data();
  put32(h, 40);
  put32(h + 4, static_cast<std::uint32_t>(width));
  put32(h + 8, static_cast<std::uint32_t>(height));  // positive: bottom-up
  put16(h + 12, 1);
  put16(h + 14, 32);
  put32(h + 16, kBiRgb);
  put32(h + 20, static_cast<std::uint32_t>(stride * height));
  put32(h + 24, 3780);  // 96 DPI in pixels per metre
  put32(h + 28, 3780);
  for (std::size_t y = 0; y < height; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(static_cast<int>(y)));
    // Rows are stored bottom-up: with height 3, image row 0 lands in block row 2 and row 2 in
    // block row 0.
    std::uint8_t* out = block.data() + 40 + (height - 1 - y) * stride;
    for (std::size_t x = 0; x < width; ++x) {
      out[x * 4 + 0] = static_cast<std::uint8_t>(qBlue(line[x]));
      out[x * 4 + 1] = static_cast<std::uint8_t>(qGreen(line[x]));
      out[x * 4 + 2] = static_cast<std::uint8_t>(qRed(line[x]));
      out[x * 4 + 3] = static_cast<std::uint8_t>(qAlpha(line[x]));
    }
  }
  return block;
}

std::vector<std::uint8_t> readClipboardBitmap() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return {};
  const QMimeData* data = clipboard->mimeData();
  if (data == nullptr) return {};
  // A BMP file on the clipboard: its block, checked like any other.
  const QByteArray bmp = data->data(QStringLiteral("image/bmp"));
  if (bmp.size() > 14 && bmp.startsWith("BM")) {
    // The file header found here is dropped and written anew, so the pixel offset comes from the
    // checked block header. If the block is refused, the decoded image below still gets its turn.
    auto file = bmpFromBitmapBlock(reinterpret_cast<const std::uint8_t*>(bmp.constData()) + 14,
                                   static_cast<std::size_t>(bmp.size() - 14));
    if (!file.empty()) return file;
  }
  if (!data->hasImage()) return {};
  const std::vector<std::uint8_t> block = bitmapBlockFromImage(clipboard->image());
  return bmpFromBitmapBlock(block.data(), block.size());
}

}  // namespace kiv::host::platform
