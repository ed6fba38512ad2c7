// Our LiveKit client and test server against a real LiveKit client, the npm
// package @livekit/rtc-node driven by testing/peer/livekit-peer.mjs: both see
// each other join, publish, mute, speak, resume and leave. Skipped when the
// package is not installed.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <functional>
#include <optional>

#include "kivlivekit/room.h"
#include "kivtestlivekit/server.h"
#include "qt/child_guard.h"
#include "qt/event_loop.h"
#include "sound_server.h"

using kiv::testing::spinUntil;
using kivlivekit::DisconnectReason;
using kivlivekit::Room;

namespace {

// The fixture gives this pair to the server and to makeToken alike, so its tokens match the server
// they are used on.
const QString kKey = QStringLiteral("APIinteropkey");
const QString kSecret = QStringLiteral("interop-secret-for-the-loopback-server-0123456789");
// The real client's join waits for its peer connection: generous on a loaded machine.
constexpr int kPeerMs = 60000;

// QCoreApplication keeps references to argc and argv, so they are static. The instance is made on
// the first call, shared by all tests of the process and not deleted.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "livekit_interop_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = new QCoreApplication(argc, argv);
  return *instance;
}

// Both paths are fixed at build time. The package's manifest stands for the whole package.
bool peerInstalled() {
  return QFileInfo(QStringLiteral(KIV_NODE)).isExecutable() &&
         QFileInfo::exists(
             QStringLiteral(KIV_PEER_DIR "/node_modules/@livekit/rtc-node/package.json"));
}

