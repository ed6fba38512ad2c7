/*
 * Runs the queue of outgoing texts against a scripted worker and checks how it survives failed
 * sends. A text is first prepared, which stores an entry under a transaction id; it then leaves
 * either through a direct sendPrepared or, one per pass, through sync. Failures are counted in the
 * stored entry, which also holds the time of the next try, so the tests read both that entry and
 * the pending list. The last test drives the outbox without a session, to check its retry table
 * and its handling of a chat that is only invited.
 */
#include "session_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// Tests rely on the order of the rooms: index 0 is the direct chat and index 1 the group. The
// third one is listed as invite, which is what keeps its text in the queue.
Json snapshot() {
  return J(R"({"account":{"user":"@anna:kiv","code":"ABCD"},"nextSince":"s1","rooms":[
    {"id":"!dm:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"},
    {"id":"!g:kiv","name":"Группа","encrypted":true,"membership":"join","group":true},
    {"id":"!left:kiv","name":"Ушёл","encrypted":true,"membership":"invite"}]})");
}

Json sendRule(Json actions, int times) { return once("send", std::move(actions), times); }

// The send rules go in last and are used up in the order given. Waiting for both the sync position
// and the chat list matters, because the callers index rooms() right away.
std::unique_ptr<OrvoSession> signedIn(FakeWorker& fake, qint64* clock, Json sends) {
  Json rules = Json::array();
  rules.push_back(restoreRule());
  rules.push_back(rule("chatState", Json::array({J(R"({"store":1})")})));
  rules.push_back(rule("sync", Json::array({answer(snapshot())})));
  for (const auto& s : sends) rules.push_back(s);
  return restoredSession(fake, clock, rules, [](const OrvoSession& s) {
    return s.nextSince().has_value() && listsChats(s);
  });
}

Json entry(const OrvoSession& s, const QString& txn) {
  return s.storedMap("outbox")[txn.toStdString()];
}

std::vector<std::string> sentBodies(const FakeWorker& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests("send")) out.push_back(r["body"]);
  return out;
}

}  // namespace

// The seven scripted failures (2+1+2+1+1) are matched to exactly seven sends: six of A and one of
// C. A stray send would shift every later answer, so B must be held back without reaching the
// worker.
TEST(SessionOutbox, RetryScheduleThenFailedForGood) {
  FakeWorker fake;
  qint64 now = kNow;
  Json sends = Json::array({sendRule(Json::array({J(R"({"error":"unavailable"})")}), 2),
                            sendRule(Json::array({J(R"({"error":"rate limited"})")}), 1),
                            sendRule(Json::array({J(R"({"error":"timeout"})")}), 2),
                            sendRule(Json::array({J(R"({"error":"unavailable"})")}), 1),
                            sendRule(Json::array({J(R"({"error":"device trust changed"})")}), 1)});
  auto session = signedIn(fake, &now, sends);
  const Room dm = session->rooms()[0];
  const QString a = session->prepareText(dm, "A");
  // B is queued behind A in the same chat, so sending it directly ends without an error but with
  // an empty result.
  const QString b = session->prepareText(dm, "B");
  EXPECT_EQ(entry(*session, a)["retryAt"], 0);
  // Only the first text of a chat may leave.
  EXPECT_FALSE(run(session->sendPrepared(dm, b))->value.value().has_value());
  // The unavailable and timeout waits double from 8 seconds by attempt number: 8, 16, then 64 and
  // 128 for attempts four and five. The rate limit on attempt three gives 60 seconds in place of
  // 32, yet still counts as an attempt.
  const std::vector<qint64> delays{8'000, 16'000, 60'000, 64'000, 128'000};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    // The clock stays at kNow throughout, so each direct send goes out before its retryAt; that
    // time does not hold back sendPrepared.
    auto out = run(session->sendPrepared(dm, a));
    EXPECT_TRUE(out->error) << i;
    EXPECT_EQ(entry(*session, a)["attempts"], static_cast<int>(i) + 1);
    EXPECT_EQ(entry(*session, a)["retryAt"], kNow + delays[i]) << "attempt " << i + 1;
    EXPECT_TRUE(session->pendingDeliveries(dm)[0].retry);
  }
  // Asking for a retry does not restart the count: the next failure is still the sixth and ends
  // the schedule.
  EXPECT_TRUE(session->retryPending(dm));
  auto sixth = run(session->sendPrepared(dm, a));
  EXPECT_EQ(failureOf(sixth).rfind("user:unavailable", 0), 0u) << failureOf(sixth);
  EXPECT_FALSE(entry(*session, a).contains("retryAt"));
  EXPECT_TRUE(session->pendingDeliveries(dm)[0].failed);
  EXPECT_EQ(sentBodies(fake), std::vector<std::string>(6, "A"));

  // A refusal that no retry can mend fails at once.
  const Room group = session->rooms()[1];
  const QString c = session->prepareText(group, "C");
  auto refused = run(session->sendPrepared(group, c));
  EXPECT_TRUE(refused->error);
  EXPECT_EQ(entry(*session, c)["attempts"], 1);
  EXPECT_FALSE(entry(*session, c).contains("retryAt"));
  EXPECT_FALSE(session->cancelPendingText(dm, c));  // another chat's text
  EXPECT_TRUE(session->cancelPendingText(group, c));
  finish(launch(session->close()));
}

