// Sending texts, reactions, call signals, deletions and clear markers through
// the real worker against the test homeserver, with a matrix-js-sdk peer
// that decrypts what arrives and reads its relations.
#include "messages/deletion.hpp"
#include "messages/mentions.hpp"
#include "messages/reactions.hpp"
#include "messages/room_send.hpp"
#include "servers/send_rules.hpp"
#include "process/child_process.hpp"
#include "workerharness/worker_harness.hpp"

#include "peer_cli.hpp"
#include "worker_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace {

using json = nlohmann::json;
using kiv::testing::ChildProcess;
using kiv::testing::WorkerHarness;
using namespace kiv::worker::testing;
using namespace std::chrono_literals;

// The worker under test signs in as anna and bob is driven by the separate peer client. Carol has
// an account but is in no room until a test joins her, so she stands for a known user who is not a
// member.
const std::string kAnna = "@anna:localhost";
const std::string kBob = "@bob:localhost";
const std::string kCarol = "@carol:localhost";
const std::string kChannel = "t-AbCdEfGhIjKlMnOpQrSt";
const std::string kThumbs = "\xF0\x9F\x91\x8D";
// Six bytes. The refusal table sends just the first three of them and expects an error, so the
// whole sequence has to match.
const std::string kHeart = "\xE2\x9D\xA4\xEF\xB8\x8F";

// Each test gets its own harness with the worker signed in as anna and a peer logged in as bob.
// Requests go to the worker as JSON through op(), and results are checked from two sides: what
// bob's client decrypts, and what the homeserver stores. The worker's knowledge of a room is only
// as fresh as its last sync(), so the helpers sync after changing a room, while some tests leave
// the sync out on purpose.
class Sending : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before anything is created and GoogleTest then does not run the
    // test body, so no test meets a null bob.
    if (!peer_available()) {
      GTEST_SKIP() << "testing/peer/node_modules is missing (run scripts/setup)";
    }
    // The accounts have to exist before either side logs in. The logins in these tests use "pw-"
    // plus the user name as the password.
    add_user(harness, "anna");
    add_user(harness, "bob", {{"displayname", "Bob"}});
    add_user(harness, "carol");
    const json signed_in = sign_in(harness, account_dir(harness), "anna");
    // A fatal failure here also keeps the test body from running, so tests may take a signed-in
    // worker for granted.
    ASSERT_TRUE(signed_in.contains("value")) << signed_in;
    bob = std::make_unique<Peer>(harness);
    bob->call({{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}});
  }

  // Returns the raw reply. value() and error() build on it: each sends the request once and hands
  // request and reply to the checker for the outcome the test expects.
  json op(json line) { return harness.request(std::move(line)); }
  json value(const json& line) { return value_of(line, op(line)); }
  std::string error(const json& line) { return error_of(line, op(line)); }
  // Tests call this after changing a room behind the worker's back; until then the worker still
  // holds the older picture of that room.
  void sync() { value({{"op", "sync"}}); }

  // A room made as /createRoom would, with the given members joined and
  // known to the worker.
  std::string room(const std::string& creator, json body, const std::vector<std::string>& joiners) {
    // The body is moved on, so a caller's temporary is used up. The sync afterwards is what makes
    // the returned id usable in worker requests.
    const std::string id = make_room(harness, creator, std::move(body), joiners);
    sync();
    return id;
  }
  // The one-to-one chat with bob, made by bob's own client.
  std::string direct_with_bob() {
    // Bob invites anna and marks the room as direct, with encryption set from its first state, so
    // the worker meets it as a chat that somebody else started.
    const json made = bob->call(
        {{"op", "createRoom"},
         {"options",
          {{"invite", {kAnna}}, {"is_direct", true}, {"initial_state", encrypted_state()}}}});
    const std::string id = made["room_id"].get<std::string>();
    // Creating the room leaves anna merely invited. The join is made through the harness control
    // interface, not by the worker, which is why a sync must follow.
    harness.control("POST", "rooms/" + id + "/membership",
                    {{"user_id", kAnna}, {"membership", "join"}});
    sync();
    return id;
  }
  // The type in creation_content is what makes this room a server. Anna creates it, so the
  // worker's account is its owner, and bob is the one other member.
  std::string server_with_bob() {
    return room(kAnna,
                {{"creation_content", {{"type", "app.kiv.server"}}},
                 {"name", "Клуб"},
                 {"initial_state", encrypted_state()}},
                {kBob});
  }
  // Puts an event into the room as any sender, bypassing both clients, and returns its id. It does
  // not sync, so the caller decides when the worker may learn of it.
  std::string inject(const std::string& room_id, const std::string& sender, const std::string& type,
                     json content, std::optional<std::string> state_key = std::nullopt) {
    json body = {{"sender", sender}, {"type", type}, {"content", std::move(content)}};
    // Tests whether a key was given, not whether it has text. An empty string therefore still
    // makes a state event, as the roles and power levels need, while nullopt makes an ordinary
    // message event.
    if (state_key) body["state_key"] = *state_key;
    return harness.control("POST", "rooms/" + room_id + "/events", body)["event_id"]
        .get<std::string>();
  }
  // A message bob's client sends encrypted, once the worker can decrypt it.
  std::string from_bob(const std::string& room_id, json content) {
    // Bob's client sends in the clear until it has seen the room's encryption.
    bob->call({{"op", "waitEncrypted"}, {"room", room_id}});
    const std::string id =
        bob->call({{"op", "send"}, {"room", room_id}, {"content", content}})["event_id"];
    // Without this sync the worker would not yet know the event when a test reacts to it, edits it
    // or deletes it.
    sync();
    return id;
  }
  // Sends as anna under a fresh transaction id, "kiv-1" for the first call and "kiv-2" for the
  // next, so two calls with the same text are two events. Tests about resending build their
  // request by hand instead.
  std::string send(const std::string& room_id, const std::string& body,
                   json extra = json::object()) {
    json line = {{"op", "send"},
                 {"room", room_id},
                 {"body", body},
                 {"txn", "kiv-" + std::to_string(++txn_)}};
    // A caller that passes {} hands over a JSON null, not an empty object, and update() throws on
    // a null. Keys in extra replace those set above.
    if (extra.is_object()) line.update(extra);
    return value(line).get<std::string>();
  }

  // Every event the homeserver stores for the room, in order.
  json stored_events(const std::string& room_id) {
    // Read through the control interface, so the result is the server's own copy and involves
    // neither client's decryption or cache.
    return harness.control("GET", "rooms/" + room_id)["events"];
  }
  // One of them, as any client would get it.
  json server_event(const std::string& room_id, const std::string& event_id) {
    for (const auto& e : stored_events(room_id)) {
      if (e["event_id"] == event_id) return e;
    }
    // An unknown id yields JSON null, which makes a comparison in the calling test fail instead of
    // throwing here.
    return nullptr;
  }
  // Every message event the worker put into the room, as the server keeps it.
  std::vector<json> sent_by_anna(const std::string& room_id) {
    std::vector<json> out;
    for (const auto& e : stored_events(room_id)) {
      // State events are left out because they carry a state_key, and redactions because they are
      // not encrypted. The callers can then demand that what remains is of type m.room.encrypted.
      if (e["sender"] == kAnna && !e.contains("state_key") && e["type"] != "m.room.redaction")
        out.push_back(e);
    }
    return out;
  }
  // Room writes of the worker: message events and redactions.
  std::size_t writes() {
    // The path pattern covers message sends and redactions but not state changes, and the PUT test
    // drops other methods on the same paths. Tests compare the count before and after a refused
    // request, taking the first count after their own setup sends.
    std::size_t n = 0;
    for (const auto& r : harness.requests_seen("/rooms/[^/]+/(send|redact)/")) {
      if (r["method"] == "PUT") ++n;
    }
    return n;
  }

  // Members are destroyed in reverse order, so the peer, which was built on the harness, goes away
  // before it.
  WorkerHarness harness;
  std::unique_ptr<Peer> bob;
  // Starts at 0 for each test, since GoogleTest builds a new fixture object every time.
  int txn_ = 0;
};

