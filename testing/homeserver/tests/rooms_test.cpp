// Rooms: creation options, power-level refusals, transactions, state paths,
// history filters, relations, redactions and room version 12.
#include "fixture.hpp"

#include <set>
#include <thread>

namespace kiv::testserver::test {
namespace {

// Apart from the thread test, which builds its own clients, requests go out through the inherited
// helpers. Each test makes its own accounts and room, so what it checks is the status and JSON
// that come back for a given account's token.
class RoomsTest : public HomeserverTest {
 protected:
  // The room id goes in as it is, and the caller appends the rest, so R("!a:localhost") + "/join"
  // gives "/_matrix/client/v3/rooms/!a:localhost/join".
  std::string R(const std::string& room) { return "/_matrix/client/v3/rooms/" + room; }
};

// The options overlap on purpose: preset, override and initial state all contribute to the room's
// first state, and the reads below tell which one supplied a value.
TEST_F(RoomsTest, CreateRoomAppliesPresetOverrideInitialStateAndInvites) {
  Account alice = user("alice");
  Account bob = user("bob");
  std::string room = create_room(
      alice, {{"preset", "trusted_private_chat"},
              {"is_direct", true},
              {"invite", {bob.user_id}},
              {"creation_content", {{"type", "app.kiv.server"}}},
              {"power_level_content_override", {{"events_default", 10}, {"invite", 50}}},
              {"initial_state",
               {{{"type", "m.room.encryption"},
                 {"state_key", ""},
                 {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}});
  // The paths below are built from this id, so an empty one has to stop the test here.
  ASSERT_FALSE(room.empty());
  Resp create = call("GET", R(room) + "/state/m.room.create", json(), alice.token);
  EXPECT_EQ(create.body["type"], "app.kiv.server");
  EXPECT_EQ(create.body["room_version"], "10");
  // The trailing slash stands for an empty state key and must reach the same event as the path
  // without it.
  Resp pl = call("GET", R(room) + "/state/m.room.power_levels/", json(), alice.token);
  EXPECT_EQ(pl.body["events_default"], 10);
  EXPECT_EQ(pl.body["invite"], 50);
  EXPECT_EQ(pl.body["kick"], 50);  // a shallow merge keeps the rest
  // This preset gives invited users the creator's level, so bob already has 100 while he is merely
  // invited.
  EXPECT_EQ(pl.body["users"][bob.user_id], 100);
  EXPECT_EQ(
      call("GET", R(room) + "/state/m.room.join_rules", json(), alice.token).body["join_rule"],
      "invite");
  EXPECT_EQ(
      call("GET", R(room) + "/state/m.room.encryption", json(), alice.token).body["algorithm"],
      "m.megolm.v1.aes-sha2");
  // A membership event is keyed by the user it is about, so bob's id is the state key. It also has
  // to carry is_direct from the creation request.
  json member =
      call("GET", R(room) + "/state/m.room.member/" + bob.user_id, json(), alice.token).body;
  EXPECT_EQ(member["membership"], "invite");
  EXPECT_EQ(member["is_direct"], true);
  // Not joined yet: bob may not read the state.
  EXPECT_EQ(call("GET", R(room) + "/state", json(), bob.token).errcode(), "M_FORBIDDEN");
  EXPECT_EQ(call("POST", R(room) + "/join", json::object(), bob.token).status, 200);
  Resp joined = call("GET", R(room) + "/joined_members", json(), bob.token);
  // The two are alice, who joined by creating the room, and bob.
  EXPECT_EQ(joined.body["joined"].size(), 2u);
}

TEST_F(RoomsTest, PowerLevelsRefuseStateMessagesKicksAndInvites) {
  Account alice = user("alice");
  Account bob = user("bob");
  Account carol = user("carol");
  std::string room = create_room(alice, {{"preset", "public_chat"}});
  call("POST", R(room) + "/join", json::object(), bob.token);
  // One request and the status it must get. The rows run in order against the same room, and the
  // refused ones must leave it unchanged.
  struct Case {
    std::string method, path;
    json body;
    int status;
  };
  // Bob has joined but has no level of his own, so he acts at the default of 0. That is too low
  // for state events, kicks and bans, while the plain message in the last row passes and shows
  // that the refusals come from his level, not from missing membership.
  const std::vector<Case> as_bob = {
      {"PUT", R(room) + "/state/m.room.name", {{"name", "x"}}, 403},
      {"PUT", R(room) + "/state/m.room.power_levels", {{"users", {{bob.user_id, 100}}}}, 403},
      {"PUT", R(room) + "/state/app.kiv.voice_channel/v-abc", {{"name", "x"}}, 403},
      {"POST", R(room) + "/kick", {{"user_id", alice.user_id}}, 403},
      {"POST", R(room) + "/ban", {{"user_id", alice.user_id}}, 403},
      {"PUT", R(room) + "/send/m.room.message/b1", {{"msgtype", "m.text"}, {"body", "ok"}}, 200},
  };
  for (const Case& c : as_bob) {
    Resp r = call(c.method, c.path, c.body, bob.token);
    // A plain expectation keeps the later rows running, and the printed path tells which one
    // failed.
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.raw;
    if (c.status == 403) {
      EXPECT_EQ(r.errcode(), "M_FORBIDDEN");
    }
  }
  Resp pl = call("GET", R(room) + "/state/m.room.power_levels", json(), alice.token);
  // A PUT replaces the whole content of a state event. Starting from the current content keeps
  // alice's own level; sending just the two changed fields would drop it.
  json content = pl.body;
  content["events_default"] = 20;
  content["invite"] = 50;
  ASSERT_EQ(call("PUT", R(room) + "/state/m.room.power_levels", content, alice.token).status, 200);
  // The kind of message accepted as b1 now fails, because bob's 0 is below 20. The transaction id
  // must be new, or the request would count as a retry of b1.
  EXPECT_EQ(call("PUT", R(room) + "/send/m.room.message/b2",
                 {{"msgtype", "m.text"}, {"body", "no"}}, bob.token)
                .status,
            403);
  // Bob's 0 is below the new invite level of 50 too.
  EXPECT_EQ(call("POST", R(room) + "/invite", {{"user_id", carol.user_id}}, bob.token).status, 403);
  EXPECT_EQ(
      call("POST", R(room) + "/kick", {{"user_id", bob.user_id}, {"reason", "bye"}}, alice.token)
          .status,
      200);
  EXPECT_EQ(call("PUT", R(room) + "/send/m.room.message/b3", {{"msgtype", "m.text"}, {"body", "x"}},
                 bob.token)
                .status,
            403);
}

TEST_F(RoomsTest, RoomVersion12HasNoServerPartAndCreatorsOutrankEveryone) {
  Account alice = user("alice");
  Account bob = user("bob");
  std::string room = create_room(alice, {{"room_version", "12"}, {"preset", "public_chat"}});
  // In this version the room id is derived from the create event, so it lacks the usual ":server"
  // ending.
  EXPECT_EQ(room.find(':'), std::string::npos);
  call("POST", R(room) + "/join", json::object(), bob.token);
  json pl = call("GET", R(room) + "/state/m.room.power_levels", json(), alice.token).body;
  // The creator's power is implicit in this version and is not written into users.
  EXPECT_FALSE(pl["users"].contains(alice.user_id));
  pl["users"][bob.user_id] = 100;
  EXPECT_EQ(call("PUT", R(room) + "/state/m.room.power_levels", pl, alice.token).status, 200);
  // Bob at 100 still cannot remove the creator.
  EXPECT_EQ(call("POST", R(room) + "/kick", {{"user_id", alice.user_id}}, bob.token).status, 403);
  // Listing a creator in users makes the event invalid in version 12. The content accepted above,
  // plus this one entry, must therefore get 400, not the 403 of a missing right.
  pl["users"][alice.user_id] = 100;
  EXPECT_EQ(call("PUT", R(room) + "/state/m.room.power_levels", pl, alice.token).status, 400);
  // Newer room versions dropped this field, and the sender of the create event identifies the
  // creator.
  EXPECT_EQ(
      call("GET", R(room) + "/state/m.room.create", json(), alice.token).body.contains("creator"),
      false);
}

TEST_F(RoomsTest, TransactionsAreIdempotentPerDevice) {
  Account alice = user("alice");
  std::string room = create_room(alice);
  std::string a = send_text(alice, room, "one", "same");
  // The repeated call counts as a retry: it returns the first event's id and adds nothing to the
  // room.
  EXPECT_EQ(send_text(alice, room, "one", "same"), a);
  // A second device of the same user has its own token. Transaction ids are scoped to the device,
  // so the same call from there makes a new event.
  json other = ctl("POST", "users/" + alice.user_id + "/devices", json::object());
  Account second{alice.user_id, other["device_id"], other["access_token"]};
  EXPECT_NE(send_text(second, room, "one", "same"), a);
  // The filter is JSON inside a query string, so it must be percent-encoded. It keeps the room's
  // state events out of the count.
  Resp page = call("GET",
                   R(room) + "/messages?dir=b&limit=50&filter=" +
                       httplib::detail::encode_query_param(R"({"types":["m.room.message"]})"),
                   json(), alice.token);
  ASSERT_EQ(page.status, 200) << page.raw;
  // Three sends leave two events, since the retry added none.
  EXPECT_EQ(page.body["chunk"].size(), 2u);
  // A missing end token means there is no older history to page through.
  EXPECT_FALSE(page.body.contains("end"));
}

TEST_F(RoomsTest, RelationsPageByTypeAndRedactionsCarryTheirReason) {
  Account alice = user("alice");
  std::string room = create_room(alice);
  std::string root = send_text(alice, room, "root", "r");
  // The transaction ids e0 to e2 differ, so these are three separate edits of the same root and
  // not retries.
  for (int i = 0; i < 3; ++i) {
    json edit = {{"msgtype", "m.text"},
                 {"body", "* e"},
                 {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", root}}}};
    call("PUT", R(room) + "/send/m.room.message/e" + std::to_string(i), edit, alice.token);
  }
  // A second relation type gives the filtered reads below something to leave out.
  call("PUT", R(room) + "/send/m.reaction/x",
       {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", root}, {"key", "👍"}}}},
       alice.token);
  std::string base = "/_matrix/client/v1/rooms/" + room + "/relations/" + root;
  Resp all = call("GET", base, json(), alice.token);
  // Without a type in the path, the three edits and the reaction all count.
  EXPECT_EQ(all.body["chunk"].size(), 4u);
  Resp edits = call("GET", base + "/m.replace?limit=2", json(), alice.token);
  ASSERT_EQ(edits.body["chunk"].size(), 2u) << edits.raw;
  ASSERT_TRUE(edits.body.contains("next_batch"));
  // Passing next_batch back as from continues where the first page stopped: three edits at two per
  // page give 2 and then 1.
  Resp rest =
      call("GET", base + "/m.replace?limit=2&from=" + edits.body["next_batch"].get<std::string>(),
           json(), alice.token);
  EXPECT_EQ(rest.body["chunk"].size(), 1u);
  EXPECT_FALSE(rest.body.contains("next_batch"));
  // The path can be narrowed twice, first by relation type and then by event type.
  EXPECT_EQ(
      call("GET", base + "/m.annotation/m.reaction", json(), alice.token).body["chunk"].size(), 1u);

  // The last path segment is a transaction id, which the repeated request at the end relies on.
  Resp red = call("PUT", R(room) + "/redact/" + root + "/red1", {{"reason", "oops"}}, alice.token);
  ASSERT_EQ(red.status, 200) << red.raw;
  Resp ev = call("GET", R(room) + "/event/" + root, json(), alice.token);
  // Redacting a message strips its content, but the event can still be fetched and carries the
  // redaction in unsigned.
  EXPECT_TRUE(ev.body["content"].empty());
  EXPECT_EQ(ev.body["unsigned"]["redacted_because"]["content"]["reason"], "oops");
  EXPECT_EQ(ev.body["unsigned"]["redacted_because"]["event_id"], red.body["event_id"]);
  // Same device, same transaction id: the stored answer comes back with the first redaction's
  // event id.
  EXPECT_EQ(
      call("PUT", R(room) + "/redact/" + root + "/red1", {{"reason", "oops"}}, alice.token).body,
      red.body);
}

TEST_F(RoomsTest, ConcurrentSendersEachGetTheirOwnEvents) {
  Account alice = user("alice");
  std::string room = create_room(alice);
  constexpr int kThreads = 8, kEach = 25;
  // The outer vector gets its full size before any thread starts, and a thread appends to its own
  // inner list alone, so no lock is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread has a client of its own, so requests can really overlap on the server.
      auto c = make_client(*hs);
      for (int i = 0; i < kEach; ++i) {
        // All threads share alice's token and therefore one transaction scope. The thread number
        // keeps ids apart, as in "c3-7"; without it, sends from different threads would merge as
        // retries.
        Resp r =
            send(*c, "PUT",
                 R(room) + "/send/m.room.message/c" + std::to_string(t) + "-" + std::to_string(i),
                 R"({"msgtype":"m.text","body":"x"})", alice.token);
        // A reply that is not an object is recorded as an empty id, because value() would throw on
        // it and an exception leaving a thread ends the process.
        ids[t].push_back(r.body.is_object() ? r.body.value("event_id", "") : "");
      }
    });
  // The lists may be read only after all threads have finished.
  for (auto& th : threads) th.join();
  std::set<std::string> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  unique.erase("");
  // 8 threads with 25 sends give 200 ids. A failed send, dropped as an empty id, or an id handed
  // out twice would lower the count.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
  Resp page = call("GET",
                   R(room) + "/messages?dir=b&limit=1000&filter=" +
                       httplib::detail::encode_query_param(R"({"types":["m.room.message"]})"),
                   json(), alice.token);
  // The room's history must agree with the replies, and a limit of 1000 leaves space for all 200
  // on one page.
  EXPECT_EQ(page.body["chunk"].size(), static_cast<size_t>(kThreads * kEach));
}

// The steps form one chain for bob: outsider, invited, joined, banned, left. Each answer depends
// on the membership the previous step left behind, so the order matters.
TEST_F(RoomsTest, MembershipRules) {
  Account alice = user("alice");
  Account bob = user("bob");
  std::string room = create_room(alice);
  // A room made without options is not open to everyone, so bob needs an invite first.
  EXPECT_EQ(call("POST", R(room) + "/join", json::object(), bob.token).errcode(), "M_FORBIDDEN");
  EXPECT_EQ(
      call("POST", R(room) + "/invite", {{"user_id", "@ghost:localhost"}}, alice.token).status,
      404);
  EXPECT_EQ(call("POST", R(room) + "/invite", {{"user_id", bob.user_id}}, alice.token).status, 200);
  EXPECT_EQ(call("POST", R(room) + "/join", json::object(), bob.token).status, 200);
  EXPECT_EQ(call("POST", R(room) + "/ban", {{"user_id", bob.user_id}}, alice.token).status, 200);
  EXPECT_EQ(call("POST", R(room) + "/join", json::object(), bob.token).errcode(), "M_FORBIDDEN");
  EXPECT_EQ(call("POST", R(room) + "/unban", {{"user_id", bob.user_id}}, alice.token).status, 200);
  // Lifting the ban turns bob's membership into leave and does not bring him back. He is the one
  // match, as alice is still joined.
  Resp members = call("GET", R(room) + "/members?membership=leave", json(), alice.token);
  EXPECT_EQ(members.body["chunk"].size(), 1u);
}

}  // namespace
}  // namespace kiv::testserver::test
