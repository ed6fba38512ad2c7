/*
 * Checks how a chat's history is filtered, folded, cleared and deleted, from the page the worker
 * sends up to what the session shows and stores. The tests with a worker first load a JSON script
 * into FakeWorker, then restore a session and spin until the scripted sync has delivered the
 * rooms. After that they act on those rooms and compare two things: the session's own state and
 * the requests the worker received. The resolving of edits and call records is tested as a plain
 * function, and the model is tested through PartsRig without a session. The session tests end by
 * running close() to its finish.
 */
#include "session_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {}  // namespace

TEST(SessionHistory, PageDropsDeletedAndClearedAndAsksForTheClearOnce) {
  FakeWorker fake;
  // The history answer mixes good and odd entries. "$old" at 60 falls under the clear through 60,
  // "$d" is listed as deleted, and "$e" edits that deleted message, so "$ok" alone is left. The
  // number 7 and the object without "through" must be passed over without spoiling the rest of the
  // page.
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
  // Ten minutes between syncs keeps the periodic sync from coming round again while the test
  // counts requests.
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  session->setDesktopHooks(quietDesktop());
  ASSERT_TRUE(*run(session->restore())->value);
  // restore() can finish before the first sync has been handled, so taking rooms()[0] without this
  // wait could read an empty list.
  ASSERT_TRUE(spinUntil([&] { return !session->rooms().isEmpty(); }));
  const Room dm = session->rooms()[0];
  // Three loads are needed to see the whole course of the clear request: the first ask fails, the
  // second is answered, and the third load must not ask. The page itself has to come out the same
  // in all three, failed ask included.
  for (int load = 0; load < 3; ++load) {
    auto page = run(session->history(dm));
    ASSERT_TRUE(page->value) << failureOf(page);
    ASSERT_EQ(page->value->messages.size(), 1) << load;
    EXPECT_EQ(page->value->messages[0].id, "$ok");
    EXPECT_EQ(page->value->next, "n1");
  }
  EXPECT_EQ(session->readThrough(dm), "$r");
  // Two clear times arrive for this chat, 50 from clearOrvoState and 60 from the history page. The
  // greater one is kept, whichever came first.
  EXPECT_EQ(session->storedMap("cleared").dump(), R"({"!dm:kiv":60})");
  EXPECT_TRUE(session->isDeleted("!dm:kiv", "$d"));
  // The failed ask is repeated once; after an answer it is not asked again.
  EXPECT_EQ(fake.requests("clearOrvoState").size(), 2u);
  // The script answers with the same page whatever "before" holds, so what counts here is the
  // request: the "next" token of one page goes out as "before" of the following one.
  auto older = run(session->history(dm, QStringLiteral("n1")));
  ASSERT_TRUE(older->value);
  EXPECT_EQ(fake.requests("history").back()["before"], "n1");
  EXPECT_EQ(fake.requests("clearOrvoState").size(), 2u);
  finish(launch(session->close()));
}

namespace {

// Builds a message from defaults, with the fields of extra laid over them. A key in extra replaces
// the default of the same name, so {"id":"$m"} gives a message from @bob:kiv with the body "текст"
// at time 10.
ChatMessage msg(const std::string& extra) {
  Json m = J(R"({"sender":"@bob:kiv","body":"текст","timestamp":10})");
  Json e = J(extra);
  for (auto it = e.begin(); it != e.end(); ++it) m[it.key()] = it.value();
  return ChatMessage(m);
}

// Flattens a list to "id=body" items joined by single spaces, so one string comparison covers
// content, count and order. A message without an id prints as "?".
std::string shown(const QList<ChatMessage>& list) {
  std::string out;
  for (const auto& m : list) {
    if (!out.empty()) out += " ";
    out += m.id.value_or("?").toStdString() + "=" + m.body.toStdString();
  }
  return out;
}

}  // namespace

