// The passes of the sync snapshot over decrypted timeline and to-device
// events, on a real client store fed with a canned sync answer. (Through the
// real worker such events need the crypto machine; here they are handed in
// as the client would hand them over after decrypting.)
#include "rooms/introductions.hpp"
#include "servers/room_kinds.hpp"
#include "sync/sync_chats.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace kiv::worker {
namespace {

namespace fs = std::filesystem;
using matrix::client::Arrival;
using matrix::client::TimelineEvent;

const std::string kAnna = "@anna:localhost";
const std::string kBob = "@bob:localhost";
const std::string kEve = "@eve:localhost";
const std::string kDirect = "!direct:localhost";
const std::string kGroup = "!group:localhost";
const std::string kServer = "!server:localhost";
const std::string kInvite = "!invite:localhost";
// The same id serves as the state key of the text channel in SetUp and as "app.kiv.channel" in the
// messages. The category lookup joins the two, so they must stay equal.
const std::string kChannel = "t-abcdefghij0123456789";
const std::string kCall = "call-0123456789abcdef0123456789abcdeF";

// Builds a full state event. Bob is the sender unless told otherwise, which matters for the
// invitation in SetUp, where the sender counts and not just the state key.
json state(const std::string& type, const std::string& key, json content,
           const std::string& sender = kBob) {
  // The counter lives as long as the process, so ids go on across tests ("$s1", "$s2" and so on)
  // and never repeat. No expectation may name one of these ids.
  static int n = 0;
  return json{{"type", type},
              {"state_key", key},
              {"content", std::move(content)},
              {"sender", sender},
              {"event_id", "$s" + std::to_string(++n)},
              {"origin_server_ts", 1u}};
}
// The user is both state key and sender, as when someone joins on their own.
json member(const std::string& user, const char* membership) {
  return state("m.room.member", user, {{"membership", membership}}, user);
}
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// Puts everything under "state" and leaves the timeline empty, so the sync that fills the store
// brings no messages of its own.
json joined_room(json events) {
  return json{{"state", {{"events", std::move(events)}}},
              {"timeline", {{"events", json::array()}}}};
}

// Holds a client store filled by one canned sync. The passes take room facts from that store and
// new events from `result`, which each test fills by hand, and write what they find into `delta`.
// The two sources are separate: adding an event to `result` doesn't write it to the store.
class SyncPasses : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // share the path, which is why leftovers are removed first.
    dir = fs::temp_directory_path() / ("kiv-sync-passes-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("KIV_SECRET_KEY_FILE", (dir / "secret.key").c_str(), 1);
    matrix::client::ClientOptions options;
    // One round over 8 MiB (8 << 20 is 8,388,608 bytes) keeps the key derivation cheap, since a
    // new store is opened for each test of the fixture.
    options.kdf = {.ops = 1, .mem_bytes = 8 << 20};
    // No server has to answer here: sync answers go straight to process_sync and events straight
    // into `result`.
    session.homeserver = matrix::util::Url::parse("https://127.0.0.1:9/");
    session.directory = dir / "account";
    session.http = std::make_shared<matrix::http::Client>(io.get_executor());
    session.client = std::make_unique<matrix::client::Client>(session.homeserver, session.http,
                                                              dir / "store", "passphrase", options);
    // Makes anna the account's own user before any room is stored. Messages sent as kAnna are
    // therefore the account's own in the passes.
    session.client->restore({kAnna, "ANNADEV", "token", std::nullopt});
    const json encryption = state("m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}});
    json joined = json::object();
    // Two members and no room type: this is the shape that gives the room a peer. The group below
    // differs by its type and a third member.
    joined[kDirect] = joined_room({state("m.room.create", "", json::object()), encryption,
                                   member(kAnna, "join"), member(kBob, "join")});
    joined[kGroup] =
        joined_room({state("m.room.create", "", {{"type", "app.kiv.group"}}), encryption,
                     member(kAnna, "join"), member(kBob, "join"), member(kEve, "join")});
    // One live channel with a category and one marked deleted without any, so the category step
    // has both cases to tell apart.
    joined[kServer] = joined_room(
        {state("m.room.create", "", {{"type", "app.kiv.server"}}), encryption,
         member(kAnna, "join"), member(kBob, "join"),
         state("app.kiv.text_channel", kChannel, {{"name", "чат"}, {"category", "c-1"}}),
         state("app.kiv.text_channel", "general", {{"name", "общий"}, {"deleted", true}})});
    json invite = json::object();
    // The member event is built with state() and not member(), because member() would make anna
    // the sender and so her own inviter.
    invite[kInvite] = {{"invite_state",
                        {{"events",
                          {state("m.room.create", "", json::object()),
                           state("m.room.member", kAnna, {{"membership", "invite"}})}}}}};
    session.client->process_sync(
        json{{"next_batch", "s1"}, {"rooms", {{"join", joined}, {"invite", invite}}}});
  }
  void TearDown() override {
    // The client works on the store under `dir`, so it has to go before the directory is removed.
    session.client.reset();
    fs::remove_all(dir);
  }

  // Wraps content as a message that arrived encrypted and was decrypted. The arrival value matters
  // as much as the JSON: the same call content marked Arrival::plain is ignored by event_pass.
  static TimelineEvent decrypted(const std::string& id, const std::string& sender, json content,
                                 std::uint64_t ts) {
    return {json{{"type", "m.room.message"},
                 {"event_id", id},
                 {"sender", sender},
                 {"origin_server_ts", ts},
                 {"content", std::move(content)}},
            Arrival::decrypted, std::nullopt};
  }
  static TimelineEvent text(const std::string& id, const std::string& body, std::uint64_t ts,
                            const std::string& sender = kBob) {
    return decrypted(id, sender, {{"msgtype", "m.text"}, {"body", body}}, ts);
  }
  // Adds an empty update for a room and returns a reference into `result.joined`. A later call may
  // move the entries, so finish filling one room before asking for the next.
  matrix::client::JoinedRoomUpdate& room(const std::string& id) {
    result.joined.push_back({});
    result.joined.back().room_id = id;
    return result.joined.back();
  }
  // Runs the coroutine to its end on this thread. An exception isn't rethrown: the result then
  // stays null, which has size 0 and fails the size checks of the callers.
  json run_room_entries() {
    json out;
    asio::co_spawn(io, room_entries(session), [&](std::exception_ptr e, json v) {
      if (!e) out = std::move(v);
    });
    // An io_context that ran out of work is stopped, and run() would return at once. The restart
    // lets a test call this more than once.
    io.restart();
    io.run();
    return out;
  }

  asio::io_context io;
  fs::path dir;
  WorkerSession session;
  matrix::client::SyncResult result;
  SyncDelta delta;
  // SetUp has used "s1". The counter is raised before use, so the first further sync is "s2".
  int batch = 1;
};

// Traces one direct room and one server through the three passes. Incoming items count what others
// sent, while previews and activity also take the account's own messages, so the two disagree on
// purpose about which event is the latest.
TEST_F(SyncPasses, IncomingCountsMentionsAndPreviews) {
  auto& direct = room(kDirect);
  direct.timeline.push_back(text("$1", "hi @anna", 100));
  direct.timeline.push_back(text("$2", std::string(200, 'x'), 300));
  // Equal timestamps are settled by position: of two events at 300, the one later in the timeline
  // wins.
  direct.timeline.push_back(text("$3", "same time, later wins", 300));
  direct.timeline.push_back(text("$own", "mine", 400, kAnna));
  // Pushed after "$own" but with an earlier time, 350 against 400. It is the newest event from
  // bob, so it leads the incoming item, while "$own" leads the preview.
  direct.timeline.push_back(decrypted("$img", kBob,
                                      {{"msgtype", "m.image"},
                                       {"body", "x.png"},
                                       {"file", json::object()},
                                       {"info", {{"size", 5u}}}},
                                      350));
  direct.timeline.push_back(
      decrypted("$edit", kBob,
                {{"msgtype", "m.text"},
                 {"body", "* e"},
                 {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$1"}}}},
                900));
  auto& server = room(kServer);
  server.timeline.push_back(decrypted(
      "$c1", kBob, {{"msgtype", "m.text"}, {"body", "a"}, {"app.kiv.channel", kChannel}}, 10));
  server.timeline.push_back(decrypted(
      "$c2", kBob, {{"msgtype", "m.text"}, {"body", "b"}, {"app.kiv.channel", kChannel}}, 20));
  // Without its content nobody can tell which channel this belongs to, so it gets an item of its
  // own with routeKnown false instead of joining the general stream.
  server.timeline.push_back({json{{"type", "m.room.encrypted"},
                                  {"event_id", "$u"},
                                  {"sender", kBob},
                                  {"origin_server_ts", 30u},
                                  {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}},
                             Arrival::undecryptable, std::nullopt});
  server.timeline.push_back(
      decrypted("$g", kBob, {{"msgtype", "m.text"}, {"body", "general"}}, 40));

  incoming_pass(session, result, delta);
  activity_pass(result, delta);
  // Has to follow incoming_pass, since it adds to the items already in the delta. The categories
  // come from the room entries, which are built from the store.
  add_categories(session, run_room_entries(), delta.incoming);

  // One item for the direct room and three for the server: unknown route, general stream and text
  // channel.
  ASSERT_EQ(delta.incoming.size(), 4u) << delta.incoming;
  // The count of 4 is "$1", "$2", "$3" and "$img"; the own message and the edit are left out. The
  // mention is the "@anna" in "$1" at 100, and the image gives an author but no preview text.
  EXPECT_EQ(delta.incoming[0], json::parse(R"({"channel":null,"count":4,"event":"$img","first":100,
        "firstMention":100,"latest":350,"mentions":1,"previewAuthor":"@bob:localhost","previewText":null,
        "room":"!direct:localhost","routeKnown":true})"));
  // Server: no channel (undecryptable, then the general stream), then the text channel.
  EXPECT_EQ(delta.incoming[1]["routeKnown"], false);
  EXPECT_EQ(delta.incoming[1]["previewAuthor"], nullptr);
  EXPECT_FALSE(delta.incoming[1].contains("category"));  // "general" is marked deleted
  EXPECT_EQ(delta.incoming[2]["routeKnown"], true);
  EXPECT_EQ(delta.incoming[2]["channel"], nullptr);
  EXPECT_EQ(delta.incoming[3]["channel"], kChannel);
  EXPECT_EQ(delta.incoming[3]["count"], 2);
  EXPECT_EQ(delta.incoming[3]["category"], "c-1");

  // At 400 the own message is newer than the image at 350, so it gives the preview although it
  // never counts as incoming.
  EXPECT_EQ(delta.previews[kDirect], json({{"id", "$own"}, {"text", "mine"}, {"time", 400u}}));
  EXPECT_EQ(delta.activity[kDirect], 400u);  // the edit at 900 does not count
  EXPECT_EQ(delta.activity[kServer], 40u);

  // Preview words and the 160-character cut.
  EXPECT_EQ(preview_text(decrypted("$", kBob, {{"msgtype", "m.image"}, {"body", "b"}}, 1).event),
            "Фото");
  EXPECT_EQ(
      preview_text(
          decrypted("$", kBob,
                    {{"msgtype", "m.text"}, {"body", "b"}, {"app.kiv.klipy_gif", json::object()}},
                    1)
              .event),
      "GIF");
  EXPECT_EQ(preview_text(decrypted("$", kBob, {{"msgtype", "m.notice"}}, 1).event), "Сообщение");
  SyncDelta long_one;
  matrix::client::SyncResult r;
  r.joined.push_back({});
  r.joined.back().room_id = kDirect;
  r.joined.back().timeline.push_back(text("$l", std::string(100, 'a') + repeat("я", 100), 5));
  activity_pass(r, long_one);
  // The cut counts characters, not bytes: 100 Latin letters plus 60 Cyrillic ones make 160
  // characters but 220 bytes. A cut at 160 bytes would keep just 30 of the Cyrillic letters.
  EXPECT_EQ(long_one.previews[kDirect]["text"], std::string(100, 'a') + repeat("я", 60));
}

// Each event differs from an accepted one in a single point (sender, recipient, arrival or room),
// so a lost check shows up as one extra entry in the expected arrays.
TEST_F(SyncPasses, CallsDeletionsAndClearMarkersFromThePartnerOnly) {
  const json call = {{"msgtype", "app.kiv.call"},
                     {"call", kCall},
                     {"action", "ring"},
                     {"kind", "video"},
                     {"recipient", kAnna}};
  json to_bob = call;
  to_bob["recipient"] = kBob;
  const json clear = {{"msgtype", "app.kiv.clear_history"}, {"hide", true}};
  auto& direct = room(kDirect);
  direct.timeline.push_back(decrypted("$call", kBob, call, 10));
  // Eve isn't a member of the direct room, so neither her call nor her clear marker may have an
  // effect there.
  direct.timeline.push_back(decrypted("$forged", kEve, call, 11));
  direct.timeline.push_back(decrypted("$other", kBob, to_bob, 12));
  // The content equals the accepted call, but it came unencrypted. Calls count only when they
  // arrived encrypted.
  direct.timeline.push_back({json{{"type", "m.room.message"},
                                  {"event_id", "$plain"},
                                  {"sender", kBob},
                                  {"origin_server_ts", 13u},
                                  {"content", call}},
                             Arrival::plain, std::nullopt});
  direct.timeline.push_back(decrypted("$clear", kBob, clear, 14));
  direct.timeline.push_back(decrypted("$clear2", kEve, clear, 15));
  auto& group = room(kGroup);
  group.timeline.push_back(decrypted("$gcall", kBob, call, 20));
  group.timeline.push_back(decrypted("$gclear", kBob, clear, 21));
  // A redaction is taken although it is plain, unlike calls and clear markers. The deleted entry
  // names the redacted event, not the redaction itself.
  group.timeline.push_back({json{{"type", "m.room.redaction"},
                                 {"event_id", "$r"},
                                 {"sender", kBob},
                                 {"redacts", "$gone"},
                                 {"content", json::object()}},
                            Arrival::plain, std::nullopt});
  // A string in place of an event object has to be skipped without an exception, or the entries
  // found before it would be lost.
  group.timeline.push_back({json("not an event"), Arrival::plain, std::nullopt});

  event_pass(session, result, delta);
  EXPECT_EQ(delta.calls, json::parse(R"([{"action":"ring","call":")" + kCall + R"(","kind":"video",
        "room":"!direct:localhost","sender":"@bob:localhost","timestamp":10}])"));
  // "through" is the marker's own timestamp, 14.
  EXPECT_EQ(delta.cleared,
            json::parse(R"([{"hide":true,"room":"!direct:localhost","through":14}])"));
  EXPECT_EQ(delta.deleted, json::parse(R"([{"event":"$gone","room":"!group:localhost"}])"));
}

// The first five events each break one rule, so the sixth is the first one that may be stored. The
// seventh is valid too and shows that a stored introduction isn't replaced.
TEST_F(SyncPasses, ReceivedIntroductions) {
  // The invitation's inviter is bob (the stripped member event's sender).
  const auto olm = [](const std::string& sender, json content) {
    return json{{"type", "com.kivchat.introduction"},
                {"sender", sender},
                {"content", std::move(content)},
                {"kiv_olm", {{"sender_key", "curve"}, {"ed25519", "ed"}}}};
  };
  result.to_device.push_back(olm(kEve, {{"room", kInvite}, {"body", "not the inviter"}}));
  json unencrypted = olm(kBob, {{"room", kInvite}, {"body", "forged"}});
  // "kiv_olm" marks an event that came through an encrypted to-device message. Without it the
  // sender isn't proven, even though the sender field names the inviter.
  unencrypted.erase("kiv_olm");
  result.to_device.push_back(unencrypted);
  // One character over the limit of 500.
  result.to_device.push_back(olm(kBob, {{"room", kInvite}, {"body", std::string(501, 'x')}}));
  result.to_device.push_back(olm(kBob, {{"room", kInvite}, {"body", " \t\n"}}));
  result.to_device.push_back(olm(kBob, {{"room", kDirect}, {"body", "joined already"}}));
  result.to_device.push_back(olm(kBob, {{"room", kInvite}, {"body", " Привет, это Боб "}}));
  result.to_device.push_back(olm(kBob, {{"room", kInvite}, {"body", "second one"}}));
  store_received_introductions(session, result);

  const auto stored = load_introduction(session.directory, kInvite);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->sender, kBob);
  // The blanks around the text are kept: trimming serves the check for an empty text, not the
  // stored value.
  EXPECT_EQ(stored->body, " Привет, это Боб ");
  EXPECT_FALSE(load_introduction(session.directory, kDirect));

  const json rooms = run_room_entries();
  for (const auto& r : rooms) {
    if (r["id"] == kInvite) {
      EXPECT_EQ(r["introduction"], " Привет, это Боб ");
      EXPECT_EQ(r["peer"], kBob);
    }
    if (r["id"] == kDirect) {
      EXPECT_EQ(r["peer"], kBob);
      EXPECT_EQ(r["introduction"], nullptr);
    }
    if (r["id"] == kServer) {
      EXPECT_EQ(r["server"], true);
    }
  }
  // Three joined rooms and the invitation.
  EXPECT_EQ(rooms.size(), 4u);
}

// Entries kept from the last pass are rebuilt for what can change them: any
// write of the room's stored rows (a sync, or an operation writing the store
// itself), the saved-messages room moving, and time for pins that expire.
TEST_F(SyncPasses, KeptRoomEntriesFollowEveryChange) {
  const auto entries = [this] {
    RoomEntryList out;
    asio::co_spawn(io, room_entry_list(session), [&](std::exception_ptr e, RoomEntryList v) {
      if (!e) out = std::move(v);
    });
    io.restart();
    io.run();
    return out;
  };
  // Hands back the shared pointer itself, so a test can compare identity: an equal pointer means
  // the entry was kept, not built again with the same content. An unknown id gives an empty
  // pointer.
  const auto of = [](const RoomEntryList& list, const std::string& id) {
    for (const auto& r : list)
      if ((*r)["id"] == id) return r;
    return std::shared_ptr<const json>();
  };
  // Returns a copy of the JSON, which outlives the list it came from. The id must be in the list,
  // because the pointer is dereferenced unchecked.
  const auto entry = [&](const std::string& id) { return *of(entries(), id); };
  const auto apply = [this](json joined) {
    return session.client->process_sync(
        json{{"next_batch", "s" + std::to_string(++batch)}, {"rooms", {{"join", joined}}}});
  };
  ASSERT_EQ(entry(kGroup)["name"], session.client->display_name(kGroup));

  // A sync that touched the room builds it again; the others stay as they were.
  const RoomEntryList before = entries();
  json renamed = json::object();
  renamed[kGroup] = joined_room({state("m.room.name", "", {{"name", "Новое имя"}})});
  apply(renamed);
  const RoomEntryList after = entries();
  EXPECT_EQ((*of(after, kGroup))["name"], "Новое имя");
  // Both checks compare pointers: the direct room's entry is the same object as before, the
  // group's is a new one.
  EXPECT_EQ(of(after, kDirect), of(before, kDirect));
  EXPECT_NE(of(after, kGroup), of(before, kGroup));

  // A write outside a sync (as an operation makes one) counts the same.
  session.client->store().transaction([&] {
    apply(json{{kGroup, joined_room({state("m.room.name", "", {{"name", "Ещё имя"}})})}});
  });
  EXPECT_EQ(entry(kGroup)["name"], "Ещё имя");

  EXPECT_EQ(entry(kDirect)["saved"], false);
  // Nothing is written to the store here, so the entry can't be kept on the strength of unchanged
  // rows alone.
  session.saved_room_id = kDirect;
  EXPECT_EQ(entry(kDirect)["saved"], true);

  // A pin that expires in a moment is dropped by a pass after it, with no sync.
  const std::uint64_t soon = now_millis() + 300;
  json pins = json::object();
  pins[kGroup] = joined_room({state("m.room.pinned_events", "",
                                    {{"pinned", {"$a:localhost", "$b:localhost"}},
                                     {"app.kiv.pin_expiry", {{"$b:localhost", soon}}}})});
  apply(pins);
  EXPECT_EQ(entry(kGroup)["pinned"].size(), 2u);
  while (now_millis() <= soon) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // "$a" has no expiry and stays.
  EXPECT_EQ(entry(kGroup)["pinned"], json::array({"$a:localhost"}));
}

TEST(Introductions, StoreKeepsTheFirstAndChecksTexts) {
  const fs::path dir = fs::temp_directory_path() / ("kiv-intro-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ::setenv("KIV_SECRET_KEY_FILE",
           (fs::temp_directory_path() / ("kiv-intro-key-" + std::to_string(::getpid()))).c_str(),
           1);
  EXPECT_FALSE(load_introduction(dir, "!r:x"));
  // A read that finds nothing must not create the directory either.
  EXPECT_FALSE(fs::exists(dir));
  store_introduction(dir, "!r:x", {"@a:x", "first"});
  store_introduction(dir, "!r:x", {"@b:x", "second"});
  EXPECT_EQ(load_introduction(dir, "!r:x")->body, "first");
  // The sender comes before the body, not in the sorted order that a default nlohmann::json object
  // would give, and the quote in the text is escaped.
  EXPECT_EQ(serialize_introduction({"@a:x", "q\""}), R"({"sender":"@a:x","body":"q\""})");
  EXPECT_THROW(parse_introduction(R"({"sender":"@a:x"})"), std::exception);
  // Text after the closing brace makes the whole input invalid, even though the object before it
  // is complete.
  EXPECT_THROW(parse_introduction(R"({"sender":"@a:x","body":"b"} x)"), std::exception);
  // 500 Cyrillic letters take 1,000 bytes and still pass, so the limit counts characters.
  const std::string five_hundred = repeat("ж", 500);
  EXPECT_TRUE(valid_introduction_text(five_hundred));
  EXPECT_FALSE(valid_introduction_text(five_hundred + "ж"));
  // U+3000 is the ideographic space. It counts as blank like the ASCII ones, so a text made up of
  // such characters is refused.
  EXPECT_FALSE(valid_introduction_text("\u3000 \t"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kiv::worker
