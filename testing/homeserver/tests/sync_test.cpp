// Sync: replayable since-tokens, long polls, to-device delivery until
// acknowledged, device lists and one-time-key counts.
#include "fixture.hpp"

#include <chrono>
#include <thread>

namespace kiv::testserver::test {
namespace {

// Adds nothing to HomeserverTest. It gives the sync tests a suite name of their own.
class SyncTest : public HomeserverTest {};

// Returns the room's timeline events, or an empty array when the sync has no joined section for
// the room, so callers can check the size either way. The contains() test comes first because
// operator[] on a const json must not be given a missing key.
json timeline(const json& s, const std::string& room) {
  if (!s["rooms"]["join"].contains(room)) return json::array();
  return s["rooms"]["join"][room]["timeline"]["events"];
}

// Walks one room through an initial sync, a repeated delta, an empty delta and a profile change,
// each from a token that an earlier response gave.
TEST_F(SyncTest, SinceTokenReplaysTheSameDeltaUntilALaterOneIsUsed) {
  Account alice = user("alice");
  std::string room = create_room(alice, {{"name", "Room"}});
  json first = sync(alice);
  ASSERT_TRUE(first["rooms"]["join"].contains(room));
  bool named = false;
  // The name event may be in the state or in the timeline, depending on where the timeline starts,
  // so either place counts.
  for (const auto& ev : first["rooms"]["join"][room]["state"]["events"])
    if (ev["type"] == "m.room.name") named = true;
  for (const auto& ev : timeline(first, room))
    if (ev["type"] == "m.room.name") named = true;
  EXPECT_TRUE(named);
  std::string t1 = first["next_batch"];

  std::string e1 = send_text(alice, room, "one", "t1");
  // Nothing happens between these two syncs, so they must agree in the event and in next_batch.
  json a = sync(alice, t1);
  json b = sync(alice, t1);
  ASSERT_EQ(timeline(a, room).size(), 1u);
  EXPECT_EQ(timeline(a, room)[0]["event_id"], e1);
  // This "t1" is the transaction id given to send_text, not the sync token in the variable t1. The
  // sender gets it back to match the event with its own send.
  EXPECT_EQ(timeline(a, room)[0]["unsigned"]["transaction_id"], "t1");
  ASSERT_EQ(timeline(b, room).size(), 1u);
  EXPECT_EQ(timeline(b, room)[0]["event_id"], e1);
  EXPECT_EQ(a["next_batch"], b["next_batch"]);

  // Starts after the message, so the joined rooms are empty instead of repeating it.
  json later = sync(alice, a["next_batch"]);
  EXPECT_TRUE(later["rooms"]["join"].empty()) << later.dump();

  // A new display name re-sends the join event but is no new join.
  call("PUT", "/_matrix/client/v3/profile/" + alice.user_id + "/displayname",
       {{"displayname", "Алиса"}}, alice.token);
  // Uses the same token as the sync before. That one came back empty, and now the same starting
  // point shows the renamed member event.
  json renamed = sync(alice, a["next_batch"]);
  ASSERT_EQ(timeline(renamed, room).size(), 1u) << renamed.dump();
  EXPECT_EQ(timeline(renamed, room)[0]["content"]["displayname"], "Алиса");
  // One event fits in the timeline, so nothing was cut and limited must be false.
  EXPECT_FALSE(renamed["rooms"]["join"][room]["timeline"]["limited"].get<bool>());
}

// Fifteen messages meet a timeline of ten: m5 to m14 are returned and m0 to m4 are cut off. Paging
// back from prev_batch must then begin at m4, with no gap and no repeat.
TEST_F(SyncTest, LimitedTimelineHasPrevBatchThatPagesBack) {
  Account alice = user("alice");
  std::string room = create_room(alice);
  std::string since = sync(alice)["next_batch"];
  for (int i = 0; i < 15; ++i)
    send_text(alice, room, "m" + std::to_string(i), "tx" + std::to_string(i));
  json s = sync(alice, since);
  json section = s["rooms"]["join"][room];
  EXPECT_EQ(section["timeline"]["events"].size(), 10u);
  EXPECT_TRUE(section["timeline"]["limited"].get<bool>());
  Resp page = call("GET",
                   "/_matrix/client/v3/rooms/" + room + "/messages?dir=b&limit=3&from=" +
                       section["timeline"]["prev_batch"].get<std::string>(),
                   json(), alice.token);
  ASSERT_EQ(page.status, 200) << page.raw;
  ASSERT_EQ(page.body["chunk"].size(), 3u);
  // With a limit of 3 the page holds m4, m3 and m2. Older events remain, which is why "end" is
  // expected below.
  EXPECT_EQ(page.body["chunk"][0]["content"]["body"], "m4");  // newest first
  EXPECT_TRUE(page.body.contains("end"));
}

TEST_F(SyncTest, LongPollWakesOnNewEventsAndEndsOnShutdown) {
  Account alice = user("alice");
  std::string room = create_room(alice);
  std::string since = sync(alice)["next_batch"];
  // The sleep gives the main thread time to enter its poll, and the thread uses its own client so
  // that the send can go out while the poll is waiting.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto c2 = make_client(*hs);
    send(*c2, "PUT", "/_matrix/client/v3/rooms/" + room + "/send/m.room.message/late",
         R"({"msgtype":"m.text","body":"late"})", alice.token);
  });
  auto start = std::chrono::steady_clock::now();
  // The poll may last 20 s but the check below allows 10 s, so a poll that only ran into its
  // timeout fails.
  json woke = sync(alice, since, 20000);
  // Joined before the ASSERT below, which may return early: destroying a thread that is still
  // joinable ends the program.
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(timeline(woke, room).size(), 1u);

