#include <functional>

#include "session_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

Json room(const char* id, Json extra = Json::object()) {
  Json r = J(R"({"name":"Чат","encrypted":true,"membership":"join"})");
  r["id"] = id;
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

// The rooms every pass lists: a one-to-one chat, a group and a server.
Json rooms() {
  Json list = Json::array();
  list.push_back(room("!dm:kiv", J(R"({"peer":"@bob:kiv"})")));
  list.push_back(room("!g:kiv", J(R"({"group":true})")));
  list.push_back(room("!s:kiv", J(R"({"server":true})")));
  return list;
}

Json snapshot(Json extra = Json::object()) {
  Json s = Json::object();
  s["account"] = J(R"({"user":"@anna:kiv","code":"ABCD"})");
  s["rooms"] = rooms();
  s["nextSince"] = "s1";
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  return s;
}

Json syncOnce(Json answerValue) {
  return once("sync", Json::array({answer(std::move(answerValue))}));
}

struct Desktop {
  std::vector<int> unread;
  std::vector<std::string> plain;
  std::vector<std::pair<std::string, std::string>> previews;
};

// A signed-in session whose passes answer the given snapshots in order; the
// first of them is the silent pass at sign-in.
std::unique_ptr<OrvoSession> signedIn(FakeWorker& fake, const std::vector<Json>& passes,
                                      Desktop& desktop, qint64* clock, Json more = Json::array(),
                                      const std::function<void(OrvoSession&)>& before = {}) {
  Json rules = Json::array();
  rules.push_back(restoreRule());
  rules.push_back(rule("chatState", Json::array({J(R"({"store":1})")})));
  for (const auto& p : passes) rules.push_back(syncOnce(p));
  for (const auto& r : more) rules.push_back(r);
  return restoredSession(
      fake, clock, rules, [](const OrvoSession& s) { return s.nextSince().has_value(); },
      {[&desktop](int n) { desktop.unread.push_back(n); },
       [&desktop](const QString& p) { desktop.plain.push_back(p.toStdString()); },
       [&desktop](const QString& p, const QString& l) {
         desktop.previews.emplace_back(p.toStdString(), l.toStdString());
       }},
      before);
}

Json incoming(const std::string& items) { return J(R"({"incoming":)" + items + "}"); }

}  // namespace

TEST(SessionSync, FirstPassCountsSilentlyAndOnlyTheLastPassingItemIsShown) {
  FakeWorker fake;
  Desktop desktop;
  qint64 now = kNow;
  const std::string two =
      R"([{"room":"!dm:kiv","count":2,"event":"$a","first":5,"mentions":1,"firstMention":6},
                               {"room":"!g:kiv","count":1,"event":"$b"},
                               {"room":"!gone:kiv","count":0}])";
  auto session = signedIn(fake, {snapshot(incoming(two)), snapshot(incoming(two))}, desktop, &now);
  EXPECT_TRUE(desktop.plain.empty());
  ASSERT_FALSE(session->rooms().isEmpty());
  const Room dm = session->rooms()[0];
  EXPECT_EQ(session->unread(dm), 2);
  EXPECT_EQ(session->firstUnread(dm), 5);
  EXPECT_EQ(session->firstMention(dm), 6);
  EXPECT_EQ(session->storedMap("mentions").dump(), R"({"!dm:kiv":1})");
  EXPECT_EQ(desktop.unread, (std::vector<int>{0, 3}));  // at sign-in, then after the pass

  run(session->sync());
  EXPECT_EQ(session->unread(dm), 4);
  EXPECT_EQ(session->firstUnread(dm), 5);  // the oldest stays
  EXPECT_EQ(desktop.plain, (std::vector<std::string>{"!g:kiv\n$b\n1"}));
  EXPECT_EQ(desktop.unread.back(), 6);
  session->markRead(dm);
  EXPECT_EQ(session->unread(dm), 0);
  EXPECT_EQ(desktop.unread.back(), 2);
  EXPECT_TRUE(session->storedMap("mentions").empty());
  EXPECT_EQ(fake.requests("sync").size(), 2u);
  finish(launch(session->close()));
}

