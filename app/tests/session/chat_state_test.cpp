/*
 * Runs a session against a scripted fake worker and checks how the stored chat state is read,
 * cleaned, merged with memory, changed and written back. Most tests build a rule script, sign in,
 * change the state through accessors or storedMapForChange(), and then look at the chatState
 * requests the worker received. Direct changes to a map are followed by saveSoon(), while the
 * accessors schedule their own save. Saving is delayed, so the tests wait for a write to arrive
 * instead of reading it at once. The last test drives the state object alone, over a bare
 * transport and with callbacks in place of the session.
 */
#include <QElapsedTimer>

#include "session_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

const char* kAccount = R"({"user":"@anna:kiv","code":"ABCD"})";

// A worker whose stored state starts as `stored` and which lists `rooms`.
std::string rulesWith(const std::string& stored, const std::string& rooms = "[]") {
  // Rule order matters: the first chatState request is the read and gets `stored`, and later ones,
  // the writes, get null. Both arguments are spliced in as raw JSON text, so an empty state is
  // passed as "null", not as an empty string.
  return R"([{"op":"restore","actions":[{"answer":)" + std::string(kAccount) + R"(}]},
             {"op":"chatState","times":1,"actions":[{"answer":)" +
         stored + R"(}]},
             {"op":"chatState","actions":[{"answer":null}]},
             {"op":"sync","actions":[{"answer":{"account":)" +
         std::string(kAccount) + R"(,"rooms":)" + rooms + R"(,"nextSince":"s2"}}]}])";
}

std::unique_ptr<OrvoSession> signedIn(FakeWorker& fake) {
  auto session = fake.session();
  // With a minute between syncs only the first one falls within a test, so a later sync cannot add
  // writes to those being counted.
  session->setSyncPeriod(std::chrono::milliseconds(60'000));
  auto restored = run(session->restore());
  EXPECT_TRUE(restored->value && *restored->value) << failureOf(restored);
  // On return the stored state has been read and the first sync applied. The script must therefore
  // answer sync with a nextSince that is not null, or this wait fails.
  EXPECT_TRUE(spinUntil([&] { return session->stateLoaded() && session->nextSince(); }));
  return session;
}

std::vector<Json> writes(const FakeWorker& fake) {
  std::vector<Json> out;
  // Reads and writes share one operation, and only a write carries "state". The results keep the
  // order of the requests, so back() is the latest write.
  for (auto& r : fake.requests("chatState")) {
    if (r.contains("state")) out.push_back(r["state"]);
  }
  return out;
}

// A plain joined room whose name equals its id. It has no server flag; a test that needs a server
// adds one.
Json roomItem(const char* id) {
  Json r = Json::object();
  r["id"] = id;
  r["name"] = id;
  r["encrypted"] = true;
  r["membership"] = "join";
  return r;
}

}  // namespace

TEST(ChatState, NothingStoredLoadsDefaultsAndWrites33Keys) {
  FakeWorker fake;
  fake.rules(J(rulesWith("null")));
  auto session = signedIn(fake);
  EXPECT_TRUE(session->compactChats());
  EXPECT_EQ(session->display(), (DisplaySettings{0.0, 1.0}));
  // The first sync schedules one save.
  ASSERT_TRUE(spinUntil([&] { return writes(fake).size() == 1; }));
  const Json state = writes(fake)[0];
  std::vector<std::string> keys;
  // The key order is part of the check. The expected list is not alphabetical, so Json has to keep
  // insertion order, unlike the default nlohmann::json, which sorts its keys.
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"drafts",
                                             "contactFields",
                                             "bookmarks",
                                             "muted",
                                             "unread",
                                             "mentions",
                                             "readMentions",
                                             "layout",
                                             "chatArchive",
                                             "organizerReady",
                                             "organizerPending",
                                             "chatFolders",
                                             "firstMention",
                                             "outbox",
                                             "chatAnchors",
                                             "chatPreviews",
                                             "uploadQueue",
                                             "chatActivity",
                                             "pinnedChats",
                                             "pinSyncPending",
                                             "notificationModes",
                                             "serverCategoryNotifications",
                                             "lastServerChannels",
                                             "recentServerChannels",
                                             "firstUnread",
                                             "recentForwards",
                                             "deleted",
                                             "cleared",
                                             "hiddenRooms",
                                             "voiceDevices",
                                             "participantVolumes",
                                             "compactChats",
                                             "nextSince"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(state["compactChats"], true);
  EXPECT_EQ(state["nextSince"], "s2");  // written back as the sync gave it
  finish(launch(session->close()));
}

// Bad entries are dropped one by one and their good neighbours stay: of the two drafts the text is
// kept and the number 5 goes. Lists are also cut to a maximum length, and numbers are brought into
// range.
TEST(ChatState, ReadBackKeepsWhatIsWellFormed) {
  Json stored = J(R"({
    "drafts": {"!a:kiv": "черновик", "!b:kiv": 5},
    "muted": {"!a:kiv": -1, "!b:kiv": 1.5, "!c:kiv": "x"},
    "readMentions": {"!a:kiv": ["$1", 2, "$3"], "!b:kiv": "no"},
    "layout": {"display-scale": 2.0, "display-density": -3, "chat-position/!a:kiv": 120.5, "bad": "1"},
    "chatArchive": {"!a:kiv": true, "!b:kiv": 1},
    "outbox": {"!dest:kiv": {"transaction": "T", "text": "hi"},
               "other": {"transaction": "U", "text": "x", "destination": "!d:kiv"},
               "broken": {"transaction": 1, "text": "x"}},
    "pinnedChats": ["a", "a", "b", 3, "c", "d", "e", "f"],
    "recentForwards": ["1", "2", 3, "4", "5", "6", "7"],
    "recentServerChannels": {"!s:kiv": ["c1","c2","c3","c4","c5","c6","c7","c8","c9"]},
    "deleted": {"!a:kiv": {"$x": true, "$y": false}},
    "organizerReady": false,
    "nextSince": "s-old",
    "compactChats": "no",
    "pinSyncPending": 1,
    "unknownKey": {"a": 1}
  })");
  Json folders = Json::array();
  for (int i = 0; i < 25; ++i) {
    Json f = Json::object();
    // Entry 3 gets a number for an id, which makes it invalid in the middle of the list.
    f["id"] = i == 3 ? Json(3) : Json("f" + std::to_string(i));
    f["name"] = "Папка";
    f["rooms"] = J(R"(["!a:kiv", "!a:kiv", 7, "!b:kiv"])");
    folders.push_back(f);
  }
  stored["chatFolders"] = folders;
  FakeWorker fake;
  fake.rules(J(rulesWith(stored.dump())));
  auto session = signedIn(fake);

  EXPECT_EQ(session->storedMap("drafts").dump(), R"({"!a:kiv":"черновик"})");
  // Only whole numbers count here: -1 stays, while 1.5 and "x" go.
  EXPECT_EQ(session->storedMap("muted").dump(), R"({"!a:kiv":-1})");
  EXPECT_EQ(session->storedMap("readMentions").dump(), R"({"!a:kiv":["$1","$3"]})");
  EXPECT_EQ(session->storedMap("chatArchive").dump(), R"({"!a:kiv":true})");
  // The outbox is keyed again by transaction. An entry without a destination takes its old key as
  // one, so "!dest:kiv" becomes "T" with that destination; an entry that names its own keeps it.
  // The sorted JSON type is used so that key order does not matter.
  EXPECT_EQ(
      nlohmann::json::parse(session->storedMap("outbox").dump()),
      nlohmann::json::parse(R"({"T":{"transaction":"T","text":"hi","destination":"!dest:kiv"},)"
                            R"("U":{"transaction":"U","text":"x","destination":"!d:kiv"}})"));
  // Duplicates and non-strings go before the cut to five. Cutting a, a, b, 3, c, d, e, f first
  // would leave only a, b and c.
  EXPECT_EQ(session->pinnedChats(), (QStringList{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(session->recentForwards(), (QStringList{"1", "2", "4", "5", "6"}));
  EXPECT_EQ(session->recentServerChannels("!s:kiv").size(), 8);
  // A mark set to false means the same as no mark and is not kept.
  EXPECT_EQ(session->storedMap("deleted").dump(), R"({"!a:kiv":{"$x":true}})");
  // 25 folders go in and 19 come out, which fits a cut to the first 20 followed by the removal of
  // the bad entry 3. The rest close up, so f4 is found at index 3.
  ASSERT_EQ(session->chatFolders().size(), 19);
  EXPECT_EQ(session->chatFolders()[0].rooms, (QStringList{"!a:kiv", "!b:kiv"}));
  EXPECT_EQ(session->chatFolders()[3].id, "f4");
  // The stored "no" is not a boolean, so the default of true applies.
  EXPECT_TRUE(session->compactChats());
  // The first pass found no pins in the account: the local ones wait for upload.
  EXPECT_TRUE(session->pinSyncPending());
  EXPECT_FALSE(session->nextSince().has_value() && *session->nextSince() == "s-old");
  // Density comes first and scale second: -3 is raised to -2 and 2.0 is lowered to 1.5.
  EXPECT_EQ(session->display(), (DisplaySettings{-2.0, 1.5}));
  EXPECT_DOUBLE_EQ(session->storedChatPosition(Room(roomItem("!a:kiv"))), 120.5);

  ASSERT_TRUE(spinUntil([&] { return !writes(fake).empty(); }));
  // A write is made from the known keys, so a key the state does not know disappears with the next
  // save.
  EXPECT_FALSE(writes(fake).back().contains("unknownKey"));
  finish(launch(session->close()));
}

// Here whole keys have the wrong type. Each such key falls back to its empty value, while the
// valid drafts beside them still load and are written back.
TEST(ChatState, MalformedKeyDoesNotStopLoadingOrSaving) {
  FakeWorker fake;
  fake.rules(
      J(rulesWith(R"({"chatFolders": 5, "pinnedChats": "a", "recentForwards": {}, "nextSince": 7,
                             "organizerReady": true, "drafts": {"!a:kiv": "d"}})")));
  auto session = signedIn(fake);
  EXPECT_EQ(session->storedMap("drafts").dump(), R"({"!a:kiv":"d"})");
  EXPECT_TRUE(session->chatFolders().isEmpty());
  session->setVoiceDevice("ringVolume", "40");
  // The first sync schedules a save of its own, which may go out without the new value, so the
  // wait is for a write that contains it.
  ASSERT_TRUE(spinUntil([&] {
    auto w = writes(fake);
    return !w.empty() && w.back()["voiceDevices"].contains("ringVolume");
  }));
  EXPECT_EQ(writes(fake).back()["drafts"]["!a:kiv"], "d");
  finish(launch(session->close()));
}

// The first two reads fail and the third succeeds. The script's nextSince is null, so signedIn()
// cannot be used: its wait would never be met.
TEST(ChatState, FailedReadIsRetriedAndMemoryWins) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"restore","actions":[{"answer":)" + std::string(kAccount) + R"(}]},
                   {"op":"chatState","times":2,"match":{},"actions":[{"error":"unavailable"}]},
                   {"op":"chatState","times":1,"actions":[{"answer":{"drafts":{"!a:kiv":"old","!b:kiv":"kept"}}}]},
                   {"op":"chatState","actions":[{"answer":null}]},
                   {"op":"sync","actions":[{"answer":{"account":)" +
               std::string(kAccount) + R"(,"rooms":[],"nextSince":null}}]}])"));
  auto session = fake.session();
  // Short delays let both repeated reads happen within the time the test waits.
  session->setStateRetryDelay(std::chrono::milliseconds(100), std::chrono::milliseconds(400));
  ASSERT_TRUE(*run(session->restore())->value);
  EXPECT_FALSE(session->stateLoaded());
  // Changed while no read has succeeded yet. The later answer is merged key by key: "!a:kiv" keeps
  // "new" from memory and "!b:kiv" comes from the worker.
  session->storedMapForChange("drafts")["!a:kiv"] = "new";
  session->saveSoon();
  ASSERT_TRUE(spinUntil([&] { return session->stateLoaded(); }));
  EXPECT_EQ(session->storedMap("drafts").dump(), R"({"!a:kiv":"new","!b:kiv":"kept"})");
  ASSERT_TRUE(spinUntil([&] { return !writes(fake).empty(); }));
  EXPECT_EQ(writes(fake).back()["drafts"].dump(), R"({"!a:kiv":"new","!b:kiv":"kept"})");
  finish(launch(session->close()));
}

TEST(ChatState, BurstOfChangesIsOneWriteAfter400ms) {
  FakeWorker fake;
  fake.rules(J(rulesWith("null")));
  auto session = signedIn(fake);
  ASSERT_TRUE(spinUntil([&] { return writes(fake).size() == 1; }));  // after the first sync
  for (int i = 0; i < 10; ++i) {
    session->setLayoutNumber("chat-sidebar-width", 300 + i);
    spinFor(20);
  }
  // Each change restarts the delay. This check comes about 450 ms after the first change but only
  // about 270 ms after the last, so a 400 ms timer running from the first change would already
  // have written.
  spinFor(250);
  EXPECT_EQ(writes(fake).size(), 1u);
  ASSERT_TRUE(spinUntil([&] { return writes(fake).size() == 2; }, 2000));
  // Longer than one save delay, so a second write for the same burst would show up here.
  spinFor(500);
  EXPECT_EQ(writes(fake).size(), 2u);
  EXPECT_EQ(writes(fake).back()["layout"]["chat-sidebar-width"], 309);
  finish(launch(session->close()));
}

TEST(ChatState, AccessorsClampCutAndRemember) {
  FakeWorker fake;
  fake.rules(J(rulesWith("null")));
  auto session = signedIn(fake);
  // A volume of 1.0 leaves no entry and still reads back as 1.0. The 1.7 for p2 is brought down to
  // 1.0 and does get an entry.
  session->setParticipantVolume("p1", 1.0);
  EXPECT_FALSE(session->storedMap("participantVolumes").contains("p1"));
  EXPECT_EQ(session->participantVolume("p1"), 1.0);
  session->setParticipantVolume("p2", 1.7);
  EXPECT_EQ(session->storedMap("participantVolumes")["p2"], 1.0);
  // The arguments are scale, then density, the reverse of the order in DisplaySettings: 2.0
  // becomes a scale of 1.5 and -3.0 a density of -2.0.
  session->setDisplay(2.0, -3.0);
  EXPECT_EQ(session->display(), (DisplaySettings{-2.0, 1.5}));
  EXPECT_EQ(session->layoutNumber("display-scale", 0), 1.5);

  Room room(roomItem("!a:kiv"));
  auto message = [](const QString& body) {
    Json m = Json::object();
    m["sender"] = "@b:kiv";
    m["body"] = body.toStdString();
    // The id comes from the length of the body, so two messages of equal length are the same
    // message to the bookmarks. The test uses this to toggle "$180" off again.
    m["id"] = "$" + std::to_string(body.size());
    return ChatMessage(m);
  };
  // One character over the limit and then exactly at it: 181 is cut to 180 plus an ellipsis, while
  // 180 stays whole. The marks come back in the order they were added.
  session->toggleBookmark(room, message(QString(181, QChar(u'ж'))));
  session->toggleBookmark(room, message(QString(180, QChar(u'ж'))));
  auto marks = session->bookmarks(room);
  ASSERT_EQ(marks.size(), 2);
  EXPECT_EQ(marks[0].second, QString(180, QChar(u'ж')) + QStringLiteral("…"));
  EXPECT_EQ(marks[1].second, QString(180, QChar(u'ж')));
  session->toggleBookmark(room, message(QString(180, QChar(u'ж'))));
  EXPECT_FALSE(session->hasBookmark(room, "$180"));
  // The cut never splits an emoji: one whose halves straddle the limit goes whole.
  const QString straddling = QString(179, QChar(u'ж')) + QStringLiteral("👍🏽 хорошо");
  session->toggleBookmark(room, message(straddling));
  QStringList cut;
  // The earlier 180-letter mark also starts with 179 of these letters and lands in `cut` too,
  // hence the check with contains() instead of a comparison of the whole list.
  for (const auto& mark : session->bookmarks(room))
    if (mark.second.startsWith(QString(179, QChar(u'ж')))) cut << mark.second;
  EXPECT_TRUE(cut.contains(QString(179, QChar(u'ж')) + QStringLiteral("…")));

  Json serverItem = roomItem("!s:kiv");
  serverItem["server"] = true;
  Room server(serverItem);
  EXPECT_EQ(session->lastServerChannel("!s:kiv"), ChannelRef{});
  // Nine channels go into a list of eight with the newest first, so c9 leads and c1 falls out.
  for (int i = 1; i <= 9; ++i)
    session->rememberServerChannel(server, {QString("c%1").arg(i), "канал"});
  auto recent = session->recentServerChannels("!s:kiv");
  EXPECT_EQ(recent.size(), 8);
  EXPECT_EQ(recent.front(), "c9");
  EXPECT_FALSE(recent.contains("c1"));
  // Remembering the channel that is already the latest must leave the whole state as it was, down
  // to the order of its keys.
  const auto before = session->chatStateObject().dump();
  session->rememberServerChannel(server, {"c9", "канал"});
  EXPECT_EQ(session->chatStateObject().dump(), before);
  session->rememberServerChannel(room, {"x", "y"});  // not a server: nothing
  EXPECT_EQ(session->lastServerChannel("!a:kiv"), ChannelRef{});

  EXPECT_FALSE(session->canSetPersonalScreenshots());
  // While the setting may not be changed, the setter does nothing. The -1 fallback below shows
  // that no value was stored either.
  session->setPersonalScreenshots(true);
  EXPECT_FALSE(session->personalScreenshots());
  EXPECT_EQ(session->layoutNumber("personal-screenshots", -1), -1);
  finish(launch(session->close()));
}

// The object may not grow past what the worker stores: what belongs to rooms
// no longer listed goes first, and a state that stays too large is not
// resent every 400 ms.
TEST(ChatState, TooLargeStateIsPrunedOrHeldBack) {
  FakeWorker fake;
  fake.rules(
      J(rulesWith("null", R"([{"id":"!a:kiv","name":"A","encrypted":true,"membership":"join"}])")));
  auto session = signedIn(fake);
  ASSERT_TRUE(spinUntil([&] { return writes(fake).size() == 1; }));
  session->setStateRetryDelay(std::chrono::milliseconds(300), std::chrono::milliseconds(5000));
  // One draft of this size must exceed the limit on its own. If the limit grew beyond it, nothing
  // would be pruned and the check on the drafts would fail.
  const std::string big(2'100'000, 'x');
  session->storedMapForChange("drafts")["!gone:kiv"] = big;
  // This key is a room id, a slash and a channel. Pruning has to tell the room from the first
  // part, as the full key matches no room id.
  session->storedMapForChange("unread")["!gone:kiv/general"] = 3;
  session->storedMapForChange("drafts")["!a:kiv"] = "keep";
  session->saveSoon();
  ASSERT_TRUE(spinUntil([&] { return writes(fake).size() == 2; }));
  EXPECT_EQ(writes(fake).back()["drafts"].dump(), R"({"!a:kiv":"keep"})");
  EXPECT_FALSE(writes(fake).back()["unread"].contains("!gone:kiv/general"));

  // Now the large draft belongs to a listed room, so pruning cannot remove it and the write has to
  // be held back.
  session->storedMapForChange("drafts")["!a:kiv"] = big;
  session->saveSoon();
  // Well beyond both the 400 ms save delay and the 300 ms retry delay set above, so a repeated
  // attempt would be counted.
  spinFor(1500);
  EXPECT_EQ(writes(fake).size(), 2u);  // nothing too large is sent
  // Holding back is not final: once the state is small enough again, the next save goes through.
  session->storedMapForChange("drafts")["!a:kiv"] = "short again";
  session->saveSoon();
  ASSERT_TRUE(spinUntil([&] { return writes(fake).size() == 3; }));
  finish(launch(session->close()));
}

// The state on its own: lookups follow each change of their map, the links
// carry the announcements and the display, a read loads once.
TEST(ChatStatePart, LookupsFollowChangesAndAReadLoadsOnce) {
  FakeWorker fake;
  fake.rules(J(R"([{"op":"chatState","actions":[{"answer":
      {"layout":{"display-scale":1.25},"unread":{"!a:kiv":1},"nextSince":"s9"}}]}])"));
  WorkerTransport transport;
  transport.setProgram(QStringLiteral(KIV_FAKE_WORKER));
  // The callbacks below capture these two by reference, so they are declared before the state and
  // outlive it.
  int announced = 0;
  std::vector<double> scales;
  // The links go by position. The second counts announcements and the third records the display
  // scale; the first and fourth give fixed answers, false and an empty optional.
  ChatState state(transport, {[] { return false; }, [&] { ++announced; },
                              [&](const DisplaySettings& d) { scales.push_back(d.scale); },
                              [] { return std::optional<QSet<QString>>(); }});
  state.storedMapForChange("unread")["!a:kiv"] = 2;
  // This lookup comes before the next change on purpose: an index kept from here would still say 2
  // where 5 is expected below.
  EXPECT_EQ(state.integerIndex("unread").value("!a:kiv"), 2);
  state.storedMapForChange("unread")["!a:kiv"] = 5;
  // An integer index leaves out values of another type, though the map itself holds them.
  state.storedMapForChange("unread")["!b:kiv"] = "x";
  EXPECT_EQ(state.integerIndex("unread").value("!a:kiv"), 5);
  EXPECT_FALSE(state.integerIndex("unread").contains("!b:kiv"));
  state.storedMapForChange("drafts")["!a:kiv"] = "черновик";
  state.storedMapForChange("drafts")["!b:kiv"] = 1;
  EXPECT_EQ(state.textIndex("drafts"), (QHash<QString, QString>{{"!a:kiv", "черновик"}}));
  // keyIndex() goes by the presence of the key and not by its value, so an entry set to false is
  // still listed.
  state.storedMapForChange("chatArchive")["!a:kiv"] = false;
  EXPECT_EQ(state.keyIndex("chatArchive"), QSet<QString>{"!a:kiv"});
  const Json object = state.object();
  // The object has its full set of keys before anything is read, so a save does not depend on what
  // the worker had stored.
  EXPECT_EQ(object.size(), 33u);
  EXPECT_EQ(object.begin().key(), "drafts");
  EXPECT_FALSE(state.loaded());

  // The transport must be running before the read; the lookups above work on memory alone.
  finish(launch(transport.start()));
  finish(launch(state.read()));
  ASSERT_TRUE(state.loaded());
  // The first read replaces what memory held (no read had failed).
  EXPECT_EQ(state.integerIndex("unread"), (QHash<QString, qint64>{{"!a:kiv", 1}}));
  EXPECT_TRUE(state.storedMap("drafts").empty());
  EXPECT_EQ(state.nextSince(), std::nullopt);  // only kept once the organizer is ready
  // One display callback and one announcement, both from the read: the direct changes to the maps
  // above announced nothing.
  EXPECT_EQ(scales, std::vector<double>{1.25});
  EXPECT_EQ(announced, 1);
  // A second read after a successful one finishes without asking the worker, so the request count
  // stays at one.
  finish(launch(state.read()));
  EXPECT_EQ(fake.requests("chatState").size(), 1u);
  finish(launch(transport.stop()));
}
