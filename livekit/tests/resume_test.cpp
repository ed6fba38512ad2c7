// A lost signalling connection resumed as the same participant, against the
// loopback server: what the others see, what the server refuses, the leave
// actions, the refreshed token and the limit of attempts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <optional>

#include "kivlivekit/room.h"
#include "kivtestlivekit/server.h"
#include "qt/event_loop.h"

using kiv::testing::spinUntil;
using kivlivekit::ConnectionState;
using kivlivekit::DisconnectReason;
using kivlivekit::Room;

namespace {

const QString kKey = QStringLiteral("APItestkey");
const QString kSecret = QStringLiteral("test-secret-for-the-loopback-server-0123456789");

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "livekit_resume_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = new QCoreApplication(argc, argv);
  return *instance;
}

QString token(const QString& identity, qint64 ttl = 600) {
  return kivtestlivekit::makeToken(kKey, kSecret, identity, identity.toUpper(), "lounge", ttl);
}

// One client and everything it was told.
struct Client {
  Room room;
  std::optional<DisconnectReason> ended;
  int connected = 0;
  int reconnecting = 0;
  int reconnected = 0;
  QStringList joined;  // identities
  QStringList left;    // identities

  Client() {
    QObject::connect(&room, &Room::connected, [this] { ++connected; });
    QObject::connect(&room, &Room::disconnected, [this](DisconnectReason r) { ended = r; });
    QObject::connect(&room, &Room::reconnecting, [this] {
      ++reconnecting;
      EXPECT_EQ(room.state(), ConnectionState::Reconnecting);
    });
    QObject::connect(&room, &Room::reconnected, [this] {
      ++reconnected;
      EXPECT_EQ(room.state(), ConnectionState::Connected);
    });
    QObject::connect(&room, &Room::participantConnected, [this](const QString& sid) {
      joined.push_back(room.participantBySid(sid)->identity);
    });
    QObject::connect(&room, &Room::participantDisconnected,
                     [this](const QString&, const QString& identity) { left.push_back(identity); });
  }

  bool join(const QString& url, const QString& tokenText) {
    room.connect(QUrl(url), tokenText);
    return spinUntil([this] { return connected > 0 || ended.has_value(); }) && connected > 0;
  }
};

class LiveKitResume : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(server.listen());
    ASSERT_TRUE(anna.join(server.url(), token("anna")));
    ASSERT_TRUE(boris.join(server.url(), token("boris")));
    ASSERT_TRUE(spinUntil([&] { return anna.joined == QStringList{"boris"}; }));
  }
  kivtestlivekit::Server server{kKey, kSecret};
  Client anna, boris;
};

TEST_F(LiveKitResume, DroppedConnectionResumesAsTheSameParticipant) {
  int serverJoins = 0;
  QObject::connect(&server, &kivtestlivekit::Server::participantJoined, [&] { ++serverJoins; });
  const QString sid = boris.room.localParticipant().sid;
  ASSERT_TRUE(server.dropConnection("boris"));
  // What happens in the room meanwhile reaches Boris after his resume.
  Client carol;
  ASSERT_TRUE(carol.join(server.url(), token("carol")));
  ASSERT_TRUE(spinUntil([&] { return boris.reconnected == 1; }));
  EXPECT_EQ(boris.reconnecting, 1);
  EXPECT_EQ(boris.connected, 1);
  EXPECT_FALSE(boris.ended.has_value());
  EXPECT_EQ(boris.room.localParticipant().sid, sid);
  ASSERT_TRUE(spinUntil([&] { return boris.joined == QStringList{"carol"}; }));
  ASSERT_EQ(boris.room.remoteParticipants().size(), 2);
  EXPECT_EQ(boris.room.remoteParticipants().front().identity, "anna");

  // The others never saw Boris leave or join again.
  ASSERT_TRUE(spinUntil([&] { return anna.joined == (QStringList{"boris", "carol"}); }));
  EXPECT_TRUE(anna.left.isEmpty());
  EXPECT_EQ(serverJoins, 1);  // Carol's
  EXPECT_EQ(server.participants("lounge"), (QStringList{"anna", "boris", "carol"}));

  // The resumed connection is the one the room goes on with.
  boris.room.disconnect();
  EXPECT_EQ(boris.ended, DisconnectReason::ClientInitiated);
  ASSERT_TRUE(spinUntil([&] { return anna.left == QStringList{"boris"}; }));
  ASSERT_TRUE(spinUntil([&] { return carol.left == QStringList{"boris"}; }));
}

