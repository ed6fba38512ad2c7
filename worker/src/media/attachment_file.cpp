/*
 * Loads a local file into memory under a size cap, classifies it by its first bytes, and validates
 * the preview picture, duration and caption of a request. An upload reads the file first and then
 * passes its bytes and the extension of its name to the media type check. Refusals take two forms:
 * the file read and the GIF check end the request through fail, while the functions that return an
 * optional answer none, so the caller can go on without that value. Nothing is kept between calls.
 */
#include "media/attachment_file.hpp"

#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "util/base64.hpp"
#include "util/unicode.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::worker {
namespace {

// Owns one file descriptor and closes it on every way out, including the exceptions that fail
// raises. It cannot be copied, because two owners would close the same number twice. A negative
// value from a failed open is held but not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Must directly follow the failed system call, as another call in between may overwrite errno.
[[noreturn]] void fail_errno() { fail(std::strerror(errno)); }

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.compare(0, prefix.size(), prefix) == 0;
}

// The length is tested first because compare throws when the offset lies past the end. Finding
// "ftyp" at offset 4 thus needs at least 8 bytes.
bool has_at(std::string_view bytes, std::size_t offset, std::string_view what) {
  return bytes.size() >= offset + what.size() && bytes.compare(offset, what.size(), what) == 0;
}

// Plain char may be signed; without the cast, 0xFF would widen to 0xFFFFFFFF and spill into the
// other bytes once combined. The index is not checked, so callers test the length first.
std::uint32_t byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

// The bytes 00 00 01 68 give 1 * 256 + 104 = 360. Needs four bytes from the given position on.
std::uint32_t big_endian32(std::string_view bytes, std::size_t at) {
  return byte_at(bytes, at) << 24 | byte_at(bytes, at + 1) << 16 | byte_at(bytes, at + 2) << 8 |
         byte_at(bytes, at + 3);
}

std::uint32_t little_endian16(std::string_view bytes, std::size_t at) {
  return byte_at(bytes, at) | byte_at(bytes, at + 1) << 8;
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// The width and height follow the six-byte signature as little-endian 16-bit numbers, hence the
// minimum of 10 bytes. The bound is on the area: 2000 x 2000 is exactly 4,000,000 and passes, 2001
// x 2000 does not.
void check_gif_screen(std::string_view bytes) {
  if (bytes.size() < 10) {
    fail("invalid attachment");
  }
  const std::uint64_t width = little_endian16(bytes, 6);
  const std::uint64_t height = little_endian16(bytes, 8);
  if (width == 0 || height == 0 || width * height > 4'000'000) {
    fail("invalid attachment");
  }
}

}  // namespace

