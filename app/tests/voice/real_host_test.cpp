// The voice settings screens against the real host end of "kiv/voice": an X
// server (Xvfb) whose keys xdotool holds as a user would, and a PulseAudio
// server of the test's own for the microphone check and the device list.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>

#include "qt/xvfb.h"
#include "sound_server.h"
#include "voice/mic_check.h"
#include "voice_channel.h"
#include "voice_settings_test_support.h"

namespace kiv::test {
namespace {

// The X server and the sound server, started before the application.
struct Servers {
  kiv::testing::XvfbDisplay xvfb;
  SoundServer sound;
  // Empty when the server can be used, otherwise the text its cases are skipped with. The two are
  // separate, so a machine without sound still runs the keyboard cases.
  std::string x11Why;
  std::string soundWhy;
  QString speech;

  Servers() {
    x11Why = xvfb.why();
    if (x11Why.empty() && QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
      x11Why = "xdotool is not installed";
    // Qt picks its platform when the application is constructed, so these must be set before app()
    // is first called.
    if (x11Why.empty()) {
      setenv("DISPLAY", xvfb.display().toUtf8().constData(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      unsetenv("WAYLAND_DISPLAY");
      setenv("XDG_SESSION_TYPE", "x11", 1);
    }
    if (!sound.start()) {
      // The reason must not stay empty, or the sound cases would run without a server.
      soundWhy = sound.why.empty() ? "no sound server" : sound.why;
      return;
    }
    // The sample the microphone case plays; without it that case has nothing to record, so an
    // empty result counts as a reason to skip.
    speech =
        makeSpeech(sound.dir().path(), QStringLiteral("Testing the microphone, one two three."));
    if (speech.isEmpty()) soundWhy = "espeak-ng is not installed";
  }
};

// Started at the first call and never destroyed, so the servers outlive the application and are
// shared by the cases of this process.
Servers& servers() {
  static Servers* s = new Servers();
  return *s;
}

// Blocks until the tool has ended, without running the event loop. The effect of a key is
// therefore waited for afterwards with spinUntil.
void xdotool(const QStringList& arguments) {
  QProcess tool;
  tool.start(QStringLiteral("xdotool"), arguments);
  tool.waitForFinished(5000);
}

// A session whose voice channel is the real host's, over a main window.
struct RealHostFixture {
  // Has to stay the first member: members are built in order, and this starts the servers and then
  // the application before the session and the widget below need them.
  bool ready = (servers(), app(), true);
  AccountFixture account{Json::array()};
  embedding::MessengerLink link;
  QWidget window;
  host::VoiceChannel channel{&window, link.hostEnd()};

  // From here on callVoice reaches the channel above.
  RealHostFixture() { WindowsDesktop::install(&link.appEnd()); }
  ~RealHostFixture() {
    // The X server is shared, so a key left down by a case, or by an assertion that ended it
    // early, would still be held in the next one.
    xdotool({QStringLiteral("keyup"), QStringLiteral("F8"), QStringLiteral("Control_L"),
             QStringLiteral("a")});
    // Both calls go over the link, so they come before the uninstall.
    run(voice::callVoice("pushToTalk", Value(0)));
    run(voice::callVoice("clearMicrophoneCheck"));
    WindowsDesktop::uninstall();
  }
  OrvoSession& session() { return *account.session; }
  QString get(const QString& key) const { return account.session->voiceDevices().value(key); }
  // A failed call or an answer that is not a bool reads as not held.
  bool pressed() {
    auto answer = run(voice::callVoice("pushToTalkPressed"));
    const bool* b =
        answer->value && answer->value->ok() ? answer->value->value.getIf<bool>() : nullptr;
    return b != nullptr && *b;
  }
  // The device list arrives after the dialog is shown, hence the wait. The caller owns the dialog
  // although the window is its parent; declared after the fixture, it is destroyed before the
  // window.
  std::unique_ptr<VoiceDevicesDialog> openDevices() {
    auto dialog = std::make_unique<VoiceDevicesDialog>(session(), VoiceDevicesOptions{}, &window);
    ui::Theme::apply(dialog.get());
    dialog->show();
    EXPECT_TRUE(spinUntil([&] { return !dialog->enumerating(); }, 10000));
    return dialog;
  }
};

class VoiceOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!servers().x11Why.empty()) GTEST_SKIP() << servers().x11Why;
  }
};

TEST_F(VoiceOnX11, PushToTalkSwitchedOnInTheDialogFollowsTheHeldKey) {
  RealHostFixture f;
  f.window.show();
  auto dialog = f.openDevices();
  ASSERT_TRUE(dialog->content()->isVisible());
  dialog->pushToTalkSwitch()->click();
  ASSERT_TRUE(settles(*dialog));
  ASSERT_EQ(f.get("pttEnabled"), QStringLiteral("on"));
  EXPECT_FALSE(dialog->message());
  // The case stores no key, so F8 is what the dialog uses by default.
  EXPECT_EQ(dialog->pushToTalkKeyButton()->text(), QStringLiteral("F8"));

  // Held and released without the focus mattering.
  EXPECT_FALSE(f.pressed());
  xdotool({QStringLiteral("keydown"), QStringLiteral("F8")});
  // The host is asked again until it reports the key, since the tool can return before the press
  // is seen.
  EXPECT_TRUE(spinUntil([&] { return f.pressed(); }, 5000));
  xdotool({QStringLiteral("keyup"), QStringLiteral("F8")});
  EXPECT_TRUE(spinUntil([&] { return !f.pressed(); }, 5000));

  // Off in the dialog: the key no longer counts.
  dialog->pushToTalkSwitch()->click();
  ASSERT_TRUE(settles(*dialog));
  ASSERT_EQ(f.get("pttEnabled"), QStringLiteral("off"));
  // Stays down at the end of the case; the fixture's destructor releases it.
  xdotool({QStringLiteral("keydown"), QStringLiteral("F8")});
  EXPECT_FALSE(f.pressed());
}

TEST_F(VoiceOnX11, PickerReadsTheKeyboardWhileTheWindowIsInFront) {
  RealHostFixture f;
  f.window.show();
  auto dialog = f.openDevices();
  dialog->activateWindow();
  // Whether a window gets the focus depends on the X server, so its absence skips the case and
  // does not fail it.
  if (!spinUntil([&] { return f.channel.mainWindowInFront(); }, 5000))
    GTEST_SKIP() << "the X server gave the window no focus";
  dialog->muteKeyButton()->click();
  VoiceBindingPicker* p = picker(dialog.get());
  ASSERT_NE(p, nullptr);
  p->activateWindow();
  // Two reads show that the picker is polling before the first key goes down.
  ASSERT_TRUE(spinUntil([&] { return f.channel.mainWindowInFront() && p->reads() >= 2; }, 5000));
  xdotool({QStringLiteral("keydown"), QStringLiteral("Control_L")});
  // Taken after the press. The next read may have been on its way already, so two more are
  // awaited: from 5, the picker must reach 7.
  const int reads = p->reads();
  ASSERT_TRUE(spinUntil([&] { return p->reads() >= reads + 2; }, 5000));
  // Control held alone already gives a binding, 162. Adding A replaces it with 321, which is shown
  // as "Ctrl + A" and stored as the text "321".
  EXPECT_EQ(p->binding(), std::optional<VoiceBinding>(162));
  xdotool({QStringLiteral("keydown"), QStringLiteral("a")});
  ASSERT_TRUE(spinUntil([&] { return p->captured(); }, 5000));
  EXPECT_EQ(p->binding(), std::optional<VoiceBinding>(321));
  EXPECT_EQ(p->body()->text(), QStringLiteral("Ctrl + A"));
  xdotool({QStringLiteral("keyup"), QStringLiteral("a"), QStringLiteral("Control_L")});
  p->assignButton()->click();
  // Storing goes on after the click, so the setting is polled.
  ASSERT_TRUE(spinUntil([&] { return f.get("muteKey") == QStringLiteral("321"); }, 5000));
  EXPECT_EQ(dialog->muteKeyButton()->text(), QStringLiteral("Ctrl + A"));
}

class VoiceWithSound : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!servers().soundWhy.empty()) GTEST_SKIP() << servers().soundWhy;
  }
};

