// One-to-one chats, blocking, joining and leaving, pins and the organizer,
// groups and servers and key import through the real worker against the
// homeserver double, with a matrix-js-sdk peer as the other side.
#include "workerharness/worker_harness.hpp"

#include "peer_cli.hpp"
#include "util/base64.hpp"
#include "worker_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace {

using json = nlohmann::json;
using kiv::testing::WorkerHarness;
using namespace kiv::worker::testing;

const std::string kAnna = "@anna:localhost";
const std::string kBob = "@bob:localhost";
const std::string kCarol = "@carol:localhost";
// A state key of "t-" and 20 characters. The tests use it both as the key of the server's channel
// entry and as app.kiv.channel in the channel room's creation content, so the entry and the room
// name each other.
const std::string kChannel = "t-AbCdEfGhIjKlMnOpQrSt";

// The helpers speak to two sides. op(), value() and error() go through the worker, while stored(),
// state(), membership() and account_data() read what the double holds. A test can therefore check
// the effect of a call on the homeserver and not just the worker's answer.
class Rooms : public AnnaSignedIn {
 protected:
  void start_bob() {
    if (!peer_available()) {
      GTEST_SKIP() << "testing/peer/node_modules is missing (run scripts/setup)";
    }
    bob = std::make_unique<Peer>(harness);
    bob->call({{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}});
  }

  // Gives the raw answer, for tests that look at "value" or "error" themselves, as the table loops
  // do when a case may go either way.
  json op(json line) { return harness.request(std::move(line)); }
  json value(const json& line) { return value_of(line, op(line)); }
  std::string error(const json& line) { return error_of(line, op(line)); }
  json sync() { return value({{"op", "sync"}}); }

  // The room as the double stores it: its version and events.
  json stored(const std::string& room_id) { return harness.control("GET", "rooms/" + room_id); }
  // The newest state event of a type and key, or null.
  json state(const std::string& room_id, const std::string& type, const std::string& key = "") {
    // Starts as null, which is what a caller gets when nothing matches.
    json found;
    const json events = stored(room_id)["events"];
    for (const auto& e : events) {
      // A later match replaces an earlier one, so "newest" relies on the double listing events
      // oldest first. An event without a state_key yields null here, which differs from "", so an
      // ordinary message of the same type is not taken for state.
      if (e["type"] == type && e.value("state_key", json()) == key) found = e;
    }
    return found;
  }
  // Gives "" for a user with no member event in the room, so a comparison with "leave" or "join"
  // fails plainly instead of throwing on a null.
  std::string membership(const std::string& room_id, const std::string& user) {
    const json m = state(room_id, "m.room.member", user);
    return m.is_null() ? "" : m["content"]["membership"].get<std::string>();
  }
  // Sets the membership at the double without going through the worker, which has to sync before
  // it can know of it.
  void member(const std::string& room_id, const std::string& user, const std::string& m) {
    harness.control("POST", "rooms/" + room_id + "/membership",
                    {{"user_id", user}, {"membership", m}});
  }
  // The event is sent in anna's name, so the room must be one where she may write that state. The
  // worker takes no part in it.
  std::string inject_state(const std::string& room_id, const std::string& type,
                           const std::string& key, json content) {
    return harness
        .control("POST", "rooms/" + room_id + "/events",
                 {{"sender", kAnna},
                  {"type", type},
                  {"state_key", key},
                  {"content", std::move(content)}})["event_id"]
        .get<std::string>();
  }
  // Looks for the type at the top level of the stored account data first and then under "global",
  // and gives null when it is in neither place.
  json account_data(const std::string& type) {
    const json user = harness.control("GET", "users/" + kAnna);
    const json& global = user["account_data"];
    if (global.contains(type)) return global[type];
    if (global.contains("global") && global["global"].contains(type)) return global["global"][type];
    return nullptr;
  }
  // Counts writes alone: a GET of the same path is passed over. Tests take the number before and
  // after a call to show that a refused entry was not sent.
  std::size_t puts_of(const std::string& path_regex) {
    std::size_t n = 0;
    for (const auto& r : harness.requests_seen(path_regex)) {
      if (r["method"] == "PUT") ++n;
    }
    return n;
  }

  // Null until start_bob() has made the peer. Tests that need no second client leave it so and let
  // the double act for bob through make_room().
  std::unique_ptr<Peer> bob;
};

