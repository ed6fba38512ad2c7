// "kiv/voice" through the standard codec: every method's arguments and
// answers, the window modes and the clipboard picture. No sound server runs
// here (the audio itself is tested against one elsewhere), so the audio
// methods give their failure answers.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMimeData>
#include <QScreen>
#include <QWidget>

#include <functional>

#include "channel_end.h"
#include "clipboard_bitmap.h"
#include "voice_channel.h"
#include "qt/quiet_exit.h"

using kiv::embedding::Bytes;
using kiv::embedding::Int32List;
using kiv::embedding::MessengerLink;
using kiv::embedding::MethodResponse;
using kiv::embedding::Value;
using kiv::embedding::ValueList;
using kiv::host::VoiceChannel;
using kiv::host::platform::bmpFromBitmapBlock;

namespace {

// The statics must outlive the call because QApplication keeps a reference to argc. The instance
// is built on the first call and is not deleted here, so all tests share one application.
QApplication& app() {
  static int argc = 1;
  static char name[] = "host_voice_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

// Every number becomes its own 32-bit Value inside a ValueList. This is a different kind from
// Int32List, which voiceShortcutState refuses even with the same two numbers.
Value ints(std::initializer_list<std::int32_t> values) {
  ValueList list;
  for (std::int32_t v : values) list.emplace_back(v);
  return Value(std::move(list));
}

// The top byte is widened before its shift, since a byte of 128 or more shifted by 24 as an int
// would reach the sign bit. The bytes 78, 0, 0, 0 give 78.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}

// Each test gets a fresh window, link and channel, joined so that a call on the app end reaches
// the channel on the host end. Member order matters: the application must exist before the window,
// and both the window and the link before the channel that uses them. Destruction runs the other
// way, so the channel goes before its window.
class VoiceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    window.resize(900, 600);
    window.move(40, 30);
  }
  // An answer that is not a list gives an empty list, so a failed call shows up as a mismatch in
  // the comparison and not as a null dereference.
  static ValueList rect(const MethodResponse& r) {
    const auto* list = r.value.getIf<ValueList>();
    return list != nullptr ? *list : ValueList{};
  }

  bool appReady = (app(), true);  // before any widget
  MessengerLink link;
  QWidget window;
  VoiceChannel channel{&window, link.hostEnd()};
  ChannelEnd voice{link.appEnd(), "kiv/voice"};
};