// Expected passes: the first sends A, the second G, the third B, and the fourth nothing, since E
// and L are both held back.
TEST(SessionOutbox, OneItemPerPassInQueueOrderAndTheDraftClears) {
  FakeWorker fake;
  qint64 now = kNow;
  auto session = signedIn(fake, &now, Json::array({sendRule(Json::array({answer("$ev")}), 10)}));
  const Room dm = session->rooms()[0];
  const Room group = session->rooms()[1];
  Room left(J(R"({"id":"!left:kiv","name":"x","encrypted":true,"membership":"join"})"));
  // The draft has no spaces and the text has them. The draft is cleared all the same, while the
  // body on the wire keeps its spaces.
  session->setDraft(dm, "A");
  session->prepareText(dm, " A ");
  session->prepareText(group, "G");
  session->prepareText(dm, "B");
  session->prepareText(dm, "E", QStringLiteral("$old"));  // an edit waits for its first failure
  session->prepareText(left, "L");
  for (int pass = 1; pass <= 4; ++pass) {
    run(session->sync());
    spinUntil([&] {
      return fake.requests("send").size() >= static_cast<std::size_t>(std::min(pass, 3));
    });
    // On the fourth pass the wait above is met at once, so this extra spin is what gives an
    // unwanted fourth send time to show up.
    spinFor(30);
    EXPECT_EQ(fake.requests("send").size(), static_cast<std::size_t>(std::min(pass, 3)))
        << "pass " << pass;
  }
  EXPECT_EQ(sentBodies(fake), (std::vector<std::string>{" A ", "G", "B"}));
  EXPECT_EQ(session->draft(dm), "");
  ASSERT_EQ(session->pendingDeliveries(dm).size(), 1);
  EXPECT_EQ(session->pendingDeliveries(dm)[0].text, "E");
  EXPECT_EQ(session->pendingDeliveries(left).size(), 1);  // a chat not joined keeps its texts
  auto lines = fake.requests("send");
  // The id and the transaction differ between runs, so they are copied from the line itself; the
  // rest, key order included, must match exactly.
  EXPECT_EQ(lines[0].dump(), R"({"id":)" + std::to_string(lines[0]["id"].get<int>()) +
                                 R"(,"op":"send","room":"!dm:kiv","body":" A ","txn":")" +
                                 lines[0]["txn"].get<std::string>() + R"("})");
  finish(launch(session->close()));
}

// The outbox on its own: the schedule of retries, and a text whose chat is
// not writable waits without being sent or dropped.
TEST(OutboxPart, RetryTableAndAChatThatCannotBeWrittenKeepsItsText) {
  PartsRig rig;
  struct Step {
    std::exception_ptr error;
    std::optional<qint64> delay;  // none: failed for good
  };
  auto unavailable = std::make_exception_ptr(UserMessageError("x", "unavailable"));
  auto limited = std::make_exception_ptr(UserMessageError("x", "rate limited"));
  const std::vector<Step> steps = {
      {unavailable, 8'000},
      {limited, 60'000},
      {std::make_exception_ptr(RequestTimeout()), 32'000},
      {unavailable, 64'000},
      {unavailable, 128'000},
      {unavailable, std::nullopt},
  };
  // One entry goes through all steps, so its attempt count builds up. The sixth failure must also
  // remove the retryAt left by the fifth.
  Json entry = Json::object();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    rig.outbox.retryDelivery(entry, steps[i].error);
    EXPECT_EQ(entry["attempts"], static_cast<int>(i + 1));
    if (steps[i].delay) {
      EXPECT_EQ(entry["retryAt"], kNow + *steps[i].delay) << i;
    } else {
      EXPECT_FALSE(entry.contains("retryAt"));
    }
  }
  // A fresh entry shows that the reason alone ends the retries here, not the number of attempts.
  Json refused = Json::object();
  rig.outbox.retryDelivery(refused,
                           std::make_exception_ptr(UserMessageError("x", "device trust changed")));
  EXPECT_FALSE(refused.contains("retryAt"));

  const Room invited(J(R"({"id":"!i:kiv","name":"И","encrypted":true,"membership":"invite"})"));
  rig.model.setRooms({invited}, {invited.id});
  const QString txn = rig.outbox.prepareText(invited, "привет", std::nullopt, std::nullopt, false);
  // True even for a text that has not failed yet; the resume that follows still must not send it.
  EXPECT_TRUE(rig.outbox.retryPending(invited));
  finish(launch(rig.outbox.resume()));
  ASSERT_EQ(rig.outbox.pendingDeliveries(invited).size(), 1);
  EXPECT_EQ(rig.outbox.pendingDeliveries(invited)[0].transaction, txn);
  EXPECT_TRUE(rig.outbox.cancelPendingText(invited, txn));
  EXPECT_FALSE(rig.outbox.hasPendingText(invited));
}
