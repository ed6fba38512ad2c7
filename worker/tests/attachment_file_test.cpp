// The local side of an attachment: reading within the limit without ever
// blocking on something that is not a file, the media type table, the preview
// picture and the caption.
#include "media/attachment_file.hpp"

#include "failure_of.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>

namespace {

using kiv::worker::failure_of;
using kiv::worker::json;
namespace fs = std::filesystem;

// Each test gets its own directory, named from the process id and the test's name, so test
// processes running side by side do not share files. It is cleared before use as well as after,
// because a run that aborted leaves its directory behind and a process id can come round again.
class AttachmentFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("kiv-attach-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The stream is a temporary, so it is flushed and closed at the end of its statement and the
  // returned path names a complete file. An existing file of that name is replaced.
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // The failure text of a read that must end at once.
  std::string read_failure(const std::string& p) {
    // The read runs on its own thread so that a read stuck in open or read shows up as a timeout.
    // A future from std::async waits for its thread when destroyed, so simply returning after the
    // timeout would hang as well; that is why the process is aborted.
    auto done = std::async(std::launch::async, [&] {
      return failure_of([&] { kiv::worker::read_attachment_file(p); });
    });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "reading " << p << " blocked";
      std::abort();  // the reader would hold the test forever
    }
    return done.get();
  }

  fs::path dir;
};

TEST_F(AttachmentFile, ReadsUpToTheLimitAndRefusesWhatIsNotAFile) {
  // The limit is inclusive: 10 * 1024 * 1024 = 10'485'760 bytes are read in full, and one byte
  // more fails with a text of its own. An empty file is a valid attachment.
  const std::string at_limit(10'485'760, 'a');
  const auto file = kiv::worker::read_attachment_file(write("full.bin", at_limit));
  EXPECT_EQ(file.name, "full.bin");
  EXPECT_EQ(file.bytes.size(), at_limit.size());
  EXPECT_EQ(kiv::worker::read_attachment_file(write("empty", "")).bytes, "");

  EXPECT_EQ(read_failure(write("over.bin", at_limit + "b")), "attachment too large");

  // Opening a pipe that has no writer normally blocks the reader. The link to it checks that the
  // kind of the target counts, not that of the link.
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir / "link-to-pipe");
  // /dev/zero opens at once but never ends, so it has to be refused by kind and not by counting
  // bytes. A directory, a missing file and an empty path all give the same text as the pipe.
  for (const std::string& p :
       {fifo, (dir / "link-to-pipe").string(), dir.string(), std::string("/dev/zero"),
        (dir / "missing").string(), dir.string() + "/", std::string()}) {
    EXPECT_EQ(read_failure(p), "invalid attachment") << p;
  }
}

TEST_F(AttachmentFile, MediaTypesByFirstBytesAndExtension) {
  using kiv::worker::file_extension;
  // The extension is what follows the last dot, in lower case. A name whose only dot comes first
  // has none, while a trailing dot gives an empty extension, which is not the same as nullopt.
  EXPECT_EQ(file_extension("clip.MP4"), "mp4");
  EXPECT_EQ(file_extension("archive.tar.GZ"), "gz");
  EXPECT_EQ(file_extension(".profile"), std::nullopt);
  EXPECT_EQ(file_extension("README"), std::nullopt);
  EXPECT_EQ(file_extension("dot."), "");

  // Ten bytes: the signature, then width and height as 16-bit numbers with the low byte first.
  // 2000 is 0x07D0 and is stored as D0 07.
  auto gif = [](unsigned w, unsigned h) {
    std::string g = "GIF89a";
    g += {static_cast<char>(w & 0xff), static_cast<char>(w >> 8), static_cast<char>(h & 0xff),
          static_cast<char>(h >> 8)};
    return g;
  };
  // The length 4 is needed because the literal starts with zero bytes; without it the string would
  // end before its first byte.
  const std::string ftyp = std::string("\0\0\0\x18", 4) + "ftypisom";
  struct Case {
    std::string bytes;
    std::optional<std::string> ext;
    const char* mime;
    const char* kind;
  };
  // For pictures the bytes win over the extension: JPEG bytes named png are still image/jpeg. For
  // ftyp and MP3 data both must agree, so the same ftyp bytes become video, audio or a plain file.
  // An MPEG frame starts with eleven set bits: FF FB has them, but in FF DF the third bit of the
  // second byte is clear.
  const std::vector<Case> cases = {
      {"\xFF\xD8\xFF\xE0", "png", "image/jpeg", "image"},
      {"\x89PNG\r\n\x1a\n....", std::nullopt, "image/png", "image"},
      {gif(2000, 2000), "gif", "image/gif", "image"},
      {"RIFF....WEBPVP8 ", std::nullopt, "image/webp", "image"},
      {ftyp, "mp4", "video/mp4", "video"},
      {ftyp, "mov", "application/octet-stream", "file"},
      {ftyp, "m4a", "audio/mp4", "audio"},
      {"\xFF\xFB\x90\x00", "mp3", "audio/mpeg", "audio"},
      {"\xFF\xFB\x90\x00", "bin", "application/octet-stream", "file"},
      {"ID3\x04", "mp3", "audio/mpeg", "audio"},
      {"\xFF\xDF", "mp3", "application/octet-stream", "file"},
      {"RIFF....WAVEfmt ", "wav", "audio/wav", "audio"},
      {"RIFF", std::nullopt, "application/octet-stream", "file"},  // too short for bytes 8 to 11
      {"%PDF-1.7", "pdf", "application/octet-stream", "file"},
      {"", std::nullopt, "application/octet-stream", "file"},
  };
  for (const auto& c : cases) {
    const auto type = kiv::worker::sniff_media_type(c.bytes, c.ext);
    EXPECT_EQ(type.mime, c.mime) << c.bytes << " " << c.ext.value_or("-");
    EXPECT_EQ(type.kind, c.kind) << c.bytes;
  }
  // A GIF with bad dimensions is an error and does not fall back to a plain file. 2000 by 2000
  // passes above, one more row fails. The last string ends at its zero byte, so it has 7 bytes and
  // no complete size.
  for (const std::string& bad :
       {gif(2000, 2001), gif(0, 10), gif(10, 0), std::string("GIF87a\x01\x00")}) {
    EXPECT_EQ(failure_of([&] { kiv::worker::sniff_media_type(bad, "gif"); }), "invalid attachment");
  }
}