// All rows run in order against one channel, so a row can depend on the state left by earlier
// ones. That is why pushToTalk is set back to 0 before pushToTalkPressed is asked.
TEST_F(VoiceChannelTest, ArgumentsAreCheckedByKindAndAnsweredOnce) {
  struct Case {
    const char* method;
    Value argument;
    std::function<bool(const MethodResponse&)> expect;
  };
  // The inner lambda holds its own copy of the expected value, because it is called long after the
  // parameter is gone.
  const auto is = [](Value v) { return [v](const MethodResponse& r) { return answered(r, v); }; };
  const auto badPushToTalk = [](const MethodResponse& r) {
    return failedWith(r, "argument", "Invalid push-to-talk key");
  };
  const auto badShortcuts = [](const MethodResponse& r) {
    return failedWith(r, "argument", "Expected two voice shortcuts");
  };
  const auto notImplemented = [](const MethodResponse& r) { return r.isNotImplemented(); };
  // Push-to-talk accepts 0, 119 and 4094 but refuses 255, 511 and 4095, whose low byte is 255 in
  // each case; it also refuses 119 as a 64-bit integer or a float. voiceShortcutState wants a
  // ValueList of two or three entries: entries of the wrong kind still answer 0, while a wrong
  // count is an error. For floatingShare, three numbers fail as a request that cannot be opened,
  // but four with an oversized or 64-bit entry fail as invalid bounds.
  const std::vector<Case> cases = {
      {"noiseSuppression", Value(true), is(Value())},
      {"noiseSuppression", Value(false), is(Value())},
      {"noiseSuppression", Value(std::int32_t{1}),
       [](auto& r) { return failedWith(r, "audio", "Expected noise suppression state"); }},
      {"noiseSuppression", Value(), [](auto& r) { return r.isError(); }},
      {"noiseFrames", Value(),
       [](auto& r) { return r.isSuccess() && r.value.template is<std::int32_t>(); }},
      {"pushToTalk", Value(std::int32_t{0}), is(Value())},
      {"pushToTalk", Value(std::int32_t{4094}), is(Value())},
      {"pushToTalk", Value(std::int32_t{119}), is(Value())},
      {"pushToTalk", Value(std::int32_t{4095}), badPushToTalk},
      {"pushToTalk", Value(std::int32_t{255}), badPushToTalk},
      {"pushToTalk", Value(std::int32_t{511}), badPushToTalk},
      {"pushToTalk", Value(std::int32_t{-1}), badPushToTalk},
      {"pushToTalk", Value(std::int64_t{119}), badPushToTalk},
      {"pushToTalk", Value(119.0), badPushToTalk},
      {"pushToTalk", Value(), badPushToTalk},
      {"pushToTalk", Value(std::int32_t{0}), is(Value())},
      {"pushToTalkPressed", Value(), is(Value(false))},
      {"voiceShortcutState", ints({0, 0}), is(Value(std::int32_t{0}))},
      {"voiceShortcutState", ints({119, 120}), is(Value(std::int32_t{0}))},
      {"voiceShortcutState", Value(ValueList{Value("x"), Value()}), is(Value(std::int32_t{0}))},
      {"voiceShortcutState",
       Value(ValueList{Value(std::int32_t{119}), Value(std::int32_t{120}), Value("yes")}),
       is(Value(std::int32_t{0}))},
      {"voiceShortcutState",
       Value(ValueList{Value(std::int32_t{119}), Value(std::int32_t{120}), Value(false)}),
       is(Value(std::int32_t{0}))},
      // Another application in front: -1 without reading the keyboard.
      {"voiceShortcutState",
       Value(ValueList{Value(std::int32_t{119}), Value(std::int32_t{120}), Value(true)}),
       is(Value(std::int32_t{-1}))},
      {"voiceShortcutState", ints({119}), badShortcuts},
      {"voiceShortcutState", ints({1, 2, 3, 4}), badShortcuts},
      {"voiceShortcutState", Value(Int32List{119, 120}), badShortcuts},
      {"voiceShortcutState", Value(), badShortcuts},
      {"captureVoiceBinding", Value(), is(Value(ValueList{}))},
      // No sound server: every start fails, and there is nothing to finish.
      {"startVoiceNote", Value(""), is(Value(false))},
      {"startVoiceNote", Value(std::int32_t{7}), is(Value(false))},
      {"finishVoiceNote", Value(), is(Value())},
      {"startMicrophoneCheck", Value(), is(Value(false))},
      {"finishMicrophoneCheck", Value(), is(Value(std::int32_t{0}))},
      {"playMicrophoneCheck", Value(true), is(Value(false))},
      {"microphoneCheckPlayedFrames", Value(), is(Value(std::int32_t{0}))},
      {"stopMicrophoneCheckPlayback", Value(), is(Value())},
      {"clearMicrophoneCheck", Value(), is(Value())},
      {"playRingtone", Value(ValueList{Value(""), Value(std::int32_t{60})}), is(Value(false))},
      {"playRingtone", Value(ValueList{Value(""), Value(std::int64_t{60})}), is(Value(false))},
      {"stopRingtone", Value(), is(Value())},
      {"microphonePeak", Value(), is(Value())},
      {"microphonePeak", Value("default"), is(Value())},
      {"fullscreen", Value(std::int32_t{1}),
       [](auto& r) { return failedWith(r, "argument", "Expected fullscreen state"); }},
      {"fullscreen", Value(),
       [](auto& r) { return failedWith(r, "argument", "Expected fullscreen state"); }},
      {"fullscreen", Value(false), is(Value())},
      {"floatingShare", Value(), is(Value())},
      {"floatingShare", ints({1, 2, 3}),
       [](auto& r) { return failedWith(r, "floating", "Cannot open the floating share"); }},
      {"floatingShare", ints({0, 0, 200000, 0}),
       [](auto& r) { return failedWith(r, "floating", "Invalid window bounds"); }},
      {"floatingShare",
       Value(ValueList{Value(std::int32_t{0}), Value(std::int64_t{0}), Value(std::int32_t{0}),
                       Value(std::int32_t{0})}),
       [](auto& r) { return failedWith(r, "floating", "Invalid window bounds"); }},
      {"PushToTalk", Value(std::int32_t{0}), notImplemented},
      {"fullScreen", Value(true), notImplemented},
      {"openCamera", Value(), notImplemented},
  };
  // The rows use EXPECT, so one failure does not hide the rest, and the trace names the method of
  // the failing row.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method));
    EXPECT_TRUE(c.expect(voice.call(c.method, c.argument)));
  }
  // The refused requests in the table must not leave the window half way into either mode.
  EXPECT_FALSE(channel.floating());
  EXPECT_FALSE(channel.fullscreen());
}