TEST_F(Rooms, InviteMakesAnEncryptedDirectRoomThatBothUse) {
  start_bob();
  // The spaces are trimmed and the missing server name is filled in: "  @bob " ends up as
  // @bob:localhost, which is the key checked in m.direct below.
  const json room = value({{"op", "invite"}, {"peer", "  @bob "}});
  ASSERT_TRUE(room.is_string()) << room;
  const std::string id = room.get<std::string>();
  EXPECT_EQ(bob->call({{"op", "membership"}, {"room", id}}), "invite");
  const json create = state(id, "m.room.create");
  EXPECT_EQ(create["content"]["m.federate"], false);
  EXPECT_EQ(state(id, "m.room.encryption")["content"]["algorithm"], "m.megolm.v1.aes-sha2");
  EXPECT_EQ(state(id, "m.room.join_rules")["content"]["join_rule"], "invite");
  EXPECT_EQ(account_data("m.direct"), json({{kBob, {id}}}));

  // Every invite is a room of its own; bad peers make none.
  const std::string second = value({{"op", "invite"}, {"peer", "bob"}}).get<std::string>();
  // The first invitation is still open at this point, and it is not reused.
  EXPECT_NE(second, id);
  // Taken after both good invitations, so that the refused peers below can be shown to send no
  // createRoom request.
  const std::size_t made = harness.requests_seen("/createRoom$").size();
  // The null stands for a line without a peer. The two texts, a user on another server and anna
  // herself, give "invalid peer"; the number 5 and the missing peer give "unavailable".
  for (const json& peer : {json("@bob:elsewhere.example"), json("anna"), json(5), json()}) {
    json line = {{"op", "invite"}};
    if (!peer.is_null()) line["peer"] = peer;
    EXPECT_EQ(error(line), peer.is_string() ? "invalid peer" : "unavailable") << peer;
  }
  EXPECT_EQ(harness.requests_seen("/createRoom$").size(), made);

  // Until bob joins the chat waits for him; then both write.
  EXPECT_EQ(error({{"op", "send"}, {"room", id}, {"body", "early"}, {"txn", "kiv-1"}}),
            "wait for peer");
  bob->call({{"op", "join"}, {"room", id}});
  // Brings bob's join to the worker. Sending was refused with "wait for peer" while he was just
  // invited.
  sync();
  bob->call({{"op", "waitEncrypted"}, {"room", id}});
  const std::string sent =
      value({{"op", "send"}, {"room", id}, {"body", "привет"}, {"txn", "kiv-2"}})
          .get<std::string>();
  // Compares the text as bob's client reads it, so the message must have been encrypted with a key
  // that his device received.
  EXPECT_EQ(bob->event_by_id(id, sent)["content"]["body"], "привет");
  bob->call(
      {{"op", "send"}, {"room", id}, {"content", {{"msgtype", "m.text"}, {"body", "и тебе"}}}});
  sync();
  const json page = value({{"op", "history"}, {"room", id}});
  // The page also holds anna's own message, so the reply is searched for and not expected at a
  // fixed place.
  bool seen = false;
  for (const auto& e : page["events"]) seen = seen || e["body"] == "и тебе";
  EXPECT_TRUE(seen) << page;
}

TEST_F(Rooms, JoinBlockAndUnblock) {
  // The last argument lists who joins. It is empty here, so anna stays invited, which the blocking
  // checks below depend on.
  const std::string invite = make_room(
      harness, kBob,
      {{"invite", {kAnna}}, {"is_direct", true}, {"initial_state", encrypted_state()}}, {});
  sync();
  EXPECT_EQ(error({{"op", "join"}, {"room", "!nowhere:localhost"}}), "unavailable");

  // The inviter is blocked without joining; the invitation stays.
  const auto block = [&](std::optional<json> blocked) {
    // An empty optional leaves the flag out of the line, while json(nullptr) is sent as an
    // explicit null. The two are answered differently: the null is refused, and the missing flag
    // counts as false.
    json line = {{"op", "blockContact"}, {"room", invite}};
    if (blocked) line["blocked"] = *blocked;
    return op(line);
  };
  EXPECT_EQ(block(true)["value"], nullptr);
  // Blocking twice succeeds both times, and the list below still has a single entry for bob.
  EXPECT_EQ(block(true)["value"], nullptr);
  EXPECT_EQ(account_data("m.ignored_user_list"),
            json({{"ignored_users", {{kBob, json::object()}}}}));
  EXPECT_EQ(membership(invite, kAnna), "invite");

  // Anything but a JSON boolean is refused and lifts nothing.
  for (const json& bad : {json("true"), json("false"), json(1), json(nullptr)}) {
    EXPECT_EQ(block(bad)["error"], "unavailable") << bad;
  }
  EXPECT_TRUE(account_data("m.ignored_user_list")["ignored_users"].contains(kBob));

  EXPECT_EQ(block(false)["value"], nullptr);
  // The last unblock leaves an empty ignored_users object in the account data; the key itself
  // stays.
  EXPECT_EQ(account_data("m.ignored_user_list"), json({{"ignored_users", json::object()}}));
  // Unblocking someone who is not blocked writes nothing; so does a missing flag.
  const std::size_t writes = puts_of("/account_data/m.ignored_user_list$");
  EXPECT_EQ(block(false)["value"], nullptr);
  EXPECT_EQ(block(std::nullopt)["value"], nullptr);
  EXPECT_EQ(puts_of("/account_data/m.ignored_user_list$"), writes);

  // Accepting the invitation; a second join is refused.
  EXPECT_EQ(value({{"op", "join"}, {"room", invite}}), nullptr);
  // The join reached the homeserver, so the refusal of the second one comes from a room that anna
  // is already in.
  EXPECT_EQ(membership(invite, kAnna), "join");
  EXPECT_EQ(error({{"op", "join"}, {"room", invite}}), "unavailable");
  sync();
  // The same call works from a joined chat as it did from the invitation. It also leaves bob
  // blocked for the rest of the test, which is why carol makes the group.
  EXPECT_EQ(block(true)["value"], nullptr);
  EXPECT_TRUE(account_data("m.ignored_user_list")["ignored_users"].contains(kBob));

  // A group invitation has no peer to block (bob, blocked, could not send one).
  const std::string group = make_room(harness, kCarol,
                                      {{"invite", {kAnna}},
                                       {"creation_content", {{"type", "app.kiv.group"}}},
                                       {"initial_state", encrypted_state()}},
                                      {});
  sync();
  EXPECT_EQ(error({{"op", "blockContact"}, {"room", group}, {"blocked", true}}), "unencrypted");
}

