// The offscreen application, a room client and a fixture for the media tests against
// the loopback LiveKit server.
#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QString>
#include <QUrl>

#include <optional>

#include "kivlivekit/room.h"
#include "kivtestlivekit/server.h"
#include "qt/event_loop.h"

namespace kivlivekit::test_support {

// Media over loopback takes a while on a loaded machine; nothing here waits
// for less than it checks.
constexpr int kMediaWaitMs = 30000;

inline QGuiApplication& offscreenApp(const char* name) {
  static int argc = 1;
  static char* argv[] = {const_cast<char*>(name), nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QGuiApplication* instance = new QGuiApplication(argc, argv);
  return *instance;
}

struct MediaClient {
  Room room;

  bool join(const QString& url, const QString& token) {
    bool done = false;
    QObject::connect(&room, &Room::connected, [&done] { done = true; });
    room.connect(QUrl(url), token);
    return kiv::testing::spinUntil([&] { return done; }, 10000);
  }

  // Runs a media call to its end; the error text, empty on success.
  template <typename Call>
  std::optional<QString> wait(Call call) {
    std::optional<QString> result;
    call([&result](const QString& error) { result = error; });
    kiv::testing::spinUntil([&] { return result.has_value(); }, kMediaWaitMs);
    return result;
  }

  // The remote publication of one source, or null.
  const TrackPublication* remote(TrackSource source) const {
    for (const auto& p : room.remoteParticipants())
      for (const auto& t : p.tracks)
        if (t.source == source) return &t;
    return nullptr;
  }

  QString localSid(TrackSource source) const {
    for (const auto& t : room.localParticipant().tracks)
      if (t.source == source) return t.sid;
    return {};
  }
};

// A loopback server for each case, and tokens for one room on it.
class LoopbackRoomTest : public ::testing::Test {
 protected:
  explicit LoopbackRoomTest(QString room) : room_(std::move(room)) {}
  void SetUp() override { ASSERT_TRUE(server.listen()); }
  QString token(const QString& identity) const {
    return kivtestlivekit::makeToken(kKey, kSecret, identity, identity, room_);
  }

  static inline const QString kKey = QStringLiteral("APIloopbackkey");
  static inline const QString kSecret =
      QStringLiteral("loopback-secret-for-the-test-server-0123456789");
  kivtestlivekit::Server server{kKey, kSecret};

 private:
  QString room_;
};

}  // namespace kivlivekit::test_support
