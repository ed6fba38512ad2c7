// Client parts that need no homeserver: power levels, room names, and
// processing of hostile or malformed sync answers.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "client/client.hpp"
#include "client/room_names.hpp"
#include "test_dir.hpp"

using namespace kiv::matrix;
using client::Json;
using kiv::matrix::testing::TempDir;

namespace {

// The sender is fixed to @alice:x, which the power level cases rely on as the room creator. Keys
// in `extra` are merged over the content last, so they win over a key of the same name set here.
Json create_event(const std::string& version, Json extra = Json::object()) {
  Json content = {{"room_version", version}};
  content.update(extra);
  return {
      {"type", "m.room.create"}, {"state_key", ""}, {"sender", "@alice:x"}, {"content", content}};
}

}  // namespace

// Runs one table through from_state and user_level: which user is the creator, what a listed or
// unlisted user gets, and how both change with the room version.
TEST(PowerLevels, RulesByRoomVersion) {
  struct Case {
    const char* what;
    Json create;
    std::optional<Json> pl;
    const char* user;
    std::int64_t level;
  };
  // This is the bare content of a power levels event, not a whole event. Carol's level is a string
  // on purpose: version 9 reads "75" as 75, while version 11 skips it and she falls back to
  // users_default, 10.
  Json pl = {{"users", {{"@alice:x", 100}, {"@bob:x", 50}, {"@carol:x", "75"}}},
             {"users_default", 10}};
  // With no power levels the creator has 100 and others 0. Version 10 takes the creator from the
  // content, version 11 from the sender. In version 12 the creators stand above the list: alice is
  // listed with 100 but gets kCreatorLevel, and the stray 7 among the additional creators does not
  // spoil bob's entry.
  std::vector<Case> cases = {
      {"v11 creator without power levels", create_event("11"), std::nullopt, "@alice:x", 100},
      {"v11 other without power levels", create_event("11"), std::nullopt, "@bob:x", 0},
      {"v10 content creator", create_event("10", {{"creator", "@bob:x"}}), std::nullopt, "@bob:x",
       100},
      {"v11 listed user", create_event("11"), pl, "@bob:x", 50},
      {"v11 users_default", create_event("11"), pl, "@dave:x", 10},
      {"v11 string level ignored", create_event("11"), pl, "@carol:x", 10},
      {"v9 string level read", create_event("9"), pl, "@carol:x", 75},
      {"v12 creator above all", create_event("12"), pl, "@alice:x",
       client::PowerLevels::kCreatorLevel},
      {"v12 additional creator", create_event("12", {{"additional_creators", {"@bob:x", 7}}}), pl,
       "@bob:x", client::PowerLevels::kCreatorLevel},
      {"v12 without power levels", create_event("12"), std::nullopt, "@bob:x", 0},
  };
  for (const auto& c : cases) {
    // A null pointer means that the room has no power levels event, which is not the same as an
    // event with empty content.
    auto levels = client::PowerLevels::from_state(&c.create, c.pl ? &*c.pl : nullptr);
    EXPECT_EQ(levels.user_level(c.user), c.level) << c.what;
  }
  // Here the create event is absent and only the events part is given. An entry under "events"
  // wins (20), another message type takes events_default (5), and a state event takes 50, since
  // state_default is not set.
  Json events = {{"events", {{"m.room.encrypted", 20}}}, {"events_default", 5}};
  auto levels = client::PowerLevels::from_state(nullptr, &events);
  EXPECT_EQ(levels.event_level("m.room.encrypted", false), 20);
  EXPECT_EQ(levels.event_level("m.room.message", false), 5);
  EXPECT_EQ(levels.event_level("m.room.name", true), 50);
  // The user is listed nowhere and there is no users_default, so the level is 0, below the 5
  // needed.
  EXPECT_FALSE(levels.can_send_message("@x:x", "m.room.message"));
  // The sender comes first and the additional creators follow. Alice is named in both places but
  // appears once, and "bad" is dropped because it is not a user id.
  auto creators = client::creators_of(
      create_event("12", {{"additional_creators", {"@bob:x", "@alice:x", "bad"}}}));
  EXPECT_EQ(creators, (std::vector<std::string>{"@alice:x", "@bob:x"}));
  // Before version 12 additional_creators has no meaning, so bob is not a creator here.
  EXPECT_EQ(client::creators_of(create_event("11", {{"additional_creators", {"@bob:x"}}})),
            std::vector<std::string>{"@alice:x"});
}