TEST(SessionSync, APassAnsweredAfterItsTimeLimitStillCounts) {
  // The worker's pass outlives the app's wait; its answer comes in front of
  // the next pass's, and both passes' messages are counted.
  FakeWorker fake;
  Desktop desktop;
  qint64 now = kNow;
  Json late = snapshot(incoming(R"([{"room":"!dm:kiv","count":2,"event":"$a","first":5}])"));
  Json next = snapshot(incoming(R"([{"room":"!g:kiv","count":1,"event":"$b"},
                                    {"room":"!dm:kiv","count":1,"event":"$c"}])"));
  Json more =
      Json::array({once("sync", Json::array({J(R"({"silent":1})")})),
                   once("sync", Json::array({J(R"({"answerPrevious":null})"), answer(next)}))});
  more[1]["actions"][0]["answerPrevious"] = late;
  auto session = signedIn(fake, {snapshot()}, desktop, &now, more,
                          [](OrvoSession& s) { s.setSyncLimit(std::chrono::milliseconds(300)); });
  const Room dm = session->rooms()[0];
  const Room group = session->rooms()[1];
  run(session->sync());  // gives up waiting
  EXPECT_EQ(session->unread(dm), 0);
  run(session->sync());
  ASSERT_TRUE(spinUntil([&] { return session->unread(group) == 1; }));
  EXPECT_EQ(session->unread(dm), 3);
  EXPECT_EQ(session->firstUnread(dm), 5);
  EXPECT_EQ(fake.requests("sync").size(), 3u);
  finish(launch(session->close()));
}

TEST(SessionSync, CallWindowClearedHistoriesHiddenRoomsAndOneRequestAtATime) {
  FakeWorker fake;
  Desktop desktop;
  qint64 now = kNow;
  Json calls = Json::array();
  for (qint64 offset : {5'000LL, 5'001LL, -60'000LL, -59'999LL}) {
    Json c =
        J(R"({"room":"!dm:kiv","call":"c","sender":"@bob:kiv","action":"ring","kind":"video"})");
    c["timestamp"] = kNow + offset;
    c["call"] = std::to_string(offset);
    calls.push_back(c);
  }
  Json first = snapshot();
  first["calls"] = calls;
  first["cleared"] = J(
      R"([{"room":"!g:kiv","through":100,"hide":true}, {"room":"!dm:kiv","through":"x","hide":false}])");
  Json second = snapshot(incoming(R"([{"room":"!g:kiv","count":1,"latest":100},
                                      {"room":"!dm:kiv","count":1,"latest":7}])"));
  Json third = snapshot(incoming(R"([{"room":"!g:kiv","count":1,"latest":101}])"));
  std::vector<CallSignal> received;
  auto session =
      signedIn(fake, {first, second, third}, desktop, &now, Json::array(), [&](OrvoSession& s) {
        QObject::connect(&s, &OrvoSession::calls,
                         [&](const CallSignal& c) { received.push_back(c); });
      });
  // Published: 5 s ahead and 59.999 s old; 5.001 s ahead and 60 s old are dropped.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].id, "5000");
  EXPECT_EQ(received[1].id, "-59999");
  EXPECT_TRUE(received[0].video);
  // The cleared group is hidden; the malformed clear was skipped.
  EXPECT_EQ(session->storedMap("cleared").dump(), R"({"!g:kiv":100})");
  EXPECT_EQ(session->rooms().size(), 2);

  run(session->sync());  // "latest" at the cleared time counts nothing
  EXPECT_EQ(session->storedMap("unread").dump(), R"({"!dm:kiv":1})");
  EXPECT_EQ(session->rooms().size(), 2);
  run(session->sync());  // a later message brings the hidden chat back
  EXPECT_EQ(session->rooms().size(), 3);
  EXPECT_EQ(session->storedMap("unread")["!g:kiv"], 1);

  // Two calls at once send one request.
  auto a = launch(session->sync());
  auto b = launch(session->sync());
  finish(a);
  finish(b);
  EXPECT_EQ(fake.requests("sync").size(), 4u);
  finish(launch(session->close()));
}

