// Media between two of our clients through the loopback server: audio both
// ways with its energy measured at the receiver, mute and unmute, per-track
// enable and volume, camera video, statistics, devices.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <optional>

#include "kivlivekit/room.h"
#include "media_client.h"
#include "kivtestlivekit/server.h"
#include "qt/event_loop.h"

using kiv::testing::spinUntil;
using kivlivekit::AudioCaptureOptions;
using kivlivekit::Room;
using kivlivekit::TrackKind;
using kivlivekit::TrackPublication;
using kivlivekit::TrackSource;
using kivlivekit::test_support::kMediaWaitMs;
using kivlivekit::test_support::LoopbackRoomTest;
using kivlivekit::test_support::MediaClient;
using kivlivekit::test_support::offscreenApp;

namespace {

AudioCaptureOptions tone(int freq) {
  AudioCaptureOptions o;
  o.sourceOverride =
      QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.5 freq=%1").arg(freq);
  return o;
}

// A screen share of one solid colour.
kivlivekit::ScreenCaptureOptions solidShare(const char* argb, int width, int height) {
  kivlivekit::ScreenCaptureOptions o;
  o.sourceOverride =
      QStringLiteral("videotestsrc is-live=true pattern=solid-color foreground-color=%1")
          .arg(QLatin1String(argb));
  o.width = width;
  o.height = height;
  o.captureFrameRate = o.maxFrameRate = 15;
  return o;
}

struct Client : MediaClient {
  QStringList subscribed;  // track sids
  QStringList published;
  QList<std::pair<QString, bool>> mutes;  // track sid, muted

  Client() {
    QObject::connect(&room, &Room::trackSubscribed,
                     [this](const QString&, const QString& sid) { subscribed.push_back(sid); });
    QObject::connect(&room, &Room::trackPublished,
                     [this](const QString&, const QString& sid) { published.push_back(sid); });
    QObject::connect(&room, &Room::trackMuted, [this](const QString&, const QString& sid, bool m) {
      mutes.push_back({sid, m});
    });
  }
};

class LiveKitMedia : public LoopbackRoomTest {
 protected:
  LiveKitMedia() : LoopbackRoomTest(QStringLiteral("call")) {}
  void SetUp() override {
    offscreenApp("livekit_media_test");
    qunsetenv("PULSE_SERVER");
    LoopbackRoomTest::SetUp();
  }
};

TEST_F(LiveKitMedia, AudioFlowsBothWaysAndMuteSilencesIt) {
  Client anna, boris;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_TRUE(boris.join(server.url(), token("boris")));

  auto r = anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, tone(440), done); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, QString());
  const QString annaMic = anna.localSid(TrackSource::Microphone);
  ASSERT_FALSE(annaMic.isEmpty());
  EXPECT_TRUE(anna.room.isMicrophoneEnabled());

  // Boris sees the publication, then its media, and hears the tone.
  ASSERT_TRUE(spinUntil([&] { return boris.subscribed.contains(annaMic); }, kMediaWaitMs));
  EXPECT_TRUE(boris.published.contains(annaMic));
  const TrackPublication* pub = boris.remote(TrackSource::Microphone);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->sid, annaMic);
  EXPECT_EQ(pub->kind, TrackKind::Audio);
  EXPECT_TRUE(pub->subscribed);
  EXPECT_FALSE(pub->trackId.isEmpty());
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackLevel(annaMic) > 0.1; }, kMediaWaitMs))
      << boris.room.trackLevel(annaMic);
  // The tone's start is an onset at both ends, the receiver's after the sender's.
  EXPECT_GT(anna.room.trackOnset(annaMic), 0);
  EXPECT_GE(boris.room.trackOnset(annaMic), anna.room.trackOnset(annaMic));

  // And the other way round.
  r = boris.wait([&](auto done) { boris.room.setMicrophoneEnabled(true, tone(660), done); });
  ASSERT_EQ(r, QString());
  const QString borisMic = boris.localSid(TrackSource::Microphone);
  ASSERT_TRUE(spinUntil([&] { return anna.room.trackLevel(borisMic) > 0.1; }, kMediaWaitMs));

  // Muting is signalled to the other side and silences the track.
  r = anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(false, {}, done); });
  ASSERT_EQ(r, QString());
  EXPECT_FALSE(anna.room.isMicrophoneEnabled());
  ASSERT_TRUE(spinUntil([&] { return boris.mutes.contains({annaMic, true}); }, kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackLevel(annaMic) < 0.01; }, kMediaWaitMs));
  EXPECT_TRUE(boris.remote(TrackSource::Microphone)->muted);
  // Turning it on again unmutes the same publication.
  r = anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, tone(440), done); });
  ASSERT_EQ(r, QString());
  EXPECT_EQ(anna.localSid(TrackSource::Microphone), annaMic);
  ASSERT_TRUE(spinUntil([&] { return boris.mutes.contains({annaMic, false}); }, kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackLevel(annaMic) > 0.1; }, kMediaWaitMs));
}