// The order of choice is the room's name, then its alias, then a name made from the members. The
// two numbers are member counts that are added together and include the user's own account.
TEST(RoomNames, MatrixDisplayNameRules) {
  struct Case {
    client::RoomNameInput in;
    const char* name;
  };
  // With 10 members and two names given, 10 - 1 for the user - 2 named leaves "7 others"; with 3
  // members and one name it is 3 - 1 - 1 = "1 other". Counts of 2 and 1 leave two people, both
  // named, so nothing is appended. A total of 1 means the user is alone, and any names given are
  // then shown as former members.
  std::vector<Case> cases = {
      {{"Name", "#alias:x", {"Bob"}, 2, 0}, "Name"},
      {{"", "#alias:x", {"Bob"}, 2, 0}, "#alias:x"},
      {{"", "", {"Bob"}, 2, 0}, "Bob"},
      {{"", "", {"Bob", "Carol"}, 2, 1}, "Bob and Carol"},
      {{"", "", {"Bob", "Carol", "Dave"}, 4, 0}, "Bob, Carol and Dave"},
      {{"", "", {"Bob", "Carol"}, 10, 0}, "Bob, Carol and 7 others"},
      {{"", "", {"Bob"}, 3, 0}, "Bob and 1 other"},
      {{"", "", {}, 1, 0}, "Empty Room"},
      {{"", "", {"Bob", "Carol"}, 1, 0}, "Empty Room (was Bob and Carol)"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::compute_room_name(c.in), c.name);
}

// Gives each test a client with its own folder and a restored session. Answers are handed straight
// to process_sync, so the io_context is never run and no request goes out.
class SyncProcessing : public ::testing::Test {
 protected:
  SyncProcessing() {
    client::ClientOptions o;
    // The lowest cost setting, with 8 << 20 = 8388608 bytes of memory, because the key derivation
    // is paid again by each test that builds a client.
    o.kdf = {.ops = 1, .mem_bytes = 8 << 20};
    client_ = std::make_unique<client::Client>(util::Url::parse("https://hs.example/"),
                                               std::make_shared<http::Client>(ctx_.get_executor()),
                                               dir_.path(), "pass", o);
    // The session says who the client's own user is. The tests need this to tell the own
    // membership of @me:x from bob's.
    client_->restore({"@me:x", "DEV", "token", std::nullopt});
  }
  // The order of the members matters: they are destroyed from the last to the first, so the client
  // goes before the folder it stores in and the context its HTTP client runs on.
  asio::io_context ctx_;
  TempDir dir_;
  std::unique_ptr<client::Client> client_;
};

// Mixes valid and malformed entries in nearly each section of one answer. The rule is that a bad
// entry is dropped alone: its neighbours are still processed and the sync token still moves on.
TEST_F(SyncProcessing, MalformedEventsAreSkippedNotFatal) {
  Json member = {{"type", "m.room.member"},
                 {"state_key", "@bob:x"},
                 {"sender", "@bob:x"},
                 {"content", {{"membership", "join"}, {"displayname", "Bob"}}}};
  // Well formed except for its size: 100000 characters in the topic alone, where Matrix allows
  // 65536 bytes for a whole event.
  Json huge = {{"type", "m.room.topic"},
               {"state_key", ""},
               {"sender", "@bob:x"},
               {"content", {{"topic", std::string(100000, 'x')}}}};
  // In account_data the number 7 and the m.direct entry without content are dropped, which leaves
  // one. In the timeline the number and the event without a type are dropped, which leaves two.
  // Among the joined rooms, the key that is not a room id and the room whose value is a string are
  // dropped, which leaves !r:x.
  Json answer = Json::parse(R"({
    "next_batch": "s1",
    "account_data": {"events": [7, {"type": "m.direct"}, {"type": "ok", "content": {"a": 1}}]},
    "to_device": {"events": ["garbage", {"type": "m.dummy", "sender": "@bob:x", "content": {}}]},
    "device_lists": {"changed": ["@bob:x", 5], "left": "nope"},
    "device_one_time_keys_count": {"signed_curve25519": 12, "bad": "x"},
    "rooms": {
      "join": {
        "not a room id": {},
        "!r:x": {
          "state": {"events": [
            {"type": "m.room.name", "state_key": 3, "content": {}},
            {"type": "m.room.name", "state_key": "", "content": "text"}]},
          "timeline": {"events": [1, {"type": "m.room.message", "content": {"body": "hi"}},
                                  {"type": "m.room.encrypted", "content": {}}, {"content": {}}]},
          "ephemeral": {"events": [{"type": "m.receipt", "content": {"$e": {"m.read": {"@bob:x": 5}}}}]},
          "summary": {"m.joined_member_count": "two", "m.heroes": ["@bob:x", 9]},
          "unread_notifications": "lots"
        },
        "!s:x": "not an object"
      },
      "invite": {"!i:x": {"invite_state": {"events": ["x"]}}},
      "leave": {"!l:x": {"timeline": {"events": "none"}}}
    }
  })");
  // A reference into `answer`, so the events pushed below become part of the answer itself.
  auto& state = answer["rooms"]["join"]["!r:x"]["state"]["events"];
  state.push_back(member);
  state.push_back(huge);
  // The user's own membership is a copy of bob's without a display name, so that "Bob" can only
  // come from bob's event.
  Json me = member;
  me["state_key"] = me["sender"] = "@me:x";
  me["content"].erase("displayname");
  state.push_back(me);
  answer["rooms"]["invite"]["!i:x"]["invite_state"]["events"].push_back(member);
  client::SyncResult r = client_->process_sync(answer);
  EXPECT_EQ(r.next_batch, "s1");
  EXPECT_EQ(r.account_data.size(), 1u);
  EXPECT_EQ(r.to_device.size(), 1u);
  EXPECT_EQ(r.device_lists.changed, std::vector<std::string>{"@bob:x"});
  EXPECT_EQ(r.one_time_key_counts,
            (std::map<std::string, std::int64_t>{{"signed_curve25519", 12}}));
  ASSERT_EQ(r.joined.size(), 1u);
  ASSERT_EQ(r.joined[0].timeline.size(), 2u);
  EXPECT_EQ(r.joined[0].timeline[0].arrival, client::Arrival::plain);
  // No crypto hooks are set in this test, so an encrypted event is kept and marked, not dropped.
  EXPECT_EQ(r.joined[0].timeline[1].arrival, client::Arrival::undecryptable);
  // The three are !r:x, !i:x and !l:x. The invited and the left room count although their event
  // lists hold garbage.
  EXPECT_EQ(client_->rooms().size(), 3u);
  EXPECT_EQ(client_->member("!r:x", "@bob:x")->name(), "Bob");
  EXPECT_FALSE(client_->state_event("!r:x", "m.room.topic"));  // over the size cap
  EXPECT_FALSE(client_->state_event("!r:x", "m.room.name"));
  EXPECT_EQ(client_->read_receipt("!r:x", "@bob:x")->event_id,
            "$e");  // a mistyped body keeps the id
  // Neither m.room.name event was usable and there is no alias, so the name is made from the other
  // member.
  EXPECT_EQ(client_->display_name("!r:x"), "Bob");
  EXPECT_EQ(client_->membership("!i:x"), client::Membership::invited);
  EXPECT_EQ(client_->membership("!l:x"), client::Membership::left);
  EXPECT_EQ(client_->stored_sync_token(), "s1");

  // An answer without a token changes nothing.
  Json bad = {{"rooms", {{"join", {{"!new:x", Json::object()}}}}}};
  EXPECT_THROW(client_->process_sync(bad), client::ClientError);
  // There would be four rooms if !new:x from the refused answer had been kept.
  EXPECT_EQ(client_->rooms().size(), 3u);
  EXPECT_EQ(client_->stored_sync_token(), "s1");
}

