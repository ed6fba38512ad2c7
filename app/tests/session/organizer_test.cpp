// The chat list's order and titles, the contacts cache, folders, archive and
// pins with their account copies, against the scripted fake worker.

#include "session_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// The order of the rooms is part of the fixture: the background refresh walks it from the top, and
// index 6 is the group. Both the group and the invitation are there as chats that some features
// must pass over.
Json snapshot(Json extra = Json::object()) {
  Json s = J(R"({"account":{"user":"@anna:kiv","code":"ABCD"},"nextSince":"s1","rooms":[
    {"id":"!p1:kiv","name":"Пётр","encrypted":true,"membership":"join","peer":"@p1:kiv"},
    {"id":"!p2:kiv","name":"Павел","encrypted":true,"membership":"join","peer":"@p2:kiv"},
    {"id":"!a:kiv","name":"Ася","encrypted":true,"membership":"join","peer":"@a:kiv"},
    {"id":"!b:kiv","name":"Борис","encrypted":true,"membership":"join","peer":"@b:kiv"},
    {"id":"!c:kiv","name":"Вера","encrypted":true,"membership":"join","peer":"@c:kiv"},
    {"id":"!d:kiv","name":"Гоша","encrypted":true,"membership":"join","peer":"@d:kiv"},
    {"id":"!g:kiv","name":"Группа","encrypted":true,"membership":"join","group":true},
    {"id":"!inv:kiv","name":"Зов","encrypted":true,"membership":"invite","peer":"@z:kiv"}]})");
  // Replaces whole top-level keys and does not merge inside them, so passing "rooms" would swap
  // the entire list.
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  return s;
}

// Builds the rules in the order they must be tried: a single answer has to stand before the
// general rule for the same op. The snapshot in first answers the first sync, so sync rules in
// more take effect from the second pass on. The session reads time through clock, so that variable
// has to outlive it; the tests declare it before the session for this.
std::unique_ptr<OrvoSession> signedIn(FakeWorker& fake, qint64* clock, Json more = Json::array(),
                                      Json stored = Json(nullptr), Json first = snapshot()) {
  Json rules = Json::array();
  rules.push_back(restoreRule());
  // Without stored data this rule is left out, and the first load is answered by the general
  // chatState rule.
  if (!stored.is_null()) rules.push_back(once("chatState", Json::array({answer(stored)})));
  rules.push_back(rule("chatState", Json::array({J(R"({"store":1})")})));
  rules.push_back(once("sync", Json::array({answer(std::move(first))})));
  for (const auto& r : more) rules.push_back(r);
  return restoredSession(fake, clock, rules, listsChats);
}

// Looks the room up afresh, so the caller gets the data of the latest pass. A missing room is
// recorded as a failure and an empty Room is returned, which lets the test run on to its cleanup.
Room roomOf(const OrvoSession& s, const QString& id) {
  for (const auto& r : s.rooms()) {
    if (r.id == id) return r;
  }
  ADD_FAILURE() << "no room " << id.toStdString();
  return Room();
}

// Request lines without their ids, as the worker read them.
std::vector<std::string> linesOf(const FakeWorker& fake, const std::string& op) {
  std::vector<std::string> out;
  for (auto r : fake.requests(op)) {
    // Ids depend on how much background traffic came before; without them whole lines can be
    // compared. The loop variable is a copy, so the erase does not touch the recorded request.
    r.erase("id");
    out.push_back(r.dump());
  }
  return out;
}

Json profile(const char* id, const char* name) {
  Json p = Json::object();
  p["matrix_id"] = id;
  p["display_name"] = name;
  return p;
}

}  // namespace