// Anna sends one message of each kind and the contents are read back twice: decrypted by bob for
// the exact payload, then from the server to see what is left outside the ciphertext.
TEST_F(Sending, TextsRepliesEditsMentionsAndGifsReachThePeer) {
  const std::string chat = direct_with_bob();

  // A resend under the same transaction id is the same event.
  const json first = {{"op", "send"}, {"room", chat}, {"body", "Привет, Боб"}, {"txn", "kiv-1-7"}};
  // The identical request goes out twice, transaction id included. Equal event ids and one stored
  // event show that the repeat added nothing.
  const std::string hello = value(first).get<std::string>();
  EXPECT_EQ(value(first), hello);
  EXPECT_EQ(sent_by_anna(chat).size(), 1u);

  // Answers the first message, and its own id serves as the unused reply target of the edit that
  // follows.
  const std::string reply = send(chat, "ответ", {{"replyTo", hello}});
  // With both, the message is an edit and carries no reply.
  const std::string edit = send(chat, "Привет, Боб!", {{"editOf", hello}, {"replyTo", reply}});
  // Bob is named twice, once in capitals with a full stop after it and once by full id, and must
  // still be listed once. Anna names herself, which must add nobody.
  const std::string mention = send(chat, "@BOB. и @bob:localhost, и @anna", {});
  // Three spaces are a valid body and are not trimmed, whereas the empty string is refused in the
  // bad-input test.
  const std::string spaces = send(chat, "   ");
  // The media link is acceptable but the source has 161 characters. The GIF must survive with its
  // source set to null.
  const std::string gif = send(
      chat, "смотри",
      {{"gif",
        {{"media", "https://static.klipy.com/g/cat.gif"}, {"source", std::string(161, 's')}}}});
  // The same link over http instead of https. Here the whole GIF is dropped, yet the text still
  // goes out.
  const std::string no_gif =
      send(chat, "без гифки", {{"gif", {{"media", "http://static.klipy.com/g/cat.gif"}}}});
  // 4000 letters of two bytes each, exactly at the limit. It shows that characters are counted,
  // not bytes; one letter more is refused in the bad-input test.
  const std::string cyrillic = send(chat, [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "ж";
    return s;
  }());

  const json got_hello = bob->event_by_id(chat, hello);
  // Comparing the whole content also shows that a plain text gets no extra keys, such as an empty
  // mention list or relation.
  EXPECT_EQ(got_hello["content"], json({{"body", "Привет, Боб"}, {"msgtype", "m.text"}}));
  EXPECT_EQ(got_hello["sender"], kAnna);
  EXPECT_TRUE(got_hello["encrypted"].get<bool>());
  EXPECT_EQ(bob->event_by_id(chat, reply)["content"],
            json({{"body", "ответ"},
                  {"msgtype", "m.text"},
                  {"m.relates_to", {{"m.in_reply_to", {{"event_id", hello}}}}}}));
  // The outer body repeats the new text behind "* " for clients that do not know edits, and
  // m.new_content holds the clean text. The relation is m.replace alone, so the replyTo given with
  // it has vanished.
  EXPECT_EQ(bob->event_by_id(chat, edit)["content"],
            json({{"body", "* Привет, Боб!"},
                  {"msgtype", "m.text"},
                  {"m.new_content", {{"body", "Привет, Боб!"}, {"msgtype", "m.text"}}},
                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", hello}}}}));
  // The sender is never listed, whatever the body says.
  EXPECT_EQ(bob->event_by_id(chat, mention)["content"]["m.mentions"], json({{"user_ids", {kBob}}}));
  EXPECT_EQ(bob->event_by_id(chat, spaces)["content"],
            json({{"body", "   "}, {"msgtype", "m.text"}}));
  EXPECT_EQ(bob->event_by_id(chat, gif)["content"]["app.kiv.klipy_gif"],
            json({{"media", "https://static.klipy.com/g/cat.gif"}, {"source", nullptr}}));
  EXPECT_FALSE(bob->event_by_id(chat, no_gif)["content"].contains("app.kiv.klipy_gif"));
  // size() counts bytes, so 4000 letters at two bytes each give 8000.
  EXPECT_EQ(bob->event_by_id(chat, cyrillic)["content"]["body"].get<std::string>().size(), 8000u);

  // The homeserver holds each of them only as ciphertext.
  const auto stored = sent_by_anna(chat);
  // Hello, reply, edit, mention, spaces, both GIF messages and the long text make eight. The
  // resend of hello must not appear as a ninth.
  EXPECT_EQ(stored.size(), 8u);
  for (const auto& e : stored) {
    EXPECT_EQ(e["type"], "m.room.encrypted") << e;
    EXPECT_FALSE(e["content"].contains("body")) << e;
    EXPECT_EQ(e["content"]["algorithm"], "m.megolm.v1.aes-sha2");
  }
  // The relation stays readable beside the ciphertext, so the server can link the edit to its
  // target without being able to read the text.
  EXPECT_EQ(server_event(chat, edit)["content"]["m.relates_to"],
            json({{"rel_type", "m.replace"}, {"event_id", hello}}));
}

// Walks one chat through the smaller operations in sequence. The order matters: the clear state is
// read before any marker exists, then after anna's marker, then after bob's newer one.
TEST_F(Sending, ReactionsCallSignalsDeletionAndClearing) {
  const std::string chat = direct_with_bob();
  // The reactions below need a target that the worker has already decrypted, which from_bob
  // ensures.
  const std::string from_peer = from_bob(chat, {{"msgtype", "m.text"}, {"body", "как дела?"}});

  // With no marker in the room the answer is null, not an object with default values.
  EXPECT_EQ(value({{"op", "clearOrvoState"}, {"room", chat}}), nullptr);

  EXPECT_EQ(value({{"op", "react"},
                   {"room", chat},
                   {"event", from_peer},
                   {"emoji", kHeart},
                   {"active", true}}),
            nullptr);
  // The string "true" is not the boolean true, so this request takes the reaction back. The wait
  // for an event with active false further down confirms it.
  EXPECT_EQ(value({{"op", "react"},
                   {"room", chat},
                   {"event", from_peer},
                   {"emoji", kHeart},
                   {"active", "true"}}),
            nullptr);
  // Three inputs are corrected instead of refused: "Video" is not a known kind and becomes
  // "audio", a ring names its sender as initiator although bob was given, and the duration is left
  // out. Capital A in the key is allowed and kept.
  EXPECT_EQ(value({{"op", "callSignal"},
                   {"room", chat},
                   {"call", "call-" + std::string(32, 'A')},
                   {"action", "ring"},
                   {"kind", "Video"},
                   {"initiator", kBob},
                   {"duration", 30}}),
            nullptr);
  // For an end signal the given initiator is kept when it is a member of the chat, and a duration
  // of 100000 is cut to 86400.
  EXPECT_EQ(value({{"op", "callSignal"},
                   {"room", chat},
                   {"call", "call-" + std::string(32, 'a')},
                   {"action", "end"},
                   {"kind", "video"},
                   {"initiator", kBob},
                   {"duration", 100000}}),
            nullptr);
  // Carol is not in the chat and 12.5 is not a whole number. Both fields are dropped while the
  // signal itself is still sent.
  EXPECT_EQ(value({{"op", "callSignal"},
                   {"room", chat},
                   {"call", "call-" + std::string(32, 'b')},
                   {"action", "end"},
                   {"initiator", kCarol},
                   {"duration", 12.5}}),
            nullptr);
  // Anna cannot decline a call she started, so the initiator she gives is replaced by bob.
  EXPECT_EQ(value({{"op", "callSignal"},
                   {"room", chat},
                   {"call", "call-" + std::string(32, 'c')},
                   {"action", "decline"},
                   {"initiator", kAnna}}),
            nullptr);

  // Builds a predicate for the peer's event search. It matches anna's events alone, as bob sends
  // similar ones into the same room, and applies the further test when one is given. Both
  // arguments are captured by copy, so the predicate stays usable after this call returns.
  auto of_type = [](const std::string& msgtype, std::function<bool(const json&)> more = {}) {
    return [msgtype, more](const json& e) {
      return e["sender"] == kAnna && e["content"].value("msgtype", "") == msgtype &&
             (!more || more(e["content"]));
    };
  };
  // Both reactions have the same target and emoji, so active is what tells them apart. A missing
  // field reads as null and matches neither search.
  const json set = bob->event(chat, of_type("app.kiv.reaction", [](const json& c) {
                                return c.value("active", json()) == true;
                              }));
  EXPECT_EQ(set["content"], json({{"active", true},
                                  {"body", ""},
                                  {"emoji", kHeart},
                                  {"msgtype", "app.kiv.reaction"},
                                  {"target", from_peer}}));
  // The content is not compared again; finding such an event is the point.
  bob->event(chat, of_type("app.kiv.reaction",
                           [](const json& c) { return c.value("active", json()) == false; }));

  // Finds a call signal by the last character of its key. The keys above end in A, a, b and c, and
  // the comparison respects case, so the first two are not confused.
  const auto call = [&](char digit) {
    return bob->event(chat, of_type("app.kiv.call", [digit](const json& c) {
                        const std::string key = c.value("call", std::string());
                        return !key.empty() && key.back() == digit;
                      }))["content"];
  };
  // The whole content is compared, so a duration that slipped through on a ring would fail here.
  EXPECT_EQ(call('A'), json({{"action", "ring"},
                             {"body", ""},
                             {"call", "call-" + std::string(32, 'A')},
                             {"initiator", kAnna},
                             {"kind", "audio"},
                             {"msgtype", "app.kiv.call"},
                             {"recipient", kBob}}));
  EXPECT_EQ(call('a'), json({{"action", "end"},
                             {"body", ""},
                             {"call", "call-" + std::string(32, 'a')},
                             {"duration", 86400},
                             {"initiator", kBob},
                             {"kind", "video"},
                             {"msgtype", "app.kiv.call"},
                             {"recipient", kBob}}));
  const json third = call('b');
  // Invalid optional fields must be absent, not sent as null or zero.
  EXPECT_FALSE(third.contains("initiator"));
  EXPECT_FALSE(third.contains("duration"));
  EXPECT_EQ(call('c')["initiator"], kBob);

  // Deleting: any well-formed id of a one-to-one chat is redacted as asked.
  const std::string mine = send(chat, "удали меня");
  EXPECT_EQ(value({{"op", "deleteMessage"}, {"room", chat}, {"event", mine}}), nullptr);
  // Waits until bob's client itself sees the message as redacted, which shows that the deletion
  // reached the other side.
  bob->event(chat, [&](const json& e) { return e["event_id"] == mine && e["redacted"] == true; });

  // Clearing: the marker refers to the creation event; its time is the server's.
  const json cleared = value({{"op", "clearOrvo"}, {"room", chat}, {"hide", "yes"}});
  ASSERT_TRUE(cleared.is_object()) << cleared;
  EXPECT_EQ(cleared["hide"], false);
  const json marker = bob->event(chat, of_type("app.kiv.clear_history"));
  EXPECT_EQ(marker["content"]["m.relates_to"]["rel_type"], "m.reference");
  // The time in the reply must equal the one the server stamped on the marker event, so a value
  // taken from the worker's own clock would not do.
  EXPECT_EQ(cleared["through"], server_event(chat, marker["event_id"])["origin_server_ts"]);
  // Reading the state back must give the same object that the clearing returned, both hide and
  // through.
  EXPECT_EQ(value({{"op", "clearOrvoState"}, {"room", chat}}), cleared);

  // The newest marker wins, whoever sent it; one this device cannot read is passed over.
  const std::string create_id = [&] {
    const json events = stored_events(chat);
    // The creation event is looked up because bob's hand-made markers have to refer to the same
    // event as the worker's own. An empty string comes back if there is none.
    for (const auto& e : events) {
      if (e["type"] == "m.room.create") return e["event_id"].get<std::string>();
    }
    return std::string();
  }();
  from_bob(chat, {{"msgtype", "app.kiv.clear_history"},
                  {"body", ""},
                  {"hide", true},
                  {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", create_id}}}});
  const json by_bob = value({{"op", "clearOrvoState"}, {"room", chat}});
  EXPECT_EQ(by_bob["hide"], true);
  // This event has the marker's relation in the clear but a ciphertext that cannot be decrypted.
  // It is newer than bob's real marker, so taking it by position alone would change the answer.
  inject(chat, kBob, "m.room.encrypted",
         {{"algorithm", "m.megolm.v1.aes-sha2"},
          {"ciphertext", "AAAA"},
          {"session_id", "s"},
          {"sender_key", "k"},
          {"device_id", "BOBDEV"},
          {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", create_id}}}});
  EXPECT_EQ(value({{"op", "clearOrvoState"}, {"room", chat}}), by_bob);

  // Reactions, call signals and the clear marker are checked along with the text: not one of them
  // may reach the server in readable form.
  for (const auto& e : sent_by_anna(chat)) {
    EXPECT_EQ(e["type"], "m.room.encrypted") << e;
    EXPECT_FALSE(e["content"].contains("body")) << e;
  }
}

// First builds each kind of room, channel and event that a request might wrongly refer to, then
// runs a table of requests that must each fail with one exact code and leave no trace in a room.
TEST_F(Sending, BadInputIsRefusedAndNothingIsSent) {
  const std::string chat = direct_with_bob();
  const std::string server = server_with_bob();
  const std::string group = room(
      kAnna,
      {{"creation_content", {{"type", "app.kiv.group"}}}, {"initial_state", encrypted_state()}},
      {});
  // The harness does not join anna here, so this room stays an invitation. It tells apart the
  // checks that depend on membership.
  const std::string invited = bob->call(
      {{"op", "createRoom"},
       {"options", {{"invite", {kAnna}}, {"initial_state", encrypted_state()}}}})["room_id"];
  sync();
  const std::string private_channel = "t-PrivateChannel0000A";
  const std::string gone_channel = "t-DeletedChannel0000A";
  // Channels are state events keyed by channel id. The three differ in one point each: this one is
  // ordinary, the next points to a child room and so is private, and the last is marked as
  // deleted.
  inject(server, kAnna, "app.kiv.text_channel", {{"name", "новости"}}, kChannel);
  inject(server, kAnna, "app.kiv.text_channel", {{"name", "тайное"}, {"childRoom", group}},
         private_channel);
  inject(server, kAnna, "app.kiv.text_channel", {{"deleted", true}}, gone_channel);

  const std::string own = send(chat, "моё");
  // An edit has an event id of its own, which the table uses to show that an edit cannot be edited
  // again.
  const std::string own_edit = send(chat, "моё!", {{"editOf", own}});
  const std::string peers = from_bob(chat, {{"msgtype", "m.text"}, {"body", "чужое"}});
  const std::string in_channel = send(server, "в канале", {{"channel", kChannel}});
  const std::string in_general = send(server, "в общем");
  // Well formed on the outside but impossible to decrypt, so the worker knows that the event
  // exists without knowing what it is.
  const std::string undecryptable = inject(chat, kBob, "m.room.encrypted",
                                           {{"algorithm", "m.megolm.v1.aes-sha2"},
                                            {"ciphertext", "AAAA"},
                                            {"session_id", "s"},
                                            {"sender_key", "k"},
                                            {"device_id", "BOBDEV"}});
  // Brings the injected channels and the undecryptable event to the worker, so that the refusals
  // rest on what these are and not on their being unknown.
  sync();
  const std::string long_body = [] {
    std::string s;
    // One letter above the limit of 4000.
    for (int i = 0; i < 4001; ++i) s += "ж";
    return s;
  }();
  const json good_gif = {{"media", "https://static.klipy.com/g/cat.gif"}};

  // what is the label printed when a case fails, and code is the exact error text expected.
  struct Case {
    const char* what;
    json request;
    const char* code;
  };
  // Each send that has a txn uses a different one, so no request can pass as a resend of an
  // earlier one. Some cases also fix the order of checks: the call in a group has a malformed key
  // too, yet must report the group, and the delete in an invitation names an event of another
  // room, yet must report "unencrypted". Many codes are deliberately broad: an unknown, a private
  // and a removed channel all give "group unavailable".
  const Case cases[] = {
      {"body over 4000 characters",
       {{"op", "send"}, {"room", chat}, {"body", long_body}, {"txn", "t1"}},
       "unavailable"},
      {"empty body", {{"op", "send"}, {"room", chat}, {"body", ""}, {"txn", "t2"}}, "unavailable"},
      {"body not a text",
       {{"op", "send"}, {"room", chat}, {"body", 5}, {"txn", "t3"}},
       "unavailable"},
      {"no txn", {{"op", "send"}, {"room", chat}, {"body", "x"}}, "unavailable"},
      {"unknown room",
       {{"op", "send"}, {"room", "!nope:localhost"}, {"body", "x"}, {"txn", "t4"}},
       "unavailable"},
      {"room not a room id",
       {{"op", "send"}, {"room", "nope"}, {"body", "x"}, {"txn", "t5"}},
       "unavailable"},
      {"only invited",
       {{"op", "send"}, {"room", invited}, {"body", "x"}, {"txn", "t6"}},
       "unencrypted"},
      {"edit of the peer's message",
       {{"op", "send"}, {"room", chat}, {"body", "x"}, {"txn", "t7"}, {"editOf", peers}},
       "invalid edit target"},
      {"edit of an edit",
       {{"op", "send"}, {"room", chat}, {"body", "x"}, {"txn", "t8"}, {"editOf", own_edit}},
       "invalid edit target"},
      {"edit target not an event id",
       {{"op", "send"}, {"room", chat}, {"body", "x"}, {"txn", "t9"}, {"editOf", "x"}},
       "invalid edit target"},
      {"edit of another channel's message",
       {{"op", "send"}, {"room", server}, {"body", "x"}, {"txn", "t10"}, {"editOf", in_channel}},
       "invalid edit target"},
      {"edit with a GIF",
       {{"op", "send"},
        {"room", chat},
        {"body", "x"},
        {"txn", "t11"},
        {"editOf", own},
        {"gif", good_gif}},
       "unavailable"},
      {"reply target not an event id",
       {{"op", "send"}, {"room", chat}, {"body", "x"}, {"txn", "t12"}, {"replyTo", "x"}},
       "unavailable"},
      {"reply to an event of another room",
       {{"op", "send"}, {"room", server}, {"body", "x"}, {"txn", "t13"}, {"replyTo", own}},
       "unavailable"},
      {"reply into another channel",
       {{"op", "send"},
        {"room", server},
        {"body", "x"},
        {"txn", "t14"},
        {"replyTo", in_general},
        {"channel", kChannel}},
       "unavailable"},
      {"malformed channel id",
       {{"op", "send"}, {"room", server}, {"body", "x"}, {"txn", "t15"}, {"channel", "t-short"}},
       "group unavailable"},
      {"unknown channel",
       {{"op", "send"},
        {"room", server},
        {"body", "x"},
        {"txn", "t16"},
        {"channel", "t-Unknown000000000000"}},
       "group unavailable"},
      {"private channel",
       {{"op", "send"},
        {"room", server},
        {"body", "x"},
        {"txn", "t17"},
        {"channel", private_channel}},
       "group unavailable"},
      {"removed channel",
       {{"op", "send"}, {"room", server}, {"body", "x"}, {"txn", "t18"}, {"channel", gone_channel}},
       "group unavailable"},
      {"channel outside a server",
       {{"op", "send"}, {"room", chat}, {"body", "x"}, {"txn", "t19"}, {"channel", kChannel}},
       "group unavailable"},
      {"bare heart",
       {{"op", "react"}, {"room", chat}, {"event", peers}, {"emoji", "\xE2\x9D\xA4"}},
       "unavailable"},
      {"emoji outside the six",
       {{"op", "react"}, {"room", chat}, {"event", peers}, {"emoji", "\xF0\x9F\x98\x80"}},
       "unavailable"},
      {"reaction to an undecryptable event",
       {{"op", "react"}, {"room", chat}, {"event", undecryptable}, {"emoji", kThumbs}},
       "unavailable"},
      {"reaction from general to a channel",
       {{"op", "react"}, {"room", server}, {"event", in_channel}, {"emoji", kThumbs}},
       "unavailable"},
      {"reaction target not an event id",
       {{"op", "react"}, {"room", chat}, {"event", "x"}, {"emoji", kThumbs}},
       "unavailable"},
      {"call in a group",
       {{"op", "callSignal"}, {"room", group}, {"call", "bad"}, {"action", "ring"}},
       "group permission"},
      {"call key of 31 digits",
       {{"op", "callSignal"},
        {"room", chat},
        {"call", "call-" + std::string(31, 'a')},
        {"action", "ring"}},
       "voice unavailable"},
      {"call key with a g",
       {{"op", "callSignal"},
        {"room", chat},
        {"call", "call-" + std::string(31, 'a') + "g"},
        {"action", "ring"}},
       "voice unavailable"},
      {"call action in capitals",
       {{"op", "callSignal"},
        {"room", chat},
        {"call", "call-" + std::string(32, 'a')},
        {"action", "Ring"}},
       "voice unavailable"},
      {"delete a malformed id",
       {{"op", "deleteMessage"}, {"room", chat}, {"event", "x"}},
       "unavailable"},
      {"delete in an invitation",
       {{"op", "deleteMessage"}, {"room", invited}, {"event", own}},
       "unencrypted"},
      {"delete from general in a channel",
       {{"op", "deleteMessage"}, {"room", server}, {"event", in_channel}, {"channel", "general"}},
       "unavailable"},
      {"clear a group", {{"op", "clearOrvo"}, {"room", group}}, "group permission"},
      {"clear state of a group", {{"op", "clearOrvoState"}, {"room", group}}, "group unavailable"},
      {"clear state of an invitation",
       {{"op", "clearOrvoState"}, {"room", invited}},
       "group unavailable"},
  };
  // Taken after the setup sends above, which are writes themselves.
  const std::size_t before = writes();
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.request), c.code) << c.what;
  }
  // Checked once after the loop. A mismatch shows that some request wrote, and the case labels do
  // not tell which one.
  EXPECT_EQ(writes(), before) << "a refused request wrote to a room";
}

// Follows one server room through its rules: role mentions, channel tags, deletion reasons, then
// the checks before a send that depend on state the worker may not have synced. Later steps build
// on the state left by earlier ones, so they cannot be reordered freely.
TEST_F(Sending, ServerChannelsRolesMutesAndMembers) {
  const std::string server = server_with_bob();
  inject(server, kAnna, "app.kiv.text_channel", {{"name", "новости"}}, kChannel);
  // The first role mixes bob, a user who is not in the room and a number, so the worker has to
  // filter the list. The second has odd spacing in its name and carol as a member, who has not
  // joined yet.
  inject(server, kAnna, "app.kiv.server_roles",
         {{"roles",
           {{{"id", std::string(20, 'a')},
             {"name", "Модераторы"},
             {"separate", false},
             {"members", {kBob, "@gone:localhost", 7}}},
            {{"id", std::string(20, 'b')},
             {"name", " Old  Guard "},
             {"separate", true},
             {"members", {kCarol}}}}}},
         "");
  sync();

  // A role named in any case, with trailing marks; members who left are not listed.
  const std::string general = send(server, "@роль:МОДЕРАТОРЫ! гляньте");
  EXPECT_EQ(bob->event_by_id(server, general)["content"]["m.mentions"],
            json({{"user_ids", {kBob}}}));
  // "old-guard" is the slug of " Old  Guard ". Its one member is not in the room, so the list
  // comes out empty but is still present.
  const std::string news = send(server, "свежее @роль:old-guard,", {{"channel", kChannel}});
  const json got_news = bob->event_by_id(server, news)["content"];
  EXPECT_EQ(got_news["app.kiv.channel"], kChannel);
  EXPECT_EQ(got_news["m.mentions"], json({{"user_ids", json::array()}}));
  const std::string reply = send(server, "ответ", {{"channel", kChannel}, {"replyTo", news}});
  EXPECT_EQ(bob->event_by_id(server, reply)["content"]["m.relates_to"]["m.in_reply_to"]["event_id"],
            news);

  // Reactions carry the channel of their target.
  EXPECT_EQ(value({{"op", "react"},
                   {"room", server},
                   {"channel", kChannel},
                   {"event", news},
                   {"emoji", kThumbs}}),
            nullptr);
  // The predicate looks at the type alone, which is enough because this is the first reaction in
  // the room.
  const json reaction = bob->event(server, [](const json& e) {
    return e["content"].value("msgtype", "") == "app.kiv.reaction";
  });
  EXPECT_EQ(reaction["content"]["app.kiv.channel"], kChannel);

  // Deleting names the message's own channel for the moderation log.
  const std::string plain_general = send(server, "метка");
  const std::string tagged_general =
      from_bob(server, {{"msgtype", "m.text"}, {"body", "x"}, {"app.kiv.channel", "general"}});
  const std::string undecryptable = inject(server, kBob, "m.room.encrypted",
                                           {{"algorithm", "m.megolm.v1.aes-sha2"},
                                            {"ciphertext", "AAAA"},
                                            {"session_id", "s"},
                                            {"sender_key", "k"},
                                            {"device_id", "BOBDEV"}});
  // The request names no channel, so the one in the reason has to come from the message itself.
  EXPECT_EQ(value({{"op", "deleteMessage"}, {"room", server}, {"event", news}}), nullptr);
  EXPECT_EQ(value({{"op", "deleteMessage"},
                   {"room", server},
                   {"event", plain_general},
                   {"channel", "general"}}),
            nullptr);
  EXPECT_EQ(value({{"op", "deleteMessage"}, {"room", server}, {"event", tagged_general}}), nullptr);
  // The content cannot be read, so its channel is unknown. The deletion still goes through, but
  // without a reason.
  EXPECT_EQ(value({{"op", "deleteMessage"}, {"room", server}, {"event", undecryptable}}), nullptr);
  std::map<std::string, json> reasons;
  const json events = stored_events(server);
  // Collects the reason of each redaction under the id of the event it removes. A redaction
  // without a reason is stored as null.
  for (const auto& e : events) {
    if (e["type"] == "m.room.redaction")
      reasons[e["redacts"]] = e["content"].value("reason", json());
  }
  EXPECT_EQ(reasons[news], "app.kiv.channel:" + kChannel);
  EXPECT_EQ(reasons[plain_general], "app.kiv.channel:general");
  EXPECT_EQ(reasons[tagged_general], "app.kiv.channel:general");
  EXPECT_EQ(reasons[undecryptable], nullptr);

  // Below the level for role mentions the message still goes out, without role members.
  inject(server, kAnna, "m.room.power_levels",
         {{"users", {{kAnna, 100}}}, {"events", {{"app.kiv.role_mention", 101}}}}, "");
  sync();
  const std::string low = send(server, "@роль:модераторы");
  EXPECT_EQ(bob->event_by_id(server, low)["content"]["m.mentions"],
            json({{"user_ids", json::array()}}));

  // History visibility changed on the server but not yet seen by the client.
  inject(server, kAnna, "m.room.history_visibility", {{"history_visibility", "joined"}}, "");
  const std::size_t before = writes();
  EXPECT_EQ(error({{"op", "send"}, {"room", server}, {"body", "x"}, {"txn", "hv"}}),
            "history sync pending");
  EXPECT_EQ(writes(), before);
  // Once the worker has caught up, the same kind of send succeeds, so the refusal was temporary.
  sync();
  send(server, "после синхронизации");

  // A running mute stops sends in the server and its private channels; 0 lifts it.
  const std::string channel_room = room(kAnna,
                                        {{"creation_content",
                                          {{"type", "app.kiv.private_text"},
                                           {"app.kiv.parent", server},
                                           {"app.kiv.channel", "t-PrivateChannel0000A"}}},
                                         {"initial_state", encrypted_state()}},
                                        {});
  // Wall-clock time in milliseconds since the epoch, because a mute is stored as a point in time
  // and not as a length.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Runs for 600000 ms, ten minutes, which is well beyond the rest of the test. The state key
  // names the muted user. No sync follows, yet the mute must take effect at once.
  inject(server, kAnna, "app.kiv.server_mute", {{"until", now + 600000}}, "user:" + kAnna);
  const std::size_t muted_before = writes();
  EXPECT_EQ(error({{"op", "send"}, {"room", server}, {"body", "x"}, {"txn", "m1"}}),
            "server muted");
  EXPECT_EQ(error({{"op", "send"}, {"room", channel_room}, {"body", "x"}, {"txn", "m2"}}),
            "server muted");
  EXPECT_EQ(error({{"op", "react"}, {"room", server}, {"event", general}, {"emoji", kThumbs}}),
            "server muted");
  EXPECT_EQ(writes(), muted_before);
  // An end time of 0 counts as no mute. The send into the private channel right after it proves
  // that the block is gone there too.
  inject(server, kAnna, "app.kiv.server_mute", {{"until", 0}}, "user:" + kAnna);
  send(channel_room, "снова можно");

  // A member the client has not seen join yet.
  harness.control("POST", "rooms/" + server + "/membership",
                  {{"user_id", kCarol}, {"membership", "join"}});
  // Carol has joined on the server but the worker has not synced, so it must refuse to send to a
  // member list that it has not seen.
  const std::size_t members_before = writes();
  EXPECT_EQ(error({{"op", "send"}, {"room", server}, {"body", "x"}, {"txn", "g1"}}),
            "group membership changed");
  EXPECT_EQ(writes(), members_before);

  for (const auto& e : sent_by_anna(server)) {
    EXPECT_EQ(e["type"], "m.room.encrypted") << e;
    EXPECT_FALSE(e["content"].contains("body")) << e;
  }
}

// Measures time to show that the checks overlap, because a correct result alone would not reveal
// that they ran in sequence.
TEST_F(Sending, TheRoomSendChecksRunSideBySide) {
  const std::string server = server_with_bob();
  // Goes out before the delays are installed, so that only the second send is slowed.
  send(server, "первое");
  // Each independent check of the room-send step waits 9 s at the server:
  // one after another they would take 36 s, past the 35 s limit.
  for (const char* check :
       {"/state/m\\.room\\.encryption$", "/state/m\\.room\\.history_visibility$",
        "/state/app\\.kiv\\.server_mute/", "/joined_members$"}) {
    // Each pattern names one request of the send step, and the GET filter leaves the actual
    // sending PUT at full speed.
    harness.control("POST", "faults", {{"path", check}, {"method", "GET"}, {"delay_ms", 9000}});
  }
  // A steady clock, so that a change of the system time during the test cannot distort the result.
  const auto start = std::chrono::steady_clock::now();
  const std::string second = send(server, "второе");
  EXPECT_FALSE(second.empty());
  // Side by side the four delays cost about 9 s. A bound of 30 s leaves room for a slow machine
  // and still fails if the checks add up to 36 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// After sending, the worker fetches the event back and inspects the server's copy. The test
// replaces that answer with wrong copies and expects each to be reported as an error.
TEST_F(Sending, TheServersCopyMustBeMegolmCiphertextWithoutABody) {
  const std::string chat = direct_with_bob();
  struct Case {
    const char* what;
    int status;
    json body;
    const char* code;
  };
  // The accepted shape. Every variant below changes one thing in it, so a refusal can be traced to
  // that change.
  const json megolm = {
      {"type", "m.room.encrypted"},
      {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AAAA"}}}};
  json olm = megolm;
  olm["content"]["algorithm"] = "m.olm.v1.curve25519-aes-sha2";
  json with_body = megolm;
  // The value is null on purpose: the mere presence of the key is enough for a refusal.
  with_body["content"]["body"] = nullptr;
  json object_cipher = megolm;
  object_cipher["content"]["ciphertext"] = json::object();
  json plain = megolm;
  plain["type"] = "m.room.message";
  const Case cases[] = {
      {"Olm instead of Megolm", 200, olm, "unencrypted"},
      {"a body beside the ciphertext", 200, with_body, "unencrypted"},
      {"a ciphertext that is an object", 200, object_cipher, "unencrypted"},
      {"a plain message", 200, plain, "unencrypted"},
      {"not stored yet", 404, {{"errcode", "M_NOT_FOUND"}, {"error", "no"}}, "unavailable"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The fault answers GET requests for single events, so the send itself still reaches the room
    // untouched.
    harness.control("POST", "faults",
                    {{"path", "/rooms/[^/]+/event/"},
                     {"method", "GET"},
                     {"status", c.status},
                     {"body", c.body}});
    // A new id each time. With a reused one the server would return the earlier event and the
    // count after the loop would be too low.
    const std::string txn = "kiv-check-" + std::to_string(++n);
    EXPECT_EQ(error({{"op", "send"}, {"room", chat}, {"body", c.what}, {"txn", txn}}), c.code)
        << c.what;
    // Removed before the next round, so that each case meets its own answer and the last send
    // meets none.
    harness.control("DELETE", "faults");
  }
  // The event exists all the same: the check reports, it does not undo.
  EXPECT_EQ(sent_by_anna(chat).size(), std::size(cases));
  // With the faults gone an ordinary send works, so the failed checks leave the chat usable.
  EXPECT_TRUE(
      value({{"op", "send"}, {"room", chat}, {"body", "ok"}, {"txn", "kiv-check-ok"}}).is_string());
}

// The saved messages room has no second member, so texts work but a call has nobody to go to.
TEST_F(Sending, TheSavedMessagesRoomTakesTextsButNoCalls) {
  const std::string saved = value({{"op", "savedRoom"}}).get<std::string>();
  // The text names bob, who is not in this room, and must go out like any other.
  const std::string note = send(saved, "заметка @bob");
  EXPECT_EQ(server_event(saved, note)["type"], "m.room.encrypted");
  // The key and action are valid, so the refusal can only come from the missing peer.
  EXPECT_EQ(error({{"op", "callSignal"},
                   {"room", saved},
                   {"call", "call-" + std::string(32, 'a')},
                   {"action", "ring"}}),
            "wait for peer");
}

// Once the account has cross-signing and this device is not signed by it, the sending operations
// must stop before they write anything.
TEST_F(Sending, AnUnconfirmedOwnDeviceSendsNothing) {
  const std::string chat = direct_with_bob();
  // Fetched before the account changes, so that the reaction below has a valid target and can be
  // refused for one reason only.
  const std::string peers = from_bob(chat, {{"msgtype", "m.text"}, {"body", "привет"}});

  // Another device of the account turns on cross-signing; this one is not signed by it.
  ChildProcess other(kiv::testing::bin_dir() + "/kiv-matrix", {},
                     {{"KIV_HOMESERVER_URL", harness.server_url()},
                      {"KIV_EXTRA_CA_FILE", harness.server().ca_file()},
                      {"KIV_SECRET_KEY_FILE", (harness.data_dir() / "other.key").string()}});
  // One request line, one reply line, with up to 40 s to wait. A timeout gives JSON null, so the
  // assertions below fail instead of parsing nothing.
  const auto ask_other = [&](json line) {
    other.write(line.dump() + "\n");
    const auto text = other.read_line(40s);
    return text ? json::parse(*text) : json();
  };
  // The same account but a separate directory and key file, which makes this a second device and
  // not another session of the first.
  ASSERT_TRUE(ask_other({{"id", 1},
                         {"op", "login"},
                         {"directory", (harness.data_dir() / "other").string()},
                         {"server", harness.server_url()},
                         {"username", "anna"},
                         {"password", "pw-anna"}})
                  .contains("value"));
  // The whole reply is compared, so a reply that held an error instead of a null value would stop
  // the test here.
  ASSERT_EQ(ask_other({{"id", 2}, {"op", "enableAccountSecurity"}, {"password", "pw-anna"}}),
            json({{"id", 2}, {"value", nullptr}}));
  // This device learns of the account's new identity from its next syncs.
  sync();
  sync();

  const std::size_t before = writes();
  const json refused[] = {
      {{"op", "send"}, {"room", chat}, {"body", "x"}, {"txn", "u1"}},
      // The guard comes before every check of the message itself.
      {{"op", "send"}, {"room", chat}, {"body", ""}, {"txn", "u2"}},
      {{"op", "react"}, {"room", chat}, {"event", peers}, {"emoji", kThumbs}},
      {{"op", "callSignal"},
       {"room", chat},
       {"call", "call-" + std::string(32, 'a')},
       {"action", "ring"}},
      {{"op", "clearOrvo"}, {"room", chat}},
  };
  // The same error for each request shows one common guard: even the empty text, otherwise
  // "unavailable", has to report the device.
  for (const auto& line : refused) {
    EXPECT_EQ(error(line), "confirm own device") << line;
  }
  EXPECT_EQ(writes(), before);
}

// These tests call the rule functions directly, without worker or server, and pin down the edge
// cases that the tests above just touch.
TEST(SendingRules, RoleSlugsAndMentionMarkers) {
  using kiv::worker::role_mention_slugs;
  using kiv::worker::role_slug;
  // Letters become lower case, outer spaces go and a run of inner spaces turns into one hyphen.
  EXPECT_EQ(role_slug("  Old  Guard "), "old-guard");
  EXPECT_EQ(role_slug("Модераторы"), "модераторы");
  // The underscore is kept, the slash and the exclamation mark are dropped, and the gap left
  // around the slash still yields a single hyphen.
  EXPECT_EQ(role_slug("team_1 / ops!"), "team_1-ops");
  // A name without any usable character gives an empty slug.
  EXPECT_EQ(role_slug(" !? "), "");
  // Punctuation directly after a marker is cut off, a non-breaking space may stand before one, and
  // a bare "@роль" without a name adds nothing.
  EXPECT_EQ(role_mention_slugs("эй @роль:МОДЕРАТОРЫ!?, и\u00a0@роль:old-guard). @роль"),
            (std::set<std::string>{"модераторы", "old-guard"}));
  // Both the at sign and a name after the colon are required.
  EXPECT_TRUE(role_mention_slugs("роль:x @роль").empty());
}

// Thirty members are named, from @m100 to @m129, each in capitals and with a full stop after the
// name, to test matching and the cap together.
TEST(SendingRules, MentionedMembersInTheLibrarysOrderUpToTwentyFive) {
  std::vector<kiv::matrix::client::Member> joined;
  std::string body = "@anna";
  for (int i = 0; i < 30; ++i) {
    const std::string id = "@m" + std::to_string(100 + i) + ":localhost";
    joined.push_back({id, "join", std::nullopt, std::nullopt});
    body += " @M" + std::to_string(100 + i) + ".";
  }
  // The sender is put at index 3, inside the first 25. The last id kept is still @m124, so
  // skipping her does not use up a place.
  joined.insert(joined.begin() + 3, {kAnna, "join", std::nullopt, std::nullopt});
  const auto kept = kiv::worker::collect_mentioned_members(body, joined, kAnna, {});
  ASSERT_EQ(kept.size(), 25u);
  EXPECT_EQ(kept.front(), "@m100:localhost");
  EXPECT_EQ(kept.back(), "@m124:localhost");

  const std::vector<kiv::matrix::client::Member> two = {
      {kBob, "join", std::nullopt, std::nullopt}, {kCarol, "join", std::nullopt, std::nullopt}};
  // A token character after the localpart makes another name; a role adds its members.
  EXPECT_TRUE(kiv::worker::collect_mentioned_members("@bob_ hi", two, kAnna, {}).empty());
  // The text alone matches nobody, so carol comes from the role list. The other role member is not
  // among the joined ones and is dropped.
  EXPECT_EQ(
      kiv::worker::collect_mentioned_members("@bob_ hi", two, kAnna, {kCarol, "@gone:localhost"}),
      std::vector<std::string>{kCarol});
}

TEST(SendingRules, MutesLinkAccountAndSmallTexts) {
  using kiv::worker::mute_is_running;
  // A mute ends at the very moment it names: until 1000 at time 1000 is over, and 1001 is still
  // running.
  EXPECT_FALSE(mute_is_running({{"until", 1000}}, 1000));
  EXPECT_TRUE(mute_is_running({{"until", 1001}}, 1000));
  EXPECT_FALSE(mute_is_running({{"until", 0}}, 0));
  // A negative number, a fraction, a string and a missing field. 5000.5 and "5000" would lie in
  // the future by value, so it is their type that rules them out.
  for (const json& odd : {json({{"until", -5}}), json({{"until", 5000.5}}),
                          json({{"until", "5000"}}), json::object()}) {
    EXPECT_FALSE(mute_is_running(odd, 1000)) << odd;
  }

  // The list holds the sender, the link service account and bob. Just bob may remain as a peer
  // whose devices matter.
  std::vector<kiv::matrix::client::Member> joined;
  for (const char* id : {"@anna:localhost", "@kiv-link-service-bot:localhost", "@bob:localhost"}) {
    joined.push_back({id, "join", std::nullopt, std::nullopt});
  }
  EXPECT_EQ(kiv::worker::group_trust_peers(joined, kAnna), std::vector<std::string>{kBob});
  joined.push_back({"@eve:elsewhere.example", "join", std::nullopt, std::nullopt});
  // A member of another homeserver is not skipped like the link account; the whole call fails.
  EXPECT_THROW(kiv::worker::group_trust_peers(joined, kAnna), std::runtime_error);

  // Outside a server there is no tag, even if a channel is given. Inside one a missing channel
  // counts as "general".
  EXPECT_EQ(kiv::worker::channel_tag(false, kChannel), std::nullopt);
  EXPECT_EQ(kiv::worker::channel_tag(true, std::nullopt), "app.kiv.channel:general");
  // Case matters. The unknown kind gives nullopt here, and the call signal test shows such a call
  // going out as "audio".
  EXPECT_EQ(kiv::worker::call_kind(std::string("Video")), std::nullopt);
  EXPECT_EQ(kiv::worker::call_kind(std::string("video")), "video");
}

}  // namespace