// The real client as a child process: requests answered in order, room
// events collected as they come.
class RealClient {
 public:
  // The constructor does not wait for the child to run. A child that fails to start shows up
  // later, as a request that gets no answer.
  RealClient() {
    kiv::testing::endWithTestProcess(process_);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NODE_ENV"), QStringLiteral("production"));
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(QStringLiteral(KIV_PEER_DIR));
    // Errors of the child go straight to the test's own output, which leaves standard output to
    // the protocol that read() parses.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
    process_.start(QStringLiteral(KIV_NODE), {QStringLiteral("livekit-peer.mjs")});
  }
  ~RealClient() {
    if (process_.state() == QProcess::NotRunning) return;
    // Requests are numbered from 1, so id 0 belongs to none of them; nobody waits for its answer.
    // A child that has not ended after ten seconds is killed.
    process_.write("{\"id\":0,\"op\":\"stop\"}\n");
    process_.closeWriteChannel();
    if (!process_.waitForFinished(10000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

  // The answer's value, or nothing (with the error in lastError) on an error
  // or when no answer came in time.
  std::optional<QJsonValue> request(const QString& op, QJsonObject fields = {},
                                    int timeoutMs = kPeerMs) {
    const int id = ++nextId_;
    // fields is the function's own copy, so the caller's object stays as it was. An id or op
    // already in it is overwritten.
    fields.insert(QStringLiteral("id"), id);
    fields.insert(QStringLiteral("op"), op);
    // The protocol is one JSON object per line. The compact form has no line breaks of its own, so
    // the added one marks the end of the request.
    process_.write(QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n');
    // Waiting runs the event loop, in which read() files the answers by id and also collects
    // events. An answer that comes after the timeout stays under its own id and cannot be taken
    // for that of a later request.
    if (!spinUntil([&] { return answers_.contains(id); }, timeoutMs)) {
      lastError = QStringLiteral("no answer to ") + op;
      return std::nullopt;
    }
    const QJsonObject answer = answers_.take(id);
    if (answer.contains(QStringLiteral("error"))) {
      lastError = answer.value(QStringLiteral("error")).toString();
      return std::nullopt;
    }
    // An answer without a value gives an undefined QJsonValue inside a filled optional, so
    // operations that return nothing still count as successful.
    return answer.value(QStringLiteral("value"));
  }

  // Waits for an event of that name for which match holds.
  bool waitEvent(const QString& name, const std::function<bool(const QJsonObject&)>& match = {},
                 int timeoutMs = kPeerMs) {
    // Events are not used up: the search covers everything since the child started, so one that
    // arrived before the call counts too. To wait for a repeated event, match must tell it from
    // the earlier one.
    return spinUntil(
        [&] {
          for (const QJsonObject& e : events)
            if (e.value(QStringLiteral("event")).toString() == name && (!match || match(e)))
              return true;
          return false;
        },
        timeoutMs);
  }

  // The result is -1 when the request failed, which keeps a wait for a minimum level going. The
  // request runs the event loop itself, nested in the spinUntil of the callers.
  double rmsFrom(const QString& identity) {
    const auto value = request(QStringLiteral("energy"), {{"identity", identity}});
    return value ? value->toObject().value(QStringLiteral("rms")).toDouble() : -1;
  }

  QList<QJsonObject> events;
  QString lastError;

 private:
  // One signal may stand for several lines, hence the loop. An incomplete line stays in the buffer
  // until the rest has come.
  void read() {
    while (process_.canReadLine()) {
      // Text that is not JSON parses to an empty object, which has neither key and is dropped.
      const QJsonObject line = QJsonDocument::fromJson(process_.readLine()).object();
      // The client's own log lines share the output: only ours count.
      if (line.contains(QStringLiteral("event")))
        events.push_back(line);
      else if (line.contains(QStringLiteral("id")))
        answers_.insert(line.value(QStringLiteral("id")).toInt(), line);
    }
  }

  QProcess process_;
  QHash<int, QJsonObject> answers_;
  int nextId_ = 0;
};

// Our client and what it saw.
struct OurClient {
  Room room;
  int connected = 0;
  std::optional<DisconnectReason> ended;
  QStringList joined;                     // identities
  QStringList left;                       // identities
  QList<std::pair<QString, bool>> mutes;  // track sid, muted
  QStringList subscribed;                 // track sids

  // Connected here, before a test can join, so that the lists also hold what arrives during the
  // join itself.
  OurClient() {
    QObject::connect(&room, &Room::trackSubscribed,
                     [this](const QString&, const QString& sid) { subscribed.push_back(sid); });
    QObject::connect(&room, &Room::connected, [this] { ++connected; });
    QObject::connect(&room, &Room::disconnected, [this](DisconnectReason r) { ended = r; });
    // The signal carries only the sid, so the identity is looked up in the room, which must
    // already hold the participant at this point. For a leave the signal brings the identity
    // along.
    QObject::connect(&room, &Room::participantConnected, [this](const QString& sid) {
      joined.push_back(room.participantBySid(sid)->identity);
    });
    QObject::connect(&room, &Room::participantDisconnected,
                     [this](const QString&, const QString& identity) { left.push_back(identity); });
    QObject::connect(&room, &Room::trackMuted,
                     [this](const QString&, const QString& track, bool muted) {
                       mutes.push_back({track, muted});
                     });
  }

  // Null when nobody in the room has that identity. Look the participant up again after running
  // the event loop instead of keeping the pointer, as the room's list may have changed.
  const kivlivekit::Participant* byIdentity(const QString& identity) const {
    for (const auto& p : room.remoteParticipants())
      if (p.identity == identity) return &p;
    return nullptr;
  }
};

class LiveKitInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application must exist before the server and the rooms, whose work runs in its event
    // loop.
    app();
    if (!peerInstalled()) GTEST_SKIP() << "@livekit/rtc-node is not installed (scripts/setup)";
    ASSERT_TRUE(server.listen());
  }
  QString token(const QString& identity) {
    // The display name is the identity in capitals, "anna" giving "ANNA", so a test notices if the
    // two get mixed up.
    return kivtestlivekit::makeToken(kKey, kSecret, identity, identity.toUpper(), "hall");
  }
  bool joinOurs(OurClient& client, const QString& identity) {
    client.room.connect(QUrl(server.url()), token(identity));
    // The wait also ends on a disconnect, so a refused join fails at once instead of using up the
    // timeout.
    return spinUntil([&] { return client.connected > 0 || client.ended.has_value(); }) &&
           client.connected > 0;
  }
  std::optional<QJsonObject> joinReal(RealClient& client, const QString& identity) {
    const auto value =
        client.request("connect", {{"url", server.url()}, {"token", token(identity)}});
    if (!value) return std::nullopt;
    return value->toObject();
  }

  // Each test gets a fixture of its own and with it a new server, so no participants carry over.
  kivtestlivekit::Server server{kKey, kSecret};
};

TEST_F(LiveKitInterop, BothSeeEachOtherJoinAndLeave) {
  OurClient anna;
  ASSERT_TRUE(joinOurs(anna, "anna"));
  RealClient peer;
  const auto joined = joinReal(peer, "node");
  ASSERT_TRUE(joined) << peer.lastError.toStdString();
  EXPECT_EQ(joined->value("identity").toString(), "node");
  EXPECT_EQ(joined->value("room").toString(), "hall");
  // The real client learns of Anna from its join.
  const QJsonArray others = joined->value("participants").toArray();
  ASSERT_EQ(others.size(), 1);
  EXPECT_EQ(others[0].toObject().value("identity").toString(), "anna");
  EXPECT_EQ(others[0].toObject().value("name").toString(), "ANNA");
  // Both clients must know Anna by the same sid, the one given to her own room.
  EXPECT_EQ(others[0].toObject().value("sid").toString(), anna.room.localParticipant().sid);
  // Anna of the real client from an update.
  ASSERT_TRUE(spinUntil([&] { return anna.joined == QStringList{"node"}; }));
  EXPECT_EQ(anna.byIdentity("node")->sid, joined->value("sid").toString());
  EXPECT_EQ(anna.byIdentity("node")->name, "NODE");

  // Our client leaves and comes back; the real client sees both.
  anna.room.disconnect();
  ASSERT_TRUE(peer.waitEvent("participantDisconnected",
                             [](const QJsonObject& e) { return e.value("identity") == "anna"; }));
  EXPECT_EQ(anna.ended, DisconnectReason::ClientInitiated);
  // A reason left over from this leave would fail the check at the end that Anna is still
  // connected.
  anna.ended.reset();
  ASSERT_TRUE(joinOurs(anna, "anna"));
  ASSERT_TRUE(peer.waitEvent("participantConnected",
                             [](const QJsonObject& e) { return e.value("identity") == "anna"; }));
  ASSERT_TRUE(anna.byIdentity("node"));

  // The real client leaves.
  ASSERT_TRUE(peer.request("disconnect")) << peer.lastError.toStdString();
  ASSERT_TRUE(spinUntil([&] { return anna.left == QStringList{"node"}; }));
  EXPECT_TRUE(anna.room.remoteParticipants().isEmpty());
  // The server's own list is checked as well, so the leave is not judged by Anna's view alone.
  EXPECT_EQ(server.participants("hall"), QStringList{"anna"});
  // The streamed part is evaluated only when the expectation fails, and then ended holds a value.
  EXPECT_FALSE(anna.ended.has_value()) << kivlivekit::reasonName(*anna.ended);
}

TEST_F(LiveKitInterop, PublishedTrackAndMutesReachOurClient) {
  OurClient anna;
  ASSERT_TRUE(joinOurs(anna, "anna"));
  RealClient peer;
  ASSERT_TRUE(joinReal(peer, "node")) << peer.lastError.toStdString();
  const auto published = peer.request("publishTone", {{"frequency", 440}});
  ASSERT_TRUE(published) << peer.lastError.toStdString();
  const QString trackSid = published->toObject().value("trackSid").toString();
  ASSERT_FALSE(trackSid.isEmpty());
  // The participant and the track may arrive in separate updates, so the lookup has to allow for a
  // missing participant and for one without tracks.
  ASSERT_TRUE(spinUntil([&] {
    const auto* node = anna.byIdentity("node");
    return node && node->tracks.size() == 1;
  }));
  // This reference is used only up to the next request, which runs the event loop and may change
  // the list. The checks after it look the track up again.
  const auto& track = anna.byIdentity("node")->tracks.front();
  EXPECT_EQ(track.sid, trackSid);
  EXPECT_EQ(track.kind, kivlivekit::TrackKind::Audio);
  EXPECT_EQ(track.source, kivlivekit::TrackSource::Microphone);
  EXPECT_FALSE(track.muted);

  ASSERT_TRUE(peer.request("mute", {{"muted", true}})) << peer.lastError.toStdString();
  // The count starts at zero, so exactly one signal shows that publishing alone did not report a
  // mute.
  ASSERT_TRUE(spinUntil([&] { return anna.mutes.size() == 1; }));
  EXPECT_EQ(anna.mutes.back(), std::make_pair(trackSid, true));
  EXPECT_TRUE(anna.byIdentity("node")->tracks.front().muted);
  ASSERT_TRUE(peer.request("mute", {{"muted", false}})) << peer.lastError.toStdString();
  ASSERT_TRUE(spinUntil([&] { return anna.mutes.size() == 2; }));
  EXPECT_EQ(anna.mutes.back(), std::make_pair(trackSid, false));
}

TEST_F(LiveKitInterop, SpeakersReachBothClients) {
  OurClient anna;
  ASSERT_TRUE(joinOurs(anna, "anna"));
  RealClient peer;
  ASSERT_TRUE(joinReal(peer, "node")) << peer.lastError.toStdString();
  // The handler below looks up each speaker and uses the result unchecked, so Anna must know the
  // other participant before any speakers are set.
  ASSERT_TRUE(spinUntil([&] { return anna.joined == QStringList{"node"}; }));
  QStringList ours;
  QObject::connect(&anna.room, &Room::activeSpeakersChanged, [&](const QStringList& sids) {
    // Each signal carries the full list of speakers, so the previous one is replaced and an empty
    // list means silence.
    ours.clear();
    for (const QString& sid : sids) ours.push_back(anna.room.participantBySid(sid)->identity);
  });
  ASSERT_TRUE(server.setSpeakers("hall", {{"anna", 0.4f}, {"node", 0.9f}}));
  ASSERT_TRUE(peer.waitEvent("activeSpeakers", [](const QJsonObject& e) {
    QStringList identities;
    for (const auto& v : e.value("identities").toArray()) identities.push_back(v.toString());
    // Sorted because the order in which the real client lists its speakers is not part of this
    // test.
    identities.sort();
    return identities == QStringList{"anna", "node"};
  }));
  // Our client is held to an order, the loudest first: node with 0.9 comes before anna with 0.4.
  ASSERT_TRUE(spinUntil([&] { return ours == (QStringList{"node", "anna"}); }));
  ASSERT_TRUE(server.setSpeakers("hall", {}));
  ASSERT_TRUE(peer.waitEvent("activeSpeakers", [](const QJsonObject& e) {
    return e.value("identities").toArray().isEmpty();
  }));
  ASSERT_TRUE(spinUntil([&] { return ours.isEmpty(); }));
}

// The real client's own resume after its signalling connection dropped: our
// client sees no leave.
TEST_F(LiveKitInterop, RealClientResumesWithoutANewJoin) {
  OurClient anna;
  ASSERT_TRUE(joinOurs(anna, "anna"));
  RealClient peer;
  ASSERT_TRUE(joinReal(peer, "node")) << peer.lastError.toStdString();
  ASSERT_TRUE(spinUntil([&] { return anna.joined == QStringList{"node"}; }));
  int resumed = 0;
  // Connected before the connection is dropped, so that a quick resume is not missed.
  QObject::connect(&server, &kivtestlivekit::Server::participantResumed,
                   [&](const QString&, const QString& identity) {
                     if (identity == "node") ++resumed;
                   });
  ASSERT_TRUE(server.dropConnection("node"));
  ASSERT_TRUE(spinUntil([&] { return resumed == 1; }, kPeerMs));
  // The server has seen the resume by now; this checks that the real client regards itself as
  // reconnected too.
  ASSERT_TRUE(peer.waitEvent("reconnected"));
  EXPECT_TRUE(anna.left.isEmpty());
  // A new join in place of a resume would show here as a second entry.
  EXPECT_EQ(anna.joined, QStringList{"node"});
  EXPECT_EQ(server.participants("hall"), (QStringList{"anna", "node"}));
}

// Our microphone is a real capture device with noise suppression: the
// monitor of a null sink of the test's own PulseAudio server, with speech
// played into the sink; the real client hears it.
TEST_F(LiveKitInterop, SpeechFromOurMicrophoneReachesTheRealClient) {
  // Declared before the sound server and so destroyed after it, on every way out, skips and failed
  // assertions included. Later tests then do not look for a server that is gone.
  struct Unset {
    ~Unset() { qunsetenv("PULSE_SERVER"); }
  } unset;
  SoundServer sound;
  if (!sound.start()) GTEST_SKIP() << sound.why;
  const QString speech = makeSpeech(sound.dir().path(), QStringLiteral("one two three four"));
  if (speech.isEmpty()) GTEST_SKIP() << "espeak-ng is missing";
  OurClient anna;
  ASSERT_TRUE(joinOurs(anna, "anna"));
  RealClient peer;
  ASSERT_TRUE(joinReal(peer, "node")) << peer.lastError.toStdString();
  kivlivekit::AudioCaptureOptions mic;
  mic.deviceId = QStringLiteral("kivtest.monitor");
  mic.noiseSuppression = true;
  mic.highPassFilter = true;
  // An empty error text means success, so the optional is needed to tell success from no answer
  // yet.
  std::optional<QString> result;
  anna.room.setMicrophoneEnabled(true, mic, [&](const QString& error) { result = error; });
  ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, kPeerMs));
  ASSERT_EQ(*result, QString());
  ASSERT_TRUE(peer.waitEvent("trackSubscribed",
                             [](const QJsonObject& e) { return e.value("identity") == "anna"; }));
  // The speech plays again until it has been heard: the media may take a
  // while to flow on a busy machine.
  std::unique_ptr<QProcess> player;
  // Kept outside the loop so that a failure can print the last level measured.
  double heard = 0;
  ASSERT_TRUE(spinUntil(
      [&] {
        // The player is started in the first round and again whenever it has finished, so there is
        // speech to hear for as long as the wait lasts.
        if (!player || player->state() == QProcess::NotRunning) player = sound.startPlaying(speech);
        heard = peer.rmsFrom("anna");
        return heard > 0.01;
      },
      kPeerMs))
      << heard;
  // Destroying a QProcess kills a child that still runs, so the last playback gets up to 20
  // seconds to end by itself.
  if (player) player->waitForFinished(20000);
}

