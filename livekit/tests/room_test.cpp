// Our LiveKit client against the loopback signalling server: joining, seeing
// the others, the reasons a connection ends, the address rule and the token
// staying out of the logs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <functional>
#include <optional>

#include "kivlivekit/room.h"
#include "kivtestlivekit/server.h"
#include "qt/child_guard.h"
#include "qt/event_loop.h"
#include "test_certificates.hpp"

using kiv::testing::spinUntil;
using kivlivekit::ConnectError;
using kivlivekit::ConnectionState;
using kivlivekit::DisconnectReason;
using kivlivekit::Room;

namespace {

// The servers in these tests are built with this pair and the tokens are signed with it. The
// refusal cases replace one half at a time to get a token the server turns down.
const QString kKey = QStringLiteral("APItestkey");
const QString kSecret = QStringLiteral("test-secret-for-the-loopback-server-0123456789");

// Qt allows one application object per process, so the first caller makes it and later callers get
// the same one. QCoreApplication keeps references to argc and argv, which is why they are static,
// and the instance is never deleted, so no Qt teardown runs at exit.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "livekit_room_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = new QCoreApplication(argc, argv);
  return *instance;
}

// One client and what it was told.
struct Client {
  Room room;
  // Empty until disconnected is signalled, so a test can tell "has not ended" from an end with
  // some reason.
  std::optional<DisconnectReason> ended;
  // Set together with failReason and failMessage by connectFailed; the other two mean something
  // only once this has a value.
  std::optional<ConnectError> failed;
  std::optional<DisconnectReason> failReason;
  QString failMessage;
  QStringList joined;  // identities
  QStringList left;    // identities
  int connectedCount = 0;

  // The handlers are in place before a test can start a join, so no signal is missed. They hold
  // this, so a Client has to stay where it was built.
  Client() {
    QObject::connect(&room, &Room::connected, [this] { ++connectedCount; });
    QObject::connect(&room, &Room::disconnected, [this](DisconnectReason r) { ended = r; });
    QObject::connect(&room, &Room::connectFailed,
                     [this](ConnectError e, DisconnectReason r, const QString& m) {
                       failed = e;
                       failReason = r;
                       failMessage = m;
                     });
    QObject::connect(&room, &Room::participantConnected, [this](const QString& sid) {
      // The lookup is dereferenced at once, which relies on the room listing the participant
      // before it signals the arrival.
      joined.push_back(room.participantBySid(sid)->identity);
    });
    QObject::connect(&room, &Room::participantDisconnected,
                     [this](const QString&, const QString& identity) { left.push_back(identity); });
  }

  // Starts the attempt and runs the event loop until success or failure has been signalled. Both
  // end the wait, so the count is looked at once more to tell them apart; a wait that runs out
  // gives false as well.
  bool join(const QString& url, const QString& token) {
    room.connect(QUrl(url), token);
    return spinUntil([this] { return connectedCount > 0 || failed.has_value(); }) &&
           connectedCount > 0;
  }
};

class LiveKitRoom : public ::testing::Test {
 protected:
  // The application object comes first because socket events are delivered through its event loop.
  // A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    app();
    ASSERT_TRUE(server.listen());
  }
  // The display name is the identity in capitals, "anna" and "ANNA", so a mix-up of the two fields
  // shows in the checks.
  QString token(const QString& identity, const QString& room = QStringLiteral("lounge")) {
    return kivtestlivekit::makeToken(kKey, kSecret, identity, identity.toUpper(), room);
  }
  // Google Test builds a new fixture for each test, so refusals, ping settings and participants do
  // not carry over to the next one.
  kivtestlivekit::Server server{kKey, kSecret};
};

