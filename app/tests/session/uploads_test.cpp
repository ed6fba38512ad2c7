// The upload queue: copies in the session's own folder, the request line,
// progress, resends after a pass, and what happens to the copies.

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "session_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

Json snapshot() {
  return J(R"({"account":{"user":"@anna:kiv","code":"ABCD"},"nextSince":"s1","rooms":[
    {"id":"!dm:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"},
    {"id":"!s:kiv","name":"Сервер","encrypted":true,"membership":"join","server":true}]})");
}

// Every pass answers the snapshot; with `later`, every pass after the first
// answers that instead.
std::unique_ptr<OrvoSession> signedIn(FakeWorker& fake, qint64* clock, Json more = Json::array(),
                                      Json stored = Json(nullptr), Json later = Json(nullptr)) {
  Json rules = Json::array();
  rules.push_back(restoreRule());
  if (!stored.is_null()) rules.push_back(once("chatState", Json::array({answer(stored)})));
  rules.push_back(rule("chatState", Json::array({J(R"({"store":1})")})));
  if (later.is_null()) {
    rules.push_back(rule("sync", Json::array({answer(snapshot())})));
  } else {
    rules.push_back(once("sync", Json::array({answer(snapshot())})));
    rules.push_back(rule("sync", Json::array({answer(later)})));
  }
  for (const auto& r : more) rules.push_back(r);
  return restoredSession(fake, clock, rules, listsChats);
}

QString writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(bytes);
  return path;
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

Json entry(const OrvoSession& s, const char* txn) { return s.storedMap("uploadQueue")[txn]; }

}  // namespace

TEST(SessionUploads, QueueCopiesOnceIntoAPrivateFolderAndSendsTheLine) {
  FakeWorker fake;
  qint64 now = kNow;
  Json upload =
      rule("sendAttachment", Json::array({J(R"({"progress":[1,4]})"), J(R"({"sleepMs":150})"),
                                          J(R"({"progress":[4,4]})"), answer("$ev")}));
  auto session = signedIn(fake, &now, Json::array({upload}));
  const Room dm = session->rooms()[0];
  const QString source = writeFile(fake.path("pics/кот.png"), "first");
  const QString copy = session->queueUpload(dm, source, "t1", AlbumRef{"al", 2});
  EXPECT_EQ(copy, session->dataDirectory() + "/outbox-files/t1/кот.png");
  EXPECT_EQ(readFile(copy), "first");
  // Only the user may enter the copies' folders.
  for (const QString& folder : {session->dataDirectory() + "/outbox-files",
                                session->dataDirectory() + "/outbox-files/t1"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder.toStdString();
  }
  writeFile(source, "second");
  EXPECT_EQ(session->queueUpload(dm, source, "t1", std::nullopt), copy);
  EXPECT_EQ(readFile(copy), "first");
  EXPECT_EQ(entry(*session, "t1").dump(), R"({"destination":"!dm:kiv","path":")" +
                                              copy.toStdString() +
                                              R"(","album":{"id":"al","index":2}})");
  EXPECT_THROW(session->queueUpload(dm, source, "..", std::nullopt), std::invalid_argument);
  ASSERT_EQ(session->pendingUploads(dm).size(), 1);
  EXPECT_EQ(session->pendingUploads(dm)[0].album->index, 2);
  EXPECT_EQ(session->uploadDeliveryStatus("t1"), "В очереди");

  session->storedMapForChange("uploadQueue")["t1"]["caption"] = "подпись";
  std::vector<double> progress;
  session->setUploadListener("t1", [&](double f) { progress.push_back(f); });
  AttachmentPreview preview;
  preview.png = "png";
  auto sent = launch(session->sendAttachment(dm, copy, "t1", AlbumRef{"al", 2}, preview));
  ASSERT_TRUE(spinUntil([&] { return session->uploadInProgress("t1"); }));
  EXPECT_EQ(session->uploadDeliveryStatus("t1"), "Загрузка…");
  finish(sent);
  ASSERT_FALSE(sent->error) << failureOf(sent);
  EXPECT_FALSE(session->uploadInProgress("t1"));
  EXPECT_EQ(progress, (std::vector<double>{0.25, 1.0}));
  Json line = fake.requests("sendAttachment")[0];
  line.erase("id");
  EXPECT_EQ(
      line.dump(),
      R"({"op":"sendAttachment","room":"!dm:kiv","path":")" + copy.toStdString() +
          R"(","txn":"t1","caption":"подпись","album":{"id":"al","index":2},"preview":{"png":"cG5n"}})");

  session->removeQueuedUpload("t1", true);
  EXPECT_TRUE(session->uploadCompleted("t1"));
  EXPECT_FALSE(QFileInfo::exists(copy));
  EXPECT_FALSE(QFileInfo::exists(session->dataDirectory() + "/outbox-files/t1"));
  // Nothing runs: a cancel writes nothing.
  session->cancelUpload("t1");
  finish(launch(session->close()));
  for (const auto& l : fake.lines()) EXPECT_EQ(l.find("cancelAttachment"), std::string::npos);
}