// The receiver's own controls: playback off and on, and its volume.
TEST_F(LiveKitMedia, ReceiverEnablesAndScalesARemoteTrack) {
  Client anna, boris;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, tone(440), done); }),
            QString());
  const QString mic = anna.localSid(TrackSource::Microphone);
  // The tone's amplitude is 0.5: a steady level near 0.35 once it flows.
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackLevel(mic) > 0.3; }, kMediaWaitMs));
  const double full = boris.room.trackLevel(mic);

  EXPECT_TRUE(boris.room.isTrackEnabled(mic));
  ASSERT_TRUE(boris.room.setTrackEnabled(mic, false));
  EXPECT_FALSE(boris.room.isTrackEnabled(mic));
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackLevel(mic) < 0.01; }, kMediaWaitMs));
  ASSERT_TRUE(boris.room.setTrackEnabled(mic, true));
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackLevel(mic) > 0.1; }, kMediaWaitMs));

  // A quarter of the volume is a quarter of the level; out of range clamps.
  ASSERT_TRUE(boris.room.setTrackVolume(mic, 0.25));
  EXPECT_DOUBLE_EQ(boris.room.trackVolume(mic), 0.25);
  ASSERT_TRUE(spinUntil(
      [&] {
        const double l = boris.room.trackLevel(mic);
        return l > full * 0.15 && l < full * 0.35;
      },
      kMediaWaitMs))
      << boris.room.trackLevel(mic) << " of " << full;
  ASSERT_TRUE(boris.room.setTrackVolume(mic, 7.0));
  EXPECT_DOUBLE_EQ(boris.room.trackVolume(mic), 1.0);

  // Unknown tracks, and remote volume on our own track, are refused.
  EXPECT_FALSE(boris.room.setTrackEnabled(QStringLiteral("TR_nothing"), false));
  EXPECT_FALSE(boris.room.setTrackVolume(QStringLiteral("TR_nothing"), 0.5));
  EXPECT_FALSE(anna.room.setTrackVolume(mic, 0.5));

  // The sender's own enable flag sends silence without a mute.
  ASSERT_TRUE(anna.room.setTrackEnabled(mic, false));
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackLevel(mic) < 0.01; }, kMediaWaitMs));
  EXPECT_FALSE(boris.remote(TrackSource::Microphone)->muted);
  EXPECT_TRUE(anna.room.isMicrophoneEnabled());
}

// A participant who joins later gets what is already published; a removed
// publication ends at the others.
TEST_F(LiveKitMedia, LateJoinerSubscribesAndUnpublishReachesEveryone) {
  Client anna, boris, clara;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, tone(440), done); }),
            QString());
  const QString mic = anna.localSid(TrackSource::Microphone);
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  ASSERT_TRUE(clara.join(server.url(), token("clara")));
  for (Client* c : {&boris, &clara})
    ASSERT_TRUE(spinUntil([&] { return c->room.trackLevel(mic) > 0.1; }, kMediaWaitMs));

  QStringList unpublished;
  QObject::connect(&boris.room, &Room::trackUnpublished,
                   [&](const QString&, const QString& sid) { unpublished.push_back(sid); });
  QStringList localGone;
  QObject::connect(&anna.room, &Room::localTrackUnpublished,
                   [&](const QString& sid) { localGone.push_back(sid); });
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.unpublishTrack(mic, done); }), QString());
  EXPECT_EQ(localGone, QStringList{mic});
  EXPECT_TRUE(anna.localSid(TrackSource::Microphone).isEmpty());
  EXPECT_FALSE(anna.room.isMicrophoneEnabled());
  ASSERT_TRUE(spinUntil([&] { return unpublished.contains(mic); }, kMediaWaitMs));
  EXPECT_EQ(boris.remote(TrackSource::Microphone), nullptr);
  ASSERT_TRUE(
      spinUntil([&] { return clara.remote(TrackSource::Microphone) == nullptr; }, kMediaWaitMs));

  // A new microphone is a new publication, and it reaches both again.
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, tone(550), done); }),
            QString());
  const QString again = anna.localSid(TrackSource::Microphone);
  EXPECT_NE(again, mic);
  for (Client* c : {&boris, &clara})
    ASSERT_TRUE(spinUntil([&] { return c->room.trackLevel(again) > 0.1; }, kMediaWaitMs));
}