// The variable is set after the application and channel exist, and the same channel must answer
// differently once it is unset. The check therefore has to happen at each call and cannot be
// cached at construction.
TEST_F(VoiceChannelTest, UnderWaylandTheGlobalKeyServicesSayTheyAreMissing) {
  setenv("WAYLAND_DISPLAY", "wayland-kiv-test", 1);
  const auto missing = [](const MethodResponse& r) {
    return failedWith(r, "unavailable", "Global keys are not available under Wayland");
  };
  EXPECT_TRUE(missing(voice.call("pushToTalk", Value(std::int32_t{119}))));
  EXPECT_TRUE(missing(voice.call("captureVoiceBinding")));
  EXPECT_TRUE(missing(voice.call("voiceShortcutState", ints({119, 120}))));
  // Turning push-to-talk off is still accepted, and bad arguments keep their errors.
  EXPECT_TRUE(answered(voice.call("pushToTalk", Value(std::int32_t{0})), Value()));
  EXPECT_TRUE(failedWith(voice.call("pushToTalk", Value(std::int32_t{4095})), "argument",
                         "Invalid push-to-talk key"));
  EXPECT_TRUE(failedWith(voice.call("voiceShortcutState", ints({119})), "argument",
                         "Expected two voice shortcuts"));
  EXPECT_TRUE(answered(voice.call("pushToTalkPressed"), Value(false)));
  // The environment belongs to the whole process, so it must be cleared before other tests run.
  // The checks above are EXPECTs, which lets this line be reached even when one fails.
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_TRUE(answered(voice.call("pushToTalk", Value(std::int32_t{119})), Value()));
  EXPECT_TRUE(answered(voice.call("pushToTalk", Value(std::int32_t{0})), Value()));
}

TEST_F(VoiceChannelTest, FloatingShareSitsInTheWorkAreaAndRestoresTheWindow) {
  window.show();
  const QRect before = window.geometry();
  // The available geometry leaves out space reserved by panels, so it can be smaller than the
  // screen.
  const QRect work = window.screen()->availableGeometry();
  ASSERT_TRUE(answered(voice.call("floatingShare", ints({0, 0, 0, 0})), Value()));
  ASSERT_TRUE(channel.floating());
  // Four zeros ask for the default place: 480 by 330, cut to the work area, 20 pixels from its
  // bottom right corner. QRect::right() is x + width - 1, hence the + 1. In an 800 by 600 area at
  // the origin, x is 799 + 1 - 480 - 20 = 300 and y is 599 + 1 - 330 - 20 = 250.
  const int w = std::min(480, work.width()), h = std::min(330, work.height());
  EXPECT_EQ(window.geometry(), QRect(std::max(work.x(), work.right() + 1 - w - 20),
                                     std::max(work.y(), work.bottom() + 1 - h - 20), w, h));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  // Entering twice, or fullscreen while floating, is refused or allowed as the channel says.
  EXPECT_TRUE(failedWith(voice.call("floatingShare", ints({0, 0, 0, 0})), "floating",
                         "Cannot open the floating share"));
  // Taken before leaving, because the next call restores the old window and answers with the place
  // the floating one had.
  const QRect floated = window.geometry();
  const MethodResponse left = voice.call("floatingShare");
  // The answer holds left, top, right and bottom, with the last two just past the window. A 480 by
  // 330 window at 300, 250 gives 300, 250, 780, 580.
  EXPECT_EQ(rect(left),
            (ValueList{Value(std::int32_t{floated.x()}), Value(std::int32_t{floated.y()}),
                       Value(std::int32_t{floated.x() + floated.width()}),
                       Value(std::int32_t{floated.y() + floated.height()})}));
  EXPECT_FALSE(channel.floating());
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(window.geometry().size(), before.size());

  // A small rectangle grows to the least size and stays inside the work area.
  ASSERT_TRUE(answered(voice.call("floatingShare", ints({100, 100, 200, 150})), Value()));
  // The request is given as edges, so 100, 100, 200, 150 is only 100 by 50 and is raised to 340 by
  // 250, keeping its top left corner.
  EXPECT_EQ(window.geometry(), QRect(std::max(100, work.x()), std::max(100, work.y()), 340, 250));
  // The mode has to be left first, since a second rectangle is refused while floating.
  voice.call("floatingShare");
  // This rectangle starts just inside the bottom right corner and runs past it, so the window must
  // be moved back as well as enlarged.
  ASSERT_TRUE(answered(voice.call("floatingShare", ints({work.right() - 10, work.bottom() - 10,
                                                         work.right() + 90, work.bottom() + 40})),
                       Value()));
  EXPECT_TRUE(work.contains(window.geometry()));
  voice.call("floatingShare");
}

