// The router, the interface state, the sync snapshot, history pages and read
// receipts through the real worker against the test homeserver, with a
// second account driven through the double's control API and its client API.
#include "workerharness/worker_harness.hpp"

#include "client_api.hpp"
#include "session/params.hpp"
#include "worker_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace {

using json = nlohmann::json;
using kiv::testing::WorkerHarness;
using namespace kiv::worker::testing;

const std::string kAnna = "@anna:localhost";
const std::string kBob = "@bob:localhost";

// Anna is the account inside the worker, reached through operation lines. Bob has no worker: his
// rooms and events are made through the control API, and his receipts and typing through the
// client API with his token. A change by bob reaches anna's side with her next sync.
class SyncSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = account_dir(harness);
    add_user(harness, "anna");
    // The display name is used later: an invitation without a room name is shown under the
    // inviter's name.
    bob_token = add_user(harness, "bob", {{"displayname", "Bob B"}});
    const json signed_in = sign_in(harness, dir, "anna");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // worker that isn't signed in.
    ASSERT_TRUE(signed_in.contains("value")) << signed_in;
  }

  // Returns the whole answer with its "value" or "error". Tests of refusals use this one; value()
  // is for calls that should succeed.
  json op(json line) {
    const json answer = harness.request(std::move(line));
    return answer;
  }
  json value(const json& line) { return value_of(line, op(line)); }
  // Sends no "roomsFrom", so the answer carries the whole room list and not the changes.
  json sync() { return value({{"op", "sync"}}); }

  // A room made by `creator` as /createRoom would, with anna joined when asked.
  std::string room(const std::string& creator, json body, bool anna_joins) {
    return make_room(harness, creator, std::move(body),
                     anna_joins ? std::vector<std::string>{kAnna} : std::vector<std::string>{});
  }
  // Sends no state_key, so this is for timeline events. State events go through harness.control
  // directly with a key, even when the key is empty.
  std::string inject(const std::string& room_id, const std::string& sender, const std::string& type,
                     json content) {
    return harness
        .control("POST", "rooms/" + room_id + "/events",
                 {{"sender", sender}, {"type", type}, {"content", std::move(content)}})["event_id"]
        .get<std::string>();
  }
  std::string text(const std::string& room_id, const std::string& body) {
    return inject(room_id, kBob, "m.room.message", {{"msgtype", "m.text"}, {"body", body}});
  }
  // An encrypted event that anna has no session for. It is the one kind of incoming item these
  // tests can make, because plain messages never become one.
  std::string undecryptable(const std::string& room_id) {
    return inject(room_id, kBob, "m.room.encrypted",
                  {{"algorithm", "m.megolm.v1.aes-sha2"},
                   {"ciphertext", "AAAA"},
                   {"session_id", "s"},
                   {"sender_key", "k"},
                   {"device_id", "BOBDEV"}});
  }

  // One client-server call as bob.
  int as_bob(const std::string& method, const std::string& path, const json& body) {
    return call_as(harness, bob_token, method, path, body);
  }

  // Returns a pointer into the snapshot, valid only as long as the snapshot lives. With a
  // temporary, compare the result to nullptr and nothing more.
  static const json* entry(const json& snapshot, const std::string& id) {
    for (const auto& r : snapshot["rooms"]) {
      if (r["id"] == id) return &r;
    }
    return nullptr;
  }

  WorkerHarness harness;
  // Outlives the worker process: after start_worker() the account is brought back with "restore"
  // from this directory.
  std::string dir;
  std::string bob_token;
};

TEST_F(SyncSnapshot, RouterNames) {
  // Names are matched exactly, so a capital letter or a trailing space makes an unknown operation.
  for (const char* name : {"Sync", "sync ", "Restore", "nope"}) {
    EXPECT_EQ(op({{"op", name}})["error"], "unavailable") << name;
  }
  // Routed operations whose handlers come later answer "unavailable" too;
  // the router still reads the parameters it owns first.
  EXPECT_EQ(op({{"op", "invite"}})["error"], "unavailable");
  EXPECT_EQ(op({{"op", "groupInfo"}, {"room", "!x:localhost"}})["error"], "unavailable");
  EXPECT_EQ(op({{"op", "history"}, {"room", "!unknown:localhost"}})["error"], "unavailable");
}