TEST_F(LiveKitMedia, MediaCallsFailWithoutARoomOrASource) {
  Client anna;
  EXPECT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, tone(440), done); }),
            QStringLiteral("not connected"));
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  AudioCaptureOptions broken;
  broken.sourceOverride = QStringLiteral("nosuchelement-kiv");
  const auto r = anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, broken, done); });
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->isEmpty());
  EXPECT_FALSE(anna.room.isMicrophoneEnabled());
  EXPECT_TRUE(anna.room.localParticipant().tracks.isEmpty());
  // Turning off what is not on is no failure.
  EXPECT_EQ(anna.wait([&](auto done) { anna.room.setCameraEnabled(false, {}, done); }), QString());
}

// The camera in its 720p form from the test source, received and decoded.
TEST_F(LiveKitMedia, CameraVideoArrivesAsFrames) {
  Client anna, boris;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  kivlivekit::VideoCaptureOptions camera;
  camera.sourceOverride = QStringLiteral("videotestsrc is-live=true pattern=ball");
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setCameraEnabled(true, camera, done); }),
            QString());
  EXPECT_TRUE(anna.room.isCameraEnabled());
  const QString cam = anna.localSid(TrackSource::Camera);
  ASSERT_FALSE(cam.isEmpty());
  QStringList frames;
  QObject::connect(&boris.room, &Room::videoFrameReady,
                   [&](const QString& sid) { frames.push_back(sid); });
  ASSERT_TRUE(spinUntil([&] { return frames.contains(cam); }, kMediaWaitMs));
  const QImage frame = boris.room.videoFrame(cam);
  EXPECT_EQ(frame.size(), QSize(1280, 720));
  const TrackPublication* pub = boris.remote(TrackSource::Camera);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->kind, TrackKind::Video);
  EXPECT_EQ(pub->width, 1280);
  EXPECT_EQ(pub->height, 720);
  // The local preview is there as well, at half size.
  ASSERT_TRUE(spinUntil([&] { return !anna.room.videoFrame(cam).isNull(); }, kMediaWaitMs));
  EXPECT_EQ(anna.room.videoFrame(cam).size(), QSize(640, 360));
  // Both ends measure a bit rate once a second has passed.
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackBitrate(cam) > 0; }, kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return anna.room.trackBitrate(cam) > 0; }, kMediaWaitMs));

  // Camera off mutes the publication for the others.
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setCameraEnabled(false, {}, done); }), QString());
  EXPECT_FALSE(anna.room.isCameraEnabled());
  ASSERT_TRUE(spinUntil([&] { return boris.mutes.contains({cam, true}); }, kMediaWaitMs));
}