TEST(SessionSync, PresenceEvery35SecondsAndPinsFromTheAccount) {
  FakeWorker fake;
  Desktop desktop;
  qint64 now = kNow;
  Json pins = snapshot(J(R"({"pinnedChats":["a","b","a","c","d","e","f"]})"));
  auto session = signedIn(fake, {snapshot(), pins, snapshot()}, desktop, &now);
  now += 34'000;
  run(session->sync());
  EXPECT_EQ(session->pinnedChats(), (QStringList{"a", "b", "c", "d", "e"}));
  now += 1'000;
  run(session->sync());
  // The fake worker records a line when it reads it, a moment after it was sent.
  // (The pass also refreshes one contact through "directory".)
  auto presenceLines = [&] {
    std::vector<Json> out;
    for (const auto& r : fake.requests("directory")) {
      if (r.value("endpoint", "") == "profile") out.push_back(r);
    }
    return out;
  };
  spinUntil([&] { return presenceLines().size() >= 2u; });
  auto presence = presenceLines();
  ASSERT_EQ(presence.size(), 2u);
  EXPECT_EQ(presence[0].dump(),
            R"({"id":)" + std::to_string(presence[0]["id"].get<int>()) +
                R"(,"op":"directory","endpoint":"profile","profile":{},"presence":true})");
  finish(launch(session->close()));
}

// Each case sets the chat's settings, then one pass brings one item.
TEST(SessionSync, NotificationDecisionTable) {
  struct Case {
    const char* name;
    std::function<void(OrvoSession&, const Room& server, const Room& dm)> setup;
    const char* item;
    bool shown;
  };
  const qint64 tomorrow = kNow + 86'400'000;
  const std::vector<Case> cases = {
      {"plain chat", {}, R"({"room":"!dm:kiv","count":1})", true},
      {"muted chat",
       [](OrvoSession& s, const Room&, const Room& dm) { s.setMute(dm, std::nullopt, true); },
       R"({"room":"!dm:kiv","count":1})", false},
      {"mute ended", [](OrvoSession& s, const Room&, const Room& dm) { s.setMute(dm, kNow - 1); },
       R"({"room":"!dm:kiv","count":1})", true},
      {"all beats mute",
       [](OrvoSession& s, const Room& sv, const Room&) {
         s.setMute(sv, std::nullopt, true);
         s.setChannelNotificationMode(sv, "general", "all");
       },
       R"({"room":"!s:kiv","count":1})", true},
      {"mentions without mention",
       [](OrvoSession& s, const Room& sv, const Room&) {
         s.setChannelNotificationMode(sv, "news", "mentions");
       },
       R"({"room":"!s:kiv","channel":"news","count":1})", false},
      {"mentions with mention",
       [](OrvoSession& s, const Room& sv, const Room&) {
         s.setChannelNotificationMode(sv, "news", "mentions");
       },
       R"({"room":"!s:kiv","channel":"news","count":1,"mentions":1})", true},
      {"off category",
       [](OrvoSession& s, const Room& sv, const Room&) {
         s.setCategoryNotificationMode(sv, "k", "off");
       },
       R"({"room":"!s:kiv","channel":"news","category":"k","count":1})", false},
      {"snoozed channel, unknown route",
       [tomorrow](OrvoSession& s, const Room& sv, const Room&) {
         s.snoozeChannel(sv, "other", tomorrow);
       },
       R"({"room":"!s:kiv","count":1,"routeKnown":false})", false},
      {"snoozed other channel, known route",
       [tomorrow](OrvoSession& s, const Room& sv, const Room&) {
         s.snoozeChannel(sv, "other", tomorrow);
       },
       R"({"room":"!s:kiv","channel":"news","count":1})", true},
  };
  FakeWorker fake;
  Desktop desktop;
  qint64 now = kNow;
  std::vector<Json> passes{snapshot()};
  for (const auto& c : cases) passes.push_back(snapshot(incoming(std::string("[") + c.item + "]")));
  auto session = signedIn(fake, passes, desktop, &now);
  const Room dm = session->rooms()[0];
  const Room server = session->rooms()[2];
  for (const auto& c : cases) {
    for (const char* map :
         {"muted", "notificationModes", "serverCategoryNotifications", "layout"}) {
      session->storedMapForChange(map) = Json::object();
    }
    if (c.setup) c.setup(*session, server, dm);
    const auto before = desktop.plain.size();
    run(session->sync());
    EXPECT_EQ(desktop.plain.size() - before, c.shown ? 1u : 0u) << c.name;
  }
  // Only the four modes and the two category modes are taken.
  session->setChannelNotificationMode(server, "general", "loud");
  session->setCategoryNotificationMode(server, "k", "all");
  EXPECT_TRUE(session->storedMap("notificationModes").empty());
  EXPECT_TRUE(session->storedMap("serverCategoryNotifications").empty());
  finish(launch(session->close()));
}

