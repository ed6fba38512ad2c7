// The session against the real worker and the homeserver test double:
// sign in, then a new session on the same data directory restores it.

#include <csignal>

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>

#include "chat/orvo_chat.h"
#include "chat/timeline_view.h"
#include "kiv_testserver/homeserver.hpp"
#include "qt/child_guard.h"
#include "session_test_support.h"
#include "shell/home_screen.h"

using namespace kiv;
using namespace kiv::test;

namespace {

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

}  // namespace

TEST(SessionEndToEnd, SignInThenRestoreInANewSession) {
  RealWorker real;
  {
    auto session = real.session();
    auto restored = run(session->restore(), 20000);
    ASSERT_FALSE(restored->error) << failureOf(restored);
    EXPECT_FALSE(*restored->value);

    auto wrong = run(session->signIn("anna", "wrong password"), 40000);
    EXPECT_TRUE(wrong->error);
    EXPECT_TRUE(session->userId().isEmpty());

    auto signedIn = run(session->signIn("anna", "correct horse"), 40000);
    ASSERT_FALSE(signedIn->error) << failureOf(signedIn);
    EXPECT_EQ(session->userId(), "@anna:localhost");
    EXPECT_FALSE(session->deviceCode().isEmpty());
    finish(launch(session->close()), 10000);
    EXPECT_FALSE(session->hasWorker());
  }
  // The next run: the home screen restores the saved account by itself.
  OrvoHome::Options options;
  options.dataDirectory = real.dataDirectory();
  options.workerProgram = QStringLiteral(KIV_REAL_WORKER);
  auto page = std::make_unique<OrvoHome>(std::nullopt, nullptr, options);
  page->show();
  ASSERT_TRUE(spinUntil([&] { return !page->busy(); }, 40000));
  EXPECT_FALSE(page->message()) << page->message()->toStdString();
  ASSERT_TRUE(page->signedIn());
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("account"))->text(), "@anna:localhost");
  EXPECT_EQ(page->session()->userId(), "@anna:localhost");
  finish(launch(page->session()->close()), 10000);
}

TEST(SessionEndToEnd, APeersMessageRaisesTheUnreadCount) {
  RealWorker real;
  real.control("POST", "users", nlohmann::json{{"username", "bob"}, {"password", "pw-bob"}});
  auto session = real.session();
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  std::vector<int> badge;
  std::vector<std::string> shown;
  session->setDesktopHooks({[&](int n) { badge.push_back(n); },
                            [&](const QString& p) { shown.push_back(p.toStdString()); },
                            [](const QString&, const QString&) {}});
  ASSERT_FALSE(run(session->restore(), 20000)->error);
  auto signedIn = run(session->signIn("anna", "correct horse"), 40000);
  ASSERT_FALSE(signedIn->error) << failureOf(signedIn);
  ASSERT_TRUE(spinUntil([&] { return session->nextSince().has_value(); }, 20000));

  nlohmann::json body = {
      {"creator", "@bob:localhost"},
      {"name", "Друзья"},
      {"initial_state",
       nlohmann::json::array({{{"type", "m.room.encryption"},
                               {"state_key", ""},
                               {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
  const std::string roomId = real.control("POST", "rooms", body)["room_id"].get<std::string>();
  real.control("POST", "rooms/" + roomId + "/membership",
               {{"user_id", "@anna:localhost"}, {"membership", "join"}});
  auto listed = [&]() -> std::optional<Room> {
    for (const auto& r : session->rooms()) {
      if (r.id.toStdString() == roomId) return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        return listed().has_value();
      },
      30000));
  EXPECT_EQ(session->unread(*listed()), 0);

  // A message the worker cannot read yet still counts.
  auto message = [&] {
    return real
        .control("POST", "rooms/" + roomId + "/events",
                 {{"sender", "@bob:localhost"},
                  {"type", "m.room.encrypted"},
                  {"content",
                   {{"algorithm", "m.megolm.v1.aes-sha2"},
                    {"ciphertext", "AAAA"},
                    {"session_id", "s"},
                    {"sender_key", "k"},
                    {"device_id", "BOBDEV"}}}})["event_id"]
        .get<std::string>();
  };
  const std::string first = message();
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        return session->unread(*listed()) == 1;
      },
      30000));
  EXPECT_EQ(badge.back(), 1);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), roomId + "\n" + first + "\n1");
  message();
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        return session->unread(*listed()) == 2;
      },
      30000));
  EXPECT_EQ(session->unreadTotal(), 2);
  session->markRead(*listed());
  EXPECT_EQ(session->unread(*listed()), 0);
  EXPECT_EQ(badge.back(), 0);
  finish(launch(session->close()), 10000);
}