// Pinned chats keep their pin order whatever their activity: !p1 has none and still stands before
// !p2 with 100. Then come !b with 9, the tie at 7 between !c and !d, and !a with 5. The tie falls
// to the titles, where the name given to !d puts it ahead.
TEST(SessionOrganizer, ChatOrderPinsThenActivityThenTitles) {
  FakeWorker fake;
  qint64 now = kNow;
  Json first = snapshot(J(R"({"pinnedChats":["!p1:kiv","!p2:kiv"],
    "activity":{"!a:kiv":5,"!b:kiv":9,"!c:kiv":7,"!d:kiv":7,"!p2:kiv":100}})"));
  auto session = signedIn(fake, &now, Json::array(), Json(nullptr), first);
  ASSERT_TRUE(spinUntil([&] { return session->pinnedChats().size() == 2; }));
  // "Гоша" gets a name of its own that sorts before "Вера".
  session->setContactField(roomOf(*session, "!d:kiv"), "name", "Аркадий");
  QList<Room> list = session->rooms();
  // compareChats is a three-way comparison, while the sort wants a plain "comes before", hence the
  // test for a negative result.
  std::stable_sort(list.begin(), list.end(),
                   [&](const Room& a, const Room& b) { return session->compareChats(a, b) < 0; });
  QStringList order;
  for (const auto& r : list) order.append(r.id);
  // The group and the invitation have no activity: after the others, by title.
  EXPECT_EQ(order, (QStringList{"!p1:kiv", "!p2:kiv", "!b:kiv", "!d:kiv", "!c:kiv", "!a:kiv",
                                "!g:kiv", "!inv:kiv"}));
  // A room must compare equal to itself, or the sort above would have no valid order to work with.
  EXPECT_EQ(session->compareChats(roomOf(*session, "!a:kiv"), roomOf(*session, "!a:kiv")), 0);

  // The rows run in turn on one session and build on each other: the second gives !a its own name,
  // and the third shows that an empty name brings back the room's.
  struct TitleCase {
    const char* room;
    const char* ownName;
    const char* expected;
  };
  // The contact's own name wins over the room's; "" removes it again.
  for (const auto& c : {TitleCase{"!a:kiv", "", "Ася"}, TitleCase{"!a:kiv", "Настя", "Настя"},
                        TitleCase{"!a:kiv", "", "Ася"}, TitleCase{"!g:kiv", "Мои", "Мои"}}) {
    session->setContactField(roomOf(*session, c.room), "name", c.ownName);
    EXPECT_EQ(session->roomTitle(roomOf(*session, c.room)), c.expected)
        << c.room << " " << c.ownName;
  }
  // A group keys its fields by its room id.
  EXPECT_EQ(session->storedMap("contactFields")["!g:kiv/name"], "Мои");
  // A chat with a peer is keyed by the peer's id. Setting "" removes the key and does not store an
  // empty text, so the map has no entry left.
  EXPECT_FALSE(session->storedMap("contactFields").contains("@a:kiv/name"));
  EXPECT_EQ(session->draft(roomOf(*session, "!a:kiv")), "");
  finish(launch(session->close()));
}

