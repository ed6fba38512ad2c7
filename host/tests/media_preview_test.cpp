// "kiv/media-preview" with video files made by ffmpeg in the test: sizes,
// durations, colours, the two-decode limit, and damaged or hostile files.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <random>

#include "channel_end.h"
#include "media_preview.h"
#include "video_frame.h"

using kiv::embedding::Bytes;
using kiv::embedding::MessengerLink;
using kiv::embedding::MethodResponse;
using kiv::embedding::Value;
using kiv::embedding::ValueMap;
using kiv::host::MediaPreviewChannel;
using kiv::host::platform::decodeFirstVideoFrame;
using kiv::host::platform::makePreviewThumbnail;
using kiv::testing::spinFor;
using kiv::testing::spinUntil;

namespace {

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "host_media_preview_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = new QCoreApplication(argc, argv);
  return *instance;
}

// One folder serves the whole run, because the files made in it are shared between tests.
QTemporaryDir& folder() {
  static QTemporaryDir* dir = new QTemporaryDir();
  return *dir;
}

// Made once per run; empty when ffmpeg cannot make it.
Bytes media(const QString& name, const QStringList& arguments) {
  // The name alone is the key, so two different sets of arguments must not share one. A failed
  // attempt is stored as empty bytes too, and is not tried again.
  static std::map<QString, Bytes> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  const QString path = folder().filePath(name);
  QProcess ffmpeg;
  ffmpeg.start(QStringLiteral("ffmpeg"),
               QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                           QStringLiteral("error"), QStringLiteral("-y")} +
                   arguments + QStringList{path});
  Bytes bytes;
  if (ffmpeg.waitForFinished(120000) && ffmpeg.exitCode() == 0) {
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
      const QByteArray all = file.readAll();
      bytes.assign(all.begin(), all.end());
    }
  }
  made[name] = bytes;
  return bytes;
}

// A video of one colour: size, seconds, frames per second, encoder.
Bytes video(int width, int height, int seconds = 1, int fps = 10,
            const QString& codec = QStringLiteral("libx264")) {
  // Each parameter is part of the name, as in "v320x240-1s-10-libx264.mp4", which keeps the cached
  // files apart.
  const QString name = QStringLiteral("v%1x%2-%3s-%4-%5.mp4")
                           .arg(width)
                           .arg(height)
                           .arg(seconds)
                           .arg(fps)
                           .arg(codec);
  return media(name, {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("color=c=0xFF0000:s=%1x%2:r=%3:d=%4")
                          .arg(width)
                          .arg(height)
                          .arg(fps)
                          .arg(seconds),
                      QStringLiteral("-c:v"), codec, QStringLiteral("-pix_fmt"),
                      codec == QLatin1String("mjpeg") ? QStringLiteral("yuvj420p")
                                                      : QStringLiteral("yuv420p")});
}

const Value& entry(const Value& map, const char* key) {
  static const Value none;
  const auto* m = map.getIf<ValueMap>();
  if (m == nullptr) return none;
  auto it = m->find(Value(key));
  return it == m->end() ? none : it->second;
}

class MediaPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    // A skip in SetUp also skips the test body. The thumbnail test at the end does not use this
    // fixture and runs without ffmpeg.
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
      GTEST_SKIP() << "ffmpeg is not installed";
  }
  MessengerLink link;
  // Held by pointer so that a test can destroy the channel while a decode is still running.
  std::unique_ptr<MediaPreviewChannel> channel =
      std::make_unique<MediaPreviewChannel>(link.hostEnd());
  ChannelEnd preview{link.appEnd(), "kiv/media-preview"};
};

