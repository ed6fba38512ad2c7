#pragma once
// The local side of an attachment: reading the file safely and within the
// limit, deciding its media type from its first bytes, and the app's preview
// picture. Pure functions apart from the file read; failures are the
// request's error texts.

#include "protocol/line_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::worker {

inline constexpr std::uint64_t kMaxPreviewBytes = 552'960;
inline constexpr std::size_t kMaxPreviewText = 737'280;
inline constexpr std::uint32_t kMaxPreviewSide = 360;
inline constexpr std::uint64_t kMaxDurationMs = 86'400'000;

struct AttachmentFile {
  std::string name;   // the last component of the path
  std::string bytes;  // at most 10,485,760
};

// Opens without blocking (a FIFO or a device never holds the request), checks
// that a regular file was opened and reads at most one byte more than the
// limit. "invalid attachment": no file name, cannot be opened, not a regular
// file; "attachment too large": over the limit by its size or by what was
// read; a failing stat or read passes the system's text on.
AttachmentFile read_attachment_file(const std::string& path);

// The lower-cased extension of a file name; none without one.
std::optional<std::string> file_extension(std::string_view name);

struct MediaType {
  std::string mime;
  std::string kind;  // "image", "video", "audio" or "file"
};
// The media type by the file's first bytes and, for mp4, m4a and mp3, its
// extension. A GIF must have a sane logical screen, else "invalid attachment".
MediaType sniff_media_type(std::string_view bytes, const std::optional<std::string>& extension);

struct PreviewThumbnail {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The request's "preview" object's PNG as a thumbnail, or none.
std::optional<PreviewThumbnail> decode_preview_png(const json& preview);

// "durationMs" of the preview when it is a whole number of at most a day.
std::optional<std::uint64_t> preview_duration(const json& preview);

// The text when it has 1 to 1000 Unicode scalar values.
std::optional<std::string> valid_caption(const std::string& text);

// The bytes as text when they are valid UTF-8.
std::optional<std::string> utf8_text(const std::optional<std::string>& bytes);

}  // namespace kiv::worker