TEST(SessionOrganizer, ContactLoadsAreSharedAndOnlyThePeersProfileIsCached) {
  FakeWorker fake;
  qint64 now = kNow;
  Json big = Json::object();
  big["avatars"] = Json::object();
  big["avatars"]["@ok:kiv"] = "aGVsbG8=";
  // Four characters over 131,072 and still a whole number of base64 groups, so the length is what
  // gets this picture left out.
  big["avatars"]["@huge:kiv"] = std::string(131'076, 'A');
  // The 150 ms pause keeps the first load open long enough for a second call to arrive while it
  // runs.
  Json contactA =
      rule("directory",
           Json::array({J(R"({"sleepMs":150})"), answer(profile("@a:kiv", "Ася Иванова"))}));
  contactA["match"] = J(R"({"endpoint":"contact","room":"!a:kiv"})");
  // The answer for !b names a user who is not that room's peer. Such a profile must be neither
  // returned nor cached.
  Json contactB = rule("directory", Json::array({answer(profile("@someone:kiv", "Чужой"))}));
  contactB["match"] = J(R"({"endpoint":"contact","room":"!b:kiv"})");
  Json avatars = rule("directory", Json::array({answer(big)}));
  avatars["match"] = J(R"({"endpoint":"contact","room":"!g:kiv","avatars":true})");
  Json people = rule("directory", Json::array({answer(profile("@bob:kiv", "Боб"))}));
  // The lookup sends the bare name "bob", without the sign in front and without the server part.
  people["match"] = J(R"({"endpoint":"people","username":"bob","attribution":true})");
  Json more = Json::array({contactA, contactB, avatars, people,
                           once("blockContact", Json::array({J(R"({"error":"unavailable"})")})),
                           rule("blockContact", Json::array({answer(nullptr)}))});
  // The background refresh must not pick a contact while the test loads them.
  Json first = snapshot();
  // Index 6 is the group, which has no peer, so the session lists no chat whose contact the
  // refresh could load.
  first["rooms"] = Json::array({first["rooms"][6]});
  auto session = signedIn(fake, &now, more, Json(nullptr), first);
  // These two rooms are built by hand and are not in the session's list; loading a contact works
  // from the room passed in.
  Room a(J(R"({"id":"!a:kiv","name":"Ася","encrypted":true,"membership":"join","peer":"@a:kiv"})"));
  Room b(
      J(R"({"id":"!b:kiv","name":"Борис","encrypted":true,"membership":"join","peer":"@b:kiv"})"));
  const Room g = session->rooms()[0];

  auto one = launch(session->loadContact(a));
  auto two = launch(session->loadContact(a));
  // The loading mark is set as soon as the calls are launched, before an answer has come back.
  EXPECT_TRUE(session->contactLoading("!a:kiv"));
  finish(one);
  finish(two);
  ASSERT_TRUE(one->value && *one->value && two->value && *two->value);
  EXPECT_EQ((*one->value)->shownName, "Ася Иванова");
  EXPECT_EQ((*two->value)->shownName, "Ася Иванова");
  EXPECT_FALSE(session->contactLoading("!a:kiv"));
  // The cached profile name now outranks the room's own name, "Ася".
  EXPECT_EQ(session->roomTitle(a), "Ася Иванова");
  EXPECT_EQ(session->contact(a)->matrixUserId, "@a:kiv");

  auto other = run(session->loadContact(b));
  ASSERT_FALSE(other->error) << failureOf(other);
  // An answer about the wrong user is no error for the caller: the call succeeds with an empty
  // value, and the title stays the room's.
  EXPECT_FALSE(other->value->has_value());
  EXPECT_FALSE(session->contact(b));
  EXPECT_EQ(session->roomTitle(b), "Борис");

  auto pictures = run(session->communityAvatars(g));
  // The oversized picture is missing from the result and does not make the whole call fail.
  EXPECT_EQ(pictures->value->size(), 1);
  EXPECT_EQ(pictures->value->value("@ok:kiv"), QByteArray("hello"));

  // Only a user of the own server is looked up, and only a two-part id.
  EXPECT_EQ(run(session->publicForwardAuthor("@bob:kiv"))->value->value_or("none"), "Боб");
  EXPECT_FALSE(run(session->publicForwardAuthor("@bob:other"))->value->has_value());
  EXPECT_FALSE(run(session->publicForwardAuthor("@bob:kiv:8448"))->value->has_value());
  // Five requests prove two things at once: both loads of !a shared one, and the two refused ids
  // were turned away without asking the worker.
  EXPECT_EQ(fake.requests("directory").size(), 5u);  // presence, a, b, avatars, bob

  auto refused = run(session->blockContact(a, true));
  EXPECT_TRUE(refused->error);
  // The block is recorded after the worker has accepted it, so a refusal leaves the contact as it
  // was.
  EXPECT_FALSE(session->contactBlocked(a));
  run(session->blockContact(a, true));
  EXPECT_TRUE(session->contactBlocked(a));
  EXPECT_EQ(session->storedMap("contactFields")["@a:kiv/blocked"], "1");
  run(session->blockContact(a, false));
  // Unblocking deletes the field. The stored state is therefore either "1" or no key at all.
  EXPECT_FALSE(session->storedMap("contactFields").contains("@a:kiv/blocked"));
  EXPECT_EQ(linesOf(fake, "blockContact").back(),
            R"({"op":"blockContact","room":"!a:kiv","blocked":false})");
  finish(launch(session->close()));
}

TEST(SessionOrganizer, BackgroundRefreshLoadsOneContactPerPassEveryFiveMinutes) {
  FakeWorker fake;
  qint64 now = kNow;
  // Contact loads fail here on purpose: a failed try must hold a contact back just as a successful
  // one would, or the first chat would be asked for again and again.
  Json contact = rule("directory", Json::array({J(R"({"error":"unavailable"})")}));
  contact["match"] = J(R"({"endpoint":"contact"})");
  auto session =
      signedIn(fake, &now, Json::array({rule("sync", Json::array({answer(snapshot())})), contact}));
  // Directory requests also carry other endpoints, such as presence, so they are filtered before
  // counting.
  auto contactRooms = [&] {
    std::vector<std::string> out;
    for (const auto& r : fake.requests("directory")) {
      if (r["endpoint"] == "contact") out.push_back(r["room"]);
    }
    return out;
  };
  ASSERT_TRUE(spinUntil([&] { return contactRooms().size() == 1; }));
  // Three more passes after the first make four requests, one contact each. Waiting for the first
  // two contacts to be idle and the short pause keep the passes from running into each other.
  for (int pass = 0; pass < 3; ++pass) {
    spinUntil(
        [&] { return !session->contactLoading("!p1:kiv") && !session->contactLoading("!p2:kiv"); });
    run(session->sync());
    spinFor(30);
  }
  spinUntil([&] { return contactRooms().size() == 4; });
  // The group and the invitation are never loaded; a failure waits too.
  EXPECT_EQ(contactRooms(), (std::vector<std::string>{"!p1:kiv", "!p2:kiv", "!a:kiv", "!b:kiv"}));
  // Moves the test clock just past five minutes (300,000 ms) without real waiting. The first four
  // contacts are then due again, and !p1 comes before !c, which has not been tried yet, because
  // the pass takes the first due chat in list order.
  now += 300'001;
  spinUntil([&] { return session->contactLoading("!p1:kiv") == false; });
  run(session->sync());
  spinUntil([&] { return contactRooms().size() == 5; });
  EXPECT_EQ(contactRooms().back(), "!p1:kiv");
  finish(launch(session->close()));
}

TEST(SessionOrganizer, MergeKeepsLocalChangesAndFlushSendsEachEntryOnce) {
  FakeWorker fake;
  qint64 now = kNow;
  // Stored from an earlier run on this device: two folders, two archived chats.
  Json stored = J(R"({"chatFolders":[{"id":"f-local","name":"Работа","rooms":["!a:kiv"]},
                                     {"id":"f-both","name":"Старое","rooms":[]}],
                      "chatArchive":{"!a:kiv":true,"!b:kiv":false}})");
  // Covers the kinds of account entry in one pass: a rename with a doubled room and a number in
  // the list, a new folder, the removal of an unknown one, an archive value that differs from the
  // local one, a deleted saved message, and a kind the merge does not know.
  Json second = snapshot(J(R"({"organizer":[
      {"kind":"folder","id":"f-both","revision":"r1","value":{"id":"f-both","name":"Из аккаунта","rooms":["!c:kiv","!c:kiv",7]}},
      {"kind":"folder","id":"f-remote","revision":"r2","value":{"id":"f-remote","name":"Друзья","rooms":[]}},
      {"kind":"folder","id":"f-unknown","revision":"r3","value":null},
      {"kind":"archive","id":"!b:kiv","revision":"r4","value":true},
      {"kind":"saved-delete","id":"$gone","revision":"r5","value":"!saved:kiv"},
      {"kind":"other","id":"x","revision":"r6","value":1}]})"));
  // Arrives in the pass after the local rename below: one entry collides with that pending change,
  // and the other removes a folder that has no change waiting.
  Json third = snapshot(J(R"({"organizer":[
      {"kind":"folder","id":"f-remote","revision":"r7","value":{"id":"f-remote","name":"Старое имя","rooms":[]}},
      {"kind":"folder","id":"f-both","revision":"r8","value":null}]})"));
  Json more = Json::array({once("sync", Json::array({answer(second)})),
                           once("sync", Json::array({answer(third)})),
                           rule("setOrganizer", Json::array({answer(nullptr)}))});
  // The first snapshot carries no organizer list, so no merge has taken place when the test starts
  // to make changes.
  auto session = signedIn(fake, &now, more, stored);
  // Before the first merge nothing is flushed, but changes are queued.
  session->saveChatFolder(std::nullopt, "  Новая  ", {"!a:kiv", "!b:kiv", "!a:kiv"});
  // Two folders come from the stored state and the third is the new one. Its name is trimmed, and
  // the repeated !a is kept once, at its first place.
  EXPECT_EQ(session->chatFolders().size(), 3);
  EXPECT_EQ(session->chatFolders()[2].name, "Новая");
  EXPECT_EQ(session->chatFolders()[2].rooms, (QStringList{"!a:kiv", "!b:kiv"}));
  EXPECT_TRUE(fake.requests("setOrganizer").empty());
  EXPECT_FALSE(session->organizerReady());

  run(session->sync());
  EXPECT_TRUE(session->organizerReady());
  // An entry leaves the queue when the worker has accepted it, so an empty map means that the
  // flush is complete.
  ASSERT_TRUE(spinUntil([&] { return session->storedMap("organizerPending").empty(); }));
  QStringList names;
  for (const auto& f : session->chatFolders()) names.append(f.id + "=" + f.name);
  // Local folders keep their places, and f-both is renamed where it stands. The folder known just
  // to the account goes to the end.
  EXPECT_EQ(names, (QStringList{"f-local=Работа", "f-both=Из аккаунта",
                                QString("%1=Новая").arg(session->chatFolders()[2].id),
                                "f-remote=Друзья"}));
  EXPECT_EQ(session->chatFolders()[1].rooms, QStringList{"!c:kiv"});
  EXPECT_TRUE(session->returnsFromArchive(roomOf(*session, "!b:kiv")));  // the account's value
  // In a saved-delete entry the id is the event and the value is the room, the reverse of the
  // argument order here.
  EXPECT_TRUE(session->isDeleted("!saved:kiv", "$gone"));
  // The new folder, then what the account lacked: the local archive entry of
  // !a and the local folder, each once.
  std::vector<std::string> sent;
  // Shortens each request to kind/id=value, so that the content and the order of the flush can be
  // compared in one go.
  for (const auto& r : fake.requests("setOrganizer")) {
    sent.push_back(r["entry"]["kind"].get<std::string>() + "/" +
                   r["entry"]["id"].get<std::string>() + "=" + r["entry"]["value"].dump());
    EXPECT_EQ(r.size(), 3u);  // id, op, entry
    // A result of 0 from rfind with start 0 means that the text begins with "kiv-". The rest of
    // the revision is made on the device and cannot be predicted.
    EXPECT_EQ(r["entry"]["revision"].get<std::string>().rfind("kiv-", 0), 0u);
  }
  const std::string fresh = session->chatFolders()[2].id.toStdString();
  // Neither f-both nor !b is sent, since the account already had an entry for both and its value
  // was taken over.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "folder/" + fresh + R"(={"id":")" + fresh +
                          R"(","name":"Новая","rooms":["!a:kiv","!b:kiv"]})",
                      "archive/!a:kiv=true",
                      R"(folder/f-local={"id":"f-local","name":"Работа","rooms":["!a:kiv"]})"}));

  // A local rename waits; the account's older rename of the same folder is
  // ignored, its removal of another folder applies.
  session->saveChatFolder(QString("f-remote"), "Мои друзья", {});
  // The flag does not say whether the chat is archived but whether it returns from the archive. So
  // false still archives !c, and it takes std::nullopt, as used further down, to bring the chat
  // out.
  session->setArchived(roomOf(*session, "!c:kiv"), false);
  EXPECT_TRUE(session->isArchived(roomOf(*session, "!c:kiv")));
  EXPECT_FALSE(session->returnsFromArchive(roomOf(*session, "!c:kiv")));
  run(session->sync());
  ASSERT_TRUE(spinUntil([&] { return session->storedMap("organizerPending").empty(); }));
  names.clear();
  for (const auto& f : session->chatFolders()) names.append(f.name);
  // f-both is gone because the account removed it and no local change was waiting. "Мои друзья"
  // stays because its rename was still pending when the older name arrived.
  EXPECT_EQ(names, (QStringList{"Работа", "Новая", "Мои друзья"}));
  // Three entries from the first flush and two from this one, so indexes 3 and 4 are the rename
  // and the archive entry, in the order they were made.
  EXPECT_EQ(fake.requests("setOrganizer").size(), 5u);
  EXPECT_EQ(fake.requests("setOrganizer")[3]["entry"]["value"]["name"], "Мои друзья");
  EXPECT_EQ(fake.requests("setOrganizer")[4]["entry"]["value"], false);

  // A removal is queued as an entry with a null value, the same form in which the account's
  // removal of f-both arrived.
  session->removeChatFolder("f-local");
  session->setArchived(roomOf(*session, "!c:kiv"), std::nullopt);
  EXPECT_FALSE(session->isArchived(roomOf(*session, "!c:kiv")));
  auto pending = session->storedMap("organizerPending");
  EXPECT_EQ(pending["folder/f-local"]["value"], nullptr);
  EXPECT_EQ(pending["archive/!c:kiv"]["value"], nullptr);
  finish(launch(session->close()));
}