TEST_F(MediaPreviewTest, FirstFrameIsScaledToAtMost360PixelsWithTheDuration) {
  struct Case {
    int width, height, seconds, fps;
    std::int32_t tw, th;
    std::int64_t durationMs;
  };
  // The longer side is brought down to 360 and the other follows, rounded down: 1080 * 360 / 1920
  // is 202.5 and gives 202. For 4000 x 2 the height would be 0.18, so it is held at 1. Frames that
  // already fit, such as 200 x 100, are not enlarged. The last row has one frame per second for
  // 300 seconds, to check a long duration.
  const std::vector<Case> cases = {
      {1920, 1080, 1, 10, 360, 202, 1000}, {1080, 1920, 1, 10, 202, 360, 1000},
      {200, 100, 1, 10, 200, 100, 1000},   {4000, 2, 1, 10, 360, 1, 1000},
      {64, 64, 300, 1, 64, 64, 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const Bytes file = video(c.width, c.height, c.seconds, c.fps);
    ASSERT_FALSE(file.empty());
    const MethodResponse r = preview.call("frame", Value(file));
    ASSERT_TRUE(r.isSuccess());
    EXPECT_EQ(entry(r.value, "width"), Value(c.tw));
    EXPECT_EQ(entry(r.value, "height"), Value(c.th));
    EXPECT_EQ(entry(r.value, "durationMs"), Value(c.durationMs));
    const auto* rgba = entry(r.value, "rgba").getIf<Bytes>();
    ASSERT_NE(rgba, nullptr);
    // Four bytes per pixel and no padding between rows: 360 x 202 makes 290880 bytes.
    ASSERT_EQ(rgba->size(), static_cast<std::size_t>(c.tw) * c.th * 4);
    // Red, opaque, everywhere.
    for (std::size_t i = 0; i < rgba->size(); i += 4) {
      // The colour passes through lossy YUV coding, so it is compared with some tolerance; alpha
      // is not part of the video and must be exact.
      ASSERT_GT((*rgba)[i], 230);
      ASSERT_LT((*rgba)[i + 1], 25);
      ASSERT_LT((*rgba)[i + 2], 25);
      ASSERT_EQ((*rgba)[i + 3], 255);
    }
  }
  // Other codecs of the family decode too.
  for (const QString& codec : {QStringLiteral("mpeg4"), QStringLiteral("mjpeg")}) {
    SCOPED_TRACE(codec.toStdString());
    const MethodResponse r = preview.call("frame", Value(video(320, 240, 1, 10, codec)));
    EXPECT_EQ(entry(r.value, "width"), Value(std::int32_t{320}));
  }
}

TEST_F(MediaPreviewTest, DamagedOrForeignFilesAnswerNull) {
  const Bytes good = video(320, 240);
  ASSERT_FALSE(good.empty());
  // By default ffmpeg writes an MP4's index after the media data, so the first half of the file
  // lacks a complete one.
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  Bytes garbage(64 * 1024);
  for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
  const std::string text = "just some text, not a video\n";
  const Bytes audioOnly =
      media(QStringLiteral("tone.m4a"),
            {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("sine=frequency=440:duration=1"), QStringLiteral("-c:a"),
             QStringLiteral("aac")});
  ASSERT_FALSE(audioOnly.empty());
  // A video that is not in the MP4 family is not even probed.
  const Bytes matroska =
      media(QStringLiteral("v.mkv"), {QStringLiteral("-f"), QStringLiteral("lavfi"),
                                      QStringLiteral("-i"), QStringLiteral("color=s=64x64:d=1"),
                                      QStringLiteral("-c:v"), QStringLiteral("libx264")});
  ASSERT_FALSE(matroska.empty());
  // The rows go from damaged content to foreign formats, then to size limits (empty, and one byte
  // over 10 MiB), and end with arguments that are not bytes at all.
  const std::vector<std::pair<const char*, Value>> cases = {
      {"truncated", Value(truncated)},
      {"garbage", Value(garbage)},
      {"text", Value(Bytes(text.begin(), text.end()))},
      {"audio only", Value(audioOnly)},
      {"matroska", Value(matroska)},
      {"empty", Value(Bytes{})},
      {"over 10 MiB", Value(Bytes(10 * 1024 * 1024 + 1, 0))},
      {"a string", Value("video.mp4")},
      {"no argument", Value()},
  };
  for (const auto& [what, argument] : cases) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(answered(preview.call("frame", argument), Value()));
  }
  // Bad content is answered with null, but a wrong method name, even by case alone, is not
  // implemented.
  EXPECT_TRUE(preview.call("Frame", Value(good)).isNotImplemented());
  // None of the refused calls may leave a decode counted as running, or later calls would find the
  // places taken.
  EXPECT_EQ(channel->busy(), 0);
}