  // A poll in progress ends when the server stops.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    hs->stop();
  });
  start = std::chrono::steady_clock::now();
  auto c3 = make_client(*hs);
  // The response is not looked at. What counts is that a poll allowed 60 s returns within 10 s of
  // the stop.
  send(*c3, "GET",
       "/_matrix/client/v3/sync?timeout=60000&since=" + woke["next_batch"].get<std::string>(), "",
       alice.token);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The order of the syncs matters: t0 is used twice while the message is pending, then s1's token
// acknowledges it, then t0 is tried again.
TEST_F(SyncTest, ToDeviceMessagesStayUntilALaterSinceAcknowledgesThem) {
  Account alice = user("alice");
  Account bob = user("bob");
  std::string t0 = sync(bob)["next_batch"];
  // The messages map goes from user id to device id to content. The second send below repeats path
  // and body, so it differs from this one in nothing.
  Resp sent = call("PUT", "/_matrix/client/v3/sendToDevice/m.test/txn1",
                   {{"messages", {{bob.user_id, {{bob.device_id, {{"n", 1}}}}}}}}, alice.token);
  ASSERT_EQ(sent.status, 200) << sent.raw;
  // The same transaction is not delivered twice.
  call("PUT", "/_matrix/client/v3/sendToDevice/m.test/txn1",
       {{"messages", {{bob.user_id, {{bob.device_id, {{"n", 1}}}}}}}}, alice.token);

  json s1 = sync(bob, t0);
  ASSERT_EQ(s1["to_device"]["events"].size(), 1u);
  EXPECT_EQ(s1["to_device"]["events"][0]["sender"], alice.user_id);
  EXPECT_EQ(s1["to_device"]["events"][0]["content"]["n"], 1);
  EXPECT_EQ(sync(bob, t0)["to_device"]["events"].size(), 1u);  // not acknowledged yet
  // Coming back with the token of the sync that delivered the message is the acknowledgement.
  json s2 = sync(bob, s1["next_batch"]);
  EXPECT_TRUE(s2["to_device"]["events"].empty());
  EXPECT_TRUE(sync(bob, t0)["to_device"]["events"].empty());  // acknowledged for good

  // "*" reaches every device of the user; injected messages arrive the same way.
  json other = ctl("POST", "users/" + bob.user_id + "/devices", {{"device_id", "SECOND"}});
  // Sent through the control interface after the second device exists, so "*" covers both of Bob's
  // devices.
  ctl("POST", "to_device",
      {{"sender", alice.user_id},
       {"type", "m.test"},
       {"messages", {{bob.user_id, {{"*", {{"n", 2}}}}}}}});
  EXPECT_EQ(sync(bob, s2["next_batch"])["to_device"]["events"].size(), 1u);
  // The control call made this device, so its account is put together by hand from the returned
  // access token.
  Account second{bob.user_id, "SECOND", other["access_token"]};
  // No since-token is passed: a device's first sync delivers waiting messages too.
  EXPECT_EQ(sync(second)["to_device"]["events"][0]["content"]["n"], 2);
}

