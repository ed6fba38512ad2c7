// Devices and desktop capture with real servers of the test's own: a
// PulseAudio server with a null sink (its monitor is the microphone) and an
// Xvfb display whose screen is shared.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>

#include <optional>

#include "kivlivekit/room.h"
#include "media_client.h"
#include "kivtestlivekit/server.h"
#include "qt/event_loop.h"
#include "qt/xvfb.h"
#include "sound_server.h"

using kiv::testing::spinUntil;
using kivlivekit::MediaDevice;
using kivlivekit::MediaDevices;
using kivlivekit::Room;
using kivlivekit::TrackSource;
using kivlivekit::test_support::kMediaWaitMs;
using kivlivekit::test_support::LoopbackRoomTest;
using kivlivekit::test_support::MediaClient;
using kivlivekit::test_support::offscreenApp;

namespace {

bool pactl(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("pactl"), args);
  return p.waitForFinished(10000) && p.exitCode() == 0;
}

using Client = MediaClient;

bool has(const QList<MediaDevice>& list, const QString& kind, const QString& id) {
  for (const auto& d : list)
    if (d.kind == kind && d.id == id) return true;
  return false;
}

class LiveKitDevices : public LoopbackRoomTest {
 protected:
  LiveKitDevices() : LoopbackRoomTest(QStringLiteral("devices")) {}
  static void SetUpTestSuite() {
    offscreenApp("livekit_devices_test");
    sound = new SoundServer;
    if (!sound->start()) {
      skip = sound->why;
      return;
    }
  }
  static void TearDownTestSuite() {
    delete sound;
    sound = nullptr;
    qunsetenv("PULSE_SERVER");
  }
  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
    LoopbackRoomTest::SetUp();
  }
  static inline SoundServer* sound = nullptr;
  static inline std::string skip;
};

TEST_F(LiveKitDevices, ListsTheSoundServersDevicesAndFollowsChanges) {
  MediaDevices devices;
  QList<MediaDevice> list;
  ASSERT_TRUE(spinUntil(
      [&] {
        list = devices.enumerate();
        return has(list, "audiooutput", "kivtest");
      },
      10000));
  // The system default stands first for each audio kind, with a label.
  ASSERT_FALSE(list.isEmpty());
  EXPECT_EQ(list.front().id, "default");
  EXPECT_TRUE(has(list, "audioinput", "default"));
  EXPECT_TRUE(has(list, "audiooutput", "default"));
  for (const auto& d : list) {
    EXPECT_FALSE(d.id.isEmpty());
    if (d.id == "default") {
      EXPECT_FALSE(d.label.isEmpty()) << qPrintable(d.kind);
    }
  }

  // A new output appears in the change stream, and goes again.
  QList<QList<MediaDevice>> changes;
  QObject::connect(&devices, &MediaDevices::devicesChanged,
                   [&](const QList<MediaDevice>& now) { changes.push_back(now); });
  ASSERT_TRUE(pactl({"load-module", "module-null-sink", "sink_name=kivextra"}));
  ASSERT_TRUE(spinUntil(
      [&] { return !changes.isEmpty() && has(changes.back(), "audiooutput", "kivextra"); }, 10000));
  ASSERT_TRUE(pactl({"unload-module", "module-null-sink"}));
  ASSERT_TRUE(spinUntil(
      [&] {
        return !changes.isEmpty() && !has(changes.back(), "audiooutput", "kivextra") &&
               !has(changes.back(), "audiooutput", "kivtest");
      },
      10000));
  // Loading the test's own sink again for the other cases.
  ASSERT_TRUE(
      pactl({"load-module", "module-null-sink", "sink_name=kivtest", "rate=48000", "channels=1"}));
  ASSERT_TRUE(pactl({"set-default-sink", "kivtest"}));
  ASSERT_TRUE(pactl({"set-default-source", "kivtest.monitor"}));
}