TEST_F(Rooms, PinsAndOrganizerEntriesAreValidatedThenStored) {
  // Makes ids such as "!r1:localhost". This test creates no such rooms, so the accepted cases show
  // that the form of an id is checked and not whether the room exists.
  const auto room = [](int n) { return "!r" + std::to_string(n) + ":localhost"; };
  json five = json::array();
  for (int i = 0; i < 5; ++i) five.push_back(room(i));
  json six = five;
  // The sixth item is no room id on purpose. If the items were read before the count, the answer
  // would be "unavailable" and not "pin limit".
  six.push_back("not a room");

  struct Case {
    const char* name;
    json rooms;
    const char* error;  // "" for success
  };
  const std::vector<Case> pins = {
      {"five", five, ""},
      {"none", json::array(), ""},
      {"six, before the items are read", six, "pin limit"},
      {"twice", json::array({room(1), room(1)}), "unavailable"},
      {"not a room id", json::array({"r1"}), "unavailable"},
      {"not a text", json::array({1}), "unavailable"},
      {"not a list", json(room(1)), "unavailable"},
  };
  for (const auto& c : pins) {
    const json answer = op({{"op", "setPinnedChats"}, {"rooms", c.rooms}});
    // Tests the first character: an empty text means that the case must succeed.
    if (*c.error) {
      EXPECT_EQ(answer["error"], c.error) << c.name;
    } else {
      EXPECT_EQ(answer["value"], nullptr) << c.name << answer;
      EXPECT_EQ(account_data("app.kiv.pinned_chats"), json({{"rooms", c.rooms}})) << c.name;
    }
  }
  // The last list accepted was the empty one, after the list of five. The refused lists that
  // follow it in the table have therefore not changed what was stored.
  EXPECT_EQ(sync()["pinnedChats"], json::array());

  // Builds a folder entry with the fixed revision "r1". A null value marks the folder as deleted.
  const auto folder = [](std::string id, json value) {
    return json{{"kind", "folder"}, {"id", std::move(id)}, {"revision", "r1"}, {"value", value}};
  };
  json thousand = json::array();
  // i % 7 yields just seven different ids, so the accepted list of 1000 shows that the limit
  // counts items, repeats included.
  for (int i = 0; i < 1000; ++i) thousand.push_back(room(i % 7));
  json thousand_one = thousand;
  thousand_one.push_back(room(1));
  // The padding that makes a folder entry exactly 48,000 bytes long.
  const json unpadded = {{"id", "f5"},
                         {"kind", "folder"},
                         {"revision", "r1"},
                         {"value", {{"name", "n"}, {"pad", ""}, {"rooms", json::array()}}}};
  // The length of the entry with an empty pad is taken from 48,000, and each 'x' adds one byte to
  // the JSON. This holds as long as the skeleton above has the same id, revision, name and keys as
  // the "f5" cases in the table; a change to one needs the same change to the other.
  const std::string pad(48'000 - unpadded.dump().size(), 'x');
  struct Entry {
    const char* name;
    json entry;
    bool ok;
  };
  // Limits are tested in pairs, the largest value that passes and the next one that fails: 128 and
  // 129 bytes of id, 512 and 513 of name, 64 and 65 of revision, 1000 and 1001 rooms. The first
  // case also carries a key of its own, "color", which does not make the entry invalid.
  const std::vector<Entry> entries = {
      {"folder", folder("f1", {{"name", "Работа"}, {"rooms", {room(1)}}, {"color", 3}}), true},
      {"deleted folder", folder("f2", nullptr), true},
      {"id of 128 bytes", folder(std::string(128, 'i'), nullptr), true},
      {"id of 129 bytes", folder(std::string(129, 'i'), nullptr), false},
      {"empty id", folder("", nullptr), false},
      {"name of 512 bytes",
       folder("f3", {{"name", std::string(512, 'n')}, {"rooms", json::array()}}), true},
      {"name of 513 bytes",
       folder("f3", {{"name", std::string(513, 'n')}, {"rooms", json::array()}}), false},
      {"empty name", folder("f3", {{"name", ""}, {"rooms", json::array()}}), false},
      {"1000 rooms, repeats allowed", folder("f4", {{"name", "n"}, {"rooms", thousand}}), true},
      {"1001 rooms", folder("f4", {{"name", "n"}, {"rooms", thousand_one}}), false},
      {"a room that is no id", folder("f4", {{"name", "n"}, {"rooms", {"x"}}}), false},
      {"rooms not a list", folder("f4", {{"name", "n"}, {"rooms", room(1)}}), false},
      {"revision of 64 bytes",
       {{"kind", "archive"}, {"id", room(1)}, {"revision", std::string(64, 'v')}, {"value", true}},
       true},
      {"revision of 65 bytes",
       {{"kind", "archive"}, {"id", room(1)}, {"revision", std::string(65, 'v')}, {"value", true}},
       false},
      {"empty revision, no value", {{"kind", "archive"}, {"id", room(2)}, {"revision", ""}}, true},
      {"archive yes",
       {{"kind", "archive"}, {"id", room(1)}, {"revision", ""}, {"value", "yes"}},
       false},
      {"archive of no room",
       {{"kind", "archive"}, {"id", "r1"}, {"revision", ""}, {"value", false}},
       false},
      {"saved-delete",
       {{"kind", "saved-delete"}, {"id", "$e1"}, {"revision", ""}, {"value", room(3)}},
       true},
      {"saved-delete without a room",
       {{"kind", "saved-delete"}, {"id", "$e1"}, {"revision", ""}, {"value", nullptr}},
       false},
      {"saved-delete of no event",
       {{"kind", "saved-delete"}, {"id", "e1"}, {"revision", ""}, {"value", room(3)}},
       false},
      {"unknown kind", {{"kind", "Folder"}, {"id", "f1"}, {"revision", ""}}, false},
      {"revision a number", {{"kind", "archive"}, {"id", room(1)}, {"revision", 1}}, false},
      {"no entry", nullptr, false},
      {"48,000 bytes", folder("f5", {{"name", "n"}, {"pad", pad}, {"rooms", json::array()}}), true},
      {"48,001 bytes", folder("f5", {{"name", "n"}, {"pad", pad + "x"}, {"rooms", json::array()}}),
       false},
  };
  for (const auto& c : entries) {
    // Counted anew for each case, because accepted entries add to the total as the table goes on.
    const std::size_t before = puts_of("/account_data/app\\.kiv\\.organizer\\.");
    const json answer = op({{"op", "setOrganizer"}, {"entry", c.entry}});
    EXPECT_EQ(answer.contains("value"), c.ok) << c.name << " -> " << answer;
    // An accepted entry makes exactly one write and a refused one makes none, so validation must
    // be finished before the request goes out.
    EXPECT_EQ(puts_of("/account_data/app\\.kiv\\.organizer\\."), before + (c.ok ? 1 : 0)) << c.name;
    if (!c.ok) {
      EXPECT_EQ(answer["error"], "unavailable") << c.name;
    }
  }

  // One slot per kind and id: the folder written twice holds the last
  // entry, and the sync hands both kinds back.
  value({{"op", "setOrganizer"}, {"entry", folder("f1", nullptr)}});
  const json organizer = sync()["organizer"];
  // "f1" was stored with a name and a room by the first case of the table and has just been
  // written again with a null value. A count of one with the null value shows that the second
  // write replaced the first.
  std::size_t folders_f1 = 0;
  for (const auto& e : organizer) {
    if (e["kind"] == "folder" && e["id"] == "f1") {
      ++folders_f1;
      EXPECT_EQ(e,
                json({{"id", "f1"}, {"kind", "folder"}, {"revision", "r1"}, {"value", nullptr}}));
    }
  }
  EXPECT_EQ(folders_f1, 1u) << organizer;
  // The archive entry for room 2 was sent with an empty revision and no value at all, and it must
  // still come back from the sync.
  bool archived = false;
  for (const auto& e : organizer)
    archived = archived || (e["kind"] == "archive" && e["id"] == room(2));
  EXPECT_TRUE(archived) << organizer;
}

TEST_F(Rooms, GroupsAndServersAreCreatedWhole) {
  const std::string group =
      value({{"op", "createGroup"}, {"name", "  Друзья  "}}).get<std::string>();
  const std::string server = value({{"op", "createServer"}, {"name", "Клуб"}}).get<std::string>();

  // Kept apart from "events" because these levels are compared one by one, so other top-level keys
  // in the power levels do not matter.
  const json overrides = {
      {"invite", 50}, {"kick", 50}, {"ban", 50}, {"redact", 50}, {"state_default", 100}};
  // Both kinds are held to the same rules; the creation type is the one thing in this loop that
  // differs between them.
  for (const auto& [id, type] : {std::pair{group, "app.kiv.group"}, {server, "app.kiv.server"}}) {
    const json create = state(id, "m.room.create")["content"];
    EXPECT_EQ(create["type"], type);
    EXPECT_EQ(create["m.federate"], false);
    EXPECT_EQ(state(id, "m.room.encryption")["content"]["algorithm"], "m.megolm.v1.aes-sha2");
    EXPECT_EQ(state(id, "m.room.history_visibility")["content"]["history_visibility"], "joined");
    EXPECT_EQ(state(id, "m.room.join_rules")["content"]["join_rule"], "invite");
    const json levels = state(id, "m.room.power_levels")["content"];
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
      EXPECT_EQ(levels[it.key()], it.value()) << it.key();
    }
    // The whole map is compared, so an added or missing entry fails the test. The tombstone needs
    // 150, more than the 100 that changing the power levels takes, so a member at level 100 cannot
    // send one.
    EXPECT_EQ(levels["events"], json({{"m.room.power_levels", 100},
                                      {"m.room.pinned_events", 50},
                                      {"m.room.tombstone", 150},
                                      {"app.kiv.voice_channel", 50},
                                      {"app.kiv.text_channel", 50},
                                      {"app.kiv.channel_category", 50},
                                      {"app.kiv.community_avatar", 50}}));
  }
  // The name was given with two spaces on either side and is stored without them.
  EXPECT_EQ(state(group, "m.room.name")["content"]["name"], "Друзья");
  // This state event is what a group has and a server lacks, next to the different creation type.
  EXPECT_FALSE(state(group, "app.kiv.chat_only").is_null());
  EXPECT_TRUE(state(server, "app.kiv.chat_only").is_null());

  std::string cyrillic80;
  // The letter takes two bytes in UTF-8, so the name is 160 bytes long. That it passes, and that
  // 81 letters fail, shows that the limit of 80 counts characters and not bytes.
  for (int i = 0; i < 80; ++i) cyrillic80 += "я";
  EXPECT_TRUE(value({{"op", "createGroup"}, {"name", cyrillic80}}).is_string());
  const std::size_t made = harness.requests_seen("/createRoom$").size();
  EXPECT_EQ(error({{"op", "createGroup"}, {"name", cyrillic80 + "я"}}), "invalid group name");
  // The bytes E3 80 80 are U+3000, the ideographic space. Trimming has to know it as white space,
  // or the name would not come out empty and be refused.
  EXPECT_EQ(error({{"op", "createServer"}, {"name", " \xE3\x80\x80\t "}}), "invalid group name");
  EXPECT_EQ(error({{"op", "createGroup"}, {"name", 5}}), "unavailable");
  EXPECT_EQ(error({{"op", "createServer"}}), "unavailable");
  // None of the four refused names may leave a room behind.
  EXPECT_EQ(harness.requests_seen("/createRoom$").size(), made);

  // Known at once: no sync has run since the rooms were made.
  EXPECT_EQ(value({{"op", "communityAvatar"}, {"room", server}, {"png", nullptr}}), nullptr);
  EXPECT_EQ(value({{"op", "deleteCommunity"}, {"room", group}, {"name", "Друзья"}}), nullptr);
  EXPECT_EQ(state(group, "app.kiv.community_deleted")["content"], json({{"deleted", true}}));
  const json snap = sync();
  bool listed = false;
  // The deleted group must be gone from the snapshot although anna is still its owner on the
  // homeserver; the server beside it keeps its "server" flag.
  for (const auto& r : snap["rooms"]) {
    listed = listed || r["id"] == group;
    if (r["id"] == server) {
      EXPECT_EQ(r["server"], true);
    }
  }
  EXPECT_FALSE(listed) << "a deleted group leaves the list";
}

