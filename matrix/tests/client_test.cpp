// The client against the homeserver double: sessions, sync processing and
// replay, failures, media.
#include "client_fixture.hpp"

using namespace kiv::matrix;
using namespace kiv::matrix::testing;
using client::ApiError;
using client::Membership;

// Uses its own folder and not signed_in, because the same store has to be opened again after its
// client is gone.
TEST_F(ClientTest, LoginRestoreAndLogout) {
  std::string alice = make_user("alice");
  TempDir dir;
  auto c = open_client(dir.path());
  auto req = client::LoginRequest::password_for_user(alice, "secret-pass");
  req.device_display_name = "KIV Windows";
  client::Session s = run(ctx_, c->login(req));
  EXPECT_EQ(s.user_id, user_id(alice));
  EXPECT_FALSE(s.device_id.empty());
  EXPECT_FALSE(s.access_token.empty());
  EXPECT_EQ(c->user_id(), s.user_id);

  // Other tests of the suite log in on the same server, so the newest entry is the one of this
  // test.
  Json login = requests("^/_matrix/client/v3/login$").back();
  // The log keeps the body as text, which needs a second parse.
  Json body = Json::parse(login["body"].get<std::string>());
  EXPECT_EQ(body["type"], "m.login.password");
  EXPECT_EQ(body["initial_device_display_name"], "KIV Windows");
  EXPECT_EQ(body["identifier"], (Json{{"type", "m.id.user"}, {"user", alice}}));
  // Without a device id in the request the server assigns one, the id checked above for not being
  // empty.
  EXPECT_FALSE(body.contains("device_id"));

  // A wrong password keeps the status and errcode; the session stays as it was.
  auto bad = client::LoginRequest::password_for_user(alice, "wrong");
  try {
    run(ctx_, c->login(bad));
    // FAIL returns from the test without throwing, so the catch below handles just the refused
    // login.
    FAIL() << "login with a wrong password succeeded";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.errcode, "M_FORBIDDEN");
    // The password tried is the word "wrong", which must not leak into the error text.
    EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos);
  }
  EXPECT_EQ(c->session()->access_token, s.access_token);

  // The saved record brings the session back in another client of the same store.
  c.reset();
  // The first client is released beforehand because an open store holds its lock file. The
  // passphrase is checked on opening, before any login.
  EXPECT_EQ(error_of([&] { open_client(dir.path(), "other passphrase"); }),
            "wrong store passphrase");
  auto again = open_client(dir.path());
  // Reopening the store does not log in by itself; the caller keeps the session record and hands
  // it back through restore.
  EXPECT_EQ(error_of([&] { sync(*again); }), "not logged in");
  again->restore(s);
  EXPECT_FALSE(sync(*again).next_batch.empty());

  run(ctx_, again->logout());
  EXPECT_FALSE(again->session());
  auto third = open_client(TempDir().path());
  // Restoring a logged-out session succeeds, since a failure here would end the test. The refusal
  // arrives with the first request.
  third->restore(s);
  try {
    sync(*third);
    FAIL() << "a logged-out token still syncs";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.errcode, "M_UNKNOWN_TOKEN");
  }
}

