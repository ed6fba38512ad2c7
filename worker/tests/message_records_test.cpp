// Message records and the event readers, as tables over small JSON fixtures.
#include "messages/records.hpp"
#include "servers/room_kinds.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::worker {
namespace {

using matrix::client::Arrival;
using matrix::client::TimelineEvent;

// Events in these fixtures come from @bob, so they count as someone else's message unless a test
// sets the sender to this id.
const std::string kOwn = "@anna:localhost";
// Exactly 32 hex digits in both letter cases, as a call key needs. Tests lengthen it, shorten it
// or swap a digit to reach the refused neighbours.
const std::string kHex32 = "0123456789abcdef0123456789ABCDEF";

json ev(const std::string& text) { return json::parse(text); }

// A text message event around a content.
json text_event(json content) {
  // A msgtype given by the caller wins, and m.text fills in only when none was given. The content
  // is taken by value, so the caller's fixture stays unchanged.
  content["msgtype"] = content.value("msgtype", "m.text");
  return json{{"type", "m.room.message"},
              {"event_id", "$e1"},
              {"sender", "@bob:localhost"},
              {"origin_server_ts", 1000u},
              {"content", content}};
}

// An encrypted-file image event that yields an attachment record as it stands, so a test passes
// only the content members it wants to differ.
json file_event(json content) {
  json c = {{"msgtype", "m.image"},
            {"body", "cat.png"},
            {"file", {{"url", "mxc://localhost/a"}}},
            {"info", {{"size", 10u}, {"mimetype", "image/png"}, {"w", 4}, {"h", 3}}}};
  // The update is shallow: a given "info" replaces the whole default one, so passing only a size
  // also drops mimetype, w and h. A null value stays as a null member instead of removing it.
  c.update(content);
  return json{{"type", "m.room.message"},
              {"event_id", "$f1"},
              {"sender", "@bob:localhost"},
              {"origin_server_ts", 2000u},
              {"content", c}};
}

// Runs one event through history_record with defaults that let an ordinary message through:
// decrypted, no room type, no channel. Calls, reactions and channel filters are tested by changing
// one of these.
std::optional<json> in_history(const json& event,
                               std::optional<std::string> room_type = std::nullopt,
                               std::optional<std::string> channel = std::nullopt,
                               Arrival arrival = Arrival::decrypted) {
  const RecordContext ctx{"!r:localhost", std::move(room_type), std::move(channel), kOwn};
  return history_record(ctx, TimelineEvent{event, arrival, std::nullopt});
}

TEST(MessageRecords, UnreadableMessagesSayWhetherTheKeyWasWithheld) {
  const json encrypted = {
      {"type", "m.room.encrypted"},
      {"event_id", "$u1"},
      {"sender", "@bob:localhost"},
      {"origin_server_ts", 3000u},
      {"content",
       {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AwgA"}, {"session_id", "s"}}}};
  // The record expected for an event that cannot be read. The code is present as null when no
  // withheld code is passed in, and sender, id and timestamp come from the readable outer event.
  const json missing = {{"code", nullptr},
                        {"id", "$u1"},
                        {"reason", "missing"},
                        {"sender", "@bob:localhost"},
                        {"timestamp", 3000u}};
  json withheld = missing;
  withheld["code"] = "m.unverified";
  withheld["reason"] = "withheld";
  // Copies the encrypted event and sets one member by JSON pointer. Missing parents are created on
  // the way, which is how the redacted case gets its "unsigned" object, and dots stay part of a
  // key because only slashes separate steps.
  auto with = [&](const char* member, json value) {
    json e = encrypted;
    e[json::json_pointer(member)] = std::move(value);
    return e;
  };
  // Here code is the withheld code handed to the reader, and record is the whole expected answer,
  // with nullopt meaning that the event must leave no record. The reply row expects one while the
  // reaction and edit rows do not, so the kind of relation decides, not its presence.
  struct Case {
    const char* what;
    json event;
    Arrival arrival;
    std::optional<std::string> room_type;
    std::optional<std::string> code;
    std::optional<json> record;
  } cases[] = {
      {"missing", encrypted, Arrival::undecryptable, std::nullopt, std::nullopt, missing},
      {"withheld", encrypted, Arrival::undecryptable, kGroupRoomType, "m.unverified", withheld},
      {"decrypted", encrypted, Arrival::decrypted, std::nullopt, std::nullopt, std::nullopt},
      {"state", with("/state_key", ""), Arrival::undecryptable, std::nullopt, std::nullopt,
       std::nullopt},
      {"redacted", with("/unsigned/redacted_because", json::object()), Arrival::undecryptable,
       std::nullopt, std::nullopt, std::nullopt},
      {"no ciphertext", with("/content/ciphertext", 5), Arrival::undecryptable, std::nullopt,
       std::nullopt, std::nullopt},
      {"reaction", with("/content/m.relates_to", {{"rel_type", "m.annotation"}}),
       Arrival::undecryptable, std::nullopt, std::nullopt, std::nullopt},
      {"edit", with("/content/m.relates_to", {{"rel_type", "m.replace"}}), Arrival::undecryptable,
       std::nullopt, std::nullopt, std::nullopt},
      {"reply", with("/content/m.relates_to", {{"m.in_reply_to", {{"event_id", "$x"}}}}),
       Arrival::undecryptable, std::nullopt, std::nullopt, missing},
      {"server room", encrypted, Arrival::undecryptable, kServerRoomType, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const RecordContext ctx{"!r:localhost", c.room_type, std::nullopt, kOwn};
    // Comparing the optionals themselves checks both that a record exists and that its members
    // match exactly.
    EXPECT_EQ(undecryptable_record(ctx, TimelineEvent{c.event, c.arrival, std::nullopt}, c.code),
              c.record)
        << c.what;
  }
}

TEST(MessageRecords, TextRecordsAndTheirMembers) {
  // Scheme and host are in mixed case on purpose: the expected record below holds them in lower
  // case.
  const json gif = {{"media", "HTTPS://Static.Klipy.com/a/b.gif"}, {"source", "klipy"}};
  // A channel of 64 characters is still kept; the 65-character one further down becomes null.
  const json origin = {
      {"room", "!src:localhost"}, {"event", "$orig"}, {"channel", std::string(64, 'c')}};
  // One message carrying a reply, a GIF and a forward at once. Its body names @ANNA, yet
  // mentionsYou is expected to be false because the text is forwarded.
  const auto record =
      in_history(text_event({{"body", "hi @ANNA, there"},
                             {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$prev"}}}}},
                             {"app.kiv.klipy_gif", gif},
                             {"app.kiv.forwarded", {{"author", "Bob"}, {"origin", origin}}}}));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record,
            json::parse(R"({"body":"hi @ANNA, there","forwardedAuthor":"Bob",
        "forwardedOrigin":{"channel":")" +
                        std::string(64, 'c') + R"(","event":"$orig","room":"!src:localhost"},
        "gif":{"media":"https://static.klipy.com/a/b.gif","source":"klipy"},"id":"$e1","mentionsYou":false,
        "replyTo":"$prev","sender":"@bob:localhost","timestamp":1000})"));

  // Without a forward the body mention counts; text_message_record alone has no mentionsYou.
  const json plain = text_event({{"body", "hi @ANNA, there"}});
  EXPECT_EQ((*in_history(plain))["mentionsYou"], true);
  EXPECT_FALSE(text_message_record(plain)->contains("mentionsYou"));

  // Bad GIF URLs keep the text record with a null gif.
  for (const char* media : {"http://static.klipy.com/a.gif", "https://static.klipy.com/a.gif?x=1",
                            "https://static.klipy.com/a.gif#f", "https://static.klipy.com/a.GIF",
                            "https://evil.example/a.gif", "https://u@static.klipy.com/a.gif",
                            "https://static.klipy.com:8443/a.gif"}) {
    // Each URL fails for one reason: plain http, a query, a fragment, an upper-case extension, a
    // foreign host, user info, or a port other than 443.
    const auto r =
        text_message_record(text_event({{"body", "x"}, {"app.kiv.klipy_gif", {{"media", media}}}}));
    ASSERT_TRUE(r) << media;
    EXPECT_TRUE((*r)["gif"].is_null()) << media;
  }
  // Writing out the default https port is allowed, unlike :8443 above.
  EXPECT_TRUE(gif_record({{"media", "https://static.klipy.com:443/a.gif"}}));

  // A 65-byte channel keeps the origin; a bad event id drops it.
  json long_channel = origin;
  long_channel["channel"] = std::string(65, 'c');
  EXPECT_TRUE((*forwarded_origin(long_channel))["channel"].is_null());
  json bad_event = origin;
  bad_event["event"] = "not-an-id";
  EXPECT_FALSE(forwarded_origin(bad_event));

  // Missing fields: no record.
  for (const char* drop : {"event_id", "sender", "origin_server_ts"}) {
    // A fresh copy for each round, so only one field is missing at a time.
    json e = plain;
    e.erase(drop);
    EXPECT_FALSE(text_message_record(e)) << drop;
  }
  json negative = plain;
  // A timestamp that is present but negative is refused just like a missing one.
  negative["origin_server_ts"] = -5;
  EXPECT_FALSE(text_message_record(negative));
  json no_body = text_event({{"body", 5}});
  EXPECT_FALSE(text_message_record(no_body));
}

TEST(MessageRecords, Edits) {
  // The outer body is the fallback text "* fixed" and names nobody. The expected body and
  // mentionsYou can therefore only come from m.new_content, while editOf comes from the relation.
  const json edit =
      text_event({{"body", "* fixed"},
                  {"m.new_content", {{"msgtype", "m.text"}, {"body", "fixed @anna"}}},
                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$orig"}}}});
  EXPECT_EQ(*in_history(edit), json::parse(R"({"body":"fixed @anna","editOf":"$orig","id":"$e1",
        "mentionsYou":true,"sender":"@bob:localhost","timestamp":1000})"));
  json notice = edit;
  // Only the inner msgtype changes and the outer one stays m.text, so this shows that the new
  // content's type is checked too.
  notice["content"]["m.new_content"]["msgtype"] = "m.notice";
  EXPECT_FALSE(in_history(notice));
  json missing = edit;
  // Without the new content there is no falling back to the outer body: the edit gives no record.
  missing["content"].erase("m.new_content");
  EXPECT_FALSE(in_history(missing));
}

TEST(MessageRecords, Attachments) {
  // Index 19 is the highest album position accepted; album_ref refuses 20 below.
  const auto record = in_history(file_event(
      {{"app.kiv.caption", "a cat"}, {"app.kiv.album", {{"id", "alb-1"}, {"index", 19u}}}}));
  ASSERT_TRUE(record);
  // Values the event does not supply are written as null or false, not left out, so the exact
  // comparison covers durationMs, hasPreview, replyTo and both forwarded members.
  EXPECT_EQ(*record, json::parse(R"({"attachment":{"album":{"id":"alb-1","index":19},"audio":false,
        "durationMs":null,"hasPreview":false,"height":3,"image":true,"mime":"image/png","size":10,"video":false,
        "width":4},"body":"cat.png","caption":"a cat","forwardedAuthor":null,"forwardedOrigin":null,"id":"$f1",
        "replyTo":null,"sender":"@bob:localhost","timestamp":2000})"));

  // In this table a null "file" or "body" is a marker for the loop to erase that member, and
  // record says whether a record is expected at all.
  struct Case {
    const char* name;
    json content;
    bool record;
  };
  // The size limit is inclusive: kMaxAttachmentBytes passes and one byte more does not. Those rows
  // replace "info" whole, so they also show that a record needs no mimetype, width or height,
  // while the "no size" row shows that it does need a size.
  const Case cases[] = {
      {"at limit", {{"info", {{"size", kMaxAttachmentBytes}}}}, true},
      {"over limit", {{"info", {{"size", kMaxAttachmentBytes + 1}}}}, false},
      {"plain url", {{"file", nullptr}, {"url", "mxc://localhost/a"}}, false},
      {"no size", {{"info", {{"mimetype", "image/png"}}}}, false},
      {"other msgtype", {{"msgtype", "m.sticker"}}, false},
      {"filename wins", {{"filename", "real.png"}}, true},
      {"no name", {{"body", nullptr}}, false},
  };
  for (const auto& c : cases) {
    json content = c.content;
    json e = file_event(content);
    // Turns the null markers into truly absent members, since update() would otherwise leave
    // "file": null in the event.
    if (content.contains("file") && content["file"].is_null()) e["content"].erase("file");
    if (content.contains("body") && content["body"].is_null()) e["content"].erase("body");
    EXPECT_EQ(attachment_message_record(e).has_value(), c.record) << c.name;
  }
  // The table only proves that a record exists; this checks that the filename is shown instead of
  // the body "cat.png".
  EXPECT_EQ((*attachment_message_record(file_event({{"filename", "real.png"}})))["body"],
            "real.png");
  // An overlong caption is dropped to null without losing the attachment.
  EXPECT_TRUE((*attachment_message_record(
      file_event({{"app.kiv.caption", std::string(1001, 'x')}})))["caption"]
                  .is_null());
  // Three refusals: a space in the id, an index one past 19, and an id of 81 characters.
  EXPECT_FALSE(album_ref({{"id", "a b"}, {"index", 1u}}));
  EXPECT_FALSE(album_ref({{"id", "ok"}, {"index", 20u}}));
  EXPECT_FALSE(album_ref({{"id", std::string(81, 'a')}, {"index", 0u}}));
}

TEST(MessageRecords, CallsReactionsAndFilters) {
  // Builds a missed audio call with a valid key; members in extra replace the defaults, so each
  // check below changes only what it names.
  const auto call = [](json extra) {
    json c = {{"msgtype", "app.kiv.call"},
              {"call", "call-" + kHex32},
              {"action", "missed"},
              {"kind", "audio"}};
    c.update(extra);
    return json{{"type", "m.room.message"},
                {"event_id", "$c"},
                {"sender", "@bob:localhost"},
                {"origin_server_ts", 5u},
                {"content", c}};
  };
  // A duration of 86400 is the largest kept. The body is a fixed text chosen by the action, not
  // taken from the event, and the kind is stored under missedCall.
  EXPECT_EQ(*in_history(call({{"duration", 86400u}, {"initiator", "@bob:localhost"}})),
            json::parse(R"({"body":"Пропущенный звонок","callAction":"missed","callDuration":86400,
                  "callInitiator":"@bob:localhost","callKey":"call-)" +
                        kHex32 + R"(","id":"$c","missedCall":"audio",
                  "sender":"@bob:localhost","timestamp":5})"));
  // The missedCall member carries the kind of call for an ended one too, so its presence does not
  // mean that the call was missed.
  EXPECT_EQ((*in_history(call({{"action", "end"}, {"kind", "video"}})))["missedCall"], "video");
  EXPECT_EQ((*in_history(call({{"action", "decline"}})))["body"], "Отклонённый звонок");
  // One over the limit, negative, fractional and text durations each become null, and the call
  // still keeps its record.
  for (const json& d : {json(86401u), json(-1), json(1.5), json("10")}) {
    EXPECT_TRUE((*in_history(call({{"duration", d}})))["callDuration"].is_null()) << d;
  }
  // Ring and accept leave nothing in the history, unlike missed, end and decline.
  EXPECT_FALSE(in_history(call({{"action", "ring"}})));
  EXPECT_FALSE(in_history(call({{"action", "accept"}})));
  // Dropping the first digit leaves 31, one short of a valid key.
  EXPECT_FALSE(in_history(call({{"call", "call-" + kHex32.substr(1)}})));
  // The same content gives a record in a room without a type when decrypted; a group room, a plain
  // arrival or an undecryptable one each suppress it.
  EXPECT_FALSE(in_history(call(json::object()), std::string(kGroupRoomType)));
  EXPECT_FALSE(in_history(call(json::object()), std::nullopt, std::nullopt, Arrival::plain));
  EXPECT_FALSE(
      in_history(call(json::object()), std::nullopt, std::nullopt, Arrival::undecryptable));

  const json reaction = {
      {"type", "m.room.message"},
      {"event_id", "$r"},
      {"sender", "@bob:localhost"},
      {"origin_server_ts", 6u},
      {"content", {{"msgtype", "app.kiv.reaction"}, {"emoji", "👍"}, {"target", "$e1"}}}};
  // The emoji becomes the body and the target becomes reactionTo. With no active flag in the
  // content, reactionActive is false.
  EXPECT_EQ(*in_history(reaction, std::string(kGroupRoomType)),
            json::parse(R"({"body":"👍","id":"$r","reactionActive":false,"reactionTo":"$e1",
                  "sender":"@bob:localhost","timestamp":6})"));
  json no_target = reaction;
  no_target["content"].erase("target");
  EXPECT_FALSE(in_history(no_target));

  // Server channel filter.
  const std::string channel = "t-abcdefghij0123456789";
  const json in_channel = text_event({{"body", "x"}, {"app.kiv.channel", channel}});
  const json general = text_event({{"body", "x"}});
  // In a server room the event's channel must equal the one in the context, and having none on
  // both sides also matches. A group room ignores the channel member, so the last check passes
  // without one in the context.
  EXPECT_TRUE(in_history(in_channel, std::string(kServerRoomType), channel));
  EXPECT_FALSE(in_history(in_channel, std::string(kServerRoomType)));
  EXPECT_FALSE(in_history(general, std::string(kServerRoomType), channel));
  EXPECT_TRUE(in_history(general, std::string(kServerRoomType)));
  EXPECT_TRUE(in_history(in_channel, std::string(kGroupRoomType)));

  // Clear markers never become records; the marker reader takes them.
  const json clear = {{"type", "m.room.message"},
                      {"event_id", "$x"},
                      {"sender", "@bob:localhost"},
                      {"origin_server_ts", 77u},
                      {"content", {{"msgtype", "app.kiv.clear_history"}, {"hide", true}}}};
  EXPECT_FALSE(in_history(clear));
  // The marker's "through" is the event's own timestamp, 77 here.
  EXPECT_EQ(*history_clear_marker({clear, Arrival::decrypted, std::nullopt}),
            json({{"hide", true}, {"through", 77u}}));
  // The marker reader refuses a marker that arrived unencrypted.
  EXPECT_FALSE(history_clear_marker({clear, Arrival::plain, std::nullopt}));
  json clear_no_hide = clear;
  // A hide value that is not a boolean reads as false and the marker still counts.
  clear_no_hide["content"]["hide"] = "yes";
  EXPECT_EQ((*clear_marker(clear_no_hide))["hide"], false);
}

TEST(MessageRecords, MentionsAndIncoming) {
  struct Case {
    const char* body;
    bool mentions;
  };
  // Both the short name and the full id match, whatever the letter case, but only when no word
  // character touches them. Letters of other scripts and the superscript two count as word
  // characters, while the long dash does not. A colon after the short name blocks the match, so
  // "@anna: hi" fails although "@anna:localhost." passes.
  const Case bodies[] = {
      {"@anna, hi", true}, {"hi @Anna...", true},   {"@anna:localhost.", true},
      {"x@anna", false},   {"@anna: hi", false},    {"@annabel", false},
      {"(@ANNA)", true},   {"привет @anna!", true}, {"@anna_x", false},
      {"@annaж", false},   {"@anna²", false},       {"@anna—да", true},
  };
  for (const auto& c : bodies) {
    EXPECT_EQ(body_mentions_user(c.body, kOwn), c.mentions) << c.body;
  }
  // An explicit m.mentions list overrides the text: empty, it cancels the @anna in the body; the
  // next event shows the reverse, a listed user whom the body does not name.
  json explicit_empty =
      text_event({{"body", "@anna"}, {"m.mentions", {{"user_ids", json::array()}}}});
  EXPECT_FALSE(mentions_you(explicit_empty, kOwn));
  json explicit_me = text_event({{"body", "x"}, {"m.mentions", {{"user_ids", {kOwn}}}}});
  EXPECT_TRUE(mentions_you(explicit_me, kOwn));
  json own = text_event({{"body", "@anna"}});
  // A user's own message never mentions that user, even when the body does.
  own["sender"] = kOwn;
  EXPECT_FALSE(mentions_you(own, kOwn));

  const json text = text_event({{"body", "x"}});
  // The last argument decides for a readable text, while the encrypted Megolm event below counts
  // even with false.
  EXPECT_TRUE(counts_as_incoming(text, kOwn, true));
  EXPECT_FALSE(counts_as_incoming(text, kOwn, false));
  EXPECT_FALSE(counts_as_incoming(own, kOwn, true));
  json state = text;
  // The mere presence of state_key makes it a state event, even when its value is null.
  state["state_key"] = nullptr;
  EXPECT_FALSE(counts_as_incoming(state, kOwn, true));
  const json megolm = ev(R"({"type":"m.room.encrypted","event_id":"$u","sender":"@bob:localhost",
                               "content":{"algorithm":"m.megolm.v1.aes-sha2"}})");
  EXPECT_TRUE(counts_as_incoming(megolm, kOwn, false));
  json olm = megolm;
  // Only the algorithm differs from the counted event, so Olm content is what rules this one out.
  olm["content"]["algorithm"] = "m.olm.v1.curve25519-aes-sha2";
  EXPECT_FALSE(counts_as_incoming(olm, kOwn, false));
}

TEST(MessageRecords, RedactionTargets) {
  // When both places name a target, the one inside content wins over the top-level member, which
  // is used only as a fallback in the next check.
  EXPECT_EQ(redaction_target(
                ev(R"({"type":"m.room.redaction","content":{"redacts":"$a"},"redacts":"$b"})")),
            "$a");
  EXPECT_EQ(redaction_target(ev(R"({"type":"m.room.redaction","content":{},"redacts":"$b"})")),
            "$b");
  EXPECT_FALSE(redaction_target(ev(R"({"type":"m.room.redaction","content":{"redacts":5}})")));
  // A message that already carries redacted_because is its own target, so its own event id comes
  // back. A null there, as in the last check, does not count as redacted.
  EXPECT_EQ(redaction_target(ev(R"({"type":"m.room.message","event_id":"$gone",
                                      "unsigned":{"redacted_because":{}}})")),
            "$gone");
  EXPECT_FALSE(redaction_target(
      ev(R"({"type":"m.room.message","event_id":"$x","unsigned":{"redacted_because":null}})")));
}

TEST(RoomKinds, IdsAndKeys) {
  // The id "general" is valid for voice only.
  EXPECT_TRUE(is_voice_channel_id("general"));
  EXPECT_FALSE(is_text_channel_id("general"));
  // The prefix is followed by exactly 20 characters; the next two lines try 19 and 21.
  EXPECT_TRUE(is_voice_channel_id("v-ABCDEFGHIJKLMNOPQRST"));
  EXPECT_FALSE(is_voice_channel_id("v-ABCDEFGHIJKLMNOPQRS"));
  EXPECT_FALSE(is_voice_channel_id("v-ABCDEFGHIJKLMNOPQRSTU"));
  EXPECT_FALSE(is_text_channel_id("t-абвгдежзийклмнопрст"));
  EXPECT_TRUE(is_call_key("call-" + kHex32));
  EXPECT_FALSE(is_call_key("call-" + kHex32 + "0"));
  // The length is right at 32, but "g" is not a hex digit.
  EXPECT_FALSE(is_call_key("call-" + kHex32.substr(0, 31) + "g"));

  const json pins = {{"pinned", {"$a", "$b", "$c"}},
                     {"app.kiv.pin_expiry", {{"$a", 100}, {"$b", 1000}}}};
  // At time 500 the pin $a (expiry 100) has lapsed, $b (1000) still holds, and $c has no expiry
  // and so stays. The order of the pinned list is kept.
  EXPECT_EQ(active_pinned_events(pins, 500), (std::vector<std::string>{"$b", "$c"}));
  // Malformed pin content throws instead of reading as an empty list, so callers have to handle
  // the exception.
  EXPECT_THROW(active_pinned_events(json{{"pinned", "$a"}}, 0), std::exception);
  EXPECT_THROW(active_pinned_events(json{{"pinned", {1}}}, 0), std::exception);
}

}  // namespace
}  // namespace kiv::worker