namespace {
// Stands in for the crypto machine: "decrypts" events that carry "plain".
class FakeCrypto : public client::CryptoHooks {
 public:
  asio::awaitable<void> before_sync() override { co_return; }
  // Notes what the client passed in and marks each to-device event. The returned list is what the
  // caller of process_sync finds in to_device, so the mark shows that the hook's result is used
  // and not the raw events.
  std::vector<Json> receive_sync_changes(std::vector<Json> to_device,
                                         const client::DeviceListChanges& lists,
                                         const std::map<std::string, std::int64_t>& counts,
                                         const std::optional<std::vector<std::string>>&) override {
    changed = lists.changed;
    otk = counts;
    for (auto& ev : to_device) ev["decrypted"] = true;
    return to_device;
  }
  // No value means that the key is missing, and the client then reports the event as
  // undecryptable. The event must have a "content", because reading a const Json by key does not
  // create a missing one.
  std::optional<Json> decrypt_room_event(std::string_view, const Json& ev) override {
    if (ev["content"].contains("plain")) return ev["content"]["plain"];
    return std::nullopt;
  }
  asio::awaitable<Json> encrypt_room_event(std::string, std::string, Json) override {
    co_return Json::object();
  }
  // Copies of the arguments of the latest receive_sync_changes call, for the test to compare after
  // the pass.
  std::vector<std::string> changed;
  std::map<std::string, std::int64_t> otk;
};
}  // namespace