TEST(SessionOrganizer, ARefusedEntryDoesNotHoldUpTheOthers) {
  FakeWorker fake;
  qint64 now = kNow;
  // The worker refuses the first entry the way it refuses any it cannot
  // take: as "unavailable".
  Json refuse = once("setOrganizer", Json::array({J(R"({"error":"unavailable"})")}), 3);
  // An empty organizer list is enough to count as a merge and make the organizer ready. The
  // answers to setOrganizer then run in a fixed order: three times "unavailable", once "invalid
  // request", and success from the fifth on.
  Json more =
      Json::array({rule("sync", Json::array({answer(snapshot(J(R"({"organizer":[]})")))})), refuse,
                   once("setOrganizer", Json::array({J(R"({"error":"invalid request"})")})),
                   rule("setOrganizer", Json::array({answer(nullptr)}))});
  auto session = signedIn(fake, &now, more);
  run(session->sync());
  ASSERT_TRUE(session->organizerReady());
  spinFor(50);
  // Counting from here makes the later indexes independent of anything sent earlier.
  const auto before = fake.requests("setOrganizer").size();
  session->setArchived(roomOf(*session, "!a:kiv"), true);
  session->setArchived(roomOf(*session, "!b:kiv"), true);
  session->setArchived(roomOf(*session, "!c:kiv"), true);
  // A folder the worker would refuse (a name over 512 bytes, 1,001 rooms)
  // stays local and is never queued.
  session->saveChatFolder(QString("long"), QString(513, 'x'), {});
  QStringList many;
  for (int i = 0; i < 1001; ++i) many.append(QString("!r%1:kiv").arg(i));
  session->saveChatFolder(QString("wide"), "Все", many);
  // Both folders exist locally although neither may be sent.
  EXPECT_EQ(session->chatFolders().size(), 2);
  EXPECT_FALSE(session->storedMap("organizerPending").contains("folder/long"));
  EXPECT_FALSE(session->storedMap("organizerPending").contains("folder/wide"));

  std::vector<std::string> ids;
  for (int pass = 0; pass < 4; ++pass) {
    run(session->sync());
    // Pass 0 waits for one new line and pass 3 for four. The fifth line is waited for after the
    // loop.
    spinUntil([&] { return fake.requests("setOrganizer").size() >= before + pass + 1; });
    spinFor(50);
  }
  // The last line is seen before its answer is handled.
  spinUntil([&] {
    // The second condition matters because a recorded line shows that the worker read it, not that
    // the session has handled the answer. Once !c has left the queue, the whole flush is through.
    return fake.requests("setOrganizer").size() >= before + 5 &&
           !session->storedMap("organizerPending").contains("archive/!c:kiv");
  });
  // Collects the ids in sending order, which shows the retries of !a and that !b and !c got their
  // turn after it.
  for (std::size_t i = before; i < fake.requests("setOrganizer").size(); ++i) {
    ids.push_back(fake.requests("setOrganizer")[i]["entry"]["id"]);
  }
  // Three tries of the entry answered "unavailable", then it is set aside;
  // one refused with another code is set aside at once and the flush goes
  // on. Both stay pending for the next run.
  EXPECT_EQ(ids, (std::vector<std::string>{"!a:kiv", "!a:kiv", "!a:kiv", "!b:kiv", "!c:kiv"}));
  EXPECT_TRUE(session->organizerParked("archive/!a:kiv"));
  EXPECT_TRUE(session->organizerParked("archive/!b:kiv"));
  EXPECT_TRUE(session->storedMap("organizerPending").contains("archive/!a:kiv"));
  EXPECT_TRUE(session->storedMap("organizerPending").contains("archive/!b:kiv"));
  EXPECT_FALSE(session->storedMap("organizerPending").contains("archive/!c:kiv"));
  // A newer change of the set-aside entry is tried again.
  session->setArchived(roomOf(*session, "!a:kiv"), false);
  // The new change lifts the mark at once, before another pass has run.
  EXPECT_FALSE(session->organizerParked("archive/!a:kiv"));
  finish(launch(session->close()));
}

