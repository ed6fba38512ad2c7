#pragma once

// The real worker against the homeserver test double, and the
// matrix-js-sdk peer as a second client, for the end-to-end tests.

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "chat/orvo_chat.h"
#include "kiv_testserver/homeserver.hpp"
#include "qt/child_guard.h"
#include "session_test_support.h"

namespace kiv::test {

class RealWorker {
 public:
  RealWorker() {
    app();
    server_.start();
    server_.control(
        "POST", "users",
        nlohmann::json{
            {"username", "anna"}, {"password", "correct horse"}, {"email", "anna@kiv.test"}});
    qputenv("KIV_HOMESERVER_URL", QByteArray::fromStdString(server_.base_url() + "/"));
    qputenv("KIV_EXTRA_CA_FILE", QByteArray::fromStdString(server_.ca_file()));
    qputenv("KIV_SECRET_KEY_FILE", dir_.filePath(QStringLiteral("secret.key")).toLocal8Bit());
  }
  ~RealWorker() {
    qunsetenv("KIV_HOMESERVER_URL");
    qunsetenv("KIV_EXTRA_CA_FILE");
    qunsetenv("KIV_SECRET_KEY_FILE");
    server_.stop();
  }
  QString dataDirectory() const { return dir_.filePath(QStringLiteral("kiv-worker-v1")); }
  std::string baseUrl() const { return server_.base_url(); }
  std::string caFile() const { return server_.ca_file(); }
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body) {
    return server_.control(method, path, body);
  }
  std::unique_ptr<OrvoSession> session() const {
    auto s = std::make_unique<OrvoSession>(dataDirectory());
    s->setWorkerProgram(QStringLiteral(KIV_REAL_WORKER));
    return s;
  }

 private:
  QTemporaryDir dir_;
  testserver::Homeserver server_;
};

// The matrix-js-sdk peer, driven by JSON lines.
class JsPeer {
 public:
  static bool available() {
    return QFileInfo::exists(QStringLiteral(KIV_PEER_DIR "/node_modules")) &&
           !QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty();
  }
  JsPeer(const std::string& baseUrl, const std::string& caFile) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NODE_EXTRA_CA_CERTS"), QString::fromStdString(caFile));
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(QStringLiteral(KIV_PEER_DIR));
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    kiv::testing::endWithTestProcess(process_);
    process_.start(QStringLiteral("node"),
                   {QStringLiteral("peer-cli.mjs"), QStringLiteral("--base-url"),
                    QString::fromStdString(baseUrl)});
    process_.waitForStarted(10000);
  }
  ~JsPeer() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) process_.kill();
  }
  // The answer's value; a failure of the peer fails the test.
  nlohmann::json call(nlohmann::json line, int ms = 60000) {
    line["id"] = ++counter_;
    process_.write(QByteArray::fromStdString(line.dump() + "\n"));
    nlohmann::json answer;
    spinUntil(
        [&] {
          while (process_.canReadLine()) {
            auto parsed = nlohmann::json::parse(process_.readLine().toStdString(), nullptr, false);
            if (parsed.is_object() && parsed.value("id", -1) == counter_) {
              answer = parsed;
              return true;
            }
          }
          return false;
        },
        ms);
    EXPECT_TRUE(answer.contains("value")) << line.dump() << " -> " << answer.dump();
    return answer.value("value", nlohmann::json());
  }

 private:
  QProcess process_;
  int counter_ = 0;
};

// Bob, a second account of the double, signed in on the matrix-js-sdk peer;
// `login` gets the peer's sign-in answer when given.
inline std::unique_ptr<JsPeer> bobPeer(RealWorker& real, nlohmann::json* login = nullptr) {
  real.control("POST", "users", nlohmann::json{{"username", "bob"}, {"password", "pw-bob"}});
  auto bob = std::make_unique<JsPeer>(real.baseUrl(), real.caFile());
  const nlohmann::json answer =
      bob->call({{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}});
  if (login) *login = answer;
  return bob;
}

// The chat view of a room, shown at this size; null when its newest page
// did not come.
inline std::unique_ptr<OrvoChat> shownChat(OrvoSession& session, const Room& room, QSize size) {
  OrvoChat::Inputs in;
  in.session = &session;
  in.room = room;
  auto view = std::make_unique<OrvoChat>(in);
  view->resize(size);
  view->show();
  if (!spinUntil([&] { return view->state()->history().has_value(); }, 30000)) return nullptr;
  return view;
}

// An encrypted one-to-one chat bob's client makes with anna, once anna's
// session lists it as joined and encrypted.
inline std::optional<Room> encryptedChatFromBob(RealWorker& real, OrvoSession& session, JsPeer& bob,
                                                std::string& roomId) {
  nlohmann::json options = {
      {"invite", {"@anna:localhost"}},
      {"is_direct", true},
      {"preset", "trusted_private_chat"},
      {"initial_state",
       nlohmann::json::array({{{"type", "m.room.encryption"},
                               {"state_key", ""},
                               {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
  roomId = bob.call({{"op", "createRoom"}, {"options", options}})["room_id"].get<std::string>();
  real.control("POST", "rooms/" + roomId + "/membership",
               {{"user_id", "@anna:localhost"}, {"membership", "join"}});
  std::optional<Room> room;
  spinUntil(
      [&] {
        run(session.sync(), 20000);
        for (const auto& r : session.rooms())
          if (r.id.toStdString() == roomId && r.membership == Membership::join && r.encrypted)
            room = r;
        return room.has_value();
      },
      30000);
  return room;
}

// The same chat, once bob's client has seen anna join it.
inline std::optional<Room> joinedChatFromBob(RealWorker& real, OrvoSession& session, JsPeer& bob,
                                             std::string& roomId) {
  std::optional<Room> room = encryptedChatFromBob(real, session, bob, roomId);
  if (!room) return room;
  bob.call({{"op", "waitEvent"},
            {"room", roomId},
            {"type", "m.room.member"},
            {"sender", "@anna:localhost"},
            {"timeoutMs", 30000}});
  return room;
}

// Anna signed in on a session of the real worker that polls only when asked;
// null when the restore or the sign-in failed.
inline std::unique_ptr<OrvoSession> signedInAnna(RealWorker& real) {
  auto session = real.session();
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  session->setDesktopHooks(quietDesktop());
  auto restored = run(session->restore(), 20000);
  EXPECT_FALSE(restored->error) << failureOf(restored);
  if (restored->error) return nullptr;
  auto signedIn = run(session->signIn("anna", "correct horse"), 40000);
  EXPECT_FALSE(signedIn->error) << failureOf(signedIn);
  if (signedIn->error) return nullptr;
  return session;
}

// Anna signed in on the real worker with the joined encrypted chat that bob's
// matrix-js-sdk peer made with her.
struct ChatWithBob {
  RealWorker real;
  nlohmann::json bobLogin;
  std::unique_ptr<JsPeer> bob = bobPeer(real, &bobLogin);
  std::unique_ptr<OrvoSession> session;
  std::string roomId;
  std::optional<Room> room;

  // False, the failure reported, when a step failed.
  bool start() {
    session = signedInAnna(real);
    if (!session) return false;
    room = joinedChatFromBob(real, *session, *bob, roomId);
    EXPECT_TRUE(room.has_value()) << "bob's chat did not reach anna";
    return room.has_value();
  }
};

}  // namespace kiv::test