TEST_F(SyncSnapshot, ChatStateIsStoredSortedAndSeedsTheSyncPosition) {
  EXPECT_EQ(value({{"op", "chatState"}}), nullptr);
  // The presence of "state" makes the operation a write. An explicit null is a refused write, not
  // a read, and an array is refused because the state has to be an object.
  EXPECT_EQ(op({{"op", "chatState"}, {"state", nullptr}})["error"], "unavailable");
  EXPECT_EQ(op({{"op", "chatState"}, {"state", json::array()}})["error"], "unavailable");

  // Exactly 2,000,000 bytes of compact JSON are stored, one more is refused.
  const std::string frame = R"({"a":""})";
  // The frame {"a":""} is 8 bytes, so 1,999,992 letters bring the compact text to exactly
  // 2,000,000.
  const json at_limit = {{"a", std::string(2'000'000 - frame.size(), 'x')}};
  EXPECT_EQ(value({{"op", "chatState"}, {"state", at_limit}}), nullptr);
  const json over = {{"a", std::string(2'000'001 - frame.size(), 'x')}};
  EXPECT_EQ(op({{"op", "chatState"}, {"state", over}})["error"], "unavailable");
  // The refused write left the state stored before it untouched.
  EXPECT_EQ(value({{"op", "chatState"}}), at_limit);

  // Made before the first sync, so everything in the room so far lies before `since` and only the
  // later message can count.
  const std::string group = room(kBob, {{"initial_state", encrypted_state()}}, true);
  const json first = sync();
  const std::string since = first["nextSince"].get<std::string>();
  // Written in any order, read back with keys in byte order.
  ASSERT_EQ(harness.worker().write(R"({"id":"w","op":"chatState","state":{"zeta":1,"nextSince":")" +
                                   since +
                                   R"(","organizerReady":true,"alpha":[2]}})"
                                   "\n"),
            true);
  std::optional<std::string> line = harness.worker().read_line(std::chrono::seconds(10));
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["value"], nullptr);

  // After a restart the first read seeds the position, so this first sync
  // already counts the message that arrived meanwhile.
  undecryptable(group);
  // The new process has lost the position held in memory. It must come from the stored state, and
  // the read of chatState below is what seeds it.
  harness.start_worker();
  value({{"op", "restore"}, {"directory", dir}});
  harness.worker().write(R"({"id":"r","op":"chatState"})"
                         "\n");
  // The raw line is compared because parsing into nlohmann::json would sort the keys and hide the
  // order in which the worker wrote them.
  line = harness.worker().read_line(std::chrono::seconds(10));
  ASSERT_TRUE(line);
  EXPECT_EQ(
      line->substr(0, line->find(R"(,"zeta")")),
      R"({"id":"r","value":{"alpha":[2],"nextSince":")" + since + R"(","organizerReady":true)");
  const json after = sync();
  // Without the seed this would be a first sync with no earlier point, which reports nothing as
  // incoming.
  ASSERT_EQ(after["incoming"].size(), 1u) << after;
  EXPECT_EQ(after["incoming"][0]["routeKnown"], false);
  EXPECT_EQ(after["incoming"][0]["room"], group);
  EXPECT_EQ(after["incomingRooms"], 1);
}