TEST_F(VoiceChannelTest, FullscreenKeepsTheFirstSavedPlacement) {
  window.show();
  const QRect before = window.geometry();
  ASSERT_TRUE(answered(voice.call("fullscreen", Value(true)), Value()));
  EXPECT_TRUE(channel.fullscreen());
  EXPECT_TRUE(window.isFullScreen());
  // Unlike floatingShare, a repeated entry is accepted. It must not save the placement again, or
  // leaving would bring back the fullscreen size.
  ASSERT_TRUE(answered(voice.call("fullscreen", Value(true)), Value()));
  // The floating window is refused while fullscreen.
  EXPECT_TRUE(failedWith(voice.call("floatingShare", ints({0, 0, 0, 0})), "floating",
                         "Cannot open the floating share"));
  // One call leaves the mode although it was entered twice; entries are not counted.
  ASSERT_TRUE(answered(voice.call("fullscreen", Value(false)), Value()));
  EXPECT_FALSE(channel.fullscreen());
  EXPECT_FALSE(window.isFullScreen());
  EXPECT_EQ(window.geometry().size(), before.size());
}

TEST_F(VoiceChannelTest, ClipboardPictureArrivesAsBmpFileBytes) {
  // Six different colours make a swapped row, column or colour channel visible in the bytes.
  QImage image(3, 2, QImage::Format_RGB32);
  image.setPixel(0, 0, qRgb(255, 0, 0));
  image.setPixel(1, 0, qRgb(0, 255, 0));
  image.setPixel(2, 0, qRgb(0, 0, 255));
  image.setPixel(0, 1, qRgb(1, 2, 3));
  image.setPixel(1, 1, qRgb(250, 251, 252));
  image.setPixel(2, 1, qRgb(10, 20, 30));
  QGuiApplication::clipboard()->setImage(image);
  const MethodResponse r = voice.call("clipboardBitmap");
  ASSERT_TRUE(r.value.is<Bytes>());
  const Bytes& bmp = *r.value.getIf<Bytes>();
  // 14-byte file header, 40-byte bitmap header, two bottom-up rows of 3 x 4 bytes.
  const Bytes expected = {
      'B', 'M', 78,   0,    0,  0,   0, 0, 0,   0,   54, 0,   0, 0,   40,  0, 0, 0,   3,    0,
      0,   0,   2,    0,    0,  0,   1, 0, 32,  0,   0,  0,   0, 0,   24,  0, 0, 0,   0xC4, 0x0E,
      0,   0,   0xC4, 0x0E, 0,  0,   0, 0, 0,   0,   0,  0,   0, 0,   3,   2, 1, 255, 252,  251,
      250, 255, 30,   20,   10, 255, 0, 0, 255, 255, 0,  255, 0, 255, 255, 0, 0, 255};
  EXPECT_EQ(bmp, expected);
  // Qt's own reader sees the same picture.
  QImage read;
  ASSERT_TRUE(read.loadFromData(bmp.data(), static_cast<int>(bmp.size()), "BMP"));
  EXPECT_EQ(read.pixel(2, 0), qRgb(0, 0, 255));
  EXPECT_EQ(read.pixel(0, 1), qRgb(1, 2, 3));

  QGuiApplication::clipboard()->setText(QStringLiteral("no picture"));
  EXPECT_TRUE(answered(voice.call("clipboardBitmap"), Value()));
  // One pixel wider than the 8192 limit, so the answer is null, as for a clipboard without a
  // picture.
  QGuiApplication::clipboard()->setImage(QImage(8193, 1, QImage::Format_RGB32));
  EXPECT_TRUE(answered(voice.call("clipboardBitmap"), Value()));
  QGuiApplication::clipboard()->clear();
}