// Follows one answer through the hooks: device changes and key counts go in, to-device events come
// back changed, and timeline events are decrypted one at a time.
TEST_F(SyncProcessing, CryptoMachineSeesKeysAndDecryptsTimeline) {
  FakeCrypto crypto;
  client_->set_crypto(&crypto);
  Json plain = {{"type", "m.room.message"}, {"content", {{"body", "secret"}}}};
  Json answer = Json::parse(R"({
    "next_batch": "s2",
    "to_device": {"events": [{"type": "m.room.encrypted", "content": {}}]},
    "device_lists": {"changed": ["@bob:x"]},
    "device_one_time_keys_count": {"signed_curve25519": 3},
    "rooms": {"join": {"!r:x": {"timeline": {"events": [
      {"type": "m.room.encrypted", "content": {}},
      {"type": "m.room.encrypted", "content": {}}]}}}}
  })");
  // Only the first of the two encrypted events gets the "plain" value, so one pass covers both
  // results of decrypt_room_event.
  answer["rooms"]["join"]["!r:x"]["timeline"]["events"][0]["content"]["plain"] = plain;
  auto r = client_->process_sync(answer);
  EXPECT_EQ(crypto.changed, std::vector<std::string>{"@bob:x"});
  EXPECT_EQ(crypto.otk["signed_curve25519"], 3);
  EXPECT_EQ(r.to_device[0]["decrypted"], true);
  ASSERT_EQ(r.joined[0].timeline.size(), 2u);
  EXPECT_EQ(r.joined[0].timeline[0].arrival, client::Arrival::decrypted);
  // The decrypted event takes the place of the original as a whole. The original stays available
  // in `encrypted`.
  EXPECT_EQ(r.joined[0].timeline[0].event, plain);
  EXPECT_EQ((*r.joined[0].timeline[0].encrypted)["type"], "m.room.encrypted");
  EXPECT_EQ(r.joined[0].timeline[1].arrival, client::Arrival::undecryptable);
}

