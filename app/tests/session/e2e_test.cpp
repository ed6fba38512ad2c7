// The session against the real worker and the homeserver test double:
// sign in, then a new session on the same data directory restores it.

#include <csignal>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QToolButton>
#include <QStandardPaths>

#include "chat/device_code_dialog.h"
#include "chat/orvo_chat.h"
#include "chat/timeline_view.h"
#include "composer/composer.h"
#include "e2e_support.h"
#include "shell/home_screen.h"

using namespace kiv;
using namespace kiv::test;

// Two runs of the program share one data directory, which `real` owns for the whole test. The
// inner block signs in with a bare session and closes it; the home screen then has only the stored
// files to find the account with, since the first session object is gone by then.
TEST(SessionEndToEnd, SignInThenRestoreInANewSession) {
  RealWorker real;
  {
    auto session = real.session();
    auto restored = run(session->restore(), 20000);
    ASSERT_FALSE(restored->error) << failureOf(restored);
    // Restoring from an empty directory is no error: the call succeeds with the value false,
    // meaning no account was there to take up.
    EXPECT_FALSE(*restored->value);

    // The refused attempt comes first on purpose: it must leave no user id behind, and the same
    // session must still accept the right password afterwards.
    auto wrong = run(session->signIn("anna", "wrong password"), 40000);
    EXPECT_TRUE(wrong->error);
    EXPECT_TRUE(session->userId().isEmpty());

    auto signedIn = run(session->signIn("anna", "correct horse"), 40000);
    ASSERT_FALSE(signedIn->error) << failureOf(signedIn);
    EXPECT_EQ(session->userId(), "@anna:localhost");
    EXPECT_FALSE(session->deviceCode().isEmpty());
    // The close is awaited and the worker checked to be gone before the home screen starts its own
    // worker on the same directory.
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
  // GoogleTest evaluates the streamed part only when the expectation fails, so the message is
  // dereferenced only when there is one.
  EXPECT_FALSE(page->message()) << page->message()->toStdString();
  ASSERT_TRUE(page->signedIn());
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("account"))->text(), "@anna:localhost");
  EXPECT_EQ(page->session()->userId(), "@anna:localhost");
  finish(launch(page->session()->close()), 10000);
}

// Bob is only an account on the server here. His room and messages are written through the control
// calls, so this test needs neither Node.js nor the peer.
TEST(SessionEndToEnd, APeersMessageRaisesTheUnreadCount) {
  RealWorker real;
  real.control("POST", "users", nlohmann::json{{"username", "bob"}, {"password", "pw-bob"}});
  auto session = real.session();
  // Ten minutes is longer than the waits of this test, so the passes after sign-in come from the
  // explicit `sync()` calls and the counts can be checked between them.
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  std::vector<int> badge;
  std::vector<std::string> shown;
  // The hooks record what the desktop would be told: the first collects badge numbers, the second
  // the notification payloads. Both vectors are captured by reference and must live as long as the
  // session may call the hooks.
  session->setDesktopHooks({[&](int n) { badge.push_back(n); },
                            [&](const QString& p) { shown.push_back(p.toStdString()); },
                            [](const QString&, const QString&) {}});
  ASSERT_FALSE(run(session->restore(), 20000)->error);
  auto signedIn = run(session->signIn("anna", "correct horse"), 40000);
  ASSERT_FALSE(signedIn->error) << failureOf(signedIn);
  // Wait for a stored sync position before creating the room, so that the room and its messages
  // arrive as news after that position and not as part of the first sync.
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
  // Looks the room up again on every call, so the result reflects the latest pass. It is empty
  // until the room is listed; the dereferences further down rely on the wait that follows.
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
    // Returns the event id the server gave the message. The ids are needed below for the
    // notification payload and for the order in the chat.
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
  // The payload is three lines: the room id, the id of the message that raised it, and 1.
  EXPECT_EQ(shown.back(), roomId + "\n" + first + "\n1");
  const std::string second = message();
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        return session->unread(*listed()) == 2;
      },
      30000));
  EXPECT_EQ(session->unreadTotal(), 2);
  // Reading takes effect locally and at once: the room's count and the badge drop from 2 to 0 with
  // no pass in between.
  session->markRead(*listed());
  EXPECT_EQ(session->unread(*listed()), 0);
  EXPECT_EQ(badge.back(), 0);

  // The chat shows both where they were sent, as messages whose key is missing.
  auto view = shownChat(*session, *listed(), {700, 600});
  ASSERT_TRUE(view);
  QStringList unreadable;
  for (const auto& m : *view->state()->history())
    if (m.unreadable == QStringLiteral("missing") && m.sender == QStringLiteral("@bob:localhost"))
      unreadable << *m.id;
  // History runs newest first, so the second message is expected before the first.
  EXPECT_EQ(unreadable,
            (QStringList{QString::fromStdString(second), QString::fromStdString(first)}));
  // The view was given a pointer to the session, so it goes before the session is closed and
  // destroyed.
  view.reset();
  finish(launch(session->close()), 10000);
}

