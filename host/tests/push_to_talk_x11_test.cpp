// Push-to-talk and the voice shortcuts against a real X server (Xvfb), with
// xdotool holding keys and buttons as a user would. Key state is read from
// the server, so the keys count without the focus.

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>

#include "channel_end.h"
#include "qt/xvfb.h"
#include "kivmedia.h"
#include "voice_channel.h"

using kiv::embedding::MessengerLink;
using kiv::embedding::Value;
using kiv::embedding::ValueList;
using kiv::testing::spinFor;
using kiv::testing::spinUntil;

namespace {

struct X11Server {
  kiv::testing::XvfbDisplay xvfb;
  QString display;
  std::string why;

  X11Server() {
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
      why = "xdotool is not installed";
      return;
    }
    why = xvfb.why();
    display = xvfb.display();
  }
};

// Set up before the application, which then runs on the X server.
X11Server& x11() {
  static X11Server* server = []() {
    auto* s = new X11Server();
    if (s->why.empty()) {
      setenv("DISPLAY", s->display.toUtf8().constData(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      unsetenv("WAYLAND_DISPLAY");
      setenv("XDG_SESSION_TYPE", "x11", 1);
      static int argc = 1;
      static char name[] = "host_push_to_talk_tests";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
    return s;
  }();
  return *server;
}

void xdotool(const QStringList& arguments) {
  QProcess tool;
  tool.start(QStringLiteral("xdotool"), arguments);
  tool.waitForFinished(5000);
}

class PushToTalkTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { delete &x11(); }
  void SetUp() override {
    if (!x11().why.empty()) GTEST_SKIP() << x11().why;
    link = std::make_unique<MessengerLink>();
    window = std::make_unique<QWidget>();
    channel = std::make_unique<kiv::host::VoiceChannel>(window.get(), link->hostEnd());
    voice = std::make_unique<ChannelEnd>(link->appEnd(), "kiv/voice");
  }
  void TearDown() override {
    // Nothing stays held for the next case.
    xdotool({QStringLiteral("keyup"), QStringLiteral("F8"), QStringLiteral("F9"),
             QStringLiteral("Control_L"), QStringLiteral("Shift_L"), QStringLiteral("a")});
    xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    if (voice) voice->call("pushToTalk", Value(std::int32_t{0}));
  }
  Value shortcuts(std::int32_t a, std::int32_t b) {
    return voice->call("voiceShortcutState", Value(ValueList{Value(a), Value(b)})).value;
  }

  std::unique_ptr<MessengerLink> link;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<kiv::host::VoiceChannel> channel;
  std::unique_ptr<ChannelEnd> voice;
};

constexpr std::int32_t kF8 = 119, kF9 = 120, kCtrl = 1 << 8, kShift = 4 << 8;

TEST_F(PushToTalkTest, HeldBindingIsReportedWithoutTheFocus) {
  ASSERT_TRUE(answered(voice->call("pushToTalk", Value(kF8)), Value()));
  EXPECT_TRUE(answered(voice->call("pushToTalkPressed"), Value(false)));
  xdotool({QStringLiteral("keydown"), QStringLiteral("F8")});
  EXPECT_TRUE(answered(voice->call("pushToTalkPressed"), Value(true)));
  xdotool({QStringLiteral("keyup"), QStringLiteral("F8")});
  EXPECT_TRUE(answered(voice->call("pushToTalkPressed"), Value(false)));

  // With a modifier set the held set must match it exactly.
  ASSERT_TRUE(answered(voice->call("pushToTalk", Value(kCtrl | kF8)), Value()));
  xdotool({QStringLiteral("keydown"), QStringLiteral("F8")});
  EXPECT_TRUE(answered(voice->call("pushToTalkPressed"), Value(false)));
  xdotool({QStringLiteral("keydown"), QStringLiteral("Control_L")});
  EXPECT_TRUE(answered(voice->call("pushToTalkPressed"), Value(true)));
  // Off: never pressed.
  ASSERT_TRUE(answered(voice->call("pushToTalk", Value(std::int32_t{0})), Value()));
  EXPECT_TRUE(answered(voice->call("pushToTalkPressed"), Value(false)));

  // The left mouse button is virtual key 1.
  ASSERT_TRUE(answered(voice->call("pushToTalk", Value(std::int32_t{1})), Value()));
  xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
  EXPECT_TRUE(answered(voice->call("pushToTalkPressed"), Value(true)));
}

TEST_F(PushToTalkTest, ShortcutsFollowTheModifierRule) {
  EXPECT_EQ(shortcuts(kF8, kF9), Value(std::int32_t{0}));
  xdotool({QStringLiteral("keydown"), QStringLiteral("F9")});
  EXPECT_EQ(shortcuts(kF8, kF9), Value(std::int32_t{2}));
  xdotool({QStringLiteral("keydown"), QStringLiteral("F8")});
  EXPECT_EQ(shortcuts(kF8, kF9), Value(std::int32_t{3}));
  // A binding without modifiers still counts while Ctrl is held.
  xdotool({QStringLiteral("keydown"), QStringLiteral("Control_L")});
  EXPECT_EQ(shortcuts(kF8, kCtrl | kF9), Value(std::int32_t{3}));
  // Ctrl+F8 is not held while Ctrl+Shift+F8 is.
  xdotool({QStringLiteral("keydown"), QStringLiteral("Shift_L")});
  EXPECT_EQ(shortcuts(kCtrl | kF8, kCtrl | kShift | kF8), Value(std::int32_t{2}));
  // Out-of-range elements count as not held.
  EXPECT_EQ(shortcuts(4095, kF8), Value(std::int32_t{2}));
}

TEST_F(PushToTalkTest, CaptureListsHeldKeysOnlyWhileTheWindowIsInFront) {
  xdotool({QStringLiteral("keydown"), QStringLiteral("Control_L")});
  xdotool({QStringLiteral("keydown"), QStringLiteral("a")});
  EXPECT_EQ(voice->call("captureVoiceBinding").value, Value(ValueList{}));
  window->show();
  window->activateWindow();
  if (!spinUntil([&] { return channel->mainWindowInFront(); }, 3000))
    GTEST_SKIP() << "the X server gave the window no focus";
  // Side-specific Ctrl (162) and A (65); the side-neutral 17 is left out.
  EXPECT_EQ(voice->call("captureVoiceBinding").value,
            Value(ValueList{Value(std::int32_t{65}), Value(std::int32_t{162})}));
  // In front, the foreground-only shortcuts are read.
  EXPECT_EQ(
      voice
          ->call("voiceShortcutState", Value(ValueList{Value(kCtrl | 65), Value(kF8), Value(true)}))
          .value,
      Value(std::int32_t{1}));
}

}  // namespace