// Changing a running share's source: a capture that cannot start leaves the
// share as it was; one that starts takes its place as a new track, and the
// others see the new source's frames.
TEST_F(LiveKitMedia, AReplacedScreenShareIsANewTrackFromTheNewSource) {
  Client anna, boris;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  const auto solid = solidShare;
  // Mostly red or mostly blue, after the codec.
  auto tint = [&](const QString& sid) {
    const QImage f = boris.room.videoFrame(sid);
    if (f.isNull()) return QChar();
    const QColor c = f.pixelColor(f.width() / 2, f.height() / 2);
    return c.red() > 180 && c.blue() < 80   ? QChar('r')
           : c.blue() > 180 && c.red() < 80 ? QChar('b')
                                            : QChar('?');
  };
  ASSERT_EQ(anna.wait([&](auto done) {
    anna.room.setScreenShareEnabled(true, solid("0xffff0000", 1280, 720), done);
  }),
            QString());
  const QString first = anna.localSid(TrackSource::ScreenShare);
  ASSERT_FALSE(first.isEmpty());
  ASSERT_TRUE(spinUntil([&] { return tint(first) == QChar('r'); }, kMediaWaitMs));
  // Starting a second share is refused; the running one is kept.
  EXPECT_EQ(anna.wait([&](auto done) {
    anna.room.setScreenShareEnabled(true, solid("0xff0000ff", 1280, 720), done);
  }),
            QStringLiteral("a screen share runs already"));

  QStringList unpublished;
  QObject::connect(&boris.room, &Room::trackUnpublished,
                   [&](const QString&, const QString& sid) { unpublished.push_back(sid); });
  kivlivekit::ScreenCaptureOptions broken = solid("0xff0000ff", 1280, 720);
  broken.sourceOverride = QStringLiteral("nosuchelement-kiv");
  const auto refused = anna.wait([&](auto done) { anna.room.replaceScreenShare(broken, done); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->isEmpty());
  EXPECT_TRUE(anna.room.isScreenShareEnabled());
  EXPECT_EQ(anna.localSid(TrackSource::ScreenShare), first);
  EXPECT_TRUE(unpublished.isEmpty());

  ASSERT_EQ(anna.wait([&](auto done) {
    anna.room.replaceScreenShare(solid("0xff0000ff", 1920, 1080), done);
  }),
            QString());
  const QString second = anna.localSid(TrackSource::ScreenShare);
  ASSERT_FALSE(second.isEmpty());
  EXPECT_NE(second, first);
  int shares = 0;
  for (const auto& t : anna.room.localParticipant().tracks)
    shares += t.source == TrackSource::ScreenShare;
  EXPECT_EQ(shares, 1);
  ASSERT_TRUE(spinUntil([&] { return unpublished.contains(first); }, kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return tint(second) == QChar('b'); }, kMediaWaitMs))
      << (boris.remote(TrackSource::ScreenShare) &&
                  boris.remote(TrackSource::ScreenShare)->subscribed
              ? "frames of another colour"
              : "the new share never became subscribed");
  const TrackPublication* pub = boris.remote(TrackSource::ScreenShare);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->sid, second);
  EXPECT_EQ(pub->width, 1920);

  // Stopping removes the new share.
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setScreenShareEnabled(false, {}, done); }),
            QString());
  ASSERT_TRUE(spinUntil([&] { return unpublished.contains(second); }, kMediaWaitMs));
  // With no share running, replacing starts one.
  ASSERT_EQ(anna.wait([&](auto done) {
    anna.room.replaceScreenShare(solid("0xffff0000", 1280, 720), done);
  }),
            QString());
  EXPECT_TRUE(anna.room.isScreenShareEnabled());
}

// Packets of a share that ended arrive only after the receiver took its
// m-line out, as a stalled link delivers them: they are dropped, and the
// sound and the next share on the same connection still come through.
TEST_F(LiveKitMedia, LatePacketsOfAnEndedShareLeaveTheConnectionWorking) {
  Client anna, boris;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  auto solid = [](const char* argb) { return solidShare(argb, 640, 360); };
  auto blue = [&](const QString& sid) {
    const QImage f = boris.room.videoFrame(sid);
    if (f.isNull()) return false;
    const QColor c = f.pixelColor(f.width() / 2, f.height() / 2);
    return c.blue() > 180 && c.red() < 80;
  };
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, tone(440), done); }),
            QString());
  ASSERT_EQ(anna.wait([&](auto done) {
    anna.room.setScreenShareEnabled(true, solid("0xffff0000"), done);
  }),
            QString());
  const QString mic = anna.localSid(TrackSource::Microphone);
  const QString first = anna.localSid(TrackSource::ScreenShare);
  ASSERT_TRUE(spinUntil([&] { return !boris.room.videoFrame(first).isNull(); }, kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackLevel(mic) > 0.1; }, kMediaWaitMs));

  QStringList unsubscribed;
  QObject::connect(&boris.room, &Room::trackUnsubscribed,
                   [&](const QString&, const QString& sid) { unsubscribed.push_back(sid); });
  ASSERT_TRUE(server.holdMedia(QStringLiteral("boris"), true));
  kiv::testing::spinFor(500);
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setScreenShareEnabled(false, {}, done); }),
            QString());
  ASSERT_TRUE(spinUntil([&] { return unsubscribed.contains(first); }, kMediaWaitMs));
  // Let boris apply the description without the share before its packets come.
  kiv::testing::spinFor(500);
  ASSERT_TRUE(server.holdMedia(QStringLiteral("boris"), false));

  ASSERT_EQ(anna.wait([&](auto done) {
    anna.room.setScreenShareEnabled(true, solid("0xff0000ff"), done);
  }),
            QString());
  const QString second = anna.localSid(TrackSource::ScreenShare);
  ASSERT_NE(second, first);
  ASSERT_TRUE(spinUntil([&] { return blue(second); }, kMediaWaitMs));
  kiv::testing::spinFor(300);
  EXPECT_GT(boris.room.trackLevel(mic), 0.1);
}

