#include "session_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

Json J(const std::string& text) { return Json::parse(text); }

}  // namespace

TEST(SessionHistory, PageDropsDeletedAndClearedAndAsksForTheClearOnce) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"restore","actions":[{"answer":{"user":"@anna:kiv","code":"ABCD"}}]},
    {"op":"chatState","actions":[{"store":1}]},
    {"op":"sync","actions":[{"answer":{"account":{"user":"@anna:kiv","code":"ABCD"},"nextSince":"s","rooms":[
      {"id":"!dm:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"}]}}]},
    {"op":"clearOrvoState","times":1,"actions":[{"error":"unavailable"}]},
    {"op":"clearOrvoState","actions":[{"answer":{"through":50}}]},
    {"op":"history","actions":[{"answer":{"readThrough":"$r","deleted":["$d",7],"cleared":[{"through":60},{"x":1}],
      "next":"n1","events":[
        {"id":"$old","sender":"@bob:kiv","body":"старое","timestamp":60},
        {"id":"$d","sender":"@bob:kiv","body":"удалено","timestamp":100},
        {"id":"$ok","sender":"@bob:kiv","body":"привет","timestamp":200},
        {"id":"$e","sender":"@bob:kiv","body":"правка","timestamp":300,"editOf":"$d"}]}}]}])"));
  auto session = fake.session();
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  session->setDesktopHooks({[](int) {}, [](const QString&) {}, [](const QString&, const QString&) {}});
  ASSERT_TRUE(*run(session->restore())->value);
  ASSERT_TRUE(spinUntil([&] { return !session->rooms().isEmpty(); }));
  const Room dm = session->rooms()[0];
  for (int load = 0; load < 3; ++load) {
    auto page = run(session->history(dm));
    ASSERT_TRUE(page->value) << failureOf(page);
    ASSERT_EQ(page->value->messages.size(), 1) << load;
    EXPECT_EQ(page->value->messages[0].id, "$ok");
    EXPECT_EQ(page->value->next, "n1");
  }
  EXPECT_EQ(session->readThrough(dm), "$r");
  EXPECT_EQ(session->storedMap("cleared").dump(), R"({"!dm:kiv":60})");
  EXPECT_TRUE(session->isDeleted("!dm:kiv", "$d"));
  // The failed ask is repeated once; after an answer it is not asked again.
  EXPECT_EQ(fake.requests("clearOrvoState").size(), 2u);
  auto older = run(session->history(dm, QStringLiteral("n1")));
  ASSERT_TRUE(older->value);
  EXPECT_EQ(fake.requests("history").back()["before"], "n1");
  EXPECT_EQ(fake.requests("clearOrvoState").size(), 2u);
  finish(launch(session->close()));
}