TEST(SessionOrganizer, PinsUploadAndTheirLimits) {
  FakeWorker fake;
  qint64 now = kNow;
  // The first upload takes 200 ms, which leaves time to change the pins while it is under way.
  Json slow = once("setPinnedChats", Json::array({J(R"({"sleepMs":200})"), answer(nullptr)}));
  // From the second pass on the account reports !x:kiv as its pin, so each later sync tests
  // whether the local list or the account's list wins.
  Json more = Json::array(
      {slow, rule("setPinnedChats", Json::array({answer(nullptr)})),
       rule("sync", Json::array({answer(snapshot(J(R"({"pinnedChats":["!x:kiv"]})")))}))});
  auto session = signedIn(fake, &now, more);
  struct PinCase {
    const char* room;
    bool result;
  };
  // A group and an invitation cannot be pinned, and the call reports this with false. The accepted
  // pin of !a starts the slow upload.
  for (const auto& c :
       {PinCase{"!g:kiv", false}, PinCase{"!inv:kiv", false}, PinCase{"!a:kiv", true}}) {
    EXPECT_EQ(session->toggleChatPin(roomOf(*session, c.room)), c.result) << c.room;
  }
  // Changed while the first upload runs: still pending afterwards.
  for (const char* id : {"!b:kiv", "!c:kiv", "!d:kiv", "!p1:kiv"})
    EXPECT_TRUE(session->toggleChatPin(roomOf(*session, id)));
  // With !a and the four from the loop there are five pins, which is the limit.
  EXPECT_FALSE(session->toggleChatPin(roomOf(*session, "!p2:kiv")));  // a sixth
  EXPECT_FALSE(session->isChatPinned(roomOf(*session, "!g:kiv")));
  EXPECT_TRUE(session->isChatPinned(roomOf(*session, "!p1:kiv")));
  ASSERT_TRUE(spinUntil([&] { return !fake.requests("setPinnedChats").empty(); }));
  // 300 ms outlast the slow answer. The upload has succeeded by then, but with an outdated list,
  // so the pins must still count as pending.
  spinFor(300);
  EXPECT_TRUE(session->pinSyncPending());
  // The next pass keeps the local pins (a change is pending) and sends them.
  run(session->sync());
  ASSERT_TRUE(spinUntil([&] { return !session->pinSyncPending(); }));
  const auto lines = linesOf(fake, "setPinnedChats");
  // The first line holds the list as it was when that upload began, and the last one the full list
  // in pin order.
  EXPECT_EQ(lines.front(), R"({"op":"setPinnedChats","rooms":["!a:kiv"]})");
  EXPECT_EQ(lines.back(),
            R"({"op":"setPinnedChats","rooms":["!a:kiv","!b:kiv","!c:kiv","!d:kiv","!p1:kiv"]})");
  // With nothing pending the account's list wins.
  run(session->sync());
  // The account's list replaces the local one entirely, even though !x:kiv is not among the
  // session's rooms.
  EXPECT_EQ(session->pinnedChats(), QStringList{"!x:kiv"});
  finish(launch(session->close()));
}