TEST_F(VoiceWithSound, MicrophoneCheckRecordsAndPlaysBackOnTheSoundServer) {
  RealHostFixture f;
  f.window.show();
  auto shown = launch(showMicrophoneCheck(&f.window, f.session()));
  MicrophoneCheck* check = prompt<MicrophoneCheck>(&f.window);
  ASSERT_NE(check, nullptr);
  check->mainButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !check->busy(); }, 5000));
  ASSERT_EQ(check->phase(), MicrophoneCheck::Phase::recording)
      << check->error().value_or(QString()).toStdString();
  // Something to hear: the microphone is the null sink's monitor.
  ASSERT_TRUE(servers().sound.play(servers().speech));
  // The recording may have reached its automatic stop while the sample played. A click would then
  // start playback, so the phase is checked first.
  if (check->phase() == MicrophoneCheck::Phase::recording) check->mainButton()->click();
  // The phase must change as well: a finish that failed would clear busy() but stay in recording,
  // and the wait would run out.
  ASSERT_TRUE(spinUntil(
      [&] { return !check->busy() && check->phase() != MicrophoneCheck::Phase::recording; },
      10000));
  ASSERT_EQ(check->phase(), MicrophoneCheck::Phase::recorded)
      << check->error().value_or(QString()).toStdString();
  EXPECT_GE(check->recordedMs(), 500);
  // The automatic stop comes at five seconds; the rest is margin for a real sound server.
  EXPECT_LE(check->recordedMs(), 6000);
  check->mainButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !check->busy(); }, 5000));
  ASSERT_EQ(check->phase(), MicrophoneCheck::Phase::playing);
  // At most 6000 ms of sound plus the quarter second, 6250 ms, so the wait leaves ample room.
  ASSERT_TRUE(spinUntil([&] { return check->phase() == MicrophoneCheck::Phase::recorded; }, 15000));
  check->closeButton()->click();
  ASSERT_TRUE(finish(shown)->done);
  // Cleared: nothing is left to play.
  auto play = run(voice::callVoice("playMicrophoneCheck", Value(std::string())));
  // With nothing to play the call still succeeds and answers false; an error would be a different
  // result.
  ASSERT_TRUE(play->value && play->value->ok());
  EXPECT_EQ(play->value->value, Value(false));
}

TEST_F(VoiceWithSound, DeviceListsComeFromTheSoundServer) {
  RealHostFixture f;
  auto dialog = f.openDevices();
  ASSERT_TRUE(dialog->devices());
  bool sink = false;
  // One match is enough, since the server may list other devices too.
  for (const VoiceMediaDevice& d : *dialog->devices())
    sink = sink || (d.kind == QStringLiteral("audiooutput") && d.id == QStringLiteral("kivtest"));
  EXPECT_TRUE(sink);
  QComboBox* out = dialog->deviceBox(QStringLiteral("audiooutput"));
  EXPECT_TRUE(out->isEnabled());
  EXPECT_GE(out->count(), 1);
  EXPECT_GE(dialog->ringOutput()->count(), 2);
}

}  // namespace
}  // namespace kiv::test