// The rooms are named after what becomes of alice in them. She is joined to the later left and
// banned rooms at first, and loses them between the two syncs.
TEST_F(ClientTest, SyncTakesInEveryMembershipAndReplaysWithoutDuplicates) {
  std::string alice = make_user("alice"), bob = make_user("bob");
  auto a = signed_in(alice);
  auto b = signed_in(bob);
  std::string joined = run(ctx_, a->create_room({{"name", "Joined"}, {"invite", {user_id(bob)}}}));
  run(ctx_, b->join(joined));
  std::string invited = run(ctx_, b->create_room({{"name", "Invited"}}));
  run(ctx_, b->invite(invited, user_id(alice)));
  std::string left = run(ctx_, b->create_room({{"preset", "public_chat"}}));
  run(ctx_, a->join(left));
  std::string banned = run(ctx_, b->create_room({{"preset", "public_chat"}}));
  run(ctx_, a->join(banned));
  // A membership text the protocol does not know is kept, not fatal.
  server().control("POST", "rooms/" + joined + "/events",
                   {{"sender", user_id(bob)},
                    {"type", "m.room.member"},
                    {"state_key", "@carol:elsewhere"},
                    {"content", {{"membership", "xyz"}}}});
  server().control("POST", "users/" + user_id(alice) + "/account_data",
                   {{"type", "app.kiv.saved_messages"}, {"content", {{"room", joined}}}});

  // The same account over an empty store: what the new client knows has to come from its first
  // sync and not from records alice's own client made while creating or joining rooms.
  TempDir fresh;
  auto c = open_client(fresh.path());
  c->restore(*a->session());
  client::SyncResult first = sync(*c);
  EXPECT_EQ(c->stored_sync_token(), first.next_batch);
  EXPECT_EQ(c->membership(joined), Membership::joined);
  EXPECT_EQ(c->membership(invited), Membership::invited);
  EXPECT_EQ(c->membership(left), Membership::joined);
  // The left and banned rooms still count as joined at this point. ASSERT stops the test before
  // the index below could run past the end.
  ASSERT_EQ(first.joined.size(), 3u);
  // Joined rooms are listed by room id, so the smallest of the three comes first.
  EXPECT_EQ(first.joined[0].room_id, std::min({joined, left, banned}));
  EXPECT_EQ(first.invited, std::vector<std::string>{invited});
  bool saw_saved = false;
  // The same pass may carry other account data, so the entry is searched for and not expected at a
  // fixed place.
  for (const auto& ev : first.account_data) saw_saved |= ev["type"] == "app.kiv.saved_messages";
  EXPECT_TRUE(saw_saved);
  EXPECT_EQ(c->account_data("app.kiv.saved_messages"), (Json{{"room", joined}}));

  auto carol = c->member(joined, "@carol:elsewhere");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->membership, "xyz");
  // Alice and bob; carol's unknown membership is stored but not counted as joined.
  EXPECT_EQ(c->joined_member_count(joined), 2);
  auto inviter = c->inviter(invited);
  ASSERT_TRUE(inviter);
  EXPECT_EQ(inviter->user_id, user_id(bob));
  EXPECT_EQ(c->display_name(invited), "Invited");
  auto stripped = c->state_event(invited, "m.room.name");
  ASSERT_TRUE(stripped);
  // State that came with an invite is marked as stripped, while that of a joined room is not.
  EXPECT_TRUE(stripped->stripped);
  EXPECT_FALSE(c->state_event(joined, "m.room.name")->stripped);

  // New activity, then the same pass twice from the same token.
  std::string since = first.next_batch;
  run(ctx_, b->send_message(joined, "m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}}));
  run(ctx_, a->send_state(joined, "m.room.topic", "", {{"topic", "t"}}));
  run(ctx_, a->leave(left));
  // The ban is set on the server directly, with bob as its sender.
  server().control("POST", "rooms/" + banned + "/membership",
                   {{"user_id", user_id(alice)}, {"membership", "ban"}, {"sender", user_id(bob)}});
  std::string msg = run(
      ctx_, b->send_message(joined, "m.room.message", {{"msgtype", "m.text"}, {"body", "again"}}));
  run(ctx_, b->send_receipt(joined, msg, client::ReceiptType::read));
  // Both this sync and the replay name the older token, so the server covers the same changes
  // twice.
  client::SyncResult second = sync(*c, since);
  // Taken between the two passes, so the replay has to reproduce these counts.
  auto members_once = c->members(joined);
  auto rooms_once = c->rooms();
  client::SyncResult replay = sync(*c, since);
  ASSERT_EQ(second.joined.size(), 1u);
  ASSERT_EQ(replay.joined.size(), 1u);
  EXPECT_EQ(c->membership(left), Membership::left);
  EXPECT_EQ(c->membership(banned), Membership::banned);
  // A ban is reported among the left rooms, next to the one alice left herself; the stored
  // membership tells them apart.
  EXPECT_EQ(second.left.size(), 2u);
  EXPECT_EQ(second.next_batch, replay.next_batch);
  EXPECT_EQ(second.joined[0].timeline.size(), replay.joined[0].timeline.size());
  EXPECT_EQ(c->members(joined).size(), members_once.size());
  EXPECT_EQ(c->rooms().size(), rooms_once.size());
  // State is kept once per type and state key, so taking in the topic twice leaves one event.
  EXPECT_EQ(c->state_events(joined, "m.room.topic").size(), 1u);
  EXPECT_EQ(c->read_receipt(joined, user_id(bob))->event_id, msg);
  int plain = 0;
  for (const auto& ev : second.joined[0].timeline) plain += ev.arrival == client::Arrival::plain;
  // No event in this unencrypted room's timeline may carry another arrival mark.
  EXPECT_EQ(plain, static_cast<int>(second.joined[0].timeline.size()));

  // The store keeps all of it across a reopen.
  c.reset();
  auto reopened = open_client(fresh.path());
  // No session is restored here: the token and the room data are read from the store file alone.
  EXPECT_EQ(reopened->stored_sync_token(), second.next_batch);
  EXPECT_EQ(reopened->membership(banned), Membership::banned);
  EXPECT_EQ(reopened->state_event(joined, "m.room.topic")->event["content"]["topic"], "t");
}

TEST_F(ClientTest, CutOffSyncLeavesTheStoreAtThePreviousToken) {
  std::string alice = make_user("alice");
  auto a = signed_in(alice);
  std::string token = sync(*a).next_batch;
  std::string room = run(ctx_, a->create_room({{"name", "Later"}}));
  auto known_before = a->rooms().size();  // the room is known locally from createRoom
  // The answer breaks off in the middle of its body.
  server().control("POST", "faults",
                   {{"path", "^/_matrix/client/v3/sync$"},
                    {"status", 200},
                    {"body", "{\"next_batch\":\"s9\",\"rooms\":{"}});
  // The status is 200, so the failure comes from the broken body and not from an HTTP error.
  EXPECT_EQ(error_of([&] { sync(*a); }), "invalid homeserver answer");
  // The broken answer did contain a next_batch of s9. Saving it would skip the changes that were
  // never taken in.
  EXPECT_EQ(a->stored_sync_token(), token);
  EXPECT_EQ(a->rooms().size(), known_before);
  // Only the name createRoom itself sent, none of the server's events.
  ASSERT_TRUE(a->state_event(room, "m.room.name"));
  // A missing event_id marks the copy made from the creation request; the server's event carries
  // one, as the last check shows.
  EXPECT_FALSE(a->state_event(room, "m.room.name")->event.contains("event_id"));
  // Clears the fault so that the next sync gets a complete answer.
  server().control("DELETE", "faults");
  EXPECT_EQ(a->stored_sync_token(), token);
  // With the old token still in place, this sync brings the room the cut-off one failed to
  // deliver.
  sync(*a);
  EXPECT_EQ(a->display_name(room), "Later");
  EXPECT_TRUE(a->state_event(room, "m.room.name")->event.contains("event_id"));
}

TEST_F(ClientTest, FailuresKeepStatusErrcodeAndRetryTime) {
  std::string alice = make_user("alice"), bob = make_user("bob");
  auto a = signed_in(alice);
  auto b = signed_in(bob);
  std::string room = run(ctx_, a->create_room({{"preset", "public_chat"}}));
  run(ctx_, b->join(room));
  // This text is not in the errcode and status form of a server refusal.
  EXPECT_EQ(error_of([&] { run(ctx_, b->join(room)); }), "already joined");
  try {
    // Bob is an ordinary member, and his power level is too low to rename the room.
    run(ctx_, b->send_state(room, "m.room.name", "", {{"name", "not allowed"}}));
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.errcode, "M_FORBIDDEN");
  }
  // The fault gives no body, so the retry time checked below comes from the double's own answer to
  // a 429.
  server().control("POST", "faults", {{"path", "/send/"}, {"status", 429}});
  try {
    run(ctx_, b->send_message(room, "m.room.message", {{"body", "x"}, {"msgtype", "m.text"}}));
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_TRUE(e.rate_limited());
    EXPECT_EQ(e.retry_after_ms, 1000);
  }
  // The member fetch keeps to its own bound.
  server().control("POST", "faults", {{"path", "/members$"}, {"delay_ms", 2000}});
  // The answer is held back for 2000 ms while the HTTP client would wait 5000 ms, so the 200 ms
  // passed here is the limit that ends the request.
  EXPECT_EQ(error_of([&] { run(ctx_, b->fetch_members(room, std::chrono::milliseconds(200))); }),
            "request timed out");
  // A caller-given transaction id is used as it is.
  run(ctx_,
      b->send_message(room, "m.room.message", {{"body", "x"}, {"msgtype", "m.text"}}, "kiv-txn-1"));
  // The id is the last part of the request path, so finding it there shows that it was sent
  // unchanged.
  EXPECT_NE(requests("/send/m.room.message/kiv-txn-1$").size(), 0u);
}

