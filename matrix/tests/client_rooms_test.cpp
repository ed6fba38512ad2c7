// Rooms against the homeserver double: creation read back from the store,
// history and relations pages, receipts, ignored users, room calls.
#include "client_fixture.hpp"

#include <set>

using namespace kiv::matrix;
using namespace kiv::matrix::testing;
using client::EncryptionState;

namespace {
Json text(const std::string& body) { return {{"msgtype", "m.text"}, {"body", body}}; }
}  // namespace

// Follows a group and a direct chat through their stages: from the creation request alone, after
// the creator's sync, as an invitee sees them, and after the join. The order matters, since many
// checks are about what is known before the next sync.
TEST_F(ClientTest, CreatedRoomReadsBackFromTheStore) {
  std::string alice = make_user("alice"), bob = make_user("bob");
  auto a = signed_in(alice);
  auto b = signed_in(bob);
  std::string group =
      run(ctx_, a->create_room({{"name", "Друзья"},
                                {"creation_content", {{"type", "app.kiv.group"}}},
                                {"room_version", "12"},
                                {"initial_state",
                                 {{{"type", "m.room.history_visibility"},
                                   {"state_key", ""},
                                   {"content", {{"history_visibility", "joined"}}}}}},
                                {"invite", {user_id(bob)}}}));
  std::string direct = run(ctx_, a->create_room({{"is_direct", true},
                                                 {"invite", {user_id(bob)}},
                                                 {"preset", "trusted_private_chat"}}));
  // The direct chat is listed under the peer in m.direct, on the server and locally.
  EXPECT_EQ(a->account_data("m.direct"), (Json{{user_id(bob), {direct}}}));
  // A single write of m.direct. The request log is shared by the suite, so another test creating a
  // direct chat could upset this count.
  EXPECT_EQ(server().control("GET", "requests?path=/account_data/m.direct$")["requests"].size(),
            1u);

  // Without a sync, a missing encryption event proves nothing, so the answer is unknown and not
  // off. The same room reads off after the sync below, while a room whose creation request carried
  // the event reads on at once.
  EXPECT_EQ(a->encryption_state(group), EncryptionState::unknown);  // nothing seen yet
  // What the request said is known before any sync.
  EXPECT_EQ(a->room_type(group), "app.kiv.group");
  EXPECT_EQ(a->room_version(group), "12");
  EXPECT_EQ(a->creators(group), std::vector<std::string>{user_id(alice)});
  EXPECT_EQ(a->history_visibility(group), "joined");
  EXPECT_EQ(a->display_name(group), "Друзья");
  // The invite list of the request already yields a member entry, although the server has sent no
  // member event yet.
  EXPECT_EQ(a->member(group, user_id(bob))->membership, "invite");
  EXPECT_EQ(a->member(group, user_id(alice))->membership, "join");
  std::string encrypted =
      run(ctx_, a->create_room({{"initial_state",
                                 {{{"type", "m.room.encryption"},
                                   {"state_key", ""},
                                   {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}}));
  EXPECT_EQ(a->encryption_state(encrypted), EncryptionState::on);
  sync(*a);
  // The same questions again, now answered from the server's events: the local guesses and the
  // synced state have to agree.
  EXPECT_EQ(a->room_type(group), "app.kiv.group");
  // The direct chat was created without a type, which reads as none and not as an empty string.
  EXPECT_EQ(a->room_type(direct), std::nullopt);
  EXPECT_EQ(a->room_version(group), "12");
  EXPECT_EQ(a->creators(group), std::vector<std::string>{user_id(alice)});
  EXPECT_EQ(a->history_visibility(group), "joined");
  // No visibility was requested here; "shared" comes from the trusted_private_chat preset.
  EXPECT_EQ(a->history_visibility(direct), "shared");
  EXPECT_EQ(a->encryption_state(group), EncryptionState::off);
  EXPECT_EQ(a->display_name(group), "Друзья");
  // This is the display name given by make_user, not the numbered user name.
  EXPECT_EQ(a->display_name(direct), "bob");  // the invited peer's name
  EXPECT_EQ(a->invited_member_count(direct), 1);

  // Version-12 power: the creator stands above every level, others by the content.
  auto pl = a->power_levels(group);
  // The creator's rank comes from having created the room and not from a number in the power level
  // content; bob, who is not listed, falls back to 0.
  EXPECT_EQ(pl.user_level(user_id(alice)), client::PowerLevels::kCreatorLevel);
  EXPECT_EQ(pl.user_level(user_id(bob)), 0);
  EXPECT_TRUE(pl.can_send_state(user_id(alice), "m.room.name"));
  EXPECT_FALSE(pl.can_send_state(user_id(bob), "m.room.name"));
  // This room was created without asking for version 12, and its creator has an ordinary 100 from
  // the content.
  auto legacy = a->power_levels(direct);
  EXPECT_EQ(legacy.user_level(user_id(alice)), 100);

  // The invitee sees the stripped state and who invited.
  sync(*b);
  // Bob has not joined, so what he knows comes from the few state events sent along with the
  // invite.
  EXPECT_EQ(b->membership(group), client::Membership::invited);
  EXPECT_EQ(b->room_type(group), "app.kiv.group");
  EXPECT_TRUE(b->state_event(group, "m.room.create")->stripped);
  EXPECT_EQ(b->inviter(group)->user_id, user_id(alice));
  // Stripped state need not list everything, so a missing encryption event leaves the state
  // unknown here too.
  EXPECT_EQ(b->encryption_state(group), EncryptionState::unknown);
  run(ctx_, b->join(group));
  EXPECT_EQ(b->room_type(group), "app.kiv.group");  // still known before the next sync
  sync(*b);
  // The full event from the sync has taken the place of the stripped copy.
  EXPECT_FALSE(b->state_event(group, "m.room.create")->stripped);
  EXPECT_EQ(b->joined_member_count(group), 2);

  // Encryption turned on: known at once from the server, and plain sends are refused.
  run(ctx_,
      a->send_state(direct, "m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}}));
  run(ctx_, b->join(direct));
  // Bob's last sync was before encryption was turned on and the join does not fill the gap, so he
  // has to ask the server.
  EXPECT_EQ(b->encryption_state(direct), EncryptionState::unknown);
  EXPECT_EQ(run(ctx_, b->refresh_encryption_state(direct)), EncryptionState::on);
  // Alice has not synced since she sent the encryption event, yet her client already refuses to
  // send in the clear.
  EXPECT_EQ(error_of([&] { run(ctx_, a->send_message(direct, "m.room.message", text("x"))); }),
            "encryption unavailable");

  // Members fetched from the server with a bound.
  auto members = run(ctx_, b->fetch_members(group, std::chrono::milliseconds(3000)));
  EXPECT_EQ(members.size(), 2u);

  // Kick, then pins from the stored state.
  run(ctx_, a->kick(group, user_id(bob), "bye"));
  // The kick has to leave alice able to send: this message supplies a real event id for the pin
  // list.
  std::string pinned = run(ctx_, a->send_message(group, "m.room.message", text("pin me")));
  // The 7 is not an event id; reading the pins skips it and keeps the valid entry beside it.
  run(ctx_, a->send_state(group, "m.room.pinned_events", "", {{"pinned", {pinned, 7}}}));
  // Read before the next sync, so the state alice sent is already in her own store.
  EXPECT_EQ(a->pinned_events(group), std::vector<std::string>{pinned});
  sync(*a);
  // A kick is stored as the membership "leave"; the protocol has no separate value for it.
  EXPECT_EQ(a->member(group, user_id(bob))->membership, "leave");
}

// A reader that kept what it built at some revision finds the rooms to build
// again without a walk over every room: each room written since, once, in
// the order of its last write.
TEST_F(ClientTest, RoomsWrittenSinceARevisionAreListedOnceByLastWrite) {
  std::string alice = make_user("alice");
  auto a = signed_in(alice);
  const std::string one = run(ctx_, a->create_room({{"name", "Один"}}));
  const std::string two = run(ctx_, a->create_room({{"name", "Два"}}));
  sync(*a);
  // Collects the ids in the order of the callbacks, so the comparisons below check order as well
  // as content.
  const auto since = [&](std::uint64_t revision) {
    std::vector<std::string> out;
    a->for_each_room_written_since(revision, [&](const std::string& id) { out.push_back(id); });
    return out;
  };
  const auto both = since(0);
  // From revision 0 both rooms are listed. Their order is left open by comparing sets, and the
  // size check then rules out a room listed twice, which a set would hide.
  EXPECT_EQ(std::set<std::string>(both.begin(), both.end()), (std::set<std::string>{one, two}));
  EXPECT_EQ(both.size(), 2u);
  const std::uint64_t start = a->store_revision();
  // The bound is exclusive: asking from the current revision lists nothing.
  EXPECT_EQ(since(start), std::vector<std::string>{});

  // Puts the event on the server directly and syncs once, so each call is one separate write to
  // the store.
  const auto post = [&](const std::string& room, Json event) {
    event["sender"] = user_id(alice);
    server().control("POST", "rooms/" + room + "/events", event);
    sync(*a);
  };
  post(one, {{"type", "m.room.message"}, {"content", {{"msgtype", "m.text"}, {"body", "a"}}}});
  EXPECT_EQ(since(start), std::vector<std::string>{one});
  // Room revisions tell the same story as the list: the written room has moved past start, the
  // other has not.
  EXPECT_GT(a->room_revision(one), start);
  EXPECT_LE(a->room_revision(two), start);
  const std::uint64_t middle = a->store_revision();
  post(two, {{"type", "m.room.name"}, {"state_key", ""}, {"content", {{"name", "Новое"}}}});
  post(one, {{"type", "m.room.message"}, {"content", {{"msgtype", "m.text"}, {"body", "b"}}}});
  // The writes since start were one, two, one. The first room counts by its latest write, so it
  // comes last and appears once.
  EXPECT_EQ(since(start), (std::vector<std::string>{two, one}));
  EXPECT_EQ(since(middle), (std::vector<std::string>{two, one}));
  // Starting from the second room's own revision leaves that room out, and the later write to the
  // first one remains.
  EXPECT_EQ(since(a->room_revision(two)), std::vector<std::string>{one});
  EXPECT_EQ(since(a->store_revision()), std::vector<std::string>{});
}

TEST_F(ClientTest, MessagePagesAndRelationsPaging) {
  std::string alice = make_user("alice");
  auto a = signed_in(alice);
  std::string room = run(ctx_, a->create_room({{"name", "History"}}));
  std::vector<std::string> ids;
  // The index in ids matches the number in the text, so ids[2] is "m2"; the checks below use this.
  for (int i = 0; i < 5; ++i)
    ids.push_back(
        run(ctx_, a->send_message(room, "m.room.message", text("m" + std::to_string(i)))));
  for (const char* key : {"👍", "🎉", "❤️"})
    run(ctx_,
        a->send_message(room, "m.reaction",
                        {{"m.relates_to",
                          {{"rel_type", "m.annotation"}, {"event_id", ids[0]}, {"key", key}}}}));
  // The redaction is an event of its own and takes the newest place in the history, ahead of the
  // message it empties.
  std::string gone = run(ctx_, a->redact(room, ids[4], "oops"));

  // Backward pages with a types filter: newest first, then older until the end.
  std::vector<std::string> seen;
  std::optional<std::string> from;
  // Six matching events at two per page need three pages, perhaps with an empty one at the end.
  // The bound of ten keeps a server that always offers another token from hanging the test.
  for (int page = 0; page < 10; ++page) {
    auto p = run(ctx_, a->messages(room, from, 2, {"m.room.message", "m.room.redaction"}));
    for (const auto& ev : p.chunk) {
      EXPECT_EQ(ev.arrival, client::Arrival::plain);
      seen.push_back(ev.event["event_id"]);
    }
    // Either sign ends the history: no further token, or a page with nothing in it.
    if (!p.end || p.chunk.empty()) break;
    from = p.end;
  }
  // The redacted message keeps its place, and the reactions and the room's state are left out by
  // the types filter.
  std::vector<std::string> expected = {gone, ids[4], ids[3], ids[2], ids[1], ids[0]};
  EXPECT_EQ(seen, expected);

  // Relations by type, two per page.
  std::vector<std::string> keys;
  std::optional<std::string> next;
  // The first request carries no token, and each later one carries that of the page before. Three
  // reactions at two per page take two rounds.
  do {
    auto p = run(ctx_, a->relations(room, ids[0], "m.annotation", next, 2));
    for (const auto& ev : p.chunk) keys.push_back(ev.event["content"]["m.relates_to"]["key"]);
    next = p.next_batch;
  } while (next);
  // Relations also come newest first, the reverse of the order they were sent in.
  EXPECT_EQ(keys, (std::vector<std::string>{"❤️", "🎉", "👍"}));
  // An event without relations answers an empty page and not an error.
  EXPECT_TRUE(run(ctx_, a->relations(room, ids[1], "m.annotation")).chunk.empty());

  // One event by id, and a missing one keeps the status.
  auto ev = run(ctx_, a->event(room, ids[2]));
  EXPECT_EQ(ev.event["content"]["body"], "m2");
  EXPECT_EQ(error_of([&] { run(ctx_, a->event(room, "$nope")); }), "M_NOT_FOUND (404)");
}

TEST_F(ClientTest, ReceiptsPublicAndPrivate) {
  std::string alice = make_user("alice"), bob = make_user("bob");
  auto a = signed_in(alice);
  auto b = signed_in(bob);
  // The public preset lets bob join without an invite.
  std::string room = run(ctx_, a->create_room({{"preset", "public_chat"}}));
  run(ctx_, b->join(room));
  std::string first = run(ctx_, a->send_message(room, "m.room.message", text("one")));
  std::string second = run(ctx_, a->send_message(room, "m.room.message", text("two")));
  // The public receipt stays on the first message while the private one moves on to the second, so
  // the two kinds can be told apart.
  run(ctx_, b->send_receipt(room, first, client::ReceiptType::read));
  run(ctx_, b->send_receipt(room, second, client::ReceiptType::read_private));
  sync(*a);
  sync(*b);
  // Alice sees the older position, although bob has privately read further.
  EXPECT_EQ(a->read_receipt(room, user_id(bob))->event_id, first);
  // The private receipt must not reach another user; bob's own client does get it back.
  EXPECT_FALSE(a->read_receipt(room, user_id(bob), client::ReceiptType::read_private));
  EXPECT_EQ(b->read_receipt(room, user_id(bob), client::ReceiptType::read_private)->event_id,
            second);
  // A user without a receipt gives an empty answer, not a failure.
  EXPECT_FALSE(a->read_receipt(room, "@nobody:localhost"));
}

TEST_F(ClientTest, IgnoredUsersAndAccountData) {
  std::string alice = make_user("alice");
  auto a = signed_in(alice);
  EXPECT_TRUE(a->ignored_users().empty());
  // Each change answers the whole list as it stands afterwards.
  EXPECT_EQ(run(ctx_, a->ignore_user("@spam:localhost")),
            std::vector<std::string>{"@spam:localhost"});
  // The list is sorted: @eggs comes before @spam although it was added second.
  EXPECT_EQ(run(ctx_, a->ignore_user("@eggs:localhost")),
            (std::vector<std::string>{"@eggs:localhost", "@spam:localhost"}));
  EXPECT_EQ(run(ctx_, a->unignore_user("@spam:localhost")),
            std::vector<std::string>{"@eggs:localhost"});
  // The local copy follows the changes without a sync in between.
  EXPECT_EQ(a->ignored_users(), std::vector<std::string>{"@eggs:localhost"});
  EXPECT_EQ(error_of([&] { run(ctx_, a->ignore_user("not a user")); }), "invalid user id");

  run(ctx_, a->set_account_data("app.kiv.pinned_chats", {{"rooms", {"!a:localhost"}}}));
  auto fetched = run(ctx_, a->fetch_account_data("app.kiv.pinned_chats"));
  EXPECT_EQ(fetched, (Json{{"rooms", {"!a:localhost"}}}));
  // A type that was never set answers none, so callers need not catch a not-found error.
  EXPECT_EQ(run(ctx_, a->fetch_account_data("app.kiv.never_set")), std::nullopt);

  // Another device of the same account learns the list through sync.
  auto other = signed_in(alice);
  sync(*other);
  EXPECT_EQ(other->ignored_users(), std::vector<std::string>{"@eggs:localhost"});
  run(ctx_, a->set_display_name("Алиса"));
  // The other device has not synced since the rename and still gets the new name.
  EXPECT_EQ(run(ctx_, other->get_display_name(user_id(alice))), "Алиса");
}

TEST_F(ClientTest, RedactedStateReadsRedactedFromTheStore) {
  std::string alice = make_user("alice");
  auto a = signed_in(alice);
  std::string room = run(ctx_, a->create_room({{"name", "Old name"}, {"topic", "Old topic"}}));
  // The sync brings in the server's copies of the state; the redactions below need the event ids
  // those carry.
  sync(*a);
  // Kept from before the redactions, so that the last step can fetch the same stretch again.
  std::string since = *a->stored_sync_token();
  std::string name_id = a->state_event(room, "m.room.name")->event["event_id"];
  std::string pl_id = a->state_event(room, "m.room.power_levels")->event["event_id"];
  run(ctx_, a->redact(room, name_id, "spam"));
  run(ctx_, a->redact(room, pl_id));
  sync(*a);
  // The event stays in the store with its content emptied; it is not removed.
  EXPECT_EQ(a->state_event(room, "m.room.name")->event["content"], Json::object());
  // With the name gone and no other member to name the room after, the fallback text appears.
  EXPECT_EQ(a->display_name(room), "Empty Room");
  // Power levels keep what authorisation needs.
  EXPECT_EQ(a->power_levels(room).user_level(user_id(alice)), 100);
  // The topic was not redacted, so its content has to survive the same pass.
  EXPECT_EQ(a->state_event(room, "m.room.topic")->event["content"]["topic"], "Old topic");
  // A repeat of the same pass leaves it so.
  sync(*a, since);
  // Going back to the older token delivers the redactions a second time, and the old name must not
  // return.
  EXPECT_EQ(a->state_event(room, "m.room.name")->event["content"], Json::object());
}