// An encrypted one-to-one chat bob's client makes with anna, once anna's
// session lists it as joined and encrypted.
std::optional<Room> encryptedChatFromBob(RealWorker& real, OrvoSession& session, JsPeer& bob,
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

TEST(SessionEndToEnd, ATextFromTheOutboxArrivesAtThePeer) {
  if (!JsPeer::available())
    GTEST_SKIP() << "Node.js or the matrix-js-sdk peer is missing (scripts/setup)";
  RealWorker real;
  real.control("POST", "users", nlohmann::json{{"username", "bob"}, {"password", "pw-bob"}});
  JsPeer bob(real.baseUrl(), real.caFile());
  bob.call({{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}});

  auto session = real.session();
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  session->setDesktopHooks(quietDesktop());
  ASSERT_FALSE(run(session->restore(), 20000)->error);
  auto signedIn = run(session->signIn("anna", "correct horse"), 40000);
  ASSERT_FALSE(signedIn->error) << failureOf(signedIn);

  std::string roomId;
  const std::optional<Room> room = encryptedChatFromBob(real, *session, bob, roomId);
  ASSERT_TRUE(room.has_value());
  ASSERT_TRUE(room->encrypted);

  // Queued, then sent by the next pass's resume.
  session->prepareText(*room, "Привет, Боб");
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        const auto pending = session->pendingDeliveries(*room);
        return pending.isEmpty() || pending[0].failed || pending[0].retry;
      },
      60000));
  ASSERT_TRUE(session->pendingDeliveries(*room).isEmpty()) << "the worker refused the text";
  auto got = bob.call(
      {{"op", "waitEvent"}, {"room", roomId}, {"body", "Привет, Боб"}, {"timeoutMs", 30000}});
  EXPECT_EQ(got["sender"], "@anna:localhost");
  EXPECT_EQ(got["encrypted"], true);
  finish(launch(session->close()), 10000);
}

