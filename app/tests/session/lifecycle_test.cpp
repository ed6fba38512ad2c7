/*
 * Runs a session against a scripted fake worker through restore, sign-in, close and crash
 * recovery. The tests that use a worker give it JSON rules first, then open a session on it and
 * run calls to their end, since the rules must be in place when the first request arrives. What
 * the session did is judged from two sides: its own state, and the request lines the fake
 * recorded. Several lines are compared as whole text, so key order and request ids count as well
 * as values.
 */
#include <signal.h>

#include <QRegularExpression>

#include "session_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// Serves both as the worker's answer to restore or login and as the account inside a snapshot, so
// a sync reports the same user that signed in.
const char* kAccount = R"({"user":"@anna:kiv","code":"ABCD EFGH"})";

// The rooms argument is pasted in as raw JSON text and so must be a valid array. The value "s1" is
// what later gives nextSince() a value, which tests use as proof that a sync was taken in.
std::string snapshot(const std::string& rooms = "[]") {
  return R"({"account":)" + std::string(kAccount) + R"(,"rooms":)" + rooms +
         R"(,"nextSince":"s1"})";
}

}  // namespace

// A null answer means that no account is stored. It counts as success with the value false, and
// the worker stays up so a sign-in can follow.
TEST(SessionLifecycle, RestoreWithoutAccountKeepsTheWorker) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"restore","actions":[{"answer":null}]}])"));
  auto session = fake.session();
  auto restored = run(session->restore());
  ASSERT_FALSE(restored->error) << failureOf(restored);
  EXPECT_FALSE(*restored->value);
  EXPECT_TRUE(session->hasWorker());
  auto lines = fake.requests("restore");
  ASSERT_EQ(lines.size(), 1u);
  // The first request of a session gets id 1. The directory is pasted in unescaped, so the
  // comparison relies on a path without characters that JSON escapes.
  EXPECT_EQ(lines[0].dump(), R"({"id":1,"op":"restore","directory":")" +
                                 session->dataDirectory().toStdString() + R"("})");
  finish(launch(session->close()));
}

TEST(SessionLifecycle, SignInLinesLeaveOutWhatIsNotGiven) {
  FakeWorker fake;
  // Rule order matters: the first login rule matches just the username "bad", and the other
  // sign-ins fall through to the general one. The chatState and sync rules answer the loading that
  // follows a successful login.
  fake.rules(
      J(R"([{"op":"login","match":{"username":"bad"},"actions":[{"error":"invalid sign-in code"}]},
                   {"op":"login","actions":[{"answer":)" +
        std::string(kAccount) + R"(}]},
                   {"op":"chatState","actions":[{"store":1}]},
                   {"op":"sync","actions":[{"answer":)" +
        snapshot() + R"(}]},
                   {"op":"requestSignInEmail","actions":[{"answer":{"challenge":"ch-1"}}]},
                   {"op":"requestRegistrationEmail","actions":[{"answer":{"sid":"x","client_secret":"y"}}]}])"));
  auto session = fake.session();
  auto bad = run(session->signInWithEmailCode("bad", "ch", "123", ""));
  EXPECT_EQ(failureOf(bad),
            "user:invalid sign-in code:Код неверный, уже использован или просрочен.");
  // A refused login must not leave a user id behind.
  EXPECT_TRUE(session->userId().isEmpty());
  auto challenge = run(session->requestSignInEmail("a@b.c"));
  EXPECT_EQ(challenge->value->toStdString(), "ch-1");
  auto verification = run(session->requestRegistrationEmail("a@b.c"));
  EXPECT_EQ((*verification->value)["sid"], "x");
  // The spaces around the password must reach the worker untouched. The two missing options and
  // the empty factor must produce no keys at all.
  auto ok = run(session->signIn("anna", " p w ", std::nullopt, std::nullopt, ""));
  ASSERT_FALSE(ok->error) << failureOf(ok);
  EXPECT_EQ(session->userId(), "@anna:kiv");
  EXPECT_EQ(session->deviceCode(), "ABCD EFGH");
  auto again =
      run(session->signIn("anna", "pw", QStringLiteral("C0DE"), J(R"({"sid":"x"})"), "123456"));
  ASSERT_FALSE(again->error) << failureOf(again);

  const std::string dir = session->dataDirectory().toStdString();
  const std::string server = OrvoSession::homeserverUrl().toStdString();
  auto logins = fake.requests("login");
  ASSERT_EQ(logins.size(), 3u);
  // Inside emailSignIn an empty factor is still sent as "", unlike the top-level factor of a
  // password login, which is left out when empty.
  EXPECT_EQ(logins[0].dump(),
            R"({"id":1,"op":"login","directory":")" + dir + R"(","server":")" + server +
                R"(","username":"bad","emailSignIn":{"challenge":"ch","code":"123","factor":""}})");
  // Id 4 follows from the calls above: the refused login took 1 and the two mail requests took 2
  // and 3.
  EXPECT_EQ(logins[1].dump(), R"({"id":4,"op":"login","directory":")" + dir + R"(","server":")" +
                                  server + R"(","username":"anna","password":" p w "})");
  // Just the end of the line is compared, because state loading and syncing after the previous
  // login use up ids of their own.
  EXPECT_TRUE(logins[2].dump().ends_with(
      R"("username":"anna","password":"pw","code":"C0DE","emailVerification":{"sid":"x"},"factor":"123456"})"))
      << logins[2].dump();
  auto mails = fake.requests("requestSignInEmail");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].dump(),
            R"({"id":2,"op":"requestSignInEmail","server":")" + server + R"(","email":"a@b.c"})");
  EXPECT_TRUE(
      spinUntil([&] { return session->stateLoaded() && session->nextSince().has_value(); }));
  finish(launch(session->close()));
}