TEST_F(LiveKitRoom, TwoClientsSeeEachOtherJoinAndLeave) {
  Client anna, boris;
  // Anna is in first, so that Boris finds somebody in the room when he joins.
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  EXPECT_EQ(anna.room.state(), ConnectionState::Connected);
  EXPECT_EQ(anna.room.name(), "lounge");
  EXPECT_FALSE(anna.room.sid().isEmpty());
  EXPECT_EQ(anna.room.localParticipant().identity, "anna");
  EXPECT_EQ(anna.room.localParticipant().name, "ANNA");
  EXPECT_TRUE(anna.room.remoteParticipants().isEmpty());

  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  // Boris learns of Anna from the join itself, Anna of Boris from an update.
  ASSERT_EQ(boris.room.remoteParticipants().size(), 1);
  const auto& seen = boris.room.remoteParticipants().front();
  EXPECT_EQ(seen.identity, "anna");
  EXPECT_EQ(seen.name, "ANNA");
  EXPECT_EQ(seen.sid, anna.room.localParticipant().sid);
  // Whoever was there before the join raises no participantConnected for the newcomer; that signal
  // is for later arrivals.
  EXPECT_TRUE(boris.joined.isEmpty());
  // The update reaches Anna over her own connection, so the event loop has to run before she can
  // know of Boris.
  ASSERT_TRUE(spinUntil([&] { return anna.joined.size() == 1; }));
  EXPECT_EQ(anna.joined, QStringList{"boris"});
  EXPECT_EQ(anna.room.remoteParticipants().front().sid, boris.room.localParticipant().sid);
  EXPECT_NE(anna.room.localParticipant().sid, boris.room.localParticipant().sid);

  boris.room.disconnect();
  // Checked without running the event loop: disconnect() has signalled the end, changed the state
  // and emptied the list of participants by the time it returns.
  EXPECT_EQ(boris.ended, DisconnectReason::ClientInitiated);
  EXPECT_EQ(boris.room.state(), ConnectionState::Disconnected);
  EXPECT_TRUE(boris.room.remoteParticipants().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return anna.left.size() == 1; }));
  EXPECT_EQ(anna.left, QStringList{"boris"});
  EXPECT_TRUE(anna.room.remoteParticipants().isEmpty());
  EXPECT_EQ(server.participants("lounge"), QStringList{"anna"});
  EXPECT_FALSE(anna.ended.has_value());

  // Leaving is once: a second call says nothing more.
  boris.ended.reset();
  // The reset above is needed to notice a second signal, as ended would otherwise still hold the
  // first reason.
  boris.room.disconnect();
  EXPECT_FALSE(boris.ended.has_value());
  // A room may be joined again after it ended.
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  // Anna's list keeps growing over both visits, so a size of two means she was told of a new
  // arrival after the first departure.
  ASSERT_TRUE(spinUntil([&] { return anna.joined.size() == 2; }));
}

TEST_F(LiveKitRoom, RoomsAreSeparate) {
  Client anna, boris;
  // Both clients use the same URL; the room is named in the token alone.
  ASSERT_TRUE(anna.join(server.url(), token("anna", "one")));
  ASSERT_TRUE(boris.join(server.url(), token("boris", "two")));
  EXPECT_TRUE(boris.room.remoteParticipants().isEmpty());
  EXPECT_EQ(server.participants("one"), QStringList{"anna"});
  EXPECT_TRUE(anna.joined.isEmpty());
}