// Signature, chunk length and type take 16 bytes, and width and height, high byte first, bring it
// to 24. The default of 33 covers the whole IHDR chunk, with zeros in place of the remaining
// fields and the checksum. A total below 24 has no effect, so shorter headers are cut with substr
// by the caller.
std::string png_header(std::uint32_t w, std::uint32_t h, std::size_t total = 33) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0DIHDR", 16);
  for (std::uint32_t v : {w, h}) {
    png += {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
  }
  png.resize(std::max(total, png.size()), '\0');
  return png;
}

std::string b64(const std::string& bytes) {
  return kiv::matrix::util::base64_encode(bytes, kiv::matrix::util::Base64Alphabet::standard,
                                          kiv::matrix::util::Base64Padding::required);
}

TEST_F(AttachmentFile, PreviewPictureAndCaption) {
  const auto thumb = kiv::worker::decode_preview_png({{"png", b64(png_header(360, 240))}});
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 360u);
  EXPECT_EQ(thumb->height, 240u);
  EXPECT_EQ(thumb->bytes, png_header(360, 240));
  // 24 bytes are just enough to hold both dimensions, and 552'960 bytes (540 * 1024) is the
  // largest picture taken.
  EXPECT_TRUE(kiv::worker::decode_preview_png({{"png", b64(png_header(1, 1, 24))}}));
  EXPECT_TRUE(kiv::worker::decode_preview_png({{"png", b64(png_header(1, 1, 552'960))}}));

  // 32 bytes are ten groups of three and two left over, so the encoding ends in one '='. The
  // symbol before it carries four data bits and two unused ones; the data ends in zeros, so it is
  // 'A', and 'B' sets an unused bit.
  std::string unpadded = b64(png_header(10, 10, 32));
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.pop_back();
  std::string stray_bits = b64(png_header(10, 10, 32));
  stray_bits[stray_bits.size() - 2] = 'B';  // the last symbol's unused bits set
  // A preview that cannot be used gives an empty result and no exception, whether the fault is in
  // the size, the encoding, the signature or the JSON type. 23 bytes cut the height short by one
  // byte.
  for (const json& bad :
       {json{{"png", b64(png_header(361, 10))}}, json{{"png", b64(png_header(10, 0))}},
        json{{"png", b64(png_header(10, 10, 552'961))}}, json{{"png", unpadded}},
        json{{"png", stray_bits}}, json{{"png", b64(png_header(1, 1).substr(0, 23))}},
        json{{"png", b64("GIF89a" + png_header(1, 1).substr(6))}}, json{{"png", 5}}, json(nullptr),
        json("x")}) {
    EXPECT_FALSE(kiv::worker::decode_preview_png(bad)) << bad.dump().substr(0, 80);
  }

  // Whole milliseconds up to 24 hours, 86'400'000, inclusive. Other numbers and types give nullopt
  // and are not rounded or converted.
  EXPECT_EQ(kiv::worker::preview_duration({{"durationMs", 5000}}), 5000u);
  EXPECT_EQ(kiv::worker::preview_duration({{"durationMs", 86'400'000}}), 86'400'000u);
  for (const json& bad : {json(86'400'001), json(-1), json(2.5), json("5000"), json(nullptr)}) {
    EXPECT_EQ(kiv::worker::preview_duration({{"durationMs", bad}}), std::nullopt) << bad;
  }

  // The letter takes two bytes in UTF-8, so 2000 bytes pass: the limit counts characters. A longer
  // caption is dropped whole, not shortened.
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "ё";
  EXPECT_EQ(kiv::worker::valid_caption(thousand), thousand);
  EXPECT_EQ(kiv::worker::valid_caption(thousand + "a"), std::nullopt);
  EXPECT_EQ(kiv::worker::valid_caption(""), std::nullopt);
}

}  // namespace