TEST(SessionUploads, ResumeSendsOnlyTheSessionsOwnCopies) {
  FakeWorker fake;
  qint64 now = kNow;
  Json first = once("sendAttachment", Json::array({J(R"({"error":"timeout"})")}));
  Json later = rule("sendAttachment", Json::array({answer("$ev")}));
  auto session = signedIn(fake, &now, Json::array({first, later}));
  const Room dm = session->rooms()[0];
  const QString source = writeFile(fake.path("a.txt"), "a");
  const QString copy = session->queueUpload(dm, source, "t1", std::nullopt);
  session->queueUpload(dm, source, "t2", std::nullopt);
  // Someone edited the stored queue to point at a file of their choice.
  const QString outside = writeFile(fake.path("secret.txt"), "secret");
  session->storedMapForChange("uploadQueue")["t2"]["path"] = outside.toStdString();
  session->storedMapForChange("uploadQueue")["t2"]["retryAt"] = 0;

  // The composer's own send fails with the worker's time-out: retried.
  auto failed = run(session->sendAttachment(dm, copy, "t1"));
  EXPECT_EQ(failureOf(failed).rfind("user:timeout", 0), 0u) << failureOf(failed);
  session->failQueuedUpload("t1", failed->error);
  EXPECT_EQ(entry(*session, "t1")["retryAt"], kNow + 8'000);
  EXPECT_EQ(session->uploadDeliveryStatus("t1"), "Ожидает повторной отправки");
  EXPECT_TRUE(session->retryPending(dm));

  // The tampered entry is not sent and ends as failed; t1 is not due yet.
  run(session->sync());
  spinFor(50);
  EXPECT_EQ(fake.requests("sendAttachment").size(), 1u);
  EXPECT_FALSE(entry(*session, "t2").contains("retryAt"));
  EXPECT_EQ(session->uploadDeliveryStatus("t2"), "В очереди");

  now += 8'000;
  run(session->sync());
  ASSERT_TRUE(spinUntil([&] { return session->uploadCompleted("t1"); }));
  EXPECT_EQ(fake.requests("sendAttachment").size(), 2u);
  EXPECT_EQ(fake.requests("sendAttachment")[1]["path"], copy.toStdString());
  EXPECT_FALSE(QFileInfo::exists(copy));
  // Removing the tampered entry leaves the outside file alone.
  session->removeQueuedUpload("t2");
  EXPECT_TRUE(QFileInfo::exists(outside));

  // A copy deleted by hand: the upload loses its due time at the next pass.
  const QString gone = session->queueUpload(dm, source, "t3", std::nullopt);
  session->storedMapForChange("uploadQueue")["t3"]["retryAt"] = 0;
  QFile::remove(gone);
  run(session->sync());
  spinFor(50);
  EXPECT_FALSE(entry(*session, "t3").contains("retryAt"));
  EXPECT_EQ(fake.requests("sendAttachment").size(), 2u);

  // A refusal no retry can mend fails at once.
  session->failQueuedUpload("t3",
                            std::make_exception_ptr(UserMessageError("x", "attachment too large")));
  EXPECT_EQ(entry(*session, "t3")["attempts"], 1);
  EXPECT_FALSE(entry(*session, "t3").contains("retryAt"));
  finish(launch(session->close()));
}

// Only copies without a queued upload go; a chat the worker does not list
// keeps its upload and copy, as its texts are kept.
TEST(SessionUploads, CopiesWithoutAnUploadArePurgedAndAnUnlistedChatKeepsItsOwn) {
  FakeWorker fake;
  qint64 now = kNow;
  Json stored = Json::object();
  stored["uploadQueue"] = Json::object();
  // Filled in below, once the data directory is known.
  auto probe = fake.session();
  const QString root = probe->dataDirectory() + "/outbox-files";
  probe.reset();
  const QString kept = writeFile(root + "/keep/a.txt", "a");
  const QString leftChat = writeFile(root + "/left/b.txt", "b");
  const QString orphan = writeFile(root + "/orphan/c.txt", "c");
  stored["uploadQueue"]["keep"] = J(R"({"destination":"!dm:kiv"})");
  stored["uploadQueue"]["keep"]["path"] = kept.toStdString();
  stored["uploadQueue"]["left"] = J(R"({"destination":"!gone:kiv/c1","retryAt":0})");
  stored["uploadQueue"]["left"]["path"] = leftChat.toStdString();
  auto session = signedIn(fake, &now, Json::array(), stored);
  run(session->sync());
  EXPECT_TRUE(QFileInfo::exists(kept));
  EXPECT_FALSE(QFileInfo::exists(orphan));
  EXPECT_FALSE(QFileInfo::exists(root + "/orphan"));
  EXPECT_TRUE(session->storedMap("uploadQueue").contains("left"));
  EXPECT_TRUE(QFileInfo::exists(leftChat));
  // Due, but without a chat to go to: neither sent nor dropped.
  EXPECT_TRUE(fake.requests("sendAttachment").empty());
  EXPECT_EQ(entry(*session, "left")["retryAt"], 0);
  EXPECT_EQ(session->pendingUploads(session->rooms()[0]).size(), 1);
  // A chat made a moment ago that the worker does not list yet keeps its
  // upload.
  Room fresh(J(
      R"({"id":"!fresh:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true})"));
  session->queueUpload(fresh, kept, "fresh", std::nullopt);
  run(session->sync());
  EXPECT_TRUE(session->storedMap("uploadQueue").contains("fresh"));
  finish(launch(session->close()));
}

TEST(SessionUploads, AnUploadWaitsForAPassWithoutText) {
  FakeWorker fake;
  qint64 now = kNow;
  auto session = signedIn(fake, &now,
                          Json::array({rule("send", Json::array({answer("$t")})),
                                       rule("sendAttachment", Json::array({answer("$a")}))}));
  const Room dm = session->rooms()[0];
  session->queueUpload(dm, writeFile(fake.path("a.txt"), "a"), "up", std::nullopt);
  session->storedMapForChange("uploadQueue")["up"]["retryAt"] = 0;
  session->prepareText(dm, "текст");
  run(session->sync());
  ASSERT_TRUE(spinUntil([&] { return fake.requests("send").size() == 1u; }));
  spinFor(50);
  EXPECT_TRUE(fake.requests("sendAttachment").empty());
  run(session->sync());
  ASSERT_TRUE(spinUntil([&] { return session->uploadCompleted("up"); }));
  EXPECT_EQ(fake.requests("send").size(), 1u);
  finish(launch(session->close()));
}

TEST(SessionUploads, AChatTheWorkerStopsListingKeepsItsUploads) {
  FakeWorker fake;
  qint64 now = kNow;
  Json later = snapshot();
  later["rooms"].erase(1);  // the server is gone
  auto session = signedIn(fake, &now, Json::array(), Json(nullptr), later);
  const Room dm = session->rooms()[0];
  const Room channel = session->rooms()[1].withChannel("c1");
  const QString source = writeFile(fake.path("a.txt"), "a");
  const QString toDm = session->queueUpload(dm, source, "dm", std::nullopt);
  const QString toServer = session->queueUpload(channel, source, "srv", std::nullopt);
  run(session->sync());
  EXPECT_TRUE(session->storedMap("uploadQueue").contains("dm"));
  EXPECT_TRUE(session->storedMap("uploadQueue").contains("srv"));
  EXPECT_TRUE(QFileInfo::exists(toDm));
  EXPECT_TRUE(QFileInfo::exists(toServer));
  EXPECT_EQ(session->pendingUploads(channel).size(), 1);
  finish(launch(session->close()));
  // A new run keeps the copy of the queued upload.
  auto again = signedIn(fake, &now, Json::array(), session->chatStateObject());
  EXPECT_TRUE(QFileInfo::exists(toServer));
  EXPECT_TRUE(again->storedMap("uploadQueue").contains("srv"));
  finish(launch(again->close()));
}