TEST(SessionEndToEnd, ASessionEndedOnTheServerShowsTheFormForTheSameAccountAndTheLogHasNoSecret) {
  RealWorker real;
  QTemporaryDir state;
  qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
  const QString log = state.filePath(QStringLiteral("KIV/Diagnostics/worker.log"));
  {
    auto session = real.session();
    auto wrong = run(session->signIn("anna", "wrong password"), 40000);
    EXPECT_EQ(failureOf(wrong), "user:invalid login:Неверный логин или пароль.");
    auto signedIn = run(session->signIn("anna", "correct horse"), 40000);
    ASSERT_FALSE(signedIn->error) << failureOf(signedIn);
    finish(launch(session->close()), 10000);
  }
  // The server has ended the session: its token is refused everywhere.
  real.control("POST", "faults",
               {{"path", "/sync$|/whoami$"},
                {"count", 2},
                {"status", 401},
                {"body", {{"errcode", "M_UNKNOWN_TOKEN"}, {"soft_logout", false}}}});
  OrvoHome::Options options;
  options.dataDirectory = real.dataDirectory();
  options.workerProgram = QStringLiteral(KIV_REAL_WORKER);
  auto page = std::make_unique<OrvoHome>(std::nullopt, nullptr, options);
  page->show();
  ASSERT_TRUE(
      spinUntil([&] { return !page->busy() && !page->signedIn() && page->message(); }, 40000));
  EXPECT_EQ(page->message()->toStdString(),
            "Сеанс завершён на сервере. Войди снова, чтобы продолжить.");
  auto* login = page->findChild<QLineEdit*>(QStringLiteral("login"));
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->text(), "anna");
  page->findChild<QLineEdit*>(QStringLiteral("password"))->setText(QStringLiteral("correct horse"));
  page->authenticate();
  ASSERT_TRUE(spinUntil([&] { return page->signedIn() && !page->busy(); }, 40000))
      << (page->message() ? page->message()->toStdString() : "");
  finish(launch(page->session()->close()), 10000);

  // One line per failure, with the call and its answer, and no secret.
  QFile file(log);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << log.toStdString();
  const std::string text = file.readAll().toStdString();
  EXPECT_NE(text.find("op=login code=\"invalid login\" step=\"POST /_matrix/client/v3/login\" "
                      "status=403 errcode=M_FORBIDDEN"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("op=sync code=\"session ended\""), std::string::npos) << text;
  for (const char* secret : {"wrong password", "correct horse", "Bearer"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  qunsetenv("XDG_STATE_HOME");
}

TEST(SessionEndToEnd, OrganizerPinsBlockInviteJoinAndLeaveReachTheAccount) {
  RealWorker real;
  real.control("POST", "users", nlohmann::json{{"username", "bob"}, {"password", "pw-bob"}});
  auto session = real.session();
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  session->setDesktopHooks(quietDesktop());
  ASSERT_FALSE(run(session->restore(), 20000)->error);
  auto signedIn = run(session->signIn("anna", "correct horse"), 40000);
  ASSERT_FALSE(signedIn->error) << failureOf(signedIn);

  // Bob's invitation to a one-to-one chat.
  nlohmann::json body = {
      {"creator", "@bob:localhost"},
      {"invite", {"@anna:localhost"}},
      {"is_direct", true},
      {"initial_state",
       nlohmann::json::array({{{"type", "m.room.encryption"},
                               {"state_key", ""},
                               {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
  const std::string roomId = real.control("POST", "rooms", body)["room_id"].get<std::string>();
  auto listed = [&](Membership wanted) -> std::optional<Room> {
    for (const auto& r : session->rooms()) {
      if (r.id.toStdString() == roomId && r.membership == wanted) return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        return session->organizerReady() && listed(Membership::invite).has_value();
      },
      30000));

  // Blocking the inviter and lifting it again, then accepting.
  auto blocked = run(session->blockContact(*listed(Membership::invite), true), 40000);
  ASSERT_FALSE(blocked->error) << failureOf(blocked);
  const nlohmann::json user = real.control("GET", "users/@anna:localhost", {});
  EXPECT_NE(user.dump().find("m.ignored_user_list"), std::string::npos);
  ASSERT_FALSE(run(session->blockContact(*listed(Membership::invite), false), 40000)->error);
  auto joined = run(session->join(*listed(Membership::invite)), 40000);
  ASSERT_FALSE(joined->error) << failureOf(joined);
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        return listed(Membership::join).has_value();
      },
      30000));

  // The queued pin, archive flag and folder leave the queue.
  const Room room = *listed(Membership::join);
  ASSERT_TRUE(session->toggleChatPin(room));
  session->setArchived(room, true);
  session->saveChatFolder(std::nullopt, QStringLiteral("Семья"), {room.id});
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        return !session->pinSyncPending() && session->storedMap("organizerPending").empty();
      },
      40000))
      << session->storedMap("organizerPending").dump();
  const std::string account = real.control("GET", "users/@anna:localhost", {}).dump();
  EXPECT_NE(account.find("app.kiv.pinned_chats"), std::string::npos);
  EXPECT_NE(account.find("app.kiv.organizer."), std::string::npos);

  // A chat of her own, and leaving the one she joined.
  auto invited = run(session->invite(QStringLiteral("bob")), 40000);
  ASSERT_FALSE(invited->error) << failureOf(invited);
  EXPECT_TRUE(invited->value->startsWith(QLatin1Char('!')));
  auto left = run(session->leave(room), 40000);
  ASSERT_FALSE(left->error) << failureOf(left);
  const nlohmann::json stored = real.control("GET", "rooms/" + roomId, {});
  std::string membership;
  for (const auto& e : stored["events"]) {
    if (e["type"] == "m.room.member" && e.value("state_key", "") == "@anna:localhost")
      membership = e["content"]["membership"];
  }
  EXPECT_EQ(membership, "leave");
  finish(launch(session->close()), 10000);
}

TEST(SessionEndToEnd, TheOpenChatViewShowsAPeersEncryptedMessagesInOrder) {
  if (!JsPeer::available())
    GTEST_SKIP() << "Node.js or the matrix-js-sdk peer is missing (scripts/setup)";
  RealWorker real;
  real.control("POST", "users", nlohmann::json{{"username", "bob"}, {"password", "pw-bob"}});
  JsPeer bob(real.baseUrl(), real.caFile());
  bob.call({{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}});

  auto session = real.session();
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  session->setDesktopHooks(quietDesktop());
  ASSERT_FALSE(run(session->restore(), 20000)->error);
  auto signedIn = run(session->signIn("anna", "correct horse"), 40000);
  ASSERT_FALSE(signedIn->error) << failureOf(signedIn);

  std::string roomId;
  const std::optional<Room> room = encryptedChatFromBob(real, *session, bob, roomId);
  ASSERT_TRUE(room.has_value());
  bob.call({{"op", "waitEvent"},
            {"room", roomId},
            {"type", "m.room.member"},
            {"sender", "@anna:localhost"},
            {"timeoutMs", 30000}});

  OrvoChat::Inputs in;
  in.session = session.get();
  in.room = *room;
  auto view = std::make_unique<OrvoChat>(in);
  view->resize(700, 600);
  view->show();
  ASSERT_TRUE(spinUntil([&] { return view->state()->history().has_value(); }, 30000));

  for (const char* body : {"один", "два", "три"})
    bob.call(
        {{"op", "send"}, {"room", roomId}, {"content", {{"msgtype", "m.text"}, {"body", body}}}});
  QStringList bodies;
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        spinFor(200);
        bodies.clear();
        for (const auto& m : *view->state()->history())
          if (m.sender == QStringLiteral("@bob:localhost")) bodies << m.body;
        return bodies.size() >= 3;
      },
      60000))
      << bodies.join(QLatin1Char(',')).toStdString();
  EXPECT_EQ(bodies,
            (QStringList{QStringLiteral("три"), QStringLiteral("два"), QStringLiteral("один")}));
  // Drawn bottom-up: the newest message lowest on screen.
  auto* timeline = view->state()->timeline();
  timeline->viewport()->repaint();
  const auto& history = *view->state()->history();
  const auto newest = timeline->tileRect(*history[0].id);
  const auto oldest = timeline->tileRect(*history[2].id);
  ASSERT_TRUE(newest && oldest);
  EXPECT_GT(newest->top(), oldest->top());
  view.reset();
  finish(launch(session->close()), 10000);
}