TEST_F(Rooms, LeavingChatsGroupsAndServersWithPrivateChannels) {
  // Anna is in the last argument here, so this chat is already joined and is left as a member, not
  // declined as an invitation.
  const std::string direct = make_room(
      harness, kBob,
      {{"invite", {kAnna}}, {"is_direct", true}, {"initial_state", encrypted_state()}}, {kAnna});
  const std::string group = value({{"op", "createGroup"}, {"name", "Группа"}}).get<std::string>();
  const std::string server = value({{"op", "createServer"}, {"name", "Клуб"}}).get<std::string>();
  // The channel is a room of its own. It points to the server through app.kiv.parent, and the
  // server points back through childRoom in the channel entry injected below. Leaving the server
  // has to follow that entry to find the room.
  const std::string channel = make_room(harness, kAnna,
                                        {{"creation_content",
                                          {{"type", "app.kiv.private_text"},
                                           {"app.kiv.parent", server},
                                           {"app.kiv.channel", kChannel}}},
                                         {"initial_state", encrypted_state()}},
                                        {});
  // No room with this id is ever made. Its entry in the server is marked deleted, so leaving must
  // pass it over and not fail on it.
  const std::string never_seen = "!never:localhost";
  inject_state(server, "app.kiv.text_channel", kChannel,
               {{"name", "тайная"}, {"childRoom", channel}});
  inject_state(server, "app.kiv.text_channel", "t-00000000000000000000",
               {{"name", "чужая"}, {"childRoom", never_seen}, {"deleted", true}});
  sync();

  // Empties the request log, so that the counts below start from zero and do not include what the
  // setup sent.
  harness.control("DELETE", "requests");
  EXPECT_EQ(value({{"op", "leave"}, {"room", direct}}), nullptr);
  EXPECT_EQ(value({{"op", "leave"}, {"room", group}}), nullptr);
  // Chats and groups have no channel rooms to look for, so they are left without the extra request
  // that a server needs.
  EXPECT_EQ(harness.requests_seen("/state$").size(), 0u) << "chats and groups read no state";
  EXPECT_EQ(membership(direct, kAnna), "leave");
  EXPECT_EQ(membership(group, kAnna), "leave");

  // A server whose state cannot be read is not left.
  harness.control("POST", "faults",
                  {{"path", "/rooms/[^/]+/state$"}, {"status", 403}, {"count", 1}});
  // The fault applies once. Had the worker gone on without the state, it could have left the
  // server and kept anna in channel rooms it did not know of. The same call succeeds further down,
  // when the state can be read again.
  EXPECT_EQ(error({{"op", "leave"}, {"room", server}}), "unavailable");
  EXPECT_EQ(membership(server, kAnna), "join");

  harness.control("DELETE", "requests");
  EXPECT_EQ(value({{"op", "leave"}, {"room", server}}), nullptr);
  EXPECT_EQ(membership(channel, kAnna), "leave");
  EXPECT_EQ(membership(server, kAnna), "leave");
  std::vector<std::string> left;
  for (const auto& r : harness.requests_seen("/leave$")) left.push_back(r["path"]);
  // One request for the channel room and one for the server. A third would mean that the deleted
  // entry was followed too.
  ASSERT_EQ(left.size(), 2u);
  // With this order a failure at the channel still leaves anna in the server, from where the call
  // can be made again.
  EXPECT_NE(left[0].find(channel), std::string::npos) << "the channel room goes first";

  // An entry naming no room id stops the leave.
  const std::string broken =
      value({{"op", "createServer"}, {"name", "Сломанный"}}).get<std::string>();
  inject_state(broken, "app.kiv.text_channel", kChannel, {{"name", "x"}, {"childRoom", "room"}});
  // No sync comes between the injected entry and this call: the entry is found in the state that
  // the leave itself reads.
  EXPECT_EQ(error({{"op", "leave"}, {"room", broken}}), "unavailable");
  EXPECT_EQ(membership(broken, kAnna), "join");
}