TEST_F(SyncSnapshot, OnlyATrueFlagWithATextPositionSeedsAndOnlyOnce) {
  const std::string group = room(kBob, {{"initial_state", encrypted_state()}}, true);
  const std::string since = sync()["nextSince"].get<std::string>();
  // After a restart, with the state written, read, and a message arriving:
  // a seeded first sync counts the message as incoming, an unseeded one not.
  const auto incoming_after_restart = [&](const json& state, const json& second) {
    // Written before the restart, so the new worker can know this state only from what was stored.
    value({{"op", "chatState"}, {"state", state}});
    harness.start_worker();
    value({{"op", "restore"}, {"directory", dir}});
    // This read is the step that seeds the position. Its answer isn't needed.
    value({{"op", "chatState"}});
    if (!second.is_null()) {
      // Replaces the stored state and reads it again. The position was taken at the first read, so
      // the new one must not be used.
      value({{"op", "chatState"}, {"state", second}});
      value({{"op", "chatState"}});
    }
    // Sent after `since`, so a sync from there sees it as new. A worker without a position takes
    // it in as part of its first, quiet sync.
    undecryptable(group);
    const json answer = op({{"op", "sync"}});
    EXPECT_TRUE(answer.contains("value")) << answer;
    // One message gives one item, so the size is 1 when the position was seeded and 0 when it
    // wasn't.
    return answer["value"]["incoming"].size();
  };
  struct Case {
    const char* name;
    json state;
    json second;
    std::size_t incoming;
  };
  const std::vector<Case> cases = {
      // First, while `since` is the last position: the second read would
      // seed one the server refuses; it must not.
      {"a second read",
       {{"organizerReady", true}, {"nextSince", since}},
       {{"organizerReady", true}, {"nextSince", "s999999_0x"}},
       1},
      {"flag given as a text", {{"organizerReady", "true"}, {"nextSince", since}}, nullptr, 0},
      {"position given as a number", {{"organizerReady", true}, {"nextSince", 5}}, nullptr, 0},
      {"no flag", {{"nextSince", since}}, nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(incoming_after_restart(c.state, c.second), c.incoming) << c.name;
  }
}

TEST_F(SyncSnapshot, RoomsOfEveryKindAndDeltasThatAppearOnce) {
  // Sets the starting point. What happens from here on shows up as deltas, while this first answer
  // itself has none.
  const json first = sync();
  EXPECT_EQ(first["incoming"], json::array());
  EXPECT_EQ(first["pinnedChats"], nullptr);
  EXPECT_EQ(first["account"]["user"], kAnna);

  const std::string invited =
      room(kBob, {{"invite", {kAnna}}, {"initial_state", encrypted_state()}}, false);
  const std::string group =
      room(kBob, {{"creation_content", {{"type", "app.kiv.group"}}}, {"name", "Друзья"}}, true);
  const std::string server =
      room(kBob, {{"creation_content", {{"type", "app.kiv.server"}}}, {"name", "Клуб"}}, true);
  // A number where a list of event ids is expected.
  harness.control("POST", "rooms/" + group + "/events",
                  {{"sender", kBob},
                   {"type", "m.room.pinned_events"},
                   {"state_key", ""},
                   {"content", {{"pinned", 5}}}});
  const std::string message = text(group, "hello");
  const std::string gone = text(group, "oops");
  inject(group, kBob, "m.room.redaction", {{"redacts", gone}});
  // Pinned chats are account data of the user, not state of a room, so they travel in their own
  // part of the sync answer.
  harness.control("POST", "users/" + kAnna + "/account_data",
                  {{"type", "app.kiv.pinned_chats"}, {"content", {{"rooms", {group}}}}});

  // An introduction that arrives in the clear is never stored.
  harness.control("POST", "to_device",
                  {{"sender", kBob},
                   {"type", "com.kivchat.introduction"},
                   {"messages", {{kAnna, {{"*", {{"room", invited}, {"body", "plain"}}}}}}}});

  // The saved room is found or made with its own sync; what that sync
  // brought still reaches the next answer.
  const json saved = value({{"op", "savedRoom"}});
  ASSERT_TRUE(saved.is_string());
  // The second call finds the room made by the first one and gives the same id.
  EXPECT_EQ(value({{"op", "savedRoom"}}), saved);

  // The sync inside savedRoom has already consumed the redaction and the pinned chats. They appear
  // here because the worker holds them back until a sync answer can carry them.
  const json snap = sync();
  EXPECT_EQ(snap["pinnedChats"], json::array({group}));
  EXPECT_EQ(snap["deleted"], json::array({{{"event", gone}, {"room", group}}}));
  EXPECT_TRUE(snap["activity"].contains(group)) << snap["activity"];
  // Plain messages give activity, never a preview or an incoming item.
  EXPECT_EQ(snap["previews"], json::object());
  EXPECT_EQ(snap["incoming"], json::array());

  const json* inv = entry(snap, invited);
  ASSERT_TRUE(inv);
  EXPECT_EQ((*inv)["membership"], "invite");
  EXPECT_EQ((*inv)["peer"], kBob);
  // The room has no name of its own, so the inviter's display name stands in.
  EXPECT_EQ((*inv)["name"], "Bob B");
  // For an invitation the member count is null, not a number.
  EXPECT_EQ((*inv)["members"], nullptr);
  EXPECT_EQ((*inv)["introduction"], nullptr);
  EXPECT_EQ((*inv)["canPost"], true);

  const json* g = entry(snap, group);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)["group"], true);
  EXPECT_EQ((*g)["server"], false);
  EXPECT_EQ((*g)["legacyVoice"], true);
  EXPECT_EQ((*g)["members"], 2);
  EXPECT_EQ((*g)["name"], "Друзья");
  // The group has just two members, anna and bob, and still no peer: the room type decides, not
  // the count.
  EXPECT_EQ((*g)["peer"], nullptr);
  // An unreadable pin list falls back instead of failing the snapshot.
  EXPECT_EQ((*g)["pinned"], json::array());

  const json* s = entry(snap, server);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["server"], true);
  EXPECT_EQ((*s)["legacyVoice"], false);

  const json* sv = entry(snap, saved.get<std::string>());
  ASSERT_TRUE(sv);
  EXPECT_EQ((*sv)["saved"], true);
  EXPECT_EQ((*sv)["peer"], nullptr);
  EXPECT_EQ((*sv)["name"], "Избранное");
  EXPECT_EQ((*sv)["encrypted"], true);
  // The invitation, the group, the server and the saved-messages room.
  EXPECT_EQ(snap["rooms"].size(), 4u);

  // Nothing new: the deltas are empty again.
  const json again = sync();
  EXPECT_EQ(again["deleted"], json::array());
  EXPECT_EQ(again["activity"], json::object());
  EXPECT_EQ(again["pinnedChats"], nullptr);
  // The room list is full state and comes whole each time, unlike the deltas above, which are
  // handed out once.
  EXPECT_EQ(again["rooms"], snap["rooms"]);

  // A deleted community leaves the list.
  harness.control("POST", "rooms/" + group + "/events",
                  {{"sender", kBob},
                   {"type", "app.kiv.community_deleted"},
                   {"state_key", ""},
                   {"content", {{"deleted", true}}}});
  // Anna is still a member here; the state event alone takes the room off the list. The pointer is
  // only compared, since the snapshot is gone after this line.
  EXPECT_EQ(entry(sync(), group), nullptr);
  (void)message;
}