TEST_F(MediaPreviewTest, CorruptedBytesNeverCrashTheDecoder) {
  const Bytes good = video(320, 240);
  ASSERT_FALSE(good.empty());
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    Bytes bad = good;
    // Between one and eight bytes are overwritten: round 0 changes one, round 7 eight, and round 8
    // starts again at one.
    const int flips = 1 + round % 8;
    for (int i = 0; i < flips; ++i)
      bad[random() % bad.size()] = static_cast<std::uint8_t>(random());
    // Rounds 0, 5, 10 and so on are also cut short, to a length from one byte up to the full size.
    if (round % 5 == 0) bad.resize(random() % bad.size() + 1);
    const auto frame = decodeFirstVideoFrame(bad.data(), bad.size());
    // Damage may or may not spoil the first frame, so both outcomes pass; a frame that is returned
    // must have a buffer matching its dimensions.
    if (frame) {
      EXPECT_EQ(frame->rgba.size(), static_cast<std::size_t>(frame->width) * frame->height * 4);
    }
  }
}

TEST_F(MediaPreviewTest, ADecodePastItsTimeLimitGivesNothing) {
  const Bytes file = video(1920, 1080, 4, 25);
  ASSERT_FALSE(file.empty());
  // With no time allowed the result is empty. The same file decodes under the default limit on the
  // next line, which shows that the time was the cause and not the content.
  EXPECT_FALSE(decodeFirstVideoFrame(file.data(), file.size(), std::chrono::milliseconds(0)));
  EXPECT_TRUE(decodeFirstVideoFrame(file.data(), file.size()));
}

TEST_F(MediaPreviewTest, FramesOverThePixelLimitAnswerNull) {
  // 8192 x 4096 is 33554432 pixels, over the limit of 20 million, although the width by itself is
  // still allowed.
  const Bytes huge = video(8192, 4096, 1, 1, QStringLiteral("mjpeg"));
  ASSERT_FALSE(huge.empty());
  EXPECT_TRUE(answered(preview.call("frame", Value(huge)), Value()));
}

TEST_F(MediaPreviewTest, AThirdCallWhileTwoDecodeIsAnsweredNullAtOnce) {
  const Bytes file = video(1920, 1080, 4, 25);
  ASSERT_FALSE(file.empty());
  // The fixture's call() returns the answer and so has to wait for it; a plain channel can have
  // three calls open at once.
  kiv::embedding::MethodChannel app(link.appEnd(), "kiv/media-preview");
  std::vector<std::optional<MethodResponse>> answers(3);
  for (int i = 0; i < 3; ++i) {
    app.invokeMethod("frame", Value(file),
                     [&answers, i](const MethodResponse& r) { answers[i] = r; });
  }
  // The third answer is awaited first, and null is what shows it was turned away, since the same
  // file gives real frames to the other two calls.
  ASSERT_TRUE(spinUntil([&] { return answers[2].has_value(); }));
  EXPECT_TRUE(answered(*answers[2], Value()));
  ASSERT_TRUE(spinUntil([&] { return answers[0] && answers[1]; }, 20000));
  EXPECT_EQ(entry(answers[0]->value, "width"), Value(std::int32_t{360}));
  EXPECT_EQ(entry(answers[1]->value, "width"), Value(std::int32_t{360}));
  // Both places must be free once the answers are in, which the further call below relies on.
  EXPECT_EQ(channel->busy(), 0);
  // A new call is accepted again.
  EXPECT_EQ(entry(preview.call("frame", Value(file)).value, "height"), Value(std::int32_t{202}));
}