// A device chosen while the microphone or camera is off is what the same
// publication carries once it is on again.
TEST_F(LiveKitMedia, TurningOnWithAnotherDeviceCapturesFromItInTheSameTrack) {
  Client anna, boris;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  auto at = [](double volume) {
    AudioCaptureOptions o;
    o.sourceOverride =
        QStringLiteral("audiotestsrc is-live=true wave=sine freq=440 volume=%1").arg(volume);
    return o;
  };
  // Amplitude 0.5 reads near 0.35 at the receiver, 0.05 near 0.035.
  auto loud = [](double l) { return l > 0.25; };
  auto quiet = [](double l) { return l > 0.015 && l < 0.07; };
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, at(0.5), done); }),
            QString());
  const QString mic = anna.localSid(TrackSource::Microphone);
  ASSERT_TRUE(spinUntil([&] { return loud(boris.room.trackLevel(mic)); }, kMediaWaitMs));
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(false, {}, done); }),
            QString());
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackLevel(mic) < 0.01; }, kMediaWaitMs));

  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, at(0.05), done); }),
            QString());
  EXPECT_EQ(anna.localSid(TrackSource::Microphone), mic);
  ASSERT_TRUE(spinUntil([&] { return boris.mutes.contains({mic, false}); }, kMediaWaitMs));
  // Both ends measure the new source, and it stays: the old one is gone.
  ASSERT_TRUE(spinUntil([&] { return quiet(boris.room.trackLevel(mic)); }, kMediaWaitMs))
      << boris.room.trackLevel(mic);
  ASSERT_TRUE(spinUntil([&] { return quiet(anna.room.trackLevel(mic)); }, kMediaWaitMs))
      << anna.room.trackLevel(mic);
  for (int i = 0; i < 5; ++i) {
    kiv::testing::spinFor(100);
    EXPECT_TRUE(quiet(boris.room.trackLevel(mic))) << boris.room.trackLevel(mic);
  }
  // The same options again keep the capture. One that cannot be linked (a
  // picture for a microphone) is an error; the next start captures again.
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, at(0.05), done); }),
            QString());
  AudioCaptureOptions broken;
  broken.sourceOverride = QStringLiteral("videotestsrc is-live=true");
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(false, {}, done); }),
            QString());
  const auto failed =
      anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, broken, done); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->isEmpty());
  EXPECT_FALSE(anna.room.isMicrophoneEnabled());
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, at(0.05), done); }),
            QString());
  ASSERT_TRUE(spinUntil([&] { return quiet(boris.room.trackLevel(mic)); }, kMediaWaitMs))
      << boris.room.trackLevel(mic);
  EXPECT_EQ(anna.localSid(TrackSource::Microphone), mic);

  // The camera: red before, blue after, one publication.
  auto solid = [](const char* argb) {
    kivlivekit::VideoCaptureOptions o;
    o.sourceOverride =
        QStringLiteral("videotestsrc is-live=true pattern=solid-color foreground-color=%1")
            .arg(QLatin1String(argb));
    o.width = 320;
    o.height = 240;
    o.frameRate = 15;
    return o;
  };
  auto tint = [&](const QImage& f) {
    if (f.isNull()) return QChar();
    const QColor c = f.pixelColor(f.width() / 2, f.height() / 2);
    return c.red() > 180 && c.blue() < 80   ? QChar('r')
           : c.blue() > 180 && c.red() < 80 ? QChar('b')
                                            : QChar('?');
  };
  ASSERT_EQ(
      anna.wait([&](auto done) { anna.room.setCameraEnabled(true, solid("0xffff0000"), done); }),
      QString());
  const QString cam = anna.localSid(TrackSource::Camera);
  ASSERT_TRUE(spinUntil([&] { return tint(boris.room.videoFrame(cam)) == 'r'; }, kMediaWaitMs));
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setCameraEnabled(false, {}, done); }), QString());
  ASSERT_EQ(
      anna.wait([&](auto done) { anna.room.setCameraEnabled(true, solid("0xff0000ff"), done); }),
      QString());
  EXPECT_EQ(anna.localSid(TrackSource::Camera), cam);
  ASSERT_TRUE(spinUntil([&] { return tint(boris.room.videoFrame(cam)) == 'b'; }, kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return tint(anna.room.videoFrame(cam)) == 'b'; }, kMediaWaitMs));
}