// Asked with the version of the last answer, a snapshot carries only what
// changed in the room list; applied to the last list it gives the whole
// list a plain answer gives. Any other version gets the whole list.
TEST_F(SyncSnapshot, RoomChangesSinceTheLastAnswerGiveTheWholeList) {
  const std::string a = room(kBob, {{"name", "Первая"}}, true);
  const std::string b =
      room(kBob, {{"creation_content", {{"type", "app.kiv.group"}}}, {"name", "Вторая"}}, true);
  // Without "roomsFrom" the answer has "rooms" and "roomsVersion" but no "roomChanges".
  json first = sync();
  ASSERT_TRUE(first["rooms"].is_array());
  ASSERT_TRUE(first["roomsVersion"].is_string());
  EXPECT_EQ(first.count("roomChanges"), 0u);
  json list = first["rooms"];
  std::string version = first["roomsVersion"];

  // The last list with one answer's changes, checked against its version.
  const auto changes_from = [&](const json& snap) {
    // Besides returning the changes, this updates `list` and `version`. Each answer must go
    // through it once and in order, or the next "from" won't match.
    EXPECT_FALSE(snap.contains("rooms"));
    const json& c = snap["roomChanges"];
    EXPECT_EQ(c["from"], version);
    // Content and position are kept apart: the map holds the newest entry of each room, the vector
    // the order of the ids.
    std::map<std::string, json> by_id;
    std::vector<std::string> order;
    for (const auto& r : list) {
      by_id[r["id"]] = r;
      order.push_back(r["id"]);
    }
    for (const auto& r : c["changed"]) {
      // A room not seen before goes to the end. That position stands unless the answer brings an
      // order of its own.
      if (!by_id.count(r["id"])) order.push_back(r["id"]);
      by_id[r["id"]] = r;
    }
    // Only the map is cleaned. The id may stay in `order`, because the loop below skips ids that
    // the map no longer has.
    for (const auto& id : c["removed"]) by_id.erase(id.get<std::string>());
    // A null order means the old one still holds. An array replaces it completely.
    if (c["order"].is_array()) order = c["order"].get<std::vector<std::string>>();
    json out = json::array();
    for (const auto& id : order)
      if (by_id.count(id)) out.push_back(by_id[id]);
    list = out;
    version = snap["roomsVersion"];
    return c;
  };

  // Nothing new: nothing changed.
  const json quiet = value({{"op", "sync"}, {"roomsFrom", version}});
  const json none = changes_from(quiet);
  EXPECT_EQ(none["changed"], json::array());
  EXPECT_EQ(none["removed"], json::array());
  EXPECT_EQ(none["order"], nullptr);
  // The version moves on with every answer, even when no room changed, so the caller has to take
  // it from each one.
  EXPECT_NE(quiet["roomsVersion"], first["roomsVersion"]);

  // A renamed room, a new one and one left.
  harness.control("POST", "rooms/" + b + "/events",
                  {{"sender", kBob},
                   {"type", "m.room.name"},
                   {"state_key", ""},
                   {"content", {{"name", "Новое имя"}}}});
  const std::string c = room(kBob, {{"name", "Третья"}}, true);
  harness.control("POST", "rooms/" + a + "/membership",
                  {{"user_id", kAnna}, {"membership", "leave"}});
  const json changed = changes_from(value({{"op", "sync"}, {"roomsFrom", version}}));
  std::set<std::string> changed_ids;
  for (const auto& r : changed["changed"]) changed_ids.insert(r["id"]);
  // The renamed and the new room both come as full entries under "changed". The room left appears
  // under "removed" by its id alone.
  EXPECT_EQ(changed_ids, (std::set<std::string>{b, c}));
  EXPECT_EQ(changed["removed"], json::array({a}));

  // A version that is not the last answer's (an answer the app never took)
  // gets the whole list, equal to the one built from the changes.
  const json stale = value({{"op", "sync"}, {"roomsFrom", first["roomsVersion"]}});
  ASSERT_TRUE(stale["rooms"].is_array());
  // Compares two independent results: the list put together from two sets of changes and the one
  // the worker sends whole.
  EXPECT_EQ(stale["rooms"], list);
  for (const auto& r : stale["rooms"]) {
    if (r["id"] == b) {
      EXPECT_EQ(r["name"], "Новое имя");
    }
  }
  // A version of the wrong type is treated like an unknown one and gets the whole list, not an
  // error.
  EXPECT_EQ(value({{"op", "sync"}, {"roomsFrom", 5}})["rooms"], list);
}