TEST(SessionOrganizer, SavedRoomIsCreatedOnceAndShownAtOnce) {
  FakeWorker fake;
  qint64 now = kNow;
  // The pass that the creation starts lists the new room at the end.
  Json listed = snapshot();
  listed["rooms"].push_back(J(
      R"({"id":"!saved:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true})"));
  // The savedRoom rule answers once, after 100 ms, so the second call arrives while the first is
  // waiting and has to share its request.
  Json more =
      Json::array({once("savedRoom", Json::array({J(R"({"sleepMs":100})"), answer("!saved:kiv")})),
                   rule("sync", Json::array({answer(listed)}))});
  auto session = signedIn(fake, &now, more);
  auto one = launch(session->savedRoom());
  auto two = launch(session->savedRoom());
  finish(one);
  finish(two);
  ASSERT_FALSE(one->error) << failureOf(one);
  ASSERT_FALSE(two->error) << failureOf(two);
  EXPECT_EQ(fake.requests("savedRoom").size(), 1u);
  // The worker answers with a bare room id, yet both callers receive a complete room with its name
  // and both flags set.
  EXPECT_EQ(one->value->id, "!saved:kiv");
  EXPECT_EQ(two->value->name, "Избранное");
  EXPECT_TRUE(one->value->saved && one->value->encrypted);
  EXPECT_EQ(session->rooms().back().id, "!saved:kiv");
  // Once the room is listed no request is made.
  auto again = run(session->savedRoom());
  EXPECT_TRUE(again->value->saved);
  EXPECT_EQ(fake.requests("savedRoom").size(), 1u);
  finish(launch(session->close()));
}