// The stable buffer and the low-latency one, on the receiving connection.
TEST_F(LiveKitMedia, TheAudioBufferSettingSetsTheReceiversJitterBuffer) {
  Client anna, boris;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, tone(440), done); }),
            QString());
  const QString mic = anna.localSid(TrackSource::Microphone);
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackLevel(mic) > 0.1; }, kMediaWaitMs));
  EXPECT_EQ(boris.room.audioBufferLatency(), 60);

  // The media track id is the track's sid.
  ASSERT_TRUE(boris.room.setAudioBuffer(mic, true));
  EXPECT_EQ(boris.room.audioBufferLatency(), 200);
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackLevel(mic) > 0.1; }, kMediaWaitMs));
  ASSERT_TRUE(boris.room.setAudioBuffer(mic, false));
  EXPECT_EQ(boris.room.audioBufferLatency(), 60);

  // A track later subscribed gets the connection's setting too.
  ASSERT_TRUE(boris.room.setAudioBuffer(mic, true));
  Client clara;
  ASSERT_TRUE(clara.join(server.url(), token("clara")));
  ASSERT_EQ(clara.wait([&](auto done) { clara.room.setMicrophoneEnabled(true, tone(660), done); }),
            QString());
  const QString second = clara.localSid(TrackSource::Microphone);
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackLevel(second) > 0.1; }, kMediaWaitMs));
  EXPECT_EQ(boris.room.audioBufferLatency(), 200);

  // Unknown ids, a video track and our own track are refused.
  EXPECT_FALSE(boris.room.setAudioBuffer(QStringLiteral("TR_nothing"), false));
  EXPECT_FALSE(anna.room.setAudioBuffer(mic, false));
  EXPECT_EQ(boris.room.audioBufferLatency(), 200);
  Client nobody;
  EXPECT_EQ(nobody.room.audioBufferLatency(), -1);
}

// What the pane reads: the selected route's round trip and the inbound counters.
TEST_F(LiveKitMedia, StatisticsNameTheRouteAndTheInboundCounters) {
  Client anna, boris;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setMicrophoneEnabled(true, tone(440), done); }),
            QString());
  const QString mic = anna.localSid(TrackSource::Microphone);
  ASSERT_TRUE(spinUntil([&] { return boris.room.trackLevel(mic) > 0.1; }, kMediaWaitMs));

  QList<kivlivekit::StatsReport> reports;
  auto complete = [&] {
    bool done = false;
    reports.clear();
    boris.room.getStats([&](QList<kivlivekit::StatsReport> r) {
      reports = std::move(r);
      done = true;
    });
    spinUntil([&] { return done; }, kMediaWaitMs);
    QString pair;
    for (const auto& r : reports)
      if (r.type == "transport") pair = r.values.value("selectedCandidatePairId").toString();
    bool rtt = false, inbound = false;
    for (const auto& r : reports) {
      if (r.type == "candidate-pair" && r.id == pair)
        rtt = r.values.value("currentRoundTripTime").canConvert<double>();
      if (r.type == "inbound-rtp")
        inbound = r.values.contains("packetsReceived") && r.values.contains("packetsLost") &&
                  r.values.value("packetsReceived").toLongLong() > 0;
    }
    return !pair.isEmpty() && rtt && inbound;
  };
  ASSERT_TRUE(spinUntil(complete, kMediaWaitMs)) << [&] {
    QString all;
    for (const auto& r : reports)
      all += r.type + " " + r.id + " " + QStringList(r.values.keys()).join(",") + "\n";
    return all.toStdString();
  }();
  // Jitter of what arrives is reported too.
  bool jitter = false;
  for (const auto& r : reports)
    if (r.type == "inbound-rtp") jitter = jitter || r.values.contains("jitter");
  EXPECT_TRUE(jitter);
  // No room, no statistics.
  Client nobody;
  bool answered = false;
  nobody.room.getStats([&](QList<kivlivekit::StatsReport> r) { answered = r.isEmpty(); });
  EXPECT_TRUE(answered);
}

}  // namespace