// The room list a pass builds from the last one (only the rooms written
// since built again) is, byte for byte, the list a fresh worker builds from
// the same store, and so is the list the pass's changes give applied to the
// last one.
TEST_F(SyncSnapshot, RoomListAfterChangesIsTheListAColdStartBuilds) {
  std::vector<std::string> rooms;
  // Even numbers become named groups; odd ones stay untyped and unnamed, so their entries depend
  // on the partner. The steps below touch rooms of both sorts.
  for (int i = 0; i < 6; ++i) {
    json body = {{"initial_state", encrypted_state()}};
    if (i % 2 == 0) {
      body["creation_content"] = {{"type", "app.kiv.group"}};
      body["name"] = "Группа " + std::to_string(i);
    }
    rooms.push_back(room(kBob, std::move(body), true));
  }
  const std::string invited = room(kBob, {{"invite", {kAnna}}}, false);
  const std::string first_text = text(rooms[1], "привет");

  // The list comes from one sync and the version from the next. They fit together because nothing
  // happens between the two.
  json list = sync()["rooms"];
  std::string version = value({{"op", "sync"}})["roomsVersion"];
  const auto state = [&](const std::string& room_id, const std::string& type, json content,
                         const std::string& sender = kBob, const std::string& key = "") {
    harness.control(
        "POST", "rooms/" + room_id + "/events",
        {{"sender", sender}, {"type", type}, {"state_key", key}, {"content", std::move(content)}});
  };
  // Anna isn't in this room yet, so it is missing from the list until the step that joins her.
  const std::string late = room(kBob, {{"name", "Поздняя"}}, false);
  std::string saved;
  // The steps build on each other and run in this order. Each one is followed by a delta answer, a
  // whole answer and a restart, so a failure names the step whose change was carried over wrongly.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"a message", [&] { text(rooms[3], "ещё"); }},
      {"a rename",
       [&] {
         state(rooms[0], "m.room.name", {{"name", "Новое имя"}});
       }},
      {"a partner's new name",
       [&] {
         // The display name is changed through bob's own member event, so the key has to be his
         // user id and not the empty default.
         state(rooms[1], "m.room.member", {{"membership", "join"}, {"displayname", "Боб"}}, kBob,
               kBob);
       }},
      {"a room left",
       [&] {
         harness.control("POST", "rooms/" + rooms[5] + "/membership",
                         {{"user_id", kAnna}, {"membership", "leave"}});
       }},
      {"a room joined",
       [&] {
         harness.control("POST", "rooms/" + late + "/membership",
                         {{"user_id", kAnna}, {"membership", "join"}});
       }},
      {"an invitation taken",
       [&] {
         harness.control("POST", "rooms/" + invited + "/membership",
                         {{"user_id", kAnna}, {"membership", "join"}});
       }},
      {"a receipt and typing",
       [&] {
         // Neither of these is a timeline or state event, so this checks that such updates leave
         // the kept list and the cold one equal as well.
         as_bob("POST", "/_matrix/client/v3/rooms/" + rooms[1] + "/receipt/m.read/" + first_text,
                json::object());
         as_bob("PUT", "/_matrix/client/v3/rooms/" + rooms[3] + "/typing/" + kBob,
                {{"typing", true}, {"timeout", 30000}});
       }},
      {"a pin",
       [&] {
         state(rooms[2], "m.room.pinned_events", {{"pinned", {first_text}}});
       }},
      {"the saved-messages room made",
       [&] {
         // This operation syncs by itself, so part of the change is already taken in before the
         // sync that is being checked.
         saved = value({{"op", "savedRoom"}}).get<std::string>();
       }},
      {"nothing", [] {}},
  };
  bool saved_named = false;
  for (const auto& [what, change] : steps) {
    change();
    saved_named = !saved.empty();
    // The version belongs to the worker now running: at first the one from SetUp, later the one
    // started at the end of the previous step.
    const json snap = value({{"op", "sync"}, {"roomsFrom", version}});
    // The presence of "roomChanges" shows that the worker accepted the version. With the whole
    // list instead, the step would check nothing about changes.
    ASSERT_TRUE(snap.contains("roomChanges")) << what;
    const json& c = snap["roomChanges"];
    std::map<std::string, json> by_id;
    std::vector<std::string> order;
    for (const auto& r : list) {
      by_id[r["id"]] = r;
      order.push_back(r["id"]);
    }
    for (const auto& r : c["changed"]) {
      if (!by_id.count(r["id"])) order.push_back(r["id"]);
      by_id[r["id"]] = r;
    }
    // As in the test above, removed ids vanish from the map and are skipped when the list is put
    // together.
    for (const auto& id : c["removed"]) by_id.erase(id.get<std::string>());
    if (c["order"].is_array()) order = c["order"].get<std::vector<std::string>>();
    list = json::array();
    for (const auto& id : order)
      if (by_id.count(id)) list.push_back(by_id[id]);
    // The whole list of the same worker, from what it keeps.
    const json kept = value({{"op", "sync"}})["rooms"];

    harness.start_worker();
    value({{"op", "restore"}, {"directory", dir}});
    // A fresh worker learns the saved-messages room when the app asks for it.
    if (saved_named) {
      // Comes before the cold sync, because until then the new worker doesn't mark the room as
      // saved and the lists would differ there.
      EXPECT_EQ(value({{"op", "savedRoom"}}), saved) << what;
    }
    const json cold = value({{"op", "sync"}});
    // Comparing the text also catches differences that == overlooks, such as 1 against 1.0.
    EXPECT_EQ(list.dump(), cold["rooms"].dump()) << what;
    EXPECT_EQ(kept.dump(), cold["rooms"].dump()) << what;
    // The next step talks to the worker just started, so its version must be the one to go on
    // from.
    version = cold["roomsVersion"];
  }
  // Six rooms less the one left make five; the late room, the accepted invitation and the
  // saved-messages room bring it to eight.
  EXPECT_EQ(list.size(), 8u) << list;
}