TEST(SessionHistory, ResolveFoldsEditsAndKeepsOneRecordPerCall) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    const char* expected;
  };
  // The inputs are arranged so that simply taking the last entry would fail. With equal times "$b"
  // stands before "$a" and still wins as the greater id. Among the calls at times 1, 3 and 2 the
  // middle entry wins. A duration outranks time: the record at 1 with 30 beats the one at 5. An
  // edit that does not apply leaves no line of its own either.
  const Case cases[] = {
      {"the later edit wins",
       {R"({"id":"$m"})", R"({"id":"$e1","editOf":"$m","body":"один","timestamp":20})",
        R"({"id":"$e2","editOf":"$m","body":"два","timestamp":30})"},
       "$m=два"},
      {"equal times: the greater event id",
       {R"({"id":"$m"})", R"({"id":"$b","editOf":"$m","body":"б","timestamp":20})",
        R"({"id":"$a","editOf":"$m","body":"а","timestamp":20})"},
       "$m=б"},
      {"another sender's edit never applies",
       {R"({"id":"$m"})",
        R"({"id":"$e","editOf":"$m","sender":"@eve:kiv","body":"чужое","timestamp":20})"},
       "$m=текст"},
      {"an attachment is never edited",
       {R"({"id":"$m","attachment":{"size":3}})",
        R"({"id":"$e","editOf":"$m","body":"подпись","timestamp":20})"},
       "$m=текст"},
      {"reactions are left out",
       {R"({"id":"$m"})", R"({"id":"$r","reactionTo":"$m","body":"👍"})"},
       "$m=текст"},
      {"the latest of three call records without duration",
       {R"({"id":"$c1","callKey":"k","timestamp":1})",
        R"({"id":"$c2","callKey":"k","timestamp":3})",
        R"({"id":"$c3","callKey":"k","timestamp":2})"},
       "$c2=текст"},
      {"a record with a duration wins even when older",
       {R"({"id":"$c1","callKey":"k","timestamp":1,"callDuration":30})",
        R"({"id":"$c2","callKey":"k","timestamp":5})"},
       "$c1=текст"},
      {"order kept",
       {R"({"id":"$1"})", R"({"id":"$c","callKey":"k"})", R"({"id":"$2"})"},
       "$1=текст $c=текст $2=текст"},
  };
  for (const auto& c : cases) {
    QList<ChatMessage> input;
    for (const auto& m : c.input) input.append(msg(m));
    // The case name is printed on failure, since the loop would otherwise not show which row
    // broke.
    EXPECT_EQ(shown(resolveChatHistory(input)), c.expected) << c.name;
  }
}

