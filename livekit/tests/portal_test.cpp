// Screen capture under Wayland through the desktop portal: a scripted portal
// of the test's own on a private session bus, a PipeWire daemon of its own
// with a GStreamer-made video node, and the share published through the
// loopback LiveKit server to a second client that receives its frames.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QSet>

#include <optional>

#include "fake_portal.h"
#include "kivlivekit/room.h"
#include "media_client.h"
#include "kivtestlivekit/server.h"
#include "pipewire_server.h"
#include "private_bus.h"
#include "qt/event_loop.h"

using kiv::testing::spinUntil;
using kivlivekit::MediaDevices;
using kivlivekit::Room;
using kivlivekit::TrackSource;
using kivlivekit::test_support::kMediaWaitMs;
using kivlivekit::test_support::LoopbackRoomTest;
using kivlivekit::test_support::MediaClient;
using kivlivekit::test_support::offscreenApp;

namespace {

// Keeps the room's media errors in order of arrival, so a test can check both their text and that
// there were no others.
struct Client : MediaClient {
  QStringList errors;
  Client() {
    QObject::connect(&room, &Room::mediaError, [this](const QString& e) { errors.push_back(e); });
  }
};

// The size is twice the producer's 640x360 each way, so a received frame of 1280x720 shows that
// these options set the size. Both frame rates equal the producer's 15.
kivlivekit::ScreenCaptureOptions economy(const QString& source) {
  kivlivekit::ScreenCaptureOptions o;
  o.sourceId = source;
  o.width = 1280;
  o.height = 720;
  o.captureFrameRate = 15;
  o.maxFrameRate = 15;
  o.maxBitrate = 1'500'000;
  return o;
}

// Test bars have many colours; a black or empty frame has one.
int colours(const QImage& image) {
  // Takes every 16th pixel both ways, 80 x 45 = 3600 samples for 1280x720, and keeps the upper
  // four bits of red, green and blue. Small coding noise then adds no colours: 0x12 and 0x1f both
  // count as 0x10. A null image has no pixels and gives 0.
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); y += 16)
    for (int x = 0; x < image.width(); x += 16) seen.insert(image.pixel(x, y) & 0xf0f0f0);
  return int(seen.size());
}

// The bus and the skip reason belong to the whole suite, while each test that needs a portal puts
// its own on that bus.
class LiveKitPortal : public LoopbackRoomTest {
 protected:
  LiveKitPortal() : LoopbackRoomTest(QStringLiteral("portal")) {}
  static void SetUpTestSuite() {
    offscreenApp("livekit_portal_test");
    bus = new PrivateBus;
    // Without a bus the environment stays as it was, and the reason kept here makes SetUp() skip
    // each test.
    if (!bus->start()) {
      skip = "dbus-daemon is missing";
      return;
    }
    // The library's session bus is the test's own from the first use on.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());
    qputenv("XDG_SESSION_TYPE", "wayland");
    // No PipeWire by the usual way: only the portal's remote reaches one.
    qputenv("PIPEWIRE_RUNTIME_DIR", "/nonexistent");
    qputenv("PIPEWIRE_REMOTE", "kiv-no-such-remote");
  }
  static void TearDownTestSuite() {
    delete bus;
    bus = nullptr;
    qunsetenv("XDG_SESSION_TYPE");
  }
  void SetUp() override {
    // The skip returns from SetUp() before the base class sets anything up, and GoogleTest then
    // leaves out the test body.
    if (!skip.empty()) GTEST_SKIP() << skip;
    LoopbackRoomTest::SetUp();
  }
  static inline PrivateBus* bus = nullptr;
  static inline std::string skip;
};