TEST(SessionLifecycle, TransactionIds) {
  const QRegularExpression shape(QStringLiteral("^kiv-(\\d{16})-(\\d+)$"));
  QSet<QString> seen;
  for (int i = 0; i < 50; ++i) {
    const QString id = OrvoSession::newTransaction();
    auto m = shape.match(id);
    ASSERT_TRUE(m.hasMatch()) << id.toStdString();
    // 1073741824 is 2^30, so the largest number accepted here is 1073741823.
    EXPECT_LT(m.captured(2).toLongLong(), 1073741824LL);
    seen.insert(id);
  }
  // At least 46 of the 50 ids must differ, so up to four repeats are tolerated.
  EXPECT_GT(seen.size(), 45);
}

TEST(SessionLifecycle, CloseIsOrderedAndHappensOnce) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"restore","actions":[{"answer":)" + std::string(kAccount) + R"(}]},
                   {"op":"chatState","actions":[{"store":1}]},
                   {"op":"sync","actions":[{"answer":)" +
               snapshot() + R"(}]}])"));
  auto session = fake.session();
  int changes = 0;
  QObject::connect(session.get(), &OrvoSession::changes, [&] { ++changes; });
  ASSERT_TRUE(*run(session->restore())->value);
  ASSERT_TRUE(spinUntil([&] { return session->stateLoaded(); }));
  // Leaves a change that is not yet saved right before the close, which therefore has to write it
  // out itself.
  session->setVoiceDevice("audioinput", "mic-2");
  // Both closes are started without waiting, so the second one meets a close that is still
  // running.
  auto first = launch(session->close());
  auto second = launch(session->close());
  EXPECT_TRUE(second->done);  // returns at once
  finish(first);
  EXPECT_FALSE(session->hasWorker());
  const int changesAtClose = changes;
  session->setCompactChats(false);  // no announcement after close, no save
  // Half a second gives a delayed save or announcement time to show up, if the late setter had
  // scheduled one.
  spinFor(500);
  EXPECT_EQ(changes, changesAtClose);
  auto writes = fake.requests("chatState");
  // The chatState op both loads and saves: one line is the load after restore, another the save
  // made by close.
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes.back()["state"]["voiceDevices"]["audioinput"], "mic-2");
  // The save must be the last line the worker reads, which shows that close sends nothing after
  // it.
  EXPECT_EQ(fake.lines().back(), writes.back().dump());
  EXPECT_EQ(failureOf(run(session->start())), "state:Сессия KIV завершена");
}