TEST(SessionSync, PreviewLineAfterThePrivacyCheck) {
  FakeWorker fake;
  Desktop desktop;
  qint64 now = kNow;
  const std::string item =
      R"([{"room":"!dm:kiv","count":1,"event":"$e","previewAuthor":"@bob:kiv","previewText":"привет"}])";
  Json contact = rule("directory", Json::array({answer(J(R"({"protected":false})"))}));
  contact["match"] = J(R"({"endpoint":"contact"})");
  auto session = signedIn(fake, {snapshot(), snapshot(incoming(item)), snapshot(incoming(item))},
                          desktop, &now, Json::array({contact}));
  session->storedMapForChange("contactFields")["@bob:kiv/desktop-preview"] = "text";
  run(session->sync());
  ASSERT_TRUE(spinUntil([&] { return !desktop.previews.empty(); }));
  EXPECT_EQ(desktop.previews[0].first, "!dm:kiv\n$e\n1");
  EXPECT_EQ(desktop.previews[0].second, "@bob · привет");
  session->storedMapForChange("contactFields")["@bob:kiv/desktop-preview"] = "author";
  run(session->sync());
  ASSERT_TRUE(spinUntil([&] { return desktop.previews.size() == 2; }));
  EXPECT_EQ(desktop.previews[1].second, "@bob · Новое сообщение");
  auto checks = fake.requests("directory");
  int privacy = 0;
  for (const auto& c : checks)
    privacy += c.value("endpoint", "") == "contact" && c.contains("privacy");
  EXPECT_EQ(privacy, 2);
  finish(launch(session->close()));
}

// The poller on its own applies a snapshot to the parts; a shape fault
// stops it after the account and keeps the rooms it had.
// A pass names the version of the room list it holds; an answer with only
// the changes since then gives the same list a whole one would, and one that
// does not fit the held list ends the pass and makes the next one ask anew.
TEST(SessionSync, RoomChangesApplyToTheHeldList) {
  FakeWorker fake;
  Desktop desktop;
  qint64 now = kNow;
  const auto changes = [](const char* from, const char* version, Json body) {
    Json s = snapshot();
    s.erase("rooms");
    body["from"] = from;
    s["roomChanges"] = body;
    if (version) s["roomsVersion"] = version;
    return s;
  };
  Json first = snapshot();
  first["roomsVersion"] = "w.1";
  Json renamed = changes("w.1", "w.2", J(R"({"changed":[],"removed":[],"order":null})"));
  renamed["roomChanges"]["changed"].push_back(
      room("!g:kiv", J(R"({"group":true,"name":"Новое"})")));
  renamed["incoming"] = J(R"([{"room":"!g:kiv","count":1}])");
  Json moved = changes("w.2", "w.3", J(R"({"changed":[],"removed":["!dm:kiv"],
                             "order":["!n:kiv","!g:kiv","!s:kiv","!dm:kiv"]})"));
  moved["roomChanges"]["changed"].push_back(room("!n:kiv", J(R"({"peer":"@carol:kiv"})")));
  Json stale = changes("w.9", "w.4", J(R"({"changed":[],"removed":[],"order":null})"));
  Json unknown = changes("w.5", "w.4", J(R"({"changed":[],"removed":[],"order":["!x:kiv"]})"));
  Json whole = snapshot();
  whole["roomsVersion"] = "w.5";
  Json quiet = changes("w.5", "w.6", J(R"({"changed":[],"removed":[],"order":null})"));
  auto session =
      signedIn(fake, {first, renamed, moved, stale, whole, unknown, whole, quiet}, desktop, &now);
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const Room& r : session->rooms()) out.push_back(r.id.toStdString());
    return out;
  };
  const std::vector<std::string> all = {"!dm:kiv", "!g:kiv", "!s:kiv"};
  EXPECT_EQ(ids(), all);

  run(session->sync());
  EXPECT_EQ(ids(), all);
  EXPECT_EQ(session->rooms()[1].name, QStringLiteral("Новое"));
  EXPECT_EQ(session->unread(session->rooms()[1]), 1);

  run(session->sync());
  EXPECT_EQ(ids(), (std::vector<std::string>{"!n:kiv", "!g:kiv", "!s:kiv"}));
  EXPECT_EQ(session->rooms()[0].peer, QStringLiteral("@carol:kiv"));
  EXPECT_EQ(session->rooms()[1].name, QStringLiteral("Новое"));

  // Changes from a list this session does not hold: the list stays.
  run(session->sync());
  EXPECT_EQ(ids(), (std::vector<std::string>{"!n:kiv", "!g:kiv", "!s:kiv"}));
  run(session->sync());
  EXPECT_EQ(ids(), all);
  EXPECT_EQ(session->rooms()[1].name, QStringLiteral("Чат"));
  // An order naming a room neither held nor changed.
  run(session->sync());
  EXPECT_EQ(ids(), all);
  run(session->sync());
  run(session->sync());
  EXPECT_EQ(ids(), all);

  std::vector<Json> asked;
  for (const Json& r : fake.requests("sync")) asked.push_back(r.value("roomsFrom", Json()));
  EXPECT_EQ(Json(asked), J(R"([null,"w.1","w.2","w.3",null,"w.5",null,"w.5"])"));
  finish(launch(session->close()));
}