// How a joined connection ends, as the other participant and the client see it.
TEST_F(LiveKitRoom, ServerSideEndsGiveTheirReasons) {
  struct Case {
    const char* what;
    // Does the ending on the server; its result is asserted, so a case that found nobody to end
    // cannot pass unnoticed.
    std::function<bool(kivtestlivekit::Server&)> end;
    DisconnectReason reason;
    bool retryable;
  };
  // The number given to leave() is the reason the server sends, and the client has to translate
  // it: 3 is expected back as ServerShutdown, 4 as ParticipantRemoved, 6 as StateMismatch and 0 as
  // Unknown. Of the five endings, a deleted room and a removal are the two that must not be
  // retried.
  const Case cases[] = {
      {"room ended", [](auto& s) { return s.endRoom("lounge"); }, DisconnectReason::RoomDeleted,
       false},
      {"server shutdown", [](auto& s) { return s.leave("boris", 3); },
       DisconnectReason::ServerShutdown, true},
      {"removed", [](auto& s) { return s.leave("boris", 4); }, DisconnectReason::ParticipantRemoved,
       false},
      {"state mismatch", [](auto& s) { return s.leave("boris", 6); },
       DisconnectReason::StateMismatch, true},
      {"unspecified", [](auto& s) { return s.leave("boris", 0); }, DisconnectReason::Unknown, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clients are new for each case while the server is shared, so each pass has to leave the
    // lounge empty for the next.
    Client anna, boris;
    ASSERT_TRUE(anna.join(server.url(), token("anna")));
    ASSERT_TRUE(boris.join(server.url(), token("boris")));
    ASSERT_TRUE(c.end(server));
    ASSERT_TRUE(spinUntil([&] { return boris.ended.has_value(); }));
    EXPECT_EQ(*boris.ended, c.reason) << kivlivekit::reasonName(*boris.ended);
    EXPECT_EQ(kivlivekit::isRetryable(*boris.ended), c.retryable);
    EXPECT_EQ(boris.room.state(), ConnectionState::Disconnected);
    EXPECT_TRUE(boris.room.remoteParticipants().isEmpty());
    // Ending the room reaches everybody in it, so Anna gets the same reason. The other endings
    // single out Boris: Anna merely sees him leave and stays connected.
    if (c.reason == DisconnectReason::RoomDeleted) {
      ASSERT_TRUE(spinUntil([&] { return anna.ended.has_value(); }));
      EXPECT_EQ(*anna.ended, DisconnectReason::RoomDeleted);
    } else {
      ASSERT_TRUE(spinUntil([&] { return anna.left == QStringList{"boris"}; }));
      EXPECT_FALSE(anna.ended.has_value());
    }
    // After a deleted room Anna has already ended and this call changes nothing. The wait matters
    // in the other cases: an "anna" still listed on the server would meet the duplicate identity
    // rule when the next pass joins under that name.
    anna.room.disconnect();
    ASSERT_TRUE(spinUntil([&] { return server.participants("lounge").isEmpty(); }));
  }
}

TEST_F(LiveKitRoom, SameIdentityTwiceEndsTheFirst) {
  Client first, second;
  ASSERT_TRUE(first.join(server.url(), token("anna")));
  ASSERT_TRUE(second.join(server.url(), token("anna")));
  ASSERT_TRUE(spinUntil([&] { return first.ended.has_value(); }));
  EXPECT_EQ(*first.ended, DisconnectReason::DuplicateIdentity);
  // Retrying would end the second connection in turn, and the two clients would go on displacing
  // each other.
  EXPECT_FALSE(kivlivekit::isRetryable(*first.ended));
  EXPECT_FALSE(second.ended.has_value());
  // The server lists identities, so this alone cannot say which connection stayed; together with
  // the check that the second has not ended, it can.
  EXPECT_EQ(server.participants("lounge"), QStringList{"anna"});
}

TEST_F(LiveKitRoom, RefusedTokensFailTheJoin) {
  // Mallory's token is properly signed and in date, so that case shows a refusal by identity
  // alone.
  server.refuseIdentity("mallory");
  struct Case {
    const char* what;
    QString token;
  };
  // The entries cover the ways a token can be bad: the person, the signature, the API key, the
  // time and the format. In the expired one the last argument, -60, puts the end of its validity
  // in the past.
  const Case cases[] = {
      {"refused by the server", token("mallory")},
      {"signed with another key",
       kivtestlivekit::makeToken(kKey, "another-secret", "boris", "Boris", "lounge")},
      {"another API key", kivtestlivekit::makeToken("APIother", kSecret, "boris", "B", "lounge")},
      {"expired", kivtestlivekit::makeToken(kKey, kSecret, "boris", "Boris", "lounge", -60)},
      {"not a token", "not-a-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client;
    EXPECT_FALSE(client.join(server.url(), c.token));
    ASSERT_TRUE(client.failed.has_value());
    // The five causes look the same to the caller: one error, one reason and some message.
    // Retrying is ruled out because the same token would be presented again.
    EXPECT_EQ(*client.failed, ConnectError::NotAllowed);
    EXPECT_EQ(*client.failReason, DisconnectReason::JoinFailure);
    EXPECT_FALSE(kivlivekit::isRetryable(*client.failReason));
    EXPECT_FALSE(client.failMessage.isEmpty());
    // A join that never succeeded is told through connectFailed and does not raise disconnected as
    // well.
    EXPECT_FALSE(client.ended.has_value());
    EXPECT_EQ(client.room.state(), ConnectionState::Disconnected);
  }
  EXPECT_TRUE(server.participants("lounge").isEmpty());
}

TEST_F(LiveKitRoom, NoServerIsUnreachable) {
  // Listening without naming a port lets the system pick a free one. Closing the listener then
  // leaves a port number on which nobody answers, without a fixed number that might be in use on
  // some machine.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const quint16 port = closed.serverPort();
  closed.close();
  Client client;
  EXPECT_FALSE(client.join(QStringLiteral("ws://127.0.0.1:%1").arg(port), token("anna")));
  ASSERT_TRUE(client.failed.has_value());
  EXPECT_EQ(*client.failed, ConnectError::Unreachable);
  EXPECT_EQ(*client.failReason, DisconnectReason::SignalingConnectionFailure);
}

// Needs no signalling server, so it does without the fixture and has to make the application
// object itself.
TEST(LiveKitAddress, OnlyWssOrLoopbackWs) {
  app();
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"wss://media.example.org", true},
      {"wss://media.example.org:7881/lk", true},
      {"ws://127.0.0.1:7880", true},
      {"ws://127.3.4.5:7880", true},
      {"ws://[::1]:7880", true},
      {"ws://localhost:7880", true},
      {"ws://media.example.org", false},
      {"ws://10.0.0.1:7880", false},
      {"ws://localhost.example.org", false},
      {"ws://127.0.0.1.example.org", false},
      {"https://media.example.org", false},
      {"http://127.0.0.1:7880", false},
      {"media.example.org", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(kivlivekit::isAllowedAddress(QUrl(QString::fromLatin1(c.url))), c.allowed);
  }
  // A refused address opens no connection and fails after connect() returns.
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  Client client;
  client.room.connect(QUrl("ws://media.example.org/"), "token");
  EXPECT_FALSE(client.failed.has_value());
  ASSERT_TRUE(spinUntil([&] { return client.failed.has_value(); }));
  // The refusal has an error of its own, so it can be told from a server that did not answer.
  EXPECT_EQ(*client.failed, ConnectError::InsecureAddress);
  EXPECT_EQ(client.room.state(), ConnectionState::Disconnected);
}

TEST_F(LiveKitRoom, SpeakersAndConnectionQuality) {
  Client anna, boris;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  // Anna has to know Boris before the speaker updates, since participantBySid() is dereferenced
  // for him below.
  ASSERT_TRUE(spinUntil([&] { return anna.joined.size() == 1; }));
  const QString annaSid = anna.room.localParticipant().sid;
  const QString borisSid = boris.room.localParticipant().sid;

  QList<QStringList> changes;
  QObject::connect(&anna.room, &Room::activeSpeakersChanged,
                   [&](const QStringList& sids) { changes.push_back(sids); });
  // Anna is named first but Boris is louder, 0.8 against 0.3, so the expected order differs from
  // the one given here.
  ASSERT_TRUE(server.setSpeakers("lounge", {{"anna", 0.3f}, {"boris", 0.8f}}));
  ASSERT_TRUE(spinUntil([&] { return changes.size() == 1; }));
  EXPECT_EQ(changes.back(), (QStringList{borisSid, annaSid}));  // loudest first
  // The flag is kept on the local participant as well as on the remote ones.
  EXPECT_TRUE(anna.room.localParticipant().speaking);
  EXPECT_TRUE(anna.room.participantBySid(borisSid)->speaking);
  ASSERT_TRUE(spinUntil([&] { return boris.room.activeSpeakers().size() == 2; }));

  // The new list replaces the old one: Boris is not in it, so he stops speaking without being
  // named.
  ASSERT_TRUE(server.setSpeakers("lounge", {{"anna", 0.5f}}));
  ASSERT_TRUE(spinUntil([&] { return changes.size() == 2; }));
  EXPECT_EQ(changes.back(), QStringList{annaSid});
  EXPECT_FALSE(anna.room.participantBySid(borisSid)->speaking);

  QList<std::pair<QString, kivlivekit::ConnectionQuality>> qualities;
  QObject::connect(&anna.room, &Room::connectionQualityChanged,
                   [&](const QString& sid, kivlivekit::ConnectionQuality q) {
                     qualities.push_back({sid, q});
                   });
  // The server takes a number and an identity, the client reports a quality and a sid: 2 arrives
  // as Excellent and, further down, 0 as Poor.
  ASSERT_TRUE(server.setConnectionQuality("boris", 2));
  ASSERT_TRUE(spinUntil([&] { return qualities.size() == 1; }));
  EXPECT_EQ(qualities.back(), std::make_pair(borisSid, kivlivekit::ConnectionQuality::Excellent));
  EXPECT_EQ(anna.room.participantBySid(borisSid)->quality,
            kivlivekit::ConnectionQuality::Excellent);
  // News of Anna's own connection comes through the same signal and is stored on her local
  // participant.
  ASSERT_TRUE(server.setConnectionQuality("anna", 0));
  ASSERT_TRUE(spinUntil([&] { return qualities.size() == 2; }));
  EXPECT_EQ(anna.room.localParticipant().quality, kivlivekit::ConnectionQuality::Poor);

  // A speaker who leaves is no longer among the active ones.
  boris.room.disconnect();
  ASSERT_TRUE(spinUntil([&] { return anna.left.size() == 1; }));
  EXPECT_EQ(anna.room.activeSpeakers(), QStringList{annaSid});
}

TEST_F(LiveKitRoom, KeepAliveIsAnswered) {
  server.setPing(1, 10);
  Client anna;
  QList<qint64> rtts;
  // Connected before the join, so that the first measurement is counted too.
  QObject::connect(&anna.room, &Room::pingMeasured, [&](qint64 rtt) { rtts.push_back(rtt); });
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  // Two measurements show that the exchange repeats, and the limit is given here because two
  // rounds need time to pass.
  ASSERT_TRUE(spinUntil([&] { return rtts.size() >= 2; }, 10000));
  // Zero is a valid result, as a round trip over loopback may take less than the clock's step.
  EXPECT_GE(rtts.front(), 0);
  EXPECT_EQ(anna.room.state(), ConnectionState::Connected);
}

TEST_F(LiveKitRoom, LeavingDuringTheJoinAbandonsIt) {
  Client anna;
  anna.room.connect(QUrl(server.url()), token("anna"));
  EXPECT_EQ(anna.room.state(), ConnectionState::Connecting);
  anna.room.disconnect();
  EXPECT_EQ(anna.room.state(), ConnectionState::Disconnected);
  // Gives a late answer to the abandoned attempt time to arrive; without running the event loop,
  // the three checks below would pass before anything could happen.
  kiv::testing::spinFor(200);
  EXPECT_EQ(anna.connectedCount, 0);
  EXPECT_FALSE(anna.failed.has_value());
  EXPECT_FALSE(anna.ended.has_value());
  // The abandoned attempt leaves nobody behind on the server.
  EXPECT_TRUE(spinUntil([&] { return server.participants("lounge").isEmpty(); }));
  // The count is still zero here, so this join succeeds only if the room really connects after the
  // abandoned attempt.
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
}

// Everything the client logs while joining, failing and leaving.
QMutex logMutex;
QString logged;
// Qt takes a plain function as message handler and may call it from several threads, hence the
// global text and its lock. The category goes in front of the message so that the test can look
// for it, and a missing one becomes an empty string.
void capture(QtMsgType, const QMessageLogContext& context, const QString& message) {
  QMutexLocker lock(&logMutex);
  logged += QString::fromLatin1(context.category ? context.category : "") + ": " + message + "\n";
}

TEST_F(LiveKitRoom, TokenNeverReachesTheLog) {
  // Debug and info messages are switched on for all categories, so the most talkative output is
  // searched as well.
  QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\n*.info=true"));
  const QtMessageHandler previous = qInstallMessageHandler(capture);
  server.refuseIdentity("mallory");
  const QString good = token("anna");
  const QString refused = token("mallory");
  {
    // The clients live in a block of their own, so they are destroyed while the handler is still
    // installed and what they log on the way out is captured too.
    Client anna, mallory, insecure;
    // The token is put in the URL as well as passed separately, so logging the address as it was
    // given would show up as a leak.
    ASSERT_TRUE(anna.join(server.url() + "/?access_token=" + good, good));
    EXPECT_FALSE(mallory.join(server.url(), refused));
    // An address refused before a connection is opened takes another path through the client, here
    // with a valid token in hand.
    insecure.room.connect(QUrl("ws://media.example.org/"), good);
    ASSERT_TRUE(spinUntil([&] { return insecure.failed.has_value(); }));
    // A resume presents the token again.
    int resumed = 0;
    QObject::connect(&anna.room, &Room::reconnected, [&] { ++resumed; });
    server.dropConnection("anna");
    ASSERT_TRUE(spinUntil([&] { return resumed == 1; }));
    anna.room.disconnect();
  }
  // The old handler goes back before the lock is taken below. With capture() still installed, a
  // message logged by this thread while it holds the lock would wait for itself.
  qInstallMessageHandler(previous);
  QLoggingCategory::setFilterRules(QString());
  QMutexLocker lock(&logMutex);
  // Without this check an empty log would pass the test; it shows that the client's own messages
  // were captured.
  EXPECT_TRUE(logged.contains("kiv.livekit")) << logged.toStdString();
  for (const QString& secret : {good, refused}) {
    EXPECT_FALSE(logged.contains(secret));
    // Not even the signature alone.
    EXPECT_FALSE(logged.contains(secret.section('.', 2)));
  }
}

// The server's certificate is trusted through the program's extra CA file,
// never by turning verification off.
class LiveKitTls : public ::testing::Test {
 protected:
  // useTls() has to come before listen(), because a server that is listening refuses to change its
  // mode.
  void SetUp() override {
    app();
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(server.useTls(QString::fromStdString(certs.cert_file),
                              QString::fromStdString(certs.key_file)));
    ASSERT_TRUE(server.listen());
  }
  // The variable belongs to the whole process, so it is removed here to keep tests that run later
  // from inheriting this CA.
  void TearDown() override { qunsetenv("KIV_EXTRA_CA_FILE"); }
  static QString token(const QString& identity) {
    return kivtestlivekit::makeToken(kKey, kSecret, identity, identity, QStringLiteral("hall"));
  }
  // Members are initialised in the order they are declared, and both certificate sets below are
  // written to paths in this directory, so it has to stay above them.
  QTemporaryDir dir;
  const kiv::testing::TestCertificates certs =
      kiv::testing::make_test_certificates(dir.filePath(QStringLiteral("a")).toStdString());
  // A second authority that did not sign the server's certificate, for the case of a CA file that
  // is valid but wrong.
  const kiv::testing::TestCertificates stranger =
      kiv::testing::make_test_certificates(dir.filePath(QStringLiteral("b")).toStdString());
  kivtestlivekit::Server server{kKey, kSecret};
};

TEST_F(LiveKitTls, WssJoinsResumesAndExplainsRefusalsWithTheExtraCa) {
  EXPECT_TRUE(server.url().startsWith(QStringLiteral("wss://127.0.0.1:")));
  // Set before the first join, so the clients' connections can check the server against this
  // authority.
  qputenv("KIV_EXTRA_CA_FILE", QByteArray::fromStdString(certs.ca_file));
  Client anna, boris;
  ASSERT_TRUE(anna.join(server.url(), token("anna")));
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  ASSERT_TRUE(spinUntil([&] { return anna.joined == QStringList{"boris"}; }));
  // A resume opens a new TLS connection for the same participant.
  int resumed = 0;
  QObject::connect(&boris.room, &Room::reconnected, [&] { ++resumed; });
  ASSERT_TRUE(server.dropConnection("boris"));
  ASSERT_TRUE(spinUntil([&] { return resumed == 1; }));
  // To the others a resume is no departure: the participant stayed in the room while the
  // connection was replaced.
  EXPECT_TRUE(anna.left.isEmpty());
  // A refused token is explained by the validate call over https.
  server.refuseIdentity("mallory");
  Client mallory;
  EXPECT_FALSE(mallory.join(server.url(), token("mallory")));
  EXPECT_EQ(mallory.failed, ConnectError::NotAllowed);
  EXPECT_FALSE(mallory.failMessage.isEmpty());
}

TEST_F(LiveKitTls, AnUntrustedCertificateIsUnreachable) {
  struct Case {
    const char* what;
    // No value means that the variable is not set at all, which is different from naming a file
    // that does not exist.
    std::optional<std::string> ca;
  };
  const Case cases[] = {
      {"only the system's CAs", std::nullopt},
      {"another test authority", stranger.ca_file},
      {"a CA file that is missing", dir.filePath(QStringLiteral("none.pem")).toStdString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pass sets or removes the variable explicitly, so neither the previous case nor the
    // surrounding environment decides the result.
    if (c.ca)
      qputenv("KIV_EXTRA_CA_FILE", QByteArray::fromStdString(*c.ca));
    else
      qunsetenv("KIV_EXTRA_CA_FILE");
    Client client;
    EXPECT_FALSE(client.join(server.url(), token("anna")));
    EXPECT_EQ(client.failed, ConnectError::Unreachable);
    EXPECT_EQ(client.failReason, DisconnectReason::SignalingConnectionFailure);
  }
  EXPECT_TRUE(server.participants("hall").isEmpty());
  // Plain ws: to a TLS server gets nowhere either.
  qputenv("KIV_EXTRA_CA_FILE", QByteArray::fromStdString(certs.ca_file));
  Client plain;
  // Only the scheme changes, the host and port stay. With a loopback host the address rule lets
  // ws: through, and the right CA is set, so the failure comes from speaking plainly to a TLS
  // port.
  QString url = server.url();
  url.replace(QStringLiteral("wss:"), QStringLiteral("ws:"));
  EXPECT_FALSE(plain.join(url, token("anna")));
  EXPECT_EQ(plain.failed, ConnectError::Unreachable);
}

TEST_F(LiveKitTls, CertificateFilesThatCannotBeUsedAreRefused) {
  // This server never listens, so its refusals are due to the files; the last check uses the
  // listening one with good files to show the other cause.
  kivtestlivekit::Server other{kKey, kSecret};
  const QString cert = QString::fromStdString(certs.cert_file);
  const QString key = QString::fromStdString(certs.key_file);
  EXPECT_FALSE(other.useTls(dir.filePath(QStringLiteral("none.pem")), key));
  EXPECT_FALSE(other.useTls(cert, dir.filePath(QStringLiteral("none.key"))));
  EXPECT_FALSE(other.useTls(key, key));    // no certificate in it
  EXPECT_FALSE(other.useTls(cert, cert));  // no key in it
  EXPECT_TRUE(other.url().startsWith(QStringLiteral("ws:")));
  // Once listening, the mode stays.
  EXPECT_FALSE(server.useTls(cert, key));
}

TEST(LiveKitProgram, ServesAndTakesControlLines) {
  app();
  QProcess program;
  kiv::testing::endWithTestProcess(program);
  program.start(QStringLiteral(KIV_BIN_DIR "/kiv-test-livekit"),
                {"--api-key", kKey, "--api-secret", kSecret, "--print-port"});
  ASSERT_TRUE(program.waitForStarted());
  ASSERT_TRUE(spinUntil([&] { return program.canReadLine(); }));
  // toInt() gives 0 for text that is not a number, so the check below also catches an unexpected
  // first line.
  const int port = program.readLine().trimmed().toInt();
  ASSERT_GT(port, 0);
  const QString url = QStringLiteral("ws://127.0.0.1:%1").arg(port);
  // Sends one control line and returns the one line that answers it. The event loop runs during
  // the wait, so the clients go on working. Without an answer the result is empty, which matches
  // neither "ok" nor "no".
  auto command = [&](const QByteArray& line) {
    program.write(line + "\n");
    if (!spinUntil([&] { return program.canReadLine(); })) return QByteArray();
    return program.readLine().trimmed();
  };

  Client anna, boris;
  ASSERT_TRUE(anna.join(url, kivtestlivekit::makeToken(kKey, kSecret, "anna", "Anna", "hall")));
  ASSERT_TRUE(boris.join(url, kivtestlivekit::makeToken(kKey, kSecret, "boris", "Boris", "hall")));
  EXPECT_EQ(command("refuse carol"), "ok");
  Client carol;
  EXPECT_FALSE(carol.join(url, kivtestlivekit::makeToken(kKey, kSecret, "carol", "C", "hall")));
  EXPECT_EQ(carol.failed, ConnectError::NotAllowed);
  EXPECT_EQ(command("drop nobody"), "no");
  int resumed = 0;
  QObject::connect(&boris.room, &Room::reconnected, [&] { ++resumed; });
  EXPECT_EQ(command("drop boris"), "ok");
  ASSERT_TRUE(spinUntil([&] { return resumed == 1; }));
  EXPECT_EQ(command("refresh boris"), "ok");
  // Reason 0 ended the connection in the earlier test; with "resume" the client comes back
  // instead, which makes the second resume counted here.
  EXPECT_EQ(command("leave boris 0 resume"), "ok");
  ASSERT_TRUE(spinUntil([&] { return resumed == 2; }));
  EXPECT_EQ(command("grace x"), "no");
  // With no grace left, the same "drop boris" that led to a resume above now costs him his place:
  // his client ends with StateMismatch and Anna sees him leave.
  EXPECT_EQ(command("grace 0"), "ok");
  EXPECT_EQ(command("drop boris"), "ok");
  ASSERT_TRUE(spinUntil([&] { return boris.ended.has_value() && anna.left.size() == 1; }));
  EXPECT_EQ(*boris.ended, DisconnectReason::StateMismatch);
  EXPECT_EQ(command("end hall"), "ok");
  ASSERT_TRUE(spinUntil([&] { return anna.ended.has_value(); }));
  EXPECT_EQ(*anna.ended, DisconnectReason::RoomDeleted);

  // The end of its input is what tells the program to quit; kill() below is for the case that the
  // wait ran out.
  program.closeWriteChannel();
  EXPECT_TRUE(program.waitForFinished(5000));
  if (program.state() != QProcess::NotRunning) program.kill();
  EXPECT_EQ(program.exitCode(), 0);
}

TEST(LiveKitProgram, ServesWssWithTheGivenCertificate) {
  app();
  QTemporaryDir dir;
  const auto certs = kiv::testing::make_test_certificates(dir.path().toStdString());
  const QStringList base{"--api-key", kKey, "--api-secret", kSecret, "--print-port"};
  // A certificate without its key, or one that cannot be read, is refused.
  for (const QStringList& bad : {QStringList{"--tls-cert", QString::fromStdString(certs.cert_file)},
                                 QStringList{"--tls-cert", dir.filePath("none.pem"), "--tls-key",
                                             QString::fromStdString(certs.key_file)}}) {
    QProcess refused;
    kiv::testing::endWithTestProcess(refused);
    refused.start(QStringLiteral(KIV_BIN_DIR "/kiv-test-livekit"), base + bad);
    // A refused start has to end by itself, so the test waits for the exit and reads no port.
    ASSERT_TRUE(refused.waitForFinished(10000));
    EXPECT_NE(refused.exitCode(), 0);
  }
  QProcess program;
  kiv::testing::endWithTestProcess(program);
  program.start(QStringLiteral(KIV_BIN_DIR "/kiv-test-livekit"),
                base + QStringList{"--tls-cert", QString::fromStdString(certs.cert_file),
                                   "--tls-key", QString::fromStdString(certs.key_file)});
  ASSERT_TRUE(program.waitForStarted());
  ASSERT_TRUE(spinUntil([&] { return program.canReadLine(); }));
  const int port = program.readLine().trimmed().toInt();
  ASSERT_GT(port, 0);
  // The program is already running with the environment it was started with; this concerns the
  // client in the test process.
  qputenv("KIV_EXTRA_CA_FILE", QByteArray::fromStdString(certs.ca_file));
  Client anna;
  // EXPECT and not ASSERT, so that a failed join still gets to the line that removes the variable;
  // there is no fixture here to do it.
  EXPECT_TRUE(anna.join(QStringLiteral("wss://127.0.0.1:%1").arg(port),
                        kivtestlivekit::makeToken(kKey, kSecret, "anna", "Anna", "hall")));
  qunsetenv("KIV_EXTRA_CA_FILE");
  anna.room.disconnect();
  program.closeWriteChannel();
  EXPECT_TRUE(program.waitForFinished(5000));
  if (program.state() != QProcess::NotRunning) program.kill();
  EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