TEST(SessionLifecycle, CloseEndsAHangingWorker) {
  FakeWorker fake;
  // The first chatState request, the load, is answered; later ones get silence, so the save at
  // close hangs. As the fake also ignores the end of its input, close has to go through both of
  // its time limits.
  fake.rules(J(R"([{"op":"restore","actions":[{"answer":)" + std::string(kAccount) + R"(}]},
                   {"op":"chatState","times":1,"actions":[{"answer":null}]},
                   {"op":"chatState","actions":[{"silent":1}]},
                   {"op":"sync","actions":[{"answer":)" +
               snapshot() + R"(}]}])"),
             /*ignoreEndOfInput=*/true);
  auto session = fake.session();
  ASSERT_TRUE(*run(session->restore())->value);
  ASSERT_TRUE(spinUntil([&] { return session->stateLoaded(); }));
  const qint64 pid = session->workerPid();
  ASSERT_GT(pid, 0);
  QElapsedTimer timer;
  timer.start();
  // The two limits add up to about 4 s, inside the 3.5 to 5.5 s window. The larger 8 s allowance
  // lets a slow close be reported by the timing check.
  finish(launch(session->close()), 8000);
  EXPECT_LT(timer.elapsed(), 5500);
  EXPECT_GE(timer.elapsed(), 3500);  // the 1 s write limit and the 3 s exit wait
  EXPECT_FALSE(session->hasWorker());
  // Signal 0 sends nothing and just tests whether the process exists. An ended child that was not
  // yet reaped would still be found, so close must also have collected it.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

// A crashed worker is started again and the account restored; what waits
// in the outbox stays queued.
TEST(SessionLifecycle, WorkerCrashRestartsAndRestores) {
  FakeWorker fake;
  // The "start" key ties a rule to one run of the worker. Runs 1 and 2 exit with code 9 at their
  // first sync, and run 3 reaches the general sync rule and gets a snapshot. The outbox is handed
  // out once, in run 1.
  fake.rules(J(R"([{"op":"restore","actions":[{"answer":)" + std::string(kAccount) + R"(}]},
                   {"op":"chatState","start":1,"match":{},"times":1,"actions":[{"answer":
                      {"outbox":{"!r:kiv":{"transaction":"kiv-1-1","text":"привет"}}}}]},
                   {"op":"chatState","actions":[{"store":1}]},
                   {"op":"sync","start":1,"actions":[{"exit":9}]},
                   {"op":"sync","start":2,"times":1,"actions":[{"exit":9}]},
                   {"op":"sync","actions":[{"answer":)" +
               snapshot() + R"(}]}])"));
  auto session = fake.session();
  session->setRestartDelay(std::chrono::milliseconds(50), std::chrono::milliseconds(400));
  session->setSyncPeriod(std::chrono::milliseconds(100));
  int restarts = 0;
  QObject::connect(session.get(), &OrvoSession::workerRestarted, [&] { ++restarts; });
  ASSERT_TRUE(*run(session->restore())->value);
  // nextSince() gets its value from a sync answer, and the first two runs exit before giving one,
  // so this waits for the third run.
  ASSERT_TRUE(spinUntil(
      [&] { return fake.starts() >= 3 && session->hasWorker() && session->nextSince(); }));
  EXPECT_GE(restarts, 2);
  EXPECT_EQ(session->userId(), "@anna:kiv");
  EXPECT_EQ(fake.requests("restore").size(), 3u);
  const Json& outbox = session->storedMap("outbox");
  ASSERT_TRUE(outbox.contains("kiv-1-1"));
  // The stored outbox is keyed by room, with the transaction inside. After loading it is keyed by
  // transaction, and the room "!r:kiv" has moved into "destination".
  EXPECT_EQ(outbox["kiv-1-1"]["destination"], "!r:kiv");
  finish(launch(session->close()));
}