TEST_F(ClientTest, MediaRoundTripWithLegacyFallback) {
  std::string alice = make_user("alice");
  auto a = signed_in(alice);
  std::string data(300000, '\0');
  // The bytes run through all 256 values, zero among them, so text handling anywhere on the way
  // would damage them.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::uint64_t last_sent = 0, last_total = 0;
  // The callback runs while run is turning the context; the variables keep its last report, which
  // must show the full size as both sent and total.
  std::string mxc =
      run(ctx_, a->upload(data, "image/png", "photo.png", [&](std::uint64_t s, std::uint64_t t) {
        last_sent = s;
        last_total = t;
      }));
  EXPECT_EQ(mxc.rfind("mxc://", 0), 0u);
  EXPECT_EQ(last_total, data.size());
  EXPECT_EQ(last_sent, data.size());

  client::Download d = run(ctx_, a->download(mxc));
  EXPECT_EQ(d.bytes, data);
  EXPECT_EQ(d.content_type, "image/png");

  // Empties the log so that the count below starts from zero.
  server().control("DELETE", "requests");
  // This errcode says that the server does not know the newer path, and the client then asks the
  // older v3 one.
  server().control("POST", "faults",
                   {{"path", "^/_matrix/client/v1/media/download/"},
                    {"status", 404},
                    {"body", {{"errcode", "M_UNRECOGNIZED"}, {"error", "Unrecognized request"}}}});
  EXPECT_EQ(run(ctx_, a->download(mxc)).bytes, data);
  EXPECT_EQ(requests("^/_matrix/media/v3/download/").size(), 1u);

  // Any other refusal is the caller's failure, without a second try.
  server().control("POST", "faults",
                   {{"path", "^/_matrix/client/v1/media/download/"}, {"status", 404}});
  EXPECT_EQ(error_of([&] { run(ctx_, a->download(mxc)); }), "M_NOT_FOUND (404)");
  // The count is still 1 from the fallback above: the same status 404 with another errcode causes
  // no further request there.
  EXPECT_EQ(requests("^/_matrix/media/v3/download/").size(), 1u);
  // An address that is not an mxc one is refused with its own message.
  EXPECT_EQ(error_of([&] { run(ctx_, a->download("https://example.org/x")); }), "invalid mxc uri");
}