// The worker killed at each step of a pass: between passes, while the sync
// waits at the server (the position not stored), while a limited timeline's
// back-fill waits (the position stored, the answer never written) and right
// after the answer (the interface state not yet written back). The restarted
// worker starts at the position the session took, so every message counts
// exactly once.
TEST(SessionEndToEnd, AWorkerKilledAtAnyStepOfAPassCountsEveryMessageOnce) {
  RealWorker real;
  real.control("POST", "users", nlohmann::json{{"username", "bob"}, {"password", "pw-bob"}});
  auto session = real.session();
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  session->setRestartDelay(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
  int restarts = 0;
  QObject::connect(session.get(), &OrvoSession::workerRestarted, [&] { ++restarts; });
  ASSERT_FALSE(run(session->restore(), 20000)->error);
  auto signedIn = run(session->signIn("anna", "correct horse"), 40000);
  ASSERT_FALSE(signedIn->error) << failureOf(signedIn);
  ASSERT_TRUE(spinUntil([&] { return session->nextSince().has_value(); }, 20000));

  nlohmann::json room = {
      {"creator", "@bob:localhost"},
      {"name", "Друзья"},
      {"initial_state",
       nlohmann::json::array({{{"type", "m.room.encryption"},
                               {"state_key", ""},
                               {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
  const std::string roomId = real.control("POST", "rooms", room)["room_id"].get<std::string>();
  real.control("POST", "rooms/" + roomId + "/membership",
               {{"user_id", "@anna:localhost"}, {"membership", "join"}});
  auto listed = [&]() -> std::optional<Room> {
    for (const auto& r : session->rooms())
      if (r.id.toStdString() == roomId) return r;
    return std::nullopt;
  };
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        return listed().has_value();
      },
      30000));

  // Messages the worker cannot read count all the same.
  int sent = 0;
  auto messages = [&](int n) {
    for (int i = 0; i < n; ++i) {
      real.control("POST", "rooms/" + roomId + "/events",
                   {{"sender", "@bob:localhost"},
                    {"type", "m.room.encrypted"},
                    {"content",
                     {{"algorithm", "m.megolm.v1.aes-sha2"},
                      {"ciphertext", "AAAA" + std::to_string(++sent)},
                      {"session_id", "s"},
                      {"sender_key", "k"},
                      {"device_id", "BOBDEV"}}}});
    }
  };
  // Polls until the count reaches `sent`, then one more pass must keep it.
  auto countsEveryMessageOnce = [&](const char* step) {
    SCOPED_TRACE(step);
    const bool reached = spinUntil(
        [&] {
          run(session->sync(), 20000);
          return session->unread(*listed()) >= sent;
        },
        40000);
    run(session->sync(), 20000);
    EXPECT_TRUE(reached);
    EXPECT_EQ(session->unread(*listed()), sent);
  };
  auto killWorker = [&] {
    const int before = restarts;
    ASSERT_GT(session->workerPid(), 0);
    ::kill(static_cast<pid_t>(session->workerPid()), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return restarts > before; }, 40000));
  };
  // A fault leaves the double's list once its request arrived; its answer
  // then waits until the server stops.
  auto holdUntilReached = [&](const std::string& path) {
    real.control("POST", "faults", {{"path", path}, {"delay_ms", 600000}});
    launch(session->sync());
    ASSERT_TRUE(
        spinUntil([&] { return real.control("GET", "faults", {})["faults"].empty(); }, 20000));
  };

  messages(1);
  countsEveryMessageOnce("no kill");
  messages(1);
  ASSERT_NO_FATAL_FAILURE(killWorker());
  countsEveryMessageOnce("between passes");

  messages(1);
  ASSERT_NO_FATAL_FAILURE(holdUntilReached("/sync$"));
  ASSERT_NO_FATAL_FAILURE(killWorker());
  countsEveryMessageOnce("the sync at the server");

  // More than the timeline limit of a pass, so the pass back-fills.
  messages(101);
  ASSERT_NO_FATAL_FAILURE(holdUntilReached("/messages$"));
  ASSERT_NO_FATAL_FAILURE(killWorker());
  countsEveryMessageOnce("the position stored, the answer lost");

  // Killed as soon as the pass is applied, inside the state's 400 ms write delay.
  messages(1);
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        return session->unread(*listed()) >= sent;
      },
      40000));
  ASSERT_NO_FATAL_FAILURE(killWorker());
  countsEveryMessageOnce("the answer applied, the state not written back");
  messages(1);
  countsEveryMessageOnce("a new message after the restarts");
  finish(launch(session->close()), 10000);
}