TEST(SessionEndToEnd, ATextFromTheOutboxArrivesAtThePeer) {
  if (!JsPeer::available())
    GTEST_SKIP() << "Node.js or the matrix-js-sdk peer is missing (scripts/setup)";
  // Declared first and therefore destroyed last: the peer and the session are gone before the
  // server stops and the environment variables are unset.
  RealWorker real;
  auto peer = bobPeer(real);
  JsPeer& bob = *peer;

  auto session = signedInAnna(real);
  ASSERT_TRUE(session);

  std::string roomId;
  // This helper does not wait until bob's client has seen anna join. Bob only receives here, so
  // the test can go on as soon as anna's side lists the encrypted chat.
  const std::optional<Room> room = encryptedChatFromBob(real, *session, bob, roomId);
  ASSERT_TRUE(room.has_value());
  ASSERT_TRUE(room->encrypted);

  // Queued, then sent by the next pass's resume.
  session->prepareText(*room, "Привет, Боб");
  // The wait ends when the queue is empty, but also when the text is marked failed or to be
  // retried. A refusal thus shows up at once in the next assertion instead of after 60 seconds.
  // `pending[0]` is read only after the empty case is ruled out.
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        const auto pending = session->pendingDeliveries(*room);
        return pending.isEmpty() || pending[0].failed || pending[0].retry;
      },
      60000));
  ASSERT_TRUE(session->pendingDeliveries(*room).isEmpty()) << "the worker refused the text";
  // The peer waits for the readable body, so a match means that bob's client could decrypt the
  // text, while `encrypted` shows that it did not travel as plain text.
  auto got = bob.call(
      {{"op", "waitEvent"}, {"room", roomId}, {"body", "Привет, Боб"}, {"timeoutMs", 30000}});
  EXPECT_EQ(got["sender"], "@anna:localhost");
  EXPECT_EQ(got["encrypted"], true);
  finish(launch(session->close()), 10000);
}