// A plain http address is refused in the constructor. The folder must still be empty afterwards,
// so the address has to be checked before the store creates its files.
TEST_F(SyncProcessing, OnlyHttpsHomeservers) {
  TempDir other;
  EXPECT_THROW(
      client::Client(util::Url::parse("http://hs.example/"),
                     std::make_shared<http::Client>(ctx_.get_executor()), other.path(), "pass",
                     client::ClientOptions{.kdf = {.ops = 1, .mem_bytes = 8 << 20}}),
      client::ClientError);
  EXPECT_TRUE(std::filesystem::is_empty(other.path()));
}

// A custom value is a run of bytes under a name, and a sync must leave it as it was. The answer
// here has only a token, which is enough for process_sync to accept it.
TEST_F(SyncProcessing, CustomValuesLiveBesideTheRooms) {
  std::vector<std::uint8_t> state = {'{', '}'};
  client_->set_custom_value("kiv.windows.chat-state.v1", state);
  client_->process_sync(Json{{"next_batch", "s3"}});
  EXPECT_EQ(client_->get_custom_value("kiv.windows.chat-state.v1"), state);
  EXPECT_TRUE(client_->remove_custom_value("kiv.windows.chat-state.v1"));
  EXPECT_EQ(client_->get_custom_value("kiv.windows.chat-state.v1"), std::nullopt);
}

namespace {
// A machine that reads the room while the pass is open, then fails it.
class FailingCrypto : public FakeCrypto {
 public:
  // Keeps a reference, so the client has to outlive this object.
  explicit FailingCrypto(client::Client& c) : client(c) {}
  // Reads through the client from inside its own process_sync call, so the client must allow such
  // reads during a pass. The name is stored before the throw because nothing is returned.
  std::optional<Json> decrypt_room_event(std::string_view room_id, const Json&) override {
    seen_name = client.display_name(room_id);
    throw std::runtime_error("machine failed");
  }
  client::Client& client;
  std::string seen_name;
};
}  // namespace

// A pass is all or nothing. When the hook throws halfway, the room name, the state event and the
// sync token must all be those of the pass before.
TEST_F(SyncProcessing, FailedPassLeavesReadsAtTheCommittedState) {
  auto named = [](const std::string& name) {
    return Json{{"type", "m.room.name"},
                {"state_key", ""},
                {"sender", "@bob:x"},
                {"content", {{"name", name}}}};
  };
  Json first = {{"next_batch", "s1"},
                {"rooms", {{"join", {{"!r:x", {{"state", {{"events", {named("Old")}}}}}}}}}}};
  client_->process_sync(first);
  EXPECT_EQ(client_->display_name("!r:x"), "Old");

  FailingCrypto crypto(*client_);
  client_->set_crypto(&crypto);
  // The room state is applied before the timeline is decrypted, so "New" is already written when
  // the encrypted event calls the hook. That event is what triggers the failure.
  Json second = {
      {"next_batch", "s2"},
      {"rooms",
       {{"join",
         {{"!r:x",
           {{"state", {{"events", {named("New")}}}},
            {"timeline",
             {{"events", {{{"type", "m.room.encrypted"}, {"content", Json::object()}}}}}}}}}}}}};
  EXPECT_THROW(client_->process_sync(second), std::runtime_error);
  EXPECT_EQ(crypto.seen_name, "New");  // inside the pass its own write shows
  client_->set_crypto(nullptr);
  EXPECT_EQ(client_->display_name("!r:x"), "Old");
  EXPECT_EQ(client_->state_event("!r:x", "m.room.name")->event["content"]["name"], "Old");
  // Since the token stays at "s1", the next sync starts from there and the failed answer is not
  // lost.
  EXPECT_EQ(client_->stored_sync_token(), "s1");
}