AttachmentFile read_attachment_file(const std::string& path) {
  const auto slash = path.rfind('/');
  // A path without a slash is itself the name; one that ends in a slash leaves an empty name and
  // is refused before anything is opened.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    fail("invalid attachment");
  }
  // Non-blocking, so that opening a FIFO without a writer or a device
  // returns at once; the descriptor is refused below unless it is a file.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    fail("invalid attachment");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    fail_errno();
  }
  if (!S_ISREG(st.st_mode)) {
    fail("invalid attachment");
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentBytes) {
    fail("attachment too large");
  }
  // One byte past the limit tells a file that grew since the stat.
  constexpr std::size_t kReadCap = kMaxAttachmentBytes + 1;
  std::string bytes;
  // One byte more than the stat size leaves room for the read that reports the end: a 100-byte
  // file gets 101 bytes, so it is read without growing the buffer. It also keeps the size above
  // zero, which the doubling below relies on.
  bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, kReadCap));
  std::size_t filled = 0;
  for (;;) {
    // A full buffer means the file is longer than the stat said. It doubles up to the cap; once
    // the cap itself is full, the file is known to be too large and reading stops.
    if (filled == bytes.size()) {
      if (bytes.size() == kReadCap) {
        break;
      }
      bytes.resize(std::min(kReadCap, bytes.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail_errno();
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  // Drops the zero bytes that were never filled, so the size checked next is what was really read.
  bytes.resize(filled);
  if (bytes.size() > kMaxAttachmentBytes) {
    fail("attachment too large");
  }
  return {std::move(name), std::move(bytes)};
}

std::optional<std::string> file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".profile" has none, while "a.tar.gz"
  // gives "gz".
  if (dot == std::string_view::npos || dot == 0) {
    return std::nullopt;
  }
  std::optional<std::string> ext = utf8_text(std::string(name.substr(dot + 1)));
  if (!ext) {
    return std::nullopt;
  }
  // Lowers ASCII letters only; the bytes of multi-byte UTF-8 characters lie outside A to Z and
  // stay as they are.
  for (char& c : *ext) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return ext;
}

// The first match wins, and content outranks the name: a PNG called "x.mp4" is still image/png.
// RIFF is shared by WebP and WAV, so the tag at offset 8 decides; "ftyp" is shared by MP4 video
// and audio, so the extension decides. Whatever matches nothing is sent as a plain file.
MediaType sniff_media_type(std::string_view bytes, const std::optional<std::string>& extension) {
  const std::string ext = extension.value_or("");
  const bool riff = starts_with(bytes, "RIFF");
  const bool ftyp = has_at(bytes, 4, "ftyp");
  if (starts_with(bytes, "\xFF\xD8\xFF")) {
    return {"image/jpeg", "image"};
  }
  if (starts_with(bytes, kPngSignature)) {
    return {"image/png", "image"};
  }
  if (starts_with(bytes, "GIF89a") || starts_with(bytes, "GIF87a")) {
    check_gif_screen(bytes);
    return {"image/gif", "image"};
  }
  if (riff && has_at(bytes, 8, "WEBP")) {
    return {"image/webp", "image"};
  }
  if (ftyp && extension && ext == "mp4") {
    return {"video/mp4", "video"};
  }
  if (ftyp && extension && ext == "m4a") {
    return {"audio/mp4", "audio"};
  }
  // An MP3 starts with an ID3 tag or directly with a frame, whose first 11 bits are set: 0xFF,
  // then at least 0xE0. Two bytes are weak evidence, so the extension is required as well.
  if (extension && ext == "mp3" &&
      (starts_with(bytes, "ID3") ||
       (bytes.size() >= 2 && byte_at(bytes, 0) == 0xFF && byte_at(bytes, 1) >= 0xE0))) {
    return {"audio/mpeg", "audio"};
  }
  if (riff && has_at(bytes, 8, "WAVE")) {
    return {"audio/wav", "audio"};
  }
  return {"application/octet-stream", "file"};
}

std::optional<PreviewThumbnail> decode_preview_png(const json& preview) {
  const json& png = path(preview, {"png"});
  // The text is measured before decoding to avoid work on oversized input; 737,280 characters are
  // exactly the base64 length of 552,960 bytes. The 24 bytes demanded below reach to the end of
  // the height field.
  if (!png.is_string() || png.get_ref<const std::string&>().size() > kMaxPreviewText) {
    return std::nullopt;
  }
  const auto decoded = matrix::util::try_base64_decode(png.get_ref<const std::string&>(),
                                                       matrix::util::Base64Alphabet::standard,
                                                       matrix::util::Base64Padding::required);
  if (!decoded || decoded->size() > kMaxPreviewBytes || decoded->size() < 24) {
    return std::nullopt;
  }
  std::string bytes(decoded->begin(), decoded->end());
  // A PNG's first chunk is IHDR with a length of 13, followed by width and height. The explicit
  // length of 8 keeps the leading zero bytes in the comparison. Only this header is examined; the
  // pixels are not decoded.
  if (!starts_with(bytes, kPngSignature) ||
      !has_at(bytes, 8, std::string_view("\0\0\0\x0DIHDR", 8))) {
    return std::nullopt;
  }
  const std::uint32_t width = big_endian32(bytes, 16);
  const std::uint32_t height = big_endian32(bytes, 20);
  if (width < 1 || width > kMaxPreviewSide || height < 1 || height > kMaxPreviewSide) {
    return std::nullopt;
  }
  return PreviewThumbnail{std::move(bytes), width, height};
}

std::optional<std::uint64_t> preview_duration(const json& preview) {
  const json& value = path(preview, {"durationMs"});
  // A number written with a fraction, even 1000.0, is not an integer here and yields none.
  const auto ms = value.is_number_integer() ? as_uint64(value) : std::nullopt;
  if (!ms || *ms > kMaxDurationMs) {
    return std::nullopt;
  }
  return ms;
}

std::optional<std::string> valid_caption(const std::string& text) {
  // Counts characters, not bytes, so 1000 emoji of four bytes each still pass. A longer caption is
  // rejected whole, not shortened.
  const auto count = matrix::util::scalar_count(text);
  if (!count || *count < 1 || *count > 1000) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> utf8_text(const std::optional<std::string>& bytes) {
  if (!bytes || !matrix::util::is_valid_utf8(*bytes)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace kiv::worker