// Shares twice: a monitor, followed up to the received frames and stopped by the client, then a
// window whose session the portal ends.
TEST_F(LiveKitPortal, ShareThroughThePortalPublishesPipeWireFrames) {
  // PipeWire comes first because the portal's script needs its node id and socket. Being declared
  // first, it also outlives the portal and both clients.
  PipeWireServer pipewire;
  if (!pipewire.start()) GTEST_SKIP() << pipewire.why;
  FakePortal portal;
  FakePortalScript script;
  script.node = pipewire.node();
  script.pipewireSocket = pipewire.socket();
  ASSERT_TRUE(portal.start(bus->address(), script));

  // The portal's dialog picks the actual monitor or window: one entry each.
  EXPECT_EQ(MediaDevices::desktopCaptureProblem(), QString());
  const auto sources = MediaDevices::desktopSources(true);
  ASSERT_EQ(sources.size(), 2);
  EXPECT_EQ(sources[0].id, "portal:monitor");
  EXPECT_EQ(sources[0].kind, kivlivekit::DesktopSourceKind::Screen);
  EXPECT_EQ(sources[1].id, "portal:window");
  EXPECT_EQ(sources[1].kind, kivlivekit::DesktopSourceKind::Window);
  EXPECT_TRUE(sources[0].thumbnail.isNull());

  Client anna, boris;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  // Connected before the share starts, so no frame goes unnoticed; the list holds the track sid of
  // each.
  QStringList frames;
  QObject::connect(&boris.room, &Room::videoFrameReady,
                   [&](const QString& sid) { frames.push_back(sid); });
  // The start runs asynchronously: the event loop turns meanwhile.
  std::optional<QString> started;
  // The callback gets an error text, empty on success. The optional tells "not called yet" from
  // "called without an error".
  anna.room.setScreenShareEnabled(true, economy(QStringLiteral("portal:monitor")),
                                  [&](const QString& e) { started = e; });
  EXPECT_FALSE(started.has_value());
  ASSERT_TRUE(spinUntil([&] { return started.has_value(); }, kMediaWaitMs));
  ASSERT_EQ(*started, QString());
  // A copy taken now: its session id is needed after the stop, to check that this very session was
  // closed.
  const FakePortalRecord asked = portal.record();
  // The whole list is compared, so a repeated, additional or reordered call fails as well.
  EXPECT_EQ(asked.calls,
            QStringList({"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"}));
  // types is a bit mask in the ScreenCast portal: 1 is a monitor, 2 a window.
  EXPECT_EQ(asked.selectOptions.value("types").toUInt(), 1u);
  EXPECT_EQ(asked.selectOptions.value("multiple").toBool(), false);
  EXPECT_EQ(asked.selectOptions.value("cursor_mode").toUInt(), 2u);  // embedded
  const QString video = anna.localSid(TrackSource::ScreenShare);
  ASSERT_FALSE(video.isEmpty());

  // PipeWire's frames reach the other client at the preset's size.
  QImage frame;
  // keepLinked() has to run on every turn, since no frame flows before the capture stream is
  // linked. The first frames may still lack the picture, so the wait goes on until one shows at
  // least six colours.
  ASSERT_TRUE(spinUntil(
      [&] {
        pipewire.keepLinked();
        if (!frames.contains(video)) return false;
        frame = boris.room.videoFrame(video);
        return colours(frame) >= 6;
      },
      kMediaWaitMs))
      << frames.size() << " frames, " << colours(frame) << " colours";
  EXPECT_EQ(frame.size(), QSize(1280, 720));

  // Stopping the share closes the portal session.
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setScreenShareEnabled(false, {}, done); }),
            QString());
  EXPECT_TRUE(anna.localSid(TrackSource::ScreenShare).isEmpty());
  ASSERT_TRUE(spinUntil([&] { return portal.record().sessionsClosed.contains(asked.session); }))
      << qPrintable(asked.session);

  // A window share; the user ends it in the system: the share ends here too.
  ASSERT_EQ(anna.wait([&](auto done) {
    anna.room.setScreenShareEnabled(true, economy(QStringLiteral("portal:window")), done);
  }),
            QString());
  EXPECT_EQ(portal.record().selectOptions.value("types").toUInt(), 2u);
  ASSERT_FALSE(anna.localSid(TrackSource::ScreenShare).isEmpty());
  portal.closeSession();
  // The end of the session reaches the client over the bus, so the track disappears only after
  // some turns of the event loop.
  ASSERT_TRUE(spinUntil([&] { return anna.localSid(TrackSource::ScreenShare).isEmpty(); }));
  EXPECT_FALSE(anna.room.isScreenShareEnabled());
  // Exactly one error also shows that the first share and its stop reported none.
  ASSERT_EQ(anna.errors.size(), 1);
  EXPECT_EQ(anna.errors.front(), "the desktop portal ended the screen cast");
}