// Media both ways between the real client and ours, each measured where it
// is played: the real client's tone in our client, our microphone in the
// real client.
TEST_F(LiveKitInterop, AudioFlowsBothWays) {
  OurClient anna;
  ASSERT_TRUE(joinOurs(anna, "anna"));
  RealClient peer;
  ASSERT_TRUE(joinReal(peer, "node")) << peer.lastError.toStdString();
  const auto published = peer.request("publishTone", {{"frequency", 440}, {"amplitude", 0.5}});
  ASSERT_TRUE(published) << peer.lastError.toStdString();
  const QString toneSid = published->toObject().value("trackSid").toString();
  ASSERT_TRUE(spinUntil([&] { return anna.subscribed.contains(toneSid); }, kPeerMs));
  // A sine of amplitude 0.5 has an RMS of about 0.35.
  ASSERT_TRUE(spinUntil([&] { return anna.room.trackLevel(toneSid) > 0.1; }, kPeerMs))
      << anna.room.trackLevel(toneSid);

  kivlivekit::AudioCaptureOptions mic;
  // A GStreamer test source stands in for the device, so this test needs no sound server. Its sine
  // of amplitude 0.5 also has an RMS of about 0.35, well above the 0.1 awaited below.
  mic.sourceOverride = QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.5 freq=660");
  std::optional<QString> result;
  anna.room.setMicrophoneEnabled(true, mic, [&](const QString& error) { result = error; });
  ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, kPeerMs));
  ASSERT_EQ(*result, QString());
  QString micSid;
  for (const auto& t : anna.room.localParticipant().tracks)
    if (t.source == kivlivekit::TrackSource::Microphone) micSid = t.sid;
  ASSERT_FALSE(micSid.isEmpty());
  // Matching the sid as well as the identity ties the event to the microphone just published.
  ASSERT_TRUE(peer.waitEvent("trackSubscribed", [&](const QJsonObject& e) {
    return e.value("identity") == "anna" && e.value("trackSid") == micSid;
  }));
  ASSERT_TRUE(spinUntil([&] { return peer.rmsFrom("anna") > 0.1; }, kPeerMs))
      << peer.rmsFrom("anna");
  // The tone still plays here while ours plays there.
  EXPECT_TRUE(spinUntil([&] { return anna.room.trackLevel(toneSid) > 0.1; }, kPeerMs))
      << anna.room.trackLevel(toneSid);

  // Muted, our microphone falls silent there, and the real client hears of it.
  std::optional<QString> muted;
  // Turning the microphone off is expected to mute its track: the event awaited next must carry
  // the sid from before.
  anna.room.setMicrophoneEnabled(false, mic, [&](const QString& error) { muted = error; });
  ASSERT_TRUE(spinUntil([&] { return muted.has_value(); }, kPeerMs));
  ASSERT_TRUE(peer.waitEvent("trackMuted", [&](const QJsonObject& e) {
    return e.value("identity") == "anna" && e.value("trackSid") == micSid;
  }));
  ASSERT_TRUE(spinUntil([&] { return peer.rmsFrom("anna") < 0.01; }, kPeerMs))
      << peer.rmsFrom("anna");
}

}  // namespace