TEST_F(SyncSnapshot, PrivateChannelsAvatarsAndForeignPeers) {
  const std::string server = room(kBob, {{"creation_content", {{"type", "app.kiv.server"}}}}, true);
  // The creation content ties the room to its server and to a channel id. The snapshot gives these
  // back as "parent" and "serverChannel".
  const json channel_create = {{"type", "app.kiv.private_text"},
                               {"app.kiv.parent", server},
                               {"app.kiv.channel", "t-AbCdEfGhIjKlMnOpQrSt"}};
  // Sending encrypted events needs level 50. Anna isn't listed and has the default of 0, so she
  // can read but not post.
  const json read_only = {{"events", {{"m.room.encrypted", 50}}}, {"users", {{kBob, 100}}}};
  const std::string joined_channel = room(kBob,
                                          {{"creation_content", channel_create},
                                           {"initial_state", encrypted_state()},
                                           {"power_level_content_override", read_only}},
                                          true);
  // Has the same levels as the joined channel. An invitation still answers canPost true, because
  // the levels are applied to joined rooms only.
  const std::string invited_channel = room(kBob,
                                           {{"creation_content", channel_create},
                                            {"invite", {kAnna}},
                                            {"initial_state", encrypted_state()},
                                            {"power_level_content_override", read_only}},
                                           false);
  const std::string writable_channel = room(
      kBob, {{"creation_content", channel_create}, {"initial_state", encrypted_state()}}, true);
  // A Base64 text of exactly 45,000 bytes is answered, one byte more is not.
  const std::string png(45'000, 'A');
  const std::string avatar = room(kBob, {{"creation_content", {{"type", "app.kiv.group"}}}}, true);
  const std::string too_big = room(kBob, {{"creation_content", {{"type", "app.kiv.group"}}}}, true);
  // The two texts differ by one byte, 45,000 against 45,001, and lie on either side of the limit.
  for (const auto& [id, text] : {std::pair{avatar, png}, {too_big, png + "A"}}) {
    harness.control("POST", "rooms/" + id + "/events",
                    {{"sender", kBob},
                     {"type", "app.kiv.community_avatar"},
                     {"state_key", ""},
                     {"content", {{"png", text}}}});
  }
  const std::string foreign =
      room(kBob, {{"name", "Дальний"}, {"initial_state", encrypted_state()}}, true);
  // Bob has to leave so that just anna and the user of the other homeserver remain. The room then
  // looks like a direct chat, yet its peer must be null.
  harness.control("POST", "rooms/" + foreign + "/membership",
                  {{"user_id", kBob}, {"membership", "leave"}});
  harness.control("POST", "rooms/" + foreign + "/membership",
                  {{"user_id", "@zed:other.example"}, {"membership", "join"}});

  const json snap = sync();
  struct Expect {
    const char* name;
    std::string id;
    // These are JSON values, not strings or booleans, so that null can be an expected value too.
    json can_post, parent, channel, avatar_value, peer;
  };
  const std::vector<Expect> cases = {
      {"joined read-only channel", joined_channel, false, server, "t-AbCdEfGhIjKlMnOpQrSt", nullptr,
       nullptr},
      {"invited read-only channel", invited_channel, true, server, "t-AbCdEfGhIjKlMnOpQrSt",
       nullptr, nullptr},
      {"writable channel", writable_channel, true, server, "t-AbCdEfGhIjKlMnOpQrSt", nullptr,
       nullptr},
      {"server", server, true, nullptr, nullptr, nullptr, nullptr},
      {"avatar of 45,000 bytes", avatar, true, nullptr, nullptr, png, nullptr},
      {"avatar of 45,001 bytes", too_big, true, nullptr, nullptr, nullptr, nullptr},
      {"peer on another homeserver", foreign, true, nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const json* e = entry(snap, c.id);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ((*e)["canPost"], c.can_post) << c.name;
    EXPECT_EQ((*e)["parent"], c.parent) << c.name;
    EXPECT_EQ((*e)["serverChannel"], c.channel) << c.name;
    EXPECT_EQ((*e)["avatar"], c.avatar_value) << c.name;
    EXPECT_EQ((*e)["peer"], c.peer) << c.name;
  }
  // With no peer to name the room after, its own name is used.
  EXPECT_EQ((*entry(snap, foreign))["name"], "Дальний");
}

TEST_F(SyncSnapshot, AccountDataOfOneAnswerLastPinsWinAndOrganizerTypesMustMatch) {
  // Used as "next_batch" in the canned answers below, so they don't move the position to one the
  // homeserver doesn't know.
  const std::string since = sync()["nextSince"].get<std::string>();
  // Carries a "value" that is null, while the archive entry has none at all. Both have to come
  // through as they are.
  const json good = {{"kind", "folder"}, {"id", "f1"}, {"revision", "r"}, {"value", nullptr}};
  const json archive = {{"kind", "archive"}, {"id", "!a:localhost"}, {"revision", ""}};
  // Account data events have a type and content but neither sender nor id.
  const auto event = [](const std::string& type, json content) {
    return json{{"type", type}, {"content", std::move(content)}};
  };
  // One sync answer with two pin lists and organizer entries under right
  // and wrong types, as a homeserver may send them.
  const json answer = {
      {"next_batch", since},
      {"account_data",
       {{"events",
         {event("app.kiv.pinned_chats", {{"rooms", {"!one:localhost"}}}),
          event(kiv::worker::organizer_type("folder", "f1"), good),
          event(kiv::worker::organizer_type("folder", "f2"), good),
          event("app.kiv.organizer.x", archive),
          event(kiv::worker::organizer_type("archive", "!a:localhost"),
                {{"kind", "archive"}, {"id", 5}}),
          event(kiv::worker::organizer_type("archive", "!a:localhost"), archive),
          event("app.kiv.pinned_chats", {{"rooms", {"!two:localhost", "!three:localhost"}}})}}}}};
  // Status 200 turns the fault into a canned reply: the sync gets this body in place of the
  // double's own answer.
  harness.control("POST", "faults", {{"path", "/sync$"}, {"status", 200}, {"body", answer}});
  const json snap = sync();
  // The later list replaces the earlier one; "!one:localhost" isn't merged in.
  EXPECT_EQ(snap["pinnedChats"], json::array({"!two:localhost", "!three:localhost"}));
  // An entry counts when its type equals organizer_type() of the kind and id in its content. The
  // content for "f1" under the type of "f2" is dropped, as are the made-up type and the id that is
  // a number.
  EXPECT_EQ(snap["organizer"], json::array({good, archive}));

  // A later list that is no array clears an earlier one of the same answer.
  const json cleared = {{"next_batch", since},
                        {"account_data",
                         {{"events",
                           {event("app.kiv.pinned_chats", {{"rooms", {"!one:localhost"}}}),
                            event("app.kiv.pinned_chats", {{"rooms", "!one:localhost"}})}}}}};
  harness.control("POST", "faults", {{"path", "/sync$"}, {"status", 200}, {"body", cleared}});
  // The text in place of an array isn't skipped in favour of the valid list before it: the last
  // event decides, even when it clears the value.
  EXPECT_EQ(sync()["pinnedChats"], nullptr);
}

TEST_F(SyncSnapshot, FailedSyncIsRepeatedFromTheSamePoint) {
  const std::string direct =
      room(kBob, {{"invite", {kAnna}}, {"initial_state", encrypted_state()}}, true);
  // Moves the position past the creation of the room, so the events below are the only news.
  sync();
  const std::string gone = undecryptable(direct);
  inject(direct, kBob, "m.room.redaction", {{"redacts", gone}});
  // The count of 1 lets the next sync fail and the one after it succeed.
  harness.control("POST", "faults", {{"path", "/sync"}, {"count", 1}, {"status", 500}});
  EXPECT_EQ(op({{"op", "sync"}})["error"], "unavailable");
  // The position moves only with a sync that succeeded, so this one covers the same events again
  // and nothing is lost.
  const json retry = sync();
  EXPECT_EQ(retry["deleted"], json::array({{{"event", gone}, {"room", direct}}}));
  ASSERT_EQ(retry["incoming"].size(), 1u);
  // The message still counts as incoming although the same answer also redacts it. The two lists
  // are filled independently.
  EXPECT_EQ(retry["incoming"][0]["event"], gone);
  // Handed out once by the retry and not a second time.
  EXPECT_EQ(sync()["deleted"], json::array());
}

TEST_F(SyncSnapshot, HostileEventsNeverFailTheSnapshotOrAPage) {
  const std::string direct =
      room(kBob, {{"invite", {kAnna}}, {"initial_state", encrypted_state()}}, true);
  const std::string group = room(kBob, {{"creation_content", {{"type", "app.kiv.group"}}}}, true);
  sync();
  // Everything goes to a direct room and to a group, since calls and clear markers are handled
  // differently in the two.
  for (const std::string& r : {direct, group}) {
    inject(r, kBob, "m.room.message", {{"msgtype", 5}, {"body", json::array()}});
    inject(r, kBob, "m.room.message", {{"msgtype", "m.text"}, {"body", std::string(200'000, 'x')}});
    // The recipient is right, but the call id is a number.
    inject(r, kBob, "m.room.message",
           {{"msgtype", "app.kiv.call"}, {"call", 7}, {"recipient", kAnna}});
    inject(r, kBob, "m.room.message", {{"msgtype", "app.kiv.clear_history"}, {"hide", "yes"}});
    inject(r, kBob, "m.room.redaction", {{"redacts", json::object()}});
    inject(r, kBob, "m.room.encrypted", {{"algorithm", 1}});
    // Several wrong types in one event: a text for the file, a negative size and a number as the
    // id of the event being replaced.
    inject(r, kBob, "m.room.message",
           {{"msgtype", "m.image"},
            {"file", "x"},
            {"info", {{"size", -1}}},
            {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", 3}}}});
    // An unknown membership word reaches the code that counts members and looks for a peer.
    harness.control("POST", "rooms/" + r + "/events",
                    {{"sender", kBob},
                     {"type", "m.room.member"},
                     {"state_key", "@zed:localhost"},
                     {"content", {{"membership", "dance"}}}});
    harness.control("POST", "rooms/" + r + "/events",
                    {{"sender", kBob},
                     {"type", "app.kiv.community_avatar"},
                     {"state_key", ""},
                     {"content", {{"png", std::string(45'001, 'A')}}}});
  }
  // All of it arrives in one sync, so a single exception would cost the whole snapshot.
  const json snap = sync();
  EXPECT_TRUE(snap["rooms"].is_array());
  EXPECT_EQ(snap["calls"], json::array());
  EXPECT_EQ(snap["cleared"], json::array());
  // One byte over the limit gives a null avatar, while the rest of the entry stays usable.
  EXPECT_EQ(entry(snap, group)->at("avatar"), nullptr);
  EXPECT_EQ(value({{"op", "history"}, {"room", direct}})["events"], json::array());
  EXPECT_EQ(op({{"op", "history"}, {"room", direct}, {"before", 5}})["value"]["readThrough"],
            nullptr);
}

TEST_F(SyncSnapshot, HistoryPagesAndReadReceipts) {
  const std::string direct =
      room(kBob, {{"invite", {kAnna}}, {"initial_state", encrypted_state()}}, true);
  const std::string plain_room = room(kBob, json::object(), true);
  std::vector<std::string> ids;
  // More events than one page returns, so the first page has to offer a "next" position.
  for (int i = 0; i < 70; ++i) {
    ids.push_back(undecryptable(direct));
  }
  // Sent last, so it lies on the newest page, while the message it removes is the fourth oldest.
  const std::string redaction = inject(direct, kBob, "m.room.redaction", {{"redacts", ids[3]}});
  // Has to be sent before the sync, because the history page takes bob's read position from what
  // that sync stored.
  ASSERT_EQ(as_bob("POST", "/_matrix/client/v3/rooms/" + direct + "/receipt/m.read/" + ids[69],
                   json::object()),
            200);
  sync();

  // History is refused for a room without encryption before any page is loaded.
  EXPECT_EQ(op({{"op", "history"}, {"room", plain_room}})["error"], "unencrypted");
  const json page = value({{"op", "history"}, {"room", direct}});
  // Nothing on the page could be decrypted: no records, but a way on.
  EXPECT_EQ(page["events"], json::array());
  // Deletions are reported by the page that holds the redaction, not by the one that held the
  // message. The older page below therefore reports none.
  EXPECT_EQ(page["deleted"], json::array({ids[3]}));
  EXPECT_EQ(page["cleared"], json::array());
  EXPECT_EQ(page["readThrough"], ids[69]);
  ASSERT_TRUE(page["next"].is_string());
  const json older = value({{"op", "history"}, {"room", direct}, {"before", page["next"]}});
  // The read position is given with the newest page alone; a page asked for with "before" has
  // null.
  EXPECT_EQ(older["readThrough"], nullptr);
  EXPECT_EQ(older["deleted"], json::array());

  // A server channel that does not exist is refused.
  EXPECT_EQ(
      op({{"op", "history"}, {"room", direct}, {"channel", "t-abcdefghij0123456789"}})["error"],
      "group unavailable");

  // Only a real true makes the receipt public. The text "true" falls back to a private one.
  EXPECT_EQ(value({{"op", "directRead"}, {"room", direct}, {"event", ids[10]}, {"public", "true"}}),
            nullptr);
  EXPECT_EQ(value({{"op", "directRead"}, {"room", direct}, {"event", ids[11]}, {"public", true}}),
            nullptr);
  const json receipts = harness.requests_seen("/receipt/");
  // Bob's own receipt was seen as well, which makes three. The checks below count from the end to
  // get anna's two.
  ASSERT_GE(receipts.size(), 3u);
  EXPECT_NE(receipts[receipts.size() - 2]["path"].get<std::string>().find("/m.read.private/"),
            std::string::npos);
  // The slash after "m.read" tells the two kinds apart: "/m.read/" doesn't occur in
  // "/m.read.private/".
  EXPECT_NE(receipts.back()["path"].get<std::string>().find("/m.read/"), std::string::npos);
  EXPECT_EQ(op({{"op", "directRead"}, {"room", plain_room}, {"event", ids[0]}})["error"],
            "unavailable");
  EXPECT_EQ(op({{"op", "directRead"}, {"room", direct}})["error"], "unavailable");

  harness.control("POST", "rooms/" + direct + "/membership",
                  {{"user_id", kBob}, {"membership", "leave"}});
  // Makes the worker learn that bob has left. Until then the room would still have its peer.
  sync();
  EXPECT_EQ(op({{"op", "directRead"}, {"room", direct}, {"event", ids[12]}})["error"],
            "wait for peer");
  // The receipt for the last message was there before, but with no peer in the room nobody's read
  // position is reported.
  EXPECT_EQ(value({{"op", "history"}, {"room", direct}})["readThrough"], nullptr);
  (void)redaction;
}

}  // namespace