// How the portal answers and what the share start gives; nothing is
// published and the session is closed in every case.
TEST_F(LiveKitPortal, RefusedOrCancelledRequestsPublishNothing) {
  // refuse names the portal call that is turned down, empty for none, and code is the response it
  // gets; cancelled is what the client should make of it.
  struct Case {
    const char* what;
    QString refuse;
    uint code;
    bool malformed;
    bool cancelled;
  };
  // The second and third cases differ only in the code: 1 means the user cancelled, while 2 must
  // come out as an ordinary error.
  const Case cases[] = {
      {"cancelled in the dialog", QStringLiteral("Start"), 1, false, true},
      {"cancelled while choosing sources", QStringLiteral("SelectSources"), 1, false, true},
      {"refused by the portal", QStringLiteral("SelectSources"), 2, false, false},
      {"session not created", QStringLiteral("CreateSession"), 2, false, false},
      {"a stream list that is not one", QString(), 0, true, false},
  };
  // One client goes through all cases, so each failed start must also leave the room able to start
  // again.
  Client anna;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new portal for each case, so its record holds the calls of that case alone.
    FakePortal portal;
    FakePortalScript script;
    script.refuse = c.refuse;
    script.refuseCode = c.code;
    script.malformedStreams = c.malformed;
    // No PipeWire runs in this test; the number is never used to connect, as OpenPipeWireRemote is
    // not reached.
    script.node = 42;
    ASSERT_TRUE(portal.start(bus->address(), script));
    const auto r = anna.wait([&](auto done) {
      anna.room.setScreenShareEnabled(true, economy(QStringLiteral("portal:monitor")), done);
    });
    // Must stop the test here, because the lines below dereference the result.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(kivlivekit::isScreenShareCancelled(*r), c.cancelled) << qPrintable(*r);
    EXPECT_FALSE(r->isEmpty());
    EXPECT_TRUE(anna.localSid(TrackSource::ScreenShare).isEmpty());
    EXPECT_FALSE(anna.room.isScreenShareEnabled());
    EXPECT_FALSE(portal.record().calls.contains("OpenPipeWireRemote"));
    ASSERT_TRUE(spinUntil([&] {
      const auto rec = portal.record();
      return rec.sessionsClosed.contains(rec.session);
    }));
  }
}

TEST_F(LiveKitPortal, StoppingWhileTheDialogIsOpenCancelsTheStart) {
  FakePortal portal;
  FakePortalScript script;
  // The portal leaves Start unanswered, like a dialog the user has not closed yet.
  script.hold = QStringLiteral("Start");
  ASSERT_TRUE(portal.start(bus->address(), script));
  Client anna;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  std::optional<QString> started;
  anna.room.setScreenShareEnabled(true, economy(QStringLiteral("portal:window")),
                                  [&](const QString& e) { started = e; });
  // Stopping before Start has reached the portal would test an earlier stage of the sequence.
  ASSERT_TRUE(spinUntil([&] { return portal.record().calls.contains("Start"); }));
  // A second start while the first waits is refused.
  EXPECT_EQ(anna.wait([&](auto done) {
    anna.room.setScreenShareEnabled(true, economy(QStringLiteral("portal:monitor")), done);
  }),
            QString("a screen share runs already"));
  ASSERT_EQ(anna.wait([&](auto done) { anna.room.setScreenShareEnabled(false, {}, done); }),
            QString());
  // Checked without waiting: the first start must have had its answer by the time the stop reports
  // done.
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(kivlivekit::isScreenShareCancelled(*started));
  ASSERT_TRUE(spinUntil([&] {
    const auto rec = portal.record();
    // One closed request: the Start that was still pending.
    return rec.sessionsClosed.contains(rec.session) && rec.requestsClosed.size() == 1;
  }));
  EXPECT_TRUE(anna.localSid(TrackSource::ScreenShare).isEmpty());
}

// The portals of the other tests were locals and are gone, so nothing on the bus answers for one.
TEST_F(LiveKitPortal, WithoutAPortalWaylandCaptureIsUnsupported) {
  const QString unsupported = QStringLiteral("screen capture under Wayland is not supported");
  EXPECT_EQ(MediaDevices::desktopCaptureProblem(), unsupported);
  EXPECT_TRUE(MediaDevices::desktopSources(false).isEmpty());
  Client anna;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  // Both forms of source id must get the same answer, so neither falls back to another way of
  // capturing.
  for (const QString& source : {QStringLiteral("portal:monitor"), QStringLiteral("screen:0")}) {
    EXPECT_EQ(
        anna.wait([&](auto done) { anna.room.setScreenShareEnabled(true, economy(source), done); }),
        unsupported)
        << qPrintable(source);
    EXPECT_TRUE(anna.localSid(TrackSource::ScreenShare).isEmpty());
  }
}

}  // namespace