// A bitmap block: header size, width, height, planes, bits, compression, then zeros.
Bytes block(std::uint32_t header, std::int32_t width, std::int32_t height, std::uint16_t bits,
            std::uint32_t compression, std::size_t size) {
  // The size is independent of what the header claims, which lets a case be too short or too long.
  // It must be at least 20, as the last field written ends there.
  Bytes b(size, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, header);
  // A negative number keeps its two's complement bits: a height of -50 is stored as CE FF FF FF.
  put32(4, static_cast<std::uint32_t>(width));
  put32(8, static_cast<std::uint32_t>(height));
  b[12] = 1;
  b[14] = static_cast<std::uint8_t>(bits);
  b[15] = static_cast<std::uint8_t>(bits >> 8);
  put32(16, compression);
  return b;
}

TEST(ClipboardBlockTest, OnlyWholeUncompressedBitmapsPass) {
  struct Case {
    const char* what;
    Bytes block;
    // The offset is 14 plus the header, plus 12 for masks that follow a 40-byte header: 14 + 40 +
    // 12 = 66. The 124-byte header has no extra masks after it, giving 138.
    std::uint32_t pixelOffset;  // 0: refused
  };
  const std::size_t rows100x50 = 100 * 4 * 50;
  // A 1 by 1 picture of 40 + 4 bytes would pass, so the plane count is the only reason for
  // refusal.
  Bytes badPlanes = block(40, 1, 1, 32, 0, 44);
  badPlanes[12] = 2;
  // Most refusals break one rule narrowly: 8193 against 8192, or rows one byte short. Three 24-bit
  // pixels take 9 bytes, padded to 12 per row.
  const std::vector<Case> cases = {
      {"32-bit top-down", block(40, 100, -50, 32, 0, 40 + rows100x50), 54},
      {"with colour masks", block(40, 100, -50, 32, 3, 52 + rows100x50), 66},
      {"version 5 header", block(124, 100, 50, 32, 3, 124 + rows100x50), 138},
      {"24-bit rows padded to 4 bytes", block(40, 3, 2, 24, 0, 40 + 12 * 2), 54},
      {"a block larger than its pixels", block(40, 1, 1, 32, 0, 4096), 54},
      {"8-bit palette", block(40, 4, 4, 8, 0, 40 + 1024 + 16), 0},
      {"run-length compressed", block(40, 4, 4, 32, 1, 40 + 64), 0},
      {"PNG compressed", block(40, 4, 4, 32, 5, 40 + 64), 0},
      {"wider than 8192", block(40, 8193, 1, 32, 0, 40 + 8193 * 4), 0},
      {"taller than 8192", block(40, 1, -8193, 32, 0, 40 + 8193 * 4), 0},
      {"zero height", block(40, 1, 0, 32, 0, 44), 0},
      {"rows past the end", block(40, 100, 50, 32, 0, 40 + rows100x50 - 1), 0},
      {"masks past the end", block(40, 1, 1, 32, 3, 48), 0},
      {"header larger than the block", block(124, 1, 1, 32, 0, 100), 0},
      {"header too short", block(12, 1, 1, 32, 0, 44), 0},
      {"two planes", badPlanes, 0},
      {"too short for a header", Bytes(39, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> bmp = bmpFromBitmapBlock(c.block.data(), c.block.size());
    if (c.pixelOffset == 0) {
      EXPECT_TRUE(bmp.empty());
      continue;
    }
    // Must be an ASSERT, since the lines below index into the result.
    ASSERT_EQ(bmp.size(), c.block.size() + 14);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(le32(bmp.data() + 2), c.block.size() + 14);
    EXPECT_EQ(le32(bmp.data() + 6), 0u);
    EXPECT_EQ(le32(bmp.data() + 10), c.pixelOffset);
    // The block follows the file header unchanged, including any bytes beyond its pixels.
    EXPECT_TRUE(std::equal(c.block.begin(), c.block.end(), bmp.begin() + 14));
  }
}

}  // namespace