TEST_F(MediaPreviewTest, ADecodeOutlivingTheChannelDoesNotAnswer) {
  const Bytes file = video(1920, 1080, 4, 25);
  kiv::embedding::MethodChannel app(link.appEnd(), "kiv/media-preview");
  std::optional<MethodResponse> response;
  app.invokeMethod("frame", Value(file), [&](const MethodResponse& r) { response = r; });
  // The decode has to be under way before the channel goes, or the test would not reach the case
  // it is about.
  ASSERT_TRUE(spinUntil([&] { return channel->busy() == 1; }, 2000));
  channel.reset();
  // Waits long enough for a late answer from the decode to show itself.
  spinFor(1500);
  // The released result says "not implemented" at most; never a frame.
  EXPECT_TRUE(!response || response->isNotImplemented());
}

TEST(PreviewThumbnailTest, EveryRowMustLieInsideTheBuffer) {
  // 4 x 2 pixels, B G R X, with a stride of 20 bytes.
  std::vector<std::uint8_t> pixels(40, 0);
  // Pixel i sits in row i / 4 and column i % 4. A row has 16 bytes of pixels and 4 of padding, so
  // pixel 4 starts at byte 20, with red 104.
  for (int i = 0; i < 8; ++i) {
    std::uint8_t* p = pixels.data() + (i / 4) * 20 + (i % 4) * 4;
    p[0] = static_cast<std::uint8_t>(i);        // blue
    p[2] = static_cast<std::uint8_t>(100 + i);  // red
  }
  // After the pointer come the buffer size, the offset of the first row, the stride, the width,
  // the height and the duration. The result is packed RGBA without the padding, so its second row
  // starts at byte 16.
  auto top = makePreviewThumbnail(pixels.data(), 40, 0, 20, 4, 2, 1234);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->width, 4);
  EXPECT_EQ(top->height, 2);
  EXPECT_EQ(top->durationMs, 1234);
  EXPECT_EQ(top->rgba[0], 100);  // R of pixel 0
  EXPECT_EQ(top->rgba[2], 0);    // B
  // The fourth source byte is 0 here, so the opaque alpha is set by the conversion and not copied.
  EXPECT_EQ(top->rgba[3], 255);
  EXPECT_EQ(top->rgba[4 * 4], 104);  // first pixel of the second row
  // Bottom-up: the first row is the buffer's last.
  auto bottomUp = makePreviewThumbnail(pixels.data(), 40, 20, -20, 4, 2, 0);
  ASSERT_TRUE(bottomUp);
  // Starting at byte 20 and stepping back by 20 reads the rows at 20 and then 0, so pixel 4 comes
  // out first.
  EXPECT_EQ(bottomUp->rgba[0], 104);
  struct Bad {
    const char* what;
    std::int64_t size, first, stride, width, height;
  };
  // A row needs 16 bytes. A stride of 12 is too short; with a size of 35 the second row would end
  // at 36; from byte 28 a single row would end at 44 of 40. The rows with INT64_MAX claim a huge
  // buffer so that the dimension limits alone must refuse them.
  const std::vector<Bad> bad = {
      {"stride shorter than a row", 40, 0, 12, 4, 2},
      {"last row past the end", 35, 0, 20, 4, 2},
      {"bottom-up before the start", 40, 0, -20, 4, 2},
      {"first row past the end", 40, 28, 20, 4, 1},
      {"stride larger than the buffer", 40, 0, 41, 4, 1},
      {"zero width", 40, 0, 20, 0, 2},
      {"over 8192 wide", INT64_MAX, 0, 8193 * 4, 8193, 1},
      {"over 20 million pixels", INT64_MAX, 0, 8192 * 4, 8192, 4096},
      {"negative size", -1, 0, 20, 4, 2},
  };
  // The real buffer has just 40 bytes whatever size a row claims, so the refusal has to come
  // before any pixel is read.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_FALSE(
        makePreviewThumbnail(pixels.data(), b.size, b.first, b.stride, b.width, b.height, 0));
  }
}

}  // namespace