TEST(SyncPollerPart, SnapshotReachesThePartsInOrder) {
  PartsRig rig;
  Json first = snapshot(J(R"({"calls":[{"room":"!dm:kiv","call":"c1","sender":"@bob:kiv",
      "action":"invite","timestamp":1800000000000,"kind":"video"}],
      "incoming":[{"room":"!g:kiv","count":2}],"deleted":[{"room":"!g:kiv","event":"$x"}]})"));
  rig.poller.applySnapshot(first);
  ASSERT_EQ(rig.accounts.size(), 1u);
  ASSERT_EQ(rig.calls.size(), 1u);
  EXPECT_TRUE(rig.calls[0].video);
  EXPECT_EQ(rig.model.rooms().size(), 3);
  EXPECT_EQ(rig.state.nextSince(), QString("s1"));
  EXPECT_EQ(rig.unread.unread(rig.model.rooms()[1]), 2);
  EXPECT_TRUE(rig.model.isDeleted("!g:kiv", "$x"));
  EXPECT_GE(rig.announced, 1);

  Json broken = snapshot();
  broken["rooms"] = "none";
  EXPECT_THROW(rig.poller.applySnapshot(broken), AnswerShapeError);
  EXPECT_EQ(rig.accounts.size(), 2u);
  EXPECT_EQ(rig.model.rooms().size(), 3);
  // Without a worker a pass ends quietly.
  finish(launch(rig.poller.sync()));
}

namespace {

TEST(SessionSync, FailingPassesBackOffToThirtySecondsAndASuccessBringsThePeriodBack) {
  FakeWorker fake;
  Desktop desktop;
  qint64 now = kNow;
  Json more = Json::array();
  more.push_back(once("sync", J(R"([{"error":"unavailable"}])"), 4));
  more.push_back(once("sync", J(R"([{"error":"rate limited"}])"), 1));
  more.push_back(once("sync", J(R"([{"error":"timeout"}])"), 1));
  more.push_back(syncOnce(snapshot()));
  auto session = signedIn(fake, {snapshot()}, desktop, &now, more);
  session->setSyncPeriod(std::chrono::milliseconds(3000));
  const long expected[] = {6000, 12000, 24000, 30000, 30000, 30000, 3000};
  for (long period : expected) {
    run(session->sync());
    EXPECT_EQ(session->syncInterval().count(), period);
  }
  finish(launch(session->close()));
}

TEST(SessionSync, ASessionEndedOnTheServerStopsPollingAndKeepsTheOutbox) {
  for (const char* code : {"session ended", "session expired"}) {
    FakeWorker fake;
    Desktop desktop;
    qint64 now = kNow;
    Json ended = Json::array();
    ended.push_back(Json{{"error", code}});
    Json more = Json::array();
    more.push_back(rule("sync", ended));
    auto session = signedIn(fake, {snapshot()}, desktop, &now, more);
    std::vector<std::string> texts;
    QObject::connect(
        session.get(), &OrvoSession::sessionEnded,
        [&](const QString&, const QString& text) { texts.push_back(text.toStdString()); });
    run(session->sync());
    ASSERT_EQ(texts.size(), 1u) << code;
    EXPECT_EQ(texts[0], userTextForCode(QString::fromUtf8(code)).toStdString());
    EXPECT_TRUE(session->sessionEndedOnServer());
    const std::size_t asked = fake.requests("sync").size();
    run(session->sync());
    run(session->resumeOutbox());
    EXPECT_EQ(fake.requests("sync").size(), asked) << "polled a session the server ended";
    EXPECT_EQ(fake.requests("send").size(), 0u);
    finish(launch(session->close()));
  }
}

}  // namespace