TEST_F(LiveKitResume, ResumeAfterTheGracePeriodIsRefused) {
  server.setResumeGrace(0);
  ASSERT_TRUE(server.dropConnection("boris"));
  ASSERT_TRUE(spinUntil([&] { return boris.ended.has_value(); }));
  // The server asked for a full rejoin: reported so the caller joins again.
  EXPECT_EQ(*boris.ended, DisconnectReason::StateMismatch);
  EXPECT_TRUE(kivlivekit::isRetryable(*boris.ended));
  EXPECT_EQ(boris.reconnecting, 1);
  EXPECT_EQ(boris.reconnected, 0);
  EXPECT_EQ(boris.room.state(), ConnectionState::Disconnected);
  EXPECT_TRUE(boris.room.remoteParticipants().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return anna.left == QStringList{"boris"}; }));
  EXPECT_EQ(server.participants("lounge"), QStringList{"anna"});
  // And the rejoin works.
  boris.ended.reset();
  ASSERT_TRUE(boris.join(server.url(), token("boris")));
  ASSERT_TRUE(spinUntil([&] { return anna.joined == (QStringList{"boris", "boris"}); }));
}

// A leave from the server with an action: resume, or rejoin in full.
TEST(LiveKitResumeLeave, ActionsAreFollowed) {
  app();
  struct Case {
    const char* what;
    int reason;
    int action;
    std::optional<DisconnectReason> ended;  // none: resumed
  };
  const Case cases[] = {
      {"resume", 0, 1, std::nullopt},
      {"rejoin, state mismatch", 6, 2, DisconnectReason::StateMismatch},
      {"rejoin, server shutdown", 3, 2, DisconnectReason::ServerShutdown},
      {"rejoin, unspecified", 0, 2, DisconnectReason::Unknown},
      // A rejoin request is always one the caller may follow.
      {"rejoin, removed", 4, 2, DisconnectReason::Disconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kivtestlivekit::Server server{kKey, kSecret};
    ASSERT_TRUE(server.listen());
    Client anna, boris;
    ASSERT_TRUE(anna.join(server.url(), token("anna")));
    ASSERT_TRUE(boris.join(server.url(), token("boris")));
    ASSERT_TRUE(server.leave("boris", c.reason, c.action));
    if (!c.ended) {
      ASSERT_TRUE(spinUntil([&] { return boris.reconnected == 1; }));
      EXPECT_FALSE(boris.ended.has_value());
      EXPECT_EQ(boris.reconnecting, 1);
      EXPECT_EQ(server.participants("lounge"), (QStringList{"anna", "boris"}));
      boris.room.disconnect();
      ASSERT_TRUE(spinUntil([&] { return anna.left == QStringList{"boris"}; }));
      continue;
    }
    ASSERT_TRUE(spinUntil([&] { return boris.ended.has_value(); }));
    EXPECT_EQ(*boris.ended, *c.ended) << kivlivekit::reasonName(*boris.ended);
    EXPECT_TRUE(kivlivekit::isRetryable(*boris.ended));
    EXPECT_EQ(boris.reconnecting, 0);
    ASSERT_TRUE(spinUntil([&] { return anna.left == QStringList{"boris"}; }));
  }
}

TEST_F(LiveKitResume, RefreshedTokenIsPresentedOnResume) {
  const QString first = server.presentedToken("boris");
  EXPECT_FALSE(first.isEmpty());
  const QString refreshed = server.refreshToken("boris");
  ASSERT_FALSE(refreshed.isEmpty());
  ASSERT_NE(refreshed, first);
  // A message after the refresh on the same connection: once Boris has it,
  // he has the refresh too.
  ASSERT_TRUE(server.setSpeakers("lounge", {{"anna", 0.5f}}));
  ASSERT_TRUE(spinUntil([&] { return boris.room.activeSpeakers().size() == 1; }));
  ASSERT_TRUE(server.dropConnection("boris"));
  ASSERT_TRUE(spinUntil([&] { return boris.reconnected == 1; }));
  EXPECT_EQ(server.presentedToken("boris"), refreshed);
}

TEST_F(LiveKitResume, UnansweredKeepAliveResumes) {
  // The keep-alive was set at the joins: rejoin both with short ones.
  anna.room.disconnect();
  boris.room.disconnect();
  server.setPing(1, 2);
  Client carol, dan;
  ASSERT_TRUE(carol.join(server.url(), token("carol")));
  ASSERT_TRUE(dan.join(server.url(), token("dan")));
  server.setAnswerPings(false);
  ASSERT_TRUE(spinUntil([&] { return carol.reconnected >= 1 && dan.reconnected >= 1; }, 20000));
  server.setAnswerPings(true);
  int pongs = 0;
  QObject::connect(&carol.room, &Room::pingMeasured, [&] { ++pongs; });
  ASSERT_TRUE(spinUntil([&] { return pongs >= 2; }, 20000));
  EXPECT_FALSE(carol.ended.has_value());
  EXPECT_FALSE(dan.ended.has_value());
  EXPECT_EQ(carol.connected, 1);
  EXPECT_TRUE(carol.left.isEmpty());
  EXPECT_EQ(server.participants("lounge"), (QStringList{"carol", "dan"}));
}

// A server that is gone for good: every attempt fails, then the room ends.
TEST(LiveKitResumeLimits, AttemptsRunOutAndLeavingStopsThem) {
  app();
  auto server = std::make_unique<kivtestlivekit::Server>(kKey, kSecret);
  ASSERT_TRUE(server->listen());
  const quint16 port = server->port();
  Client anna, boris;
  anna.room.setReconnectDelays({200, 50, 50});
  boris.room.setReconnectDelays({60000});
  ASSERT_TRUE(anna.join(server->url(), token("anna")));
  ASSERT_TRUE(boris.join(server->url(), token("boris")));

  // The port now reads each request and closes the connection without an
  // answer; it counts the signalling requests.
  server.reset();
  QTcpServer closer;
  ASSERT_TRUE(closer.listen(QHostAddress::LocalHost, port));
  int accepted = 0;
  QObject::connect(&closer, &QTcpServer::pendingConnectionAvailable, [&] {
    while (QTcpSocket* socket = closer.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [&accepted, socket] {
        if (!socket->canReadLine()) return;
        if (socket->readLine().startsWith("GET /rtc?")) ++accepted;
        socket->abort();
        socket->deleteLater();
      });
    }
  });

  ASSERT_TRUE(spinUntil([&] { return anna.ended.has_value(); }, 20000));
  EXPECT_EQ(*anna.ended, DisconnectReason::ReconnectAttemptsExceeded);
  EXPECT_FALSE(kivlivekit::isRetryable(*anna.ended));
  EXPECT_EQ(anna.reconnecting, 1);
  EXPECT_EQ(anna.reconnected, 0);
  EXPECT_EQ(anna.room.state(), ConnectionState::Disconnected);
  EXPECT_EQ(accepted, 3);

  // Leaving while the room waits for its next attempt ends it at once.
  ASSERT_TRUE(spinUntil([&] { return boris.reconnecting == 1; }));
  EXPECT_EQ(boris.room.state(), ConnectionState::Reconnecting);
  boris.room.disconnect();
  EXPECT_EQ(boris.ended, DisconnectReason::ClientInitiated);
  EXPECT_EQ(boris.room.state(), ConnectionState::Disconnected);
  EXPECT_EQ(accepted, 3);
}

}  // namespace