// The organizer on its own, without a worker: the account's pins, a pin a
// hidden chat drops, and a merge that reaches the model through its link.
TEST(ChatOrganizerPart, AccountPinsADroppedPinAndAMerge) {
  // The transport is never started, so an upload fails at once and leaves its change pending. The
  // steps below rely on this to look at pending state without any timing.
  WorkerTransport transport;
  ChatState state(transport, {[] { return false; }, [] {}, [](const DisplaySettings&) {},
                              [] { return std::optional<QSet<QString>>(); }});
  // The organizer's callback writes into this vector by reference, so it is declared first and
  // outlives the organizer.
  std::vector<std::pair<QString, QString>> deleted;
  ChatOrganizer organizer(
      transport, state,
      {[] { return false; }, [] {},
       [&](const QString& room, const QString& event) { deleted.emplace_back(room, event); },
       [](const Room& room) { return room.name; }});
  // The doubled !a and the number are dropped. Pins taken from the account do not mark anything
  // for upload, as they are already there.
  organizer.takeAccountPins(J(R"({"pinnedChats":["!a:kiv","!b:kiv","!a:kiv",7]})"), false);
  EXPECT_EQ(state.pinnedChats(), (QStringList{"!a:kiv", "!b:kiv"}));
  EXPECT_FALSE(state.pinSyncPending());
  organizer.dropPin("!c:kiv");  // not pinned: nothing to upload
  EXPECT_FALSE(state.pinSyncPending());
  // Removing a pin that exists is a local change like any other and has to be uploaded.
  organizer.dropPin("!a:kiv");
  EXPECT_EQ(state.pinnedChats(), QStringList{"!b:kiv"});
  EXPECT_TRUE(state.pinSyncPending());  // the upload failed: no worker
  organizer.takeAccountPins(J(R"({"pinnedChats":["!c:kiv"]})"), false);
  EXPECT_EQ(state.pinnedChats(), QStringList{"!b:kiv"});  // the local change waits

  // The folder value has no id of its own and the entries have no revision. Both are still
  // accepted, and the doubled room is kept once.
  organizer.merge(J(R"([{"kind":"saved-delete","id":"$e","value":"!saved:kiv"},
      {"kind":"folder","id":"f","value":{"name":"Работа","rooms":["!b:kiv","!b:kiv"]}}])"));
  // The callback gets the room first and the event second, so the entry's value and id have
  // changed places.
  EXPECT_EQ(deleted, (std::vector<std::pair<QString, QString>>{{"!saved:kiv", "$e"}}));
  ASSERT_EQ(state.chatFolders().size(), 1);
  EXPECT_EQ(state.chatFolders()[0].rooms, QStringList{"!b:kiv"});
  // One merge makes the organizer ready. What came from the account is not queued to be sent back.
  EXPECT_TRUE(state.organizerReady());
  EXPECT_TRUE(state.storedMap("organizerPending").empty());
}
