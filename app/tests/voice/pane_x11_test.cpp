// Push-to-talk through the whole chain: a key held with xdotool on a private
// X server (Xvfb), read by the real host end of "kiv/voice", gates the
// microphone of the voice pane in a call on the LiveKit test server, and a
// second participant hears it or not.

#include <gtest/gtest.h>

#include <optional>

#include <QProcess>
#include <QStandardPaths>

#include "qt/xvfb.h"
#include "voice_channel.h"
#include "voice_test_support.h"

namespace kiv::test {
namespace {

using voice::VoiceCallPane;

// The X server, started before the application so that it uses it.
struct X11 {
  kiv::testing::XvfbDisplay xvfb;
  std::string why;
  X11() {
    why = xvfb.why();
    if (why.empty() && QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
      why = "xdotool is not installed";
    if (!why.empty()) return;
    setenv("DISPLAY", xvfb.display().toUtf8().constData(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_SESSION_TYPE", "x11", 1);
  }
};

X11& x11() {
  static X11* x = new X11();
  return *x;
}

void xdotool(const QStringList& arguments) {
  QProcess tool;
  tool.start(QStringLiteral("xdotool"), arguments);
  tool.waitForFinished(5000);
}

// Media over loopback takes a while on a loaded machine.
constexpr int kMediaWaitMs = 30000;

const kivlivekit::TrackPublication* microphoneOf(const kivlivekit::Room& room,
                                                 const QString& identity) {
  for (const auto& p : room.remoteParticipants())
    if (p.identity == identity)
      for (const auto& t : p.tracks)
        if (t.source == kivlivekit::TrackSource::Microphone && t.subscribed) return &t;
  return nullptr;
}

// The level at which `room` plays `identity`'s microphone; none before it is subscribed.
std::optional<double> heard(const kivlivekit::Room& room, const QString& identity) {
  const auto* t = microphoneOf(room, identity);
  if (t == nullptr) return std::nullopt;
  return room.trackLevel(t->sid);
}

class VoicePaneOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x11().why.empty()) GTEST_SKIP() << x11().why;
  }
};

TEST_F(VoicePaneOnX11, PushToTalkHeldWithTheKeyboardIsHeardByTheOtherParticipant) {
  QCoreApplication& application = app();
  (void)application;
  LiveKit lk;
  VoiceCallPane::setCaptureSourcesForTests(kTone, kNoCamera);
  Json rules = Json::array();
  Json join = rule("joinVoiceChannel", Json::array({answer(lk.join())}));
  join["match"] = {{"channel", "general"}};
  rules.push_back(join);
  rules.push_back(rule("groupInfo", Json::array({answer(J(R"({"members":[],"owner":false})"))})));
  rules.push_back(rule("voiceModeration", Json::array({answer(Json::object())})));
  ServerFixture fx(rules);
  // The real host's voice channel, over a main window.
  embedding::MessengerLink link;
  QWidget window;
  host::VoiceChannel channel{&window, link.hostEnd()};
  WindowsDesktop::install(&link.appEnd());
  struct Cleanup {
    ~Cleanup() {
      xdotool({QStringLiteral("keyup"), QStringLiteral("F8")});
      WindowsDesktop::uninstall();
    }
  } cleanup;
  window.show();
  fx.session->setVoiceDevice(QStringLiteral("pttEnabled"), QStringLiteral("on"));

  VoiceCallPane::Inputs in;
  in.session = fx.session.get();
  in.voice = {{QStringLiteral("general"), QStringLiteral("Общий голосовой")},
              fx.room(QStringLiteral("!srv:kiv"))};
  auto pane = std::make_unique<VoiceCallPane>(std::move(in));
  ui::Theme::apply(pane.get());
  pane->resize(720, 520);
  pane->show();
  ASSERT_TRUE(spinUntil([&] { return pane->connected() && !pane->state().busy; }, 10000))
      << pane->statusText().toStdString();
  Peer bob(lk, QStringLiteral("@bob:kiv"), QStringLiteral("Боб"));
  const QString anna = QStringLiteral("@anna:kiv");

  pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return pane->state().microphoneOn && !pane->state().busy; }))
      << pane->state().message.value_or(QString()).toStdString();
  // Not held: the gate keeps the tone from the other side.
  ASSERT_TRUE(spinUntil(
      [&] {
        const auto level = heard(bob.room, anna);
        return level && *level < 0.001 && !pane->state().pushToTalkDown;
      },
      kMediaWaitMs));

  // Held, with the focus anywhere: heard; released: silent again.
  for (int round = 0; round < 2; ++round) {
    xdotool({QStringLiteral("keydown"), QStringLiteral("F8")});
    ASSERT_TRUE(spinUntil(
        [&] { return pane->state().pushToTalkDown && heard(bob.room, anna).value_or(0) > 0.01; },
        kMediaWaitMs))
        << round;
    xdotool({QStringLiteral("keyup"), QStringLiteral("F8")});
    ASSERT_TRUE(spinUntil(
        [&] { return !pane->state().pushToTalkDown && heard(bob.room, anna).value_or(1) < 0.001; },
        kMediaWaitMs))
        << round;
  }

  pane.reset();
  ASSERT_TRUE(spinUntil([&] { return lk.in() == QStringList{QStringLiteral("@bob:kiv")}; }, 10000));
  spinFor(50);
}

}  // namespace
}  // namespace kiv::test