// Follows Bob through Alice's device lists: changed when he joins her room, changed again when he
// uploads keys, and left when they no longer share a room.
TEST_F(SyncTest, DeviceListsAndKeyCountsFollowSharedRooms) {
  Account alice = user("alice");
  Account bob = user("bob");
  std::string room = create_room(alice, {{"invite", {bob.user_id}}});
  json inv = sync(bob);
  ASSERT_TRUE(inv["rooms"]["invite"].contains(room));
  // Taken after the invite and before the join, so the delta below contains the join.
  std::string since = sync(alice)["next_batch"];
  ASSERT_EQ(call("POST", "/_matrix/client/v3/join/" + room, json::object(), bob.token).status, 200);
  json s = sync(alice, since);
  // The list must hold Bob alone, so Alice is not told of herself.
  EXPECT_EQ(s["device_lists"]["changed"], json::array({bob.user_id}));
  since = s["next_batch"];

  Resp up =
      call("POST", "/_matrix/client/v3/keys/upload",
           {{"device_keys",
             {{"user_id", bob.user_id},
              {"device_id", bob.device_id},
              {"algorithms", json::array()},
              {"keys", {{"ed25519:" + bob.device_id, "k"}}}}},
            {"one_time_keys",
             {{"signed_curve25519:A", {{"key", "a"}}}, {"signed_curve25519:B", {{"key", "b"}}}}},
            {"fallback_keys", {{"signed_curve25519:F", {{"key", "f"}, {"fallback", true}}}}}},
           bob.token);
  ASSERT_EQ(up.status, 200) << up.raw;
  // The two one-time keys are counted. The fallback key is not, and it shows up by its algorithm
  // further down.
  EXPECT_EQ(up.body["one_time_key_counts"]["signed_curve25519"], 2);
  s = sync(alice, since);
  // No membership changed since the last token, so this entry comes from the key upload alone.
  EXPECT_EQ(s["device_lists"]["changed"], json::array({bob.user_id}));
  json mine = sync(bob);
  EXPECT_EQ(mine["device_one_time_keys_count"]["signed_curve25519"], 2);
  // Nobody has claimed a key, so the fallback key still counts as unused.
  EXPECT_EQ(mine["device_unused_fallback_key_types"], json::array({"signed_curve25519"}));

  since = s["next_batch"];
  ASSERT_EQ(
      call("POST", "/_matrix/client/v3/rooms/" + room + "/leave", json::object(), bob.token).status,
      200);
  s = sync(alice, since);
  EXPECT_EQ(s["device_lists"]["left"], json::array({bob.user_id}));
  // Asks for the same span the sync just covered, from its since to its next_batch, so both must
  // name the same user.
  Resp changes = call(
      "GET",
      "/_matrix/client/v3/keys/changes?from=" + since + "&to=" + s["next_batch"].get<std::string>(),
      json(), alice.token);
  EXPECT_EQ(changes.body["left"], json::array({bob.user_id}));
  // The token in mine is from before Bob left, so his own delta shows the room under leave.
  json bob_sync = sync(bob, mine["next_batch"]);
  EXPECT_TRUE(bob_sync["rooms"]["leave"].contains(room));
}

// Alice's token is taken after the join and the message, so the delta holds just the account data
// and receipts written after it.
TEST_F(SyncTest, AccountDataAndReceiptsArriveOnce) {
  Account alice = user("alice");
  Account bob = user("bob");
  std::string room = create_room(alice, {{"preset", "public_chat"}});
  call("POST", "/_matrix/client/v3/join/" + room, json::object(), bob.token);
  std::string event = send_text(alice, room, "hi", "r1");
  std::string since = sync(alice)["next_batch"];
  call("PUT", "/_matrix/client/v3/user/" + alice.user_id + "/account_data/app.kiv.pinned_chats",
       {{"rooms", {room}}}, alice.token);
  call("PUT", "/_matrix/client/v3/user/" + alice.user_id + "/rooms/" + room + "/account_data/m.tag",
       {{"tags", json::object()}}, alice.token);
  call("POST", "/_matrix/client/v3/rooms/" + room + "/receipt/m.read/" + event, json::object(),
       bob.token);
  call("POST", "/_matrix/client/v3/rooms/" + room + "/receipt/m.read.private/" + event,
       json::object(), bob.token);
  json s = sync(alice, since);
  EXPECT_EQ(s["account_data"]["events"][0]["type"], "app.kiv.pinned_chats");
  json section = s["rooms"]["join"][room];
  EXPECT_EQ(section["account_data"]["events"][0]["type"], "m.tag");
  // Receipt content is keyed by event id, then receipt type, then user id.
  json receipt = section["ephemeral"]["events"][0]["content"][event];
  EXPECT_TRUE(receipt["m.read"].contains(bob.user_id));
  EXPECT_FALSE(receipt.contains("m.read.private"));  // private receipts stay with their owner
  // From the next token the account data is not sent again.
  EXPECT_TRUE(sync(alice, s["next_batch"])["account_data"]["events"].empty());
}

}  // namespace
}  // namespace kiv::testserver::test