TEST(SessionHistory, ClearsDeletionsAndReadMarks) {
  FakeWorker fake;
  // The order of the deleteMessage rules matters. The one matched to the saved room comes first,
  // so deletes there fail every time, while the group gets one failure and then success. The rules
  // with "times":1 serve a single request before the next rule for that op takes over.
  fake.rules(J(R"([{"op":"restore","actions":[{"answer":{"user":"@anna:kiv","code":"ABCD"}}]},
    {"op":"chatState","actions":[{"store":1}]},
    {"op":"sync","actions":[{"answer":{"account":{"user":"@anna:kiv","code":"ABCD"},"nextSince":"s","organizer":[],
      "pinnedChats":["!dm:kiv"],"rooms":[
      {"id":"!dm:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv","pinned":["$p"]},
      {"id":"!g:kiv","name":"Группа","encrypted":true,"membership":"join","group":true},
      {"id":"!saved:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true}]}}]},
    {"op":"clearOrvo","times":1,"actions":[{"error":"unavailable"}]},
    {"op":"clearOrvo","actions":[{"answer":{"through":1000}}]},
    {"op":"deleteMessage","match":{"room":"!saved:kiv"},"actions":[{"error":"unavailable"}]},
    {"op":"deleteMessage","times":1,"actions":[{"error":"unavailable"}]},
    {"op":"deleteMessage","actions":[{"answer":null}]},
    {"op":"setOrganizer","actions":[{"answer":null}]},
    {"op":"setPinnedChats","actions":[{"answer":null}]},
    {"op":"directRead","times":1,"actions":[{"error":"unavailable"}]},
    {"op":"directRead","actions":[{"answer":null}]}])"));
  auto session = fake.session();
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  session->setDesktopHooks(quietDesktop());
  ASSERT_TRUE(*run(session->restore())->value);
  ASSERT_TRUE(spinUntil([&] { return session->rooms().size() == 3 && session->organizerReady(); }));
  const Room dm = session->rooms()[0];
  const Room group = session->rooms()[1];
  const Room saved = session->rooms()[2];
  // Seeds a count of 4, so that the 0 expected after the clear shows a reset and not just a
  // missing entry.
  session->storedMapForChange("unread")["!dm:kiv"] = 4;

  // A failed clear for both sides records nothing.
  EXPECT_TRUE(run(session->clearHistory(dm, true, true))->error);
  EXPECT_FALSE(session->storedMap("cleared").contains("!dm:kiv"));
  auto cleared = run(session->clearHistory(dm, true, true));
  ASSERT_FALSE(cleared->error) << failureOf(cleared);
  // For a clear on both sides the stored time is the worker's "through", here 1000, and not the
  // local clock.
  EXPECT_EQ(session->storedMap("cleared")["!dm:kiv"], 1000);
  EXPECT_EQ(session->storedMap("hiddenRooms")["!dm:kiv"], true);
  EXPECT_TRUE(session->messageDeleted(dm, "$p"));  // its pinned messages go too
  EXPECT_EQ(session->unread(dm), 0);
  EXPECT_EQ(session->rooms().size(), 2);
  EXPECT_TRUE(session->pinnedChats().isEmpty());  // hiding unpins, and the pins go up
  ASSERT_TRUE(spinUntil([&] { return !session->pinSyncPending(); }));
  EXPECT_EQ(fake.requests("setPinnedChats").back()["rooms"], Json::array());
  // The clear time is inclusive: a message at exactly 1000 is hidden, and one at 1001 is shown.
  EXPECT_FALSE(session->showsMessage(dm, msg(R"({"id":"$x","timestamp":1000})")));
  EXPECT_TRUE(session->showsMessage(dm, msg(R"({"id":"$x","timestamp":1001})")));
  // Only this side: the clear time is now.
  run(session->clearHistory(group, false, false));
  // No test clock is set here, so the stored value comes from the running clock and can only be
  // compared with a bound.
  EXPECT_TRUE(session->storedMap("cleared")["!g:kiv"].get<qint64>() > 1000);
  // Both requests belong to the direct chat, the failed one and its repeat. Clearing the group on
  // this side alone sent nothing to the worker.
  EXPECT_EQ(fake.requests("clearOrvo").size(), 2u);

  // For everyone elsewhere: the worker first, nothing recorded on failure.
  EXPECT_TRUE(run(session->deleteMessage(group, "$g", true))->error);
  EXPECT_FALSE(session->messageDeleted(group, "$g"));
  run(session->deleteMessage(group, "$g", true));
  EXPECT_TRUE(session->messageDeleted(group, "$g"));
  // In the saved messages the organizer carries it, even when the
  // background delete fails.
  auto savedDelete = run(session->deleteMessage(saved, "$s", true));
  EXPECT_FALSE(savedDelete->error) << failureOf(savedDelete);
  EXPECT_TRUE(session->messageDeleted(saved, "$s"));
  ASSERT_TRUE(spinUntil([&] { return !fake.requests("setOrganizer").empty(); }));
  // The entry is squeezed into kind/id=value: the deleted event is the id, and the room it
  // belonged to is the value.
  Json line = fake.requests("setOrganizer")[0]["entry"];
  EXPECT_EQ(line["kind"].get<std::string>() + "/" + line["id"].get<std::string>() + "=" +
                line["value"].dump(),
            R"(saved-delete/$s="!saved:kiv")");
  // Two deletes came from the group and the third from the saved messages, hence index 2 below.
  // That one runs in the background, so the test has to wait for it.
  ASSERT_TRUE(spinUntil([&] { return fake.requests("deleteMessage").size() == 3u; }));
  // The request's number is read back from the request itself because it depends on how many went
  // before. The rest is compared as text, so an extra key or another key order fails.
  EXPECT_EQ(fake.requests("deleteMessage")[2].dump(),
            R"({"id":)" + std::to_string(fake.requests("deleteMessage")[2]["id"].get<int>()) +
                R"(,"op":"deleteMessage","room":"!saved:kiv","event":"$s"})");

  // Read marks: one per event; a failure is tried again; a new sharing
  // setting sends the mark again.
  Room shown = dm;
  run(session->reportDirectRead(group, "$e"));
  run(session->reportDirectRead(shown, "$e"));
  run(session->reportDirectRead(shown, "$e"));
  run(session->reportDirectRead(shown, "$e"));
  session->setShareDirectReadReceipts(true);
  run(session->reportDirectRead(shown, "$e"));
  auto marks = fake.requests("directRead");
  // Five calls lead to three requests. Repeats after a success are dropped, and the mark sent
  // again after the setting changed is the last one, which is why "public" is false at index 1 and
  // true at index 2.
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[1]["public"], false);
  EXPECT_EQ(marks[2]["public"], true);
  marks[2].erase("id");
  EXPECT_EQ(marks[2].dump(), R"({"op":"directRead","room":"!dm:kiv","event":"$e","public":true})");
  finish(launch(session->close()));
}

TEST(SessionHistory, PreviewLineGoesWithItsDeletedOrClearedMessage) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"restore","actions":[{"answer":{"user":"@anna:kiv","code":"ABCD"}}]},
    {"op":"chatState","actions":[{"store":1}]},
    {"op":"sync","actions":[{"answer":{"account":{"user":"@anna:kiv","code":"ABCD"},"nextSince":"s","rooms":[
      {"id":"!dm:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"},
      {"id":"!g:kiv","name":"Группа","encrypted":true,"membership":"join","group":true},
      {"id":"!n:kiv","name":"Новости","encrypted":true,"membership":"join","group":true}],
      "previews":{"!dm:kiv":{"id":"$d","time":500,"text":"привет"},"!g:kiv":{"id":"$g","time":500,"text":"всем"},
        "!n:kiv":{"id":"$n","time":900,"text":"новость"}}}}]}])"));
  auto session = fake.session();
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  session->setDesktopHooks(
      {[](int) {}, [](const QString&) {}, [](const QString&, const QString&) {}});
  // Fixes the session's time at 700, between the previews at 500 and the one at 900. A clear on
  // this side takes its time from this clock, which decides which preview lines survive.
  session->setClock([] { return qint64{700}; });
  ASSERT_TRUE(*run(session->restore())->value);
  ASSERT_TRUE(spinUntil([&] { return session->rooms().size() == 3; }));
  const Room dm = session->rooms()[0];
  const Room group = session->rooms()[1];
  const Room news = session->rooms()[2];
  EXPECT_EQ(session->chatPreview(dm), "привет");
  EXPECT_EQ(session->chatPreview(group), "всем");

  // The last argument is false, so the deletion concerns this side alone. The script has no rule
  // for deleteMessage, and the preview must still go at once.
  run(session->deleteMessage(dm, "$d", false));
  EXPECT_EQ(session->chatPreview(dm), std::nullopt);
  EXPECT_EQ(session->chatPreview(group), "всем");
  // A clear on this side at 700 hides what came before it, not after.
  run(session->clearHistory(group, false, false));
  EXPECT_EQ(session->chatPreview(group), std::nullopt);
  run(session->clearHistory(news, false, false));
  EXPECT_EQ(session->chatPreview(news), "новость");
  finish(launch(session->close()));
}

// The model on its own: a listing replaces the one before it, a clear that
// hides tells the organizer's link, a deletion takes its bookmark along.
TEST(SessionModelPart, ListingsClearsAndDeletions) {
  PartsRig rig;
  // Before the first listing there is no set at all, which is different from a listing that came
  // back empty.
  EXPECT_FALSE(rig.model.listedRoomIds());
  const Room dm(
      J(R"({"id":"!dm:kiv","name":"Б","encrypted":true,"membership":"join","peer":"@b:kiv"})"));
  // The two arguments are kept apart: the rooms to show, and the ids the listing named. An id may
  // be listed without being shown, as "!hidden:kiv" is here and the direct chat is after the next
  // call.
  rig.model.setRooms({dm}, {dm.id, "!hidden:kiv"});
  EXPECT_EQ(rig.model.listedRoomIds(), (QSet<QString>{dm.id, "!hidden:kiv"}));
  rig.model.setRooms({}, {dm.id});
  EXPECT_EQ(rig.model.listedRoomIds(), QSet<QString>{dm.id});
  EXPECT_TRUE(rig.model.rooms().isEmpty());

  rig.state.setPinnedChats({dm.id});
  rig.model.recordClear(dm.id, 100, false);
  // A clear older than the stored one is dropped whole, its wish to hide the chat included. That
  // is why the hidden list is still empty on the next line.
  rig.model.recordClear(dm.id, 90, true);  // older: ignored
  EXPECT_TRUE(rig.hidden.empty());
  // At 200 the clear is newer than 100, so it is stored, the chat is reported as hidden once, and
  // its pin is removed with the change waiting to be sent.
  rig.model.recordClear(dm.id, 200, true);
  EXPECT_EQ(rig.hidden, std::vector<QString>{dm.id});
  EXPECT_TRUE(rig.state.pinnedChats().isEmpty());
  EXPECT_TRUE(rig.state.pinSyncPending());
  EXPECT_EQ(rig.state.storedMap("cleared")["!dm:kiv"], 200);

  // The time 300 lies after the clear at 200. The message is therefore visible at first, and its
  // disappearance below can come from the deletion alone.
  ChatMessage message(J(R"({"id":"$e","sender":"@b:kiv","body":"текст","timestamp":300})"));
  rig.state.toggleBookmark(dm, message);
  EXPECT_TRUE(rig.state.hasBookmark(dm, "$e"));
  EXPECT_TRUE(rig.model.showsMessage(dm, message));
  rig.model.recordDeleted(dm.id, "$e");
  EXPECT_FALSE(rig.model.showsMessage(dm, message));
  EXPECT_FALSE(rig.state.hasBookmark(dm, "$e"));
  // The field is stored under the peer's user id and not the room id, and it takes the place of
  // the listed name "Б" in the title.
  rig.model.setContactField(dm, "name", "Борис");
  EXPECT_EQ(rig.model.roomTitle(dm), "Борис");
  EXPECT_EQ(rig.state.storedMap("contactFields")["@b:kiv/name"], "Борис");
}