// The microphone is a real capture device: the null sink's monitor, with
// speech played into the sink; the other side plays it on the sound server.
TEST_F(LiveKitDevices, MicrophoneFromACaptureDeviceWithProcessing) {
  const QString speech = makeSpeech(sound->dir().path(), QStringLiteral("one two three four"));
  if (speech.isEmpty()) GTEST_SKIP() << "espeak-ng is missing";
  Client anna, boris;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  kivlivekit::AudioCaptureOptions mic;
  mic.deviceId = QStringLiteral("kivtest.monitor");
  mic.noiseSuppression = true;
  mic.highPassFilter = true;
  mic.kivMicrophone = true;
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, mic, done); }),
            QString());
  const QString sid = anna.localSid(TrackSource::Microphone);
  ASSERT_FALSE(sid.isEmpty());
  // The speech plays again until it has been heard: the media may take a
  // while to flow on a busy machine.
  std::unique_ptr<QProcess> player;
  ASSERT_TRUE(spinUntil(
      [&] {
        if (!player || player->state() == QProcess::NotRunning)
          player = sound->startPlaying(speech);
        return boris.room.trackLevel(sid) > 0.01;
      },
      kMediaWaitMs))
      << boris.room.trackLevel(sid);
  // The other side plays to a chosen output: it moves with the setting.
  EXPECT_TRUE(boris.room.setAudioOutputDevice(QStringLiteral("kivtest")));
  EXPECT_EQ(boris.room.audioOutputDevice(), "kivtest");
  if (player) player->waitForFinished(20000);
}

TEST_F(LiveKitDevices, ScreenShareOfAnXvfbScreen) {
  kiv::testing::XvfbDisplay x;
  if (x.display().isEmpty()) GTEST_SKIP() << x.why();
  const QByteArray oldDisplay = qgetenv("DISPLAY");
  qputenv("DISPLAY", x.display().toUtf8());
  qunsetenv("XDG_SESSION_TYPE");
  const auto sources = MediaDevices::desktopSources();
  ASSERT_FALSE(sources.isEmpty());
  EXPECT_EQ(sources.front().id, "screen:0");
  EXPECT_EQ(sources.front().kind, kivlivekit::DesktopSourceKind::Screen);
  EXPECT_FALSE(sources.front().thumbnail.isNull());

  Client anna, boris;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  QStringList frames;
  QObject::connect(&boris.room, &Room::videoFrameReady,
                   [&](const QString& sid) { frames.push_back(sid); });
  // The economy preset with the computer's sound.
  kivlivekit::ScreenCaptureOptions share;
  share.sourceId = QStringLiteral("screen:0");
  share.width = 1280;
  share.height = 720;
  share.captureFrameRate = 15;
  share.maxFrameRate = 15;
  share.maxBitrate = 1'500'000;
  share.audio = true;
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setScreenShareEnabled(true, share, done); }),
            QString());
  EXPECT_TRUE(anna.room.isScreenShareEnabled());
  const QString video = anna.localSid(TrackSource::ScreenShare);
  ASSERT_FALSE(video.isEmpty());
  EXPECT_FALSE(anna.localSid(TrackSource::ScreenShareAudio).isEmpty());
  ASSERT_TRUE(spinUntil([&] { return frames.contains(video); }, kMediaWaitMs));
  EXPECT_EQ(boris.room.videoFrame(video).size(), QSize(1280, 720));

  // Stopping removes the video and its sound.
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setScreenShareEnabled(false, {}, done); }),
            QString());
  EXPECT_TRUE(anna.localSid(TrackSource::ScreenShare).isEmpty());
  EXPECT_TRUE(anna.localSid(TrackSource::ScreenShareAudio).isEmpty());

  // A window share asking for its application's sound gets video only.
  share.windowOnly = true;
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setScreenShareEnabled(true, share, done); }),
            QString());
  EXPECT_FALSE(anna.localSid(TrackSource::ScreenShare).isEmpty());
  EXPECT_TRUE(anna.localSid(TrackSource::ScreenShareAudio).isEmpty());

  // An unknown source fails without publishing.
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setScreenShareEnabled(false, {}, done); }),
            QString());
  share.sourceId = QStringLiteral("nothing");
  const auto r = anna.wait([&](auto done) { anna.room.setScreenShareEnabled(true, share, done); });
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->isEmpty());
  EXPECT_TRUE(anna.localSid(TrackSource::ScreenShare).isEmpty());
  qputenv("DISPLAY", oldDisplay);
}

// The portal cases are livekit_portal_test's; here no session bus answers.
TEST(LiveKitDesktop, WaylandWithoutAPortalIsReportedAsUnsupported) {
  const QByteArray session = qgetenv("XDG_SESSION_TYPE");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kiv-no-bus");
  qputenv("XDG_SESSION_TYPE", "wayland");
  EXPECT_FALSE(MediaDevices::desktopCaptureProblem().isEmpty());
  EXPECT_TRUE(MediaDevices::desktopSources(false).isEmpty());
  if (session.isNull())
    qunsetenv("XDG_SESSION_TYPE");
  else
    qputenv("XDG_SESSION_TYPE", session);
}

}  // namespace