TEST_F(Rooms, DeleteCommunityRemovesWhomItCanAndMarksTheRoom) {
  // Version 10, made by the worker: every other member goes, invited ones too.
  const std::string server = value({{"op", "createServer"}, {"name", "Клуб"}}).get<std::string>();
  member(server, kBob, "join");
  member(server, kCarol, "invite");
  const std::string channel = make_room(harness, kAnna,
                                        {{"creation_content",
                                          {{"type", "app.kiv.private_text"},
                                           {"app.kiv.parent", server},
                                           {"app.kiv.channel", kChannel}}},
                                         {"initial_state", encrypted_state()}},
                                        {kBob});
  inject_state(server, "app.kiv.text_channel", kChannel,
               {{"name", "тайная"}, {"childRoom", channel}});
  sync();
  // The name must match to the letter. It is not trimmed or compared without regard to case,
  // unlike at creation, where outer spaces are dropped.
  for (const char* wrong : {"клуб", "Клуб ", ""}) {
    EXPECT_EQ(error({{"op", "deleteCommunity"}, {"room", server}, {"name", wrong}}),
              "group permission");
  }
  // A missing name is a malformed line and gets a different error from a wrong one.
  EXPECT_EQ(error({{"op", "deleteCommunity"}, {"room", server}}), "unavailable");
  EXPECT_EQ(value({{"op", "deleteCommunity"}, {"room", server}, {"name", "Клуб"}}), nullptr);
  EXPECT_EQ(membership(server, kBob), "leave");
  EXPECT_EQ(membership(server, kCarol), "leave");
  EXPECT_EQ(state(server, "m.room.member", kBob)["content"]["reason"],
            "KIV community closed by its owner");
  // Members are removed from the private channel rooms as well; otherwise bob would keep his
  // access there after losing the server.
  EXPECT_EQ(membership(channel, kBob), "leave");
  // The owner stays joined. The room counts as closed through the state event checked next, not
  // through her leaving.
  EXPECT_EQ(membership(server, kAnna), "join");
  EXPECT_EQ(state(server, "app.kiv.community_deleted")["content"], json({{"deleted", true}}));

  // Version 12: the second creator cannot be removed; the rest go, the
  // mark is written, and a second call finds nothing more to do.
  const std::string v12 =
      make_room(harness, kAnna,
                {{"room_version", "12"},
                 {"name", "Двое"},
                 {"creation_content", {{"type", "app.kiv.group"}, {"additional_creators", {kBob}}}},
                 {"initial_state", encrypted_state()}},
                {kBob, kCarol});
  sync();
  // Makes sure that the double kept the requested version, since the special standing of creators
  // tested here belongs to version 12.
  EXPECT_EQ(stored(v12)["room_version"], "12");
  EXPECT_EQ(value({{"op", "deleteCommunity"}, {"room", v12}, {"name", "Двое"}}), nullptr);
  EXPECT_EQ(membership(v12, kCarol), "leave");
  EXPECT_EQ(membership(v12, kBob), "join");
  EXPECT_EQ(state(v12, "app.kiv.community_deleted")["content"], json({{"deleted", true}}));
  harness.control("DELETE", "requests");
  // Lets the worker see that carol is gone before the second call, which then has just bob left
  // besides anna.
  sync();
  EXPECT_EQ(value({{"op", "deleteCommunity"}, {"room", v12}, {"name", "Двое"}}), nullptr);
  // Bob is still joined, so no kick at all means that the worker passes over a creator without
  // trying.
  EXPECT_EQ(harness.requests_seen("/kick$").size(), 0u);

  // The mark is sent last: when it is refused, the call fails.
  const std::string group = value({{"op", "createGroup"}, {"name", "Ещё"}}).get<std::string>();
  harness.control(
      "POST", "faults",
      {{"path", "/state/app\\.kiv\\.community_deleted"}, {"status", 500}, {"count", 1}});
  // The group has no other members, so the refused mark is the one thing that can fail here.
  EXPECT_EQ(error({{"op", "deleteCommunity"}, {"room", group}, {"name", "Ещё"}}), "unavailable");

  // Only a creator may delete.
  const std::string bobs =
      make_room(harness, kBob,
                {{"name", "Чужой"},
                 {"creation_content", {{"type", "app.kiv.group"}}},
                 {"initial_state", encrypted_state()},
                 {"power_level_content_override", {{"users", {{kBob, 100}, {kAnna, 100}}}}}},
                {kAnna});
  sync();
  // Anna has level 100 in this room, the same as bob, and the name is right. She is refused
  // because she did not create it.
  EXPECT_EQ(error({{"op", "deleteCommunity"}, {"room", bobs}, {"name", "Чужой"}}),
            "group permission");
}