TEST(SessionEndToEnd, ASessionEndedOnTheServerShowsTheFormForTheSameAccountAndTheLogHasNoSecret) {
  RealWorker real;
  QTemporaryDir state;
  // Set before the first session exists, because the log path below lies under this directory and
  // a worker takes its environment when it starts.
  qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
  const QString log = state.filePath(QStringLiteral("KIV/Diagnostics/worker.log"));
  {
    auto session = real.session();
    auto wrong = run(session->signIn("anna", "wrong password"), 40000);
    // The middle part, "invalid login", is the same code that the log line checked at the end must
    // carry.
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
  // The data directory still holds a complete account; only the server refuses its token. The page
  // therefore starts a normal restore and runs into the 401 answers set up above.
  OrvoHome::Options options;
  options.dataDirectory = real.dataDirectory();
  options.workerProgram = QStringLiteral(KIV_REAL_WORKER);
  auto page = std::make_unique<OrvoHome>(std::nullopt, nullptr, options);
  page->show();
  // All three conditions are needed: a page that is idle may also be signed in, and the message
  // must exist because the next check dereferences it.
  ASSERT_TRUE(
      spinUntil([&] { return !page->busy() && !page->signedIn() && page->message(); }, 40000));
  EXPECT_EQ(page->message()->toStdString(),
            "Сеанс завершён на сервере. Войди снова, чтобы продолжить.");
  auto* login = page->findChild<QLineEdit*>(QStringLiteral("login"));
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->text(), "anna");
  // Only the password is typed. The login stays as the page filled it in, so signing in also shows
  // that the prefilled name is usable.
  page->findChild<QLineEdit*>(QStringLiteral("password"))->setText(QStringLiteral("correct horse"));
  page->authenticate();
  ASSERT_TRUE(spinUntil([&] { return page->signedIn() && !page->busy(); }, 40000))
      << (page->message() ? page->message()->toStdString() : "");
  finish(launch(page->session()->close()), 10000);

  // One line per failure, with the call and its answer, and no secret.
  QFile file(log);
  // Read only after both sessions have closed. The file must hold lines from two workers: the
  // refused login of the first run and the ended session of the second.
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << log.toStdString();
  const std::string text = file.readAll().toStdString();
  EXPECT_NE(text.find("op=login code=\"invalid login\" step=\"POST /_matrix/client/v3/login\" "
                      "status=403 errcode=M_FORBIDDEN"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("op=sync code=\"session ended\""), std::string::npos) << text;
  // Both passwords were really used above, the wrong one included. "Bearer" is the word that
  // precedes an access token in an HTTP Authorization header, so finding it would mean that a
  // request header was logged.
  for (const char* secret : {"wrong password", "correct horse", "Bearer"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  qunsetenv("XDG_STATE_HOME");
}

TEST(SessionEndToEnd, OrganizerPinsBlockInviteJoinAndLeaveReachTheAccount) {
  RealWorker real;
  real.control("POST", "users", nlohmann::json{{"username", "bob"}, {"password", "pw-bob"}});
  auto session = signedInAnna(real);
  ASSERT_TRUE(session);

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
  // The membership is part of the search because the same room id passes from invite to join
  // during the test. Asking for the wanted state keeps a room that has not moved on yet from being
  // taken for the new one.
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
  // A successful join call is not enough: the room is taken as joined only once a later pass lists
  // it that way.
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
  // Two queues are watched, one for pins and one for the archive flag and the folder. Both must be
  // empty before the server's copy of the account is inspected, or the entries might not have been
  // sent yet.
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        return !session->pinSyncPending() && session->storedMap("organizerPending").empty();
      },
      40000))
      << session->storedMap("organizerPending").dump();
  const std::string account = real.control("GET", "users/@anna:localhost", {}).dump();
  EXPECT_NE(account.find("app.kiv.pinned_chats"), std::string::npos);
  // The trailing dot makes this a search for a prefix: any account entry whose type begins this
  // way satisfies it.
  EXPECT_NE(account.find("app.kiv.organizer."), std::string::npos);

  // A chat of her own, and leaving the one she joined.
  auto invited = run(session->invite(QStringLiteral("bob")), 40000);
  ASSERT_FALSE(invited->error) << failureOf(invited);
  // Matrix room ids begin with "!", so this tells a room id from a user id or an alias.
  EXPECT_TRUE(invited->value->startsWith(QLatin1Char('!')));
  auto left = run(session->leave(room), 40000);
  ASSERT_FALSE(left->error) << failureOf(left);
  const nlohmann::json stored = real.control("GET", "rooms/" + roomId, {});
  std::string membership;
  // The events are walked in the server's order and the last member event for anna wins: her
  // invite and join are overwritten by the leave. The default for `state_key` covers events that
  // have none.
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
  ChatWithBob setup;
  ASSERT_TRUE(setup.start());
  JsPeer& bob = *setup.bob;
  OrvoSession* session = setup.session.get();
  const std::optional<Room>& room = setup.room;
  const std::string& roomId = setup.roomId;

  // The view is opened before bob writes, so the messages have to reach a chat that is already on
  // screen instead of coming with its first page.
  auto view = shownChat(*session, *room, {700, 600});
  ASSERT_TRUE(view);

  // Each call waits for the peer's answer before the next one is sent, which fixes the order the
  // later checks depend on.
  for (const char* body : {"один", "два", "три"})
    bob.call(
        {{"op", "send"}, {"room", roomId}, {"content", {{"msgtype", "m.text"}, {"body", body}}}});
  QStringList bodies;
  ASSERT_TRUE(spinUntil(
      [&] {
        // The view takes up a pass asynchronously, so the event loop runs another 200 ms before
        // history is read. The list is rebuilt on every try, otherwise a message seen in two tries
        // would count twice.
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
  // `repaint()` draws immediately instead of queueing an update, so the tiles are laid out for the
  // current history before their rectangles are asked for.
  timeline->viewport()->repaint();
  const auto& history = *view->state()->history();
  const auto newest = timeline->tileRect(*history[0].id);
  const auto oldest = timeline->tileRect(*history[2].id);
  ASSERT_TRUE(newest && oldest);
  // Screen coordinates grow downwards, so the larger top edge belongs to the lower tile.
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
  // A short delay brings the killed worker back almost at once, which keeps the four kills of this
  // test quick.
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
  // Every event raises `sent`, and nothing is marked as read, so the unread count must equal
  // `sent` throughout: 1, 2 and 3 after the single messages, 104 after the batch of 101, then 105
  // and 106.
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
    // The comparison is "at least", so a message counted twice ends the wait at once and then
    // fails the equality below, instead of running into the timeout.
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
  // An ASSERT inside a lambda leaves only the lambda. The callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so that a failed kill or hold also ends the test.
  auto killWorker = [&] {
    const int before = restarts;
    // The pid must be positive: `kill` with 0 would signal the test's own process group. SIGKILL
    // cannot be caught, so the worker gets no chance to save anything on its way out.
    ASSERT_GT(session->workerPid(), 0);
    ::kill(static_cast<pid_t>(session->workerPid()), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return restarts > before; }, 40000));
  };
  // A fault leaves the double's list once its request arrived; its answer
  // then waits until the server stops.
  auto holdUntilReached = [&](const std::string& path) {
    real.control("POST", "faults", {{"path", path}, {"delay_ms", 600000}});
    // The pass is started but not awaited, because its answer is being held back. The emptied
    // fault list is the sign that the request has reached the server and the worker can be killed
    // in mid-call.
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
  // `countsEveryMessageOnce` is not used before this kill: its extra pass would take time in which
  // the delayed write could happen.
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

TEST(SessionEndToEnd, AfterThePeersDeviceChangesTheCheckedCodeLetsTheNextMessageThrough) {
  if (!JsPeer::available())
    GTEST_SKIP() << "Node.js or the matrix-js-sdk peer is missing (scripts/setup)";
  ChatWithBob setup;
  ASSERT_TRUE(setup.start());
  RealWorker& real = setup.real;
  // A reference to the pointer itself, because the test later ends this peer by resetting it.
  std::unique_ptr<JsPeer>& bob = setup.bob;
  const nlohmann::json& first = setup.bobLogin;
  OrvoSession* session = setup.session.get();
  const std::optional<Room>& room = setup.room;
  const std::string& roomId = setup.roomId;

  auto view = shownChat(*session, *room, {700, 600});
  ASSERT_TRUE(view);
  OrvoChatState* chat = view->state();
  // Sends through the composer as a user would, with the cursor after the last character, and
  // waits for the sending to finish.
  auto sendText = [&](const QString& text) {
    chat->composer()->setText(text, int(text.size()));
    finish(launch(chat->composer()->send()), 60000);
  };
  // The first message pins bob's device.
  sendText(QStringLiteral("первое"));
  bob->call({{"op", "waitEvent"}, {"room", roomId}, {"body", "первое"}, {"timeoutMs", 30000}});

  // Bob's device is replaced by a new one.
  bob->call({{"op", "logout"}});
  bob.reset();
  auto newBob = std::make_unique<JsPeer>(real.baseUrl(), real.caFile());
  newBob->call({{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}});
  const nlohmann::json device = newBob->call({{"op", "device"}});
  // The premise of the rest: the fresh sign-in must have produced another device id, or there
  // would be no change for the chat to notice.
  ASSERT_NE(device["device_id"], first["device_id"]);
  // Gives anna's session a pass to learn of the device change before the next text is sent.
  run(session->sync(), 20000);

  sendText(QStringLiteral("второе"));
  ASSERT_TRUE(spinUntil([&] { return chat->trustChanged(); }, 30000))
      << chat->status()->toStdString();
  EXPECT_EQ(chat->status(),
            QStringLiteral(
                "Для доставки нужно подтвердить хотя бы одно активное устройство собеседника."));
  QPushButton* check = nullptr;
  // The view may hold several buttons of this name, so the visible one is picked.
  for (auto* b : view->findChildren<QPushButton*>(QStringLiteral("statusAction")))
    if (b->isVisible()) check = b;
  ASSERT_TRUE(check);
  ASSERT_EQ(check->text(), "Сверить ключ");

  // The code bob reads off his new device, typed in lower case with blanks.
  const std::string parts = nlohmann::json::array({device["user_id"], device["device_id"],
                                                   device["ed25519"], device["curve25519"]})
                                .dump();
  // The hash covers the exact text of the JSON array, so the order of the four fields matters.
  // `toHex` gives 64 lower-case digits.
  const QString digest = QString::fromLatin1(
      QCryptographicHash::hash(QByteArray::fromStdString(parts), QCryptographicHash::Sha256)
          .toHex());
  QStringList groups;
  // Eight groups of four take the first 32 of the 64 digits: the first group starts at digit 0,
  // the last at 7 * 4 = 28.
  for (int i = 0; i < 8; ++i) groups << digest.mid(i * 4, 4);
  check->click();
  PeerCodeDialog* dialog = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    dialog = view->findChild<PeerCodeDialog*>(QStringLiteral("peerCodeDialog"));
    return dialog && dialog->isVisible();
  }));
  auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("peerCode"));
  // A wrong code first: a clear error, nothing confirmed.
  field->setText(QStringLiteral("0000 0000 0000 0000 0000 0000 0000 0000"));
  emit field->returnPressed();
  ASSERT_TRUE(spinUntil(
      [&] {
        return !chat->busy() && chat->status() == QStringLiteral("Код устройства не совпал.");
      },
      30000))
      << chat->status()->toStdString();

  // Started without waiting, since the check stays open until the dialog is answered; waiting here
  // would keep the code below from ever typing it. The handle is finished once the confirmation
  // has appeared.
  auto second = launch(chat->verify());
  ASSERT_TRUE(spinUntil([&] {
    dialog = view->findChild<PeerCodeDialog*>(QStringLiteral("peerCodeDialog"));
    return dialog && dialog->isVisible();
  }));
  dialog->findChild<QLineEdit*>(QStringLiteral("peerCode"))->setText(groups.join(QLatin1Char(' ')));
  emit dialog->findChild<QLineEdit*>(QStringLiteral("peerCode"))->returnPressed();
  ASSERT_TRUE(spinUntil(
      [&] { return chat->status() == QStringLiteral("Устройство собеседника подтверждено."); },
      30000))
      << (chat->status() ? chat->status()->toStdString() : "");
  finish(second);

  // The queued text goes out again and reaches the new device.
  // The timeline may still be laying out after the check: wait for the button.
  QToolButton* again = nullptr;
  ASSERT_TRUE(spinUntil(
      [&] {
        for (auto* b : view->findChildren<QToolButton*>(QStringLiteral("sendAgain")))
          if (b->isVisible() && b->isEnabled()) again = b;
        return again != nullptr;
      },
      20000));
  again->click();
  // The text was never typed again: it stayed queued while the device was unconfirmed, and the
  // button released that same entry.
  auto got = newBob->call(
      {{"op", "waitEvent"}, {"room", roomId}, {"body", "второе"}, {"timeoutMs", 40000}});
  EXPECT_EQ(got["sender"], "@anna:localhost");
  EXPECT_EQ(got["encrypted"], true);
  view.reset();
  finish(launch(session->close()), 10000);
}