TEST_F(Rooms, CommunityAvatarIsCheckedThenStored) {
  const std::string server = value({{"op", "createServer"}, {"name", "Клуб"}}).get<std::string>();
  // 33,750 bytes of PNG-signed data are exactly 45,000 characters of Base64.
  const std::string png_head = "\x89PNG\r\n\x1a\n";
  // 33,750 bytes are 11,250 groups of three, and each group becomes four characters: 45,000 with
  // no padding. The signature comes out of that total, so its eight bytes are subtracted from the
  // filler.
  const std::string exact = kiv::matrix::util::base64_encode(
      png_head + std::string(33'750 - png_head.size(), 'p'),
      kiv::matrix::util::Base64Alphabet::standard, kiv::matrix::util::Base64Padding::required);
  ASSERT_EQ(exact.size(), 45'000u);
  const std::string jpeg = kiv::matrix::util::base64_encode(
      std::string("\xFF\xD8\xFF\xE0jpeg"), kiv::matrix::util::Base64Alphabet::standard,
      kiv::matrix::util::Base64Padding::required);
  // Ten bytes leave one over after three groups of three, so the text ends in "==". The case
  // without padding needs such a length to have something to cut off.
  const std::string small_png =
      kiv::matrix::util::base64_encode(png_head + "xy", kiv::matrix::util::Base64Alphabet::standard,
                                       kiv::matrix::util::Base64Padding::required);
  struct Case {
    const char* name;
    json png;
    const char* error;
  };
  // A text that is not strict Base64 gives "unavailable", and a well-formed one with the wrong
  // content gives "invalid attachment". The 45,001 characters end in a stray "=" and still give
  // "invalid attachment", so the length is checked before decoding.
  const std::vector<Case> cases = {
      {"45,000 characters", exact, ""},
      {"45,001 characters", exact + "=", "invalid attachment"},
      {"a JPEG", jpeg, "invalid attachment"},
      {"without padding", small_png.substr(0, small_png.find('=')), "unavailable"},
      {"with a line break", small_png.substr(0, 4) + "\n" + small_png.substr(4), "unavailable"},
      {"cleared", nullptr, ""},
  };
  for (const auto& c : cases) {
    const json answer = op({{"op", "communityAvatar"}, {"room", server}, {"png", c.png}});
    if (*c.error) {
      EXPECT_EQ(answer["error"], c.error) << c.name;
    } else {
      EXPECT_EQ(answer["value"], nullptr) << c.name << answer;
      // What is stored is the Base64 text as it was sent; clearing stores a null and keeps the
      // state event.
      EXPECT_EQ(state(server, "app.kiv.community_avatar")["content"], json({{"png", c.png}}))
          << c.name;
    }
  }
  value({{"op", "communityAvatar"}, {"room", server}});
  EXPECT_EQ(state(server, "app.kiv.community_avatar")["content"], json({{"png", nullptr}}));

  // A member below 50 is refused before the picture is looked at.
  const std::string bobs = make_room(
      harness, kBob,
      {{"creation_content", {{"type", "app.kiv.group"}}}, {"initial_state", encrypted_state()}},
      {kAnna});
  sync();
  // Text that is not Base64 would give "unavailable" if it were looked at, so this error shows
  // that the permission is checked first.
  EXPECT_EQ(error({{"op", "communityAvatar"}, {"room", bobs}, {"png", "not base64"}}),
            "group permission");
  // Not a group, or one already deleted: "group unavailable".
  const std::string plain =
      make_room(harness, kBob, {{"initial_state", encrypted_state()}}, {kAnna});
  sync();
  // The room is encrypted and anna is in it, but its creation content has no community type.
  EXPECT_EQ(error({{"op", "communityAvatar"}, {"room", plain}, {"png", nullptr}}),
            "group unavailable");
  value({{"op", "deleteCommunity"}, {"room", server}, {"name", "Клуб"}});
  sync();
  EXPECT_EQ(error({{"op", "communityAvatar"}, {"room", server}, {"png", nullptr}}),
            "group unavailable");
}

TEST_F(Rooms, KeyImportDecryptsOlderMessagesAndRefusesBadFiles) {
  start_bob();
  // Bob writes before anna is in the room, so her device never got the key.
  const json made = bob->call(
      {{"op", "createRoom"},
       {"options",
        {{"initial_state", json::array({encrypted_state()[0],
                                        {{"type", "m.room.history_visibility"},
                                         {"state_key", ""},
                                         {"content", {{"history_visibility", "shared"}}}}})}}}});
  const std::string room = made["room_id"].get<std::string>();
  bob->call({{"op", "waitEncrypted"}, {"room", room}});
  bob->call(
      {{"op", "send"}, {"room", room}, {"content", {{"msgtype", "m.text"}, {"body", "до тебя"}}}});
  // Bob invites her after the message is sent. The shared history lets her fetch the older event,
  // but its key went out before she was there.
  bob->call({{"op", "invite"}, {"room", room}, {"user", kAnna}});
  sync();
  value({{"op", "join"}, {"room", room}});
  sync();
  // Keeps the events whose body is a text. A message that cannot be decrypted adds nothing, so an
  // empty list means that nothing was readable.
  const auto bodies = [&] {
    std::vector<std::string> out;
    const json events = value({{"op", "history"}, {"room", room}})["events"];
    for (const auto& e : events) {
      if (e["body"].is_string()) out.push_back(e["body"]);
    }
    return out;
  };
  EXPECT_EQ(bodies(), std::vector<std::string>{});

  const std::string file = (harness.data_dir() / "keys.txt").string();
  const std::string exported =
      bob->call({{"op", "exportKeys"}, {"passphrase", "секрет"}})["file"].get<std::string>();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the worker is asked to read it.
  std::ofstream(file, std::ios::binary) << exported;
  std::string damaged = exported;
  // Moves past the first line, the header of the export, and flips one bit in the data below it.
  damaged[damaged.find('\n') + 40] ^= 0x01;
  const std::string damaged_file = (harness.data_dir() / "damaged.txt").string();
  std::ofstream(damaged_file, std::ios::binary) << damaged;
  const std::string huge_file = (harness.data_dir() / "huge.txt").string();
  {
    std::ofstream huge(huge_file, std::ios::binary);
    // Seeking to 64 MiB and writing one byte makes a file of 67,108,865 bytes without writing the
    // rest.
    huge.seekp((std::streamoff{64} << 20));
    huge.put('\n');
  }

  struct Case {
    const char* name;
    json line;
  };
  const std::vector<Case> refused = {
      {"wrong passphrase", {{"file", file}, {"passphrase", "секреТ"}}},
      {"damaged file", {{"file", damaged_file}, {"passphrase", "секрет"}}},
      {"over the size limit", {{"file", huge_file}, {"passphrase", "секрет"}}},
      {"missing file", {{"file", file + ".none"}, {"passphrase", "секрет"}}},
      {"a folder", {{"file", harness.data_dir().string()}, {"passphrase", "секрет"}}},
      {"no passphrase", {{"file", file}}},
  };
  // Each case is copied because the "op" is added to its line.
  for (auto c : refused) {
    c.line["op"] = "import";
    EXPECT_EQ(error(c.line), "unavailable") << c.name;
  }
  // The refused files must not have brought in any keys, not even in part.
  EXPECT_EQ(bodies(), std::vector<std::string>{});

  const json imported = value({{"op", "import"}, {"file", file}, {"passphrase", "секрет"}});
  // The answer is the number of keys taken. How many bob's client exports is up to that client, so
  // just a lower bound is checked.
  EXPECT_GE(imported.get<long>(), 1) << imported;
  EXPECT_EQ(bodies(), std::vector<std::string>{"до тебя"});
  // Taking the same keys again adds none.
  EXPECT_EQ(value({{"op", "import"}, {"file", file}, {"passphrase", "секрет"}}), 0);
}

}  // namespace
