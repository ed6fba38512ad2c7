// Forwarding through the real worker: messages a matrix-js-sdk peer sent into
// a one-to-one chat, copied into a group the peer reads and into the
// saved-messages room, with and without the author; the protection check.
#include "attachments_fixture.hpp"

#include "messages/forward.hpp"
#include "util/base64.hpp"

namespace kiv::worker::testing {
namespace {

// Bob writes into `direct`, and anna's worker copies from there into `group` or `saved`. Tests
// check a group copy through bob's client and a saved copy through the worker's own history.
class Forward : public WorkerWithPeer {
 protected:
  void SetUp() override {
    WorkerWithPeer::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the lines below would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    direct = shared_room();
    // The creation type is what sets this room apart from `direct`, which is made without one. The
    // protection lookup is made for `direct` and not for this room.
    group = shared_room({{"creation_content", {{"type", "app.kiv.group"}}}});
    saved = value({{"op", "savedRoom"}}).get<std::string>();
    value({{"op", "sync"}});
  }

  // Returns the event id, which forward() takes as its source.
  std::string send(const std::string& room, const json& content) {
    return bob->call({{"op", "send"}, {"room", room}, {"content", content}})["event_id"]
        .get<std::string>();
  }
  // Only builds the request line; op() or after_sync() sends it. The source is always `direct`, so
  // tests that forward from another room write their line out themselves.
  json forward(const std::string& event, const std::string& to, json extra = json::object()) {
    json line = {{"op", "forward"},
                 {"room", direct},
                 {"event", event},
                 {"destination", to},
                 {"txn", "kiv-fwd-" + std::to_string(++txn)}};
    // Keys in `extra` replace those already set, so a test can swap in a bad destination or a null
    // txn. Each line otherwise gets its own txn, "kiv-fwd-1", "kiv-fwd-2" and so on.
    line.update(extra);
    return line;
  }
  // What bob sees of anna's copy in the group.
  json seen_in_group(const std::string& body) {
    // Matches on sender and body, so bob's own messages with the same text are not taken for the
    // copy.
    return bob->call(
        {{"op", "waitEvent"}, {"room", group}, {"sender", kAnna}, {"body", body}})["content"];
  }
  json saved_record(const std::string& id) {
    const json page = value({{"op", "history"}, {"room", saved}});
    for (const auto& e : page["events"]) {
      if (e["id"] == id) return e;
    }
    // Records the failure and still returns a value; the page is cut to 400 characters to keep the
    // message readable.
    ADD_FAILURE() << "no " << id << " in " << page.dump().substr(0, 400);
    return json();
  }
  // The pattern is anchored at both ends. The query is kept in a field of its own, so "$" matches
  // even though the lookup carries parameters.
  std::size_t contact_lookups() { return harness.requests_seen("^/kiv/v1/contact$").size(); }

  std::string direct, group, saved;
  int txn = 0;
};

TEST_F(Forward, TextAndAttachmentIntoAGroupAndTheSavedRoom) {
  const json gif = {{"media", "https://static.klipy.com/ii/cat.gif"}, {"source", "KLIPY"}};
  // The extra keys test what a copy takes along: the GIF must survive and the mention must not, as
  // the comparison with bob's view shows further down.
  const std::string text = send(direct, {{"msgtype", "m.text"},
                                         {"body", "hello there"},
                                         {"app.kiv.klipy_gif", gif},
                                         {"m.mentions", {{"user_ids", {kAnna}}}}});
  const std::string key = matrix::util::base64_encode(std::string("picture bytes"),
                                                      matrix::util::Base64Alphabet::standard,
                                                      matrix::util::Base64Padding::required);
  const json file = bob->call({{"op", "uploadFile"}, {"base64", key}})["file"];
  // 13 is the length of "picture bytes", the content uploaded above.
  const json info = {{"mimetype", "image/jpeg"}, {"size", 13}};
  // No "filename" in the source.
  const std::string image = send(direct, {{"msgtype", "m.image"},
                                          {"body", "cat.jpg"},
                                          {"file", file},
                                          {"info", info},
                                          {"app.kiv.caption", "мой кот"},
                                          {"app.kiv.album", {{"id", "a1"}, {"index", 0}}}});

  // The first forward waits for the room keys to arrive.
  const json first = after_sync(forward(text, group, {{"includeAuthor", true}}), "unavailable");
  ASSERT_TRUE(first.contains("value")) << first;
  // Forwarding out of the one-to-one chat costs one protection lookup, and the query must name the
  // source room, not the destination.
  EXPECT_EQ(contact_lookups(), 1u);
  EXPECT_EQ(harness.requests_seen("^/kiv/v1/contact$").back()["query"],
            json({{"privacy", "1"}, {"room", direct}}));
  // Whole contents are compared, so a leftover m.mentions key would fail here.
  EXPECT_EQ(seen_in_group("hello there"), json({{"msgtype", "m.text"},
                                                {"body", "hello there"},
                                                {"app.kiv.klipy_gif", gif},
                                                {"app.kiv.forwarded", {{"author", kBob}}}}));

  // Without includeAuthor the copy still carries "app.kiv.forwarded", but as an empty object: it
  // is marked as forwarded and names nobody.
  const json copied = op(forward(image, group));
  ASSERT_TRUE(copied.contains("value")) << copied;
  // The same uploaded file, without caption or album, and no null for the missing name.
  EXPECT_EQ(seen_in_group("cat.jpg"), json({{"msgtype", "m.image"},
                                            {"body", "cat.jpg"},
                                            {"file", file},
                                            {"info", info},
                                            {"app.kiv.forwarded", json::object()}}));

  // Into the saved room: the origin, the author when asked for, an edited text.
  const json kept = op(forward(text, saved, {{"includeAuthor", true}, {"edited", "hello again"}}));
  ASSERT_TRUE(kept.contains("value")) << kept;
  // The answer's value is the id of the new event in the saved room, not the id of the source.
  const json record = saved_record(kept["value"]);
  EXPECT_EQ(record["body"], "hello again");
  EXPECT_EQ(record["forwardedAuthor"], kBob);
  // The origin points at the message that was copied. Its channel is null because the request
  // named none.
  EXPECT_EQ(record["forwardedOrigin"],
            json({{"channel", nullptr}, {"event", text}, {"room", direct}}));
  const json image_kept = op(forward(image, saved, {{"includeAuthor", false}}));
  ASSERT_TRUE(image_kept.contains("value")) << image_kept;
  // operator[] on a non-const json gives null for an absent key, so a record without the field
  // passes as well as one holding null.
  EXPECT_EQ(saved_record(image_kept["value"])["forwardedAuthor"], nullptr);

  // Re-forwarding a copy from the group keeps its first author, or has none.
  // The group needs no protection lookup.
  const std::size_t lookups = contact_lookups();
  // The source is now anna's copy in the group. Its sender is anna, yet the saved record must name
  // bob, whom the copy itself carries as author.
  const json again = op({{"op", "forward"},
                         {"room", group},
                         {"event", first["value"]},
                         {"destination", saved},
                         {"includeAuthor", true},
                         {"txn", "kiv-fwd-again"}});
  ASSERT_TRUE(again.contains("value")) << again;
  EXPECT_EQ(saved_record(again["value"])["forwardedAuthor"], kBob);
  // The origin does not travel along like the author: it is the group, where this copy was taken
  // from, and not `direct`.
  EXPECT_EQ(saved_record(again["value"])["forwardedOrigin"]["room"], group);
  // This copy was made without an author. Asking for one now must not put anna, its sender, in
  // that place.
  const json anonymous = op({{"op", "forward"},
                             {"room", group},
                             {"event", copied["value"]},
                             {"destination", saved},
                             {"includeAuthor", true},
                             {"txn", "kiv-fwd-anon"}});
  ASSERT_TRUE(anonymous.contains("value")) << anonymous;
  EXPECT_EQ(saved_record(anonymous["value"])["forwardedAuthor"], nullptr);
  EXPECT_EQ(contact_lookups(), lookups);
}

TEST_F(Forward, ProtectedChatsAndRefusals) {
  const std::string text = send(direct, {{"msgtype", "m.text"}, {"body", "secret"}});
  // An edit of the text above, kept as a source that must be refused later.
  const std::string edit =
      send(direct, {{"msgtype", "m.text"},
                    {"body", "* secret!"},
                    {"m.new_content", {{"msgtype", "m.text"}, {"body", "secret!"}}},
                    {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", text}}}});
  const std::string notice = send(direct, {{"msgtype", "m.notice"}, {"body", "note"}});
  // One forward has to succeed first. After it the room keys are known to be there, so the errors
  // below come from the checks under test and not from a message that cannot be decrypted yet.
  ASSERT_TRUE(after_sync(forward(text, group), "unavailable").contains("value"));

  // Protection belongs to the source chat, so both destinations are refused.
  harness.control("PUT", "service/directory", {{"protected", {{direct, true}}}});
  EXPECT_EQ(op(forward(text, group))["error"], "forward protected");
  EXPECT_EQ(op(forward(text, saved))["error"], "forward protected");

  // Lifts the protection again; the remaining steps need a chat that can be forwarded from.
  harness.control("PUT", "service/directory", {{"protected", json::object()}});
  // Only the JSON value true protects; a lookup that finds nobody (404) does not.
  harness.control(
      "POST", "faults",
      {{"path", "^/kiv/v1/contact$"}, {"status", 200}, {"body", {{"protected", "true"}}}});
  EXPECT_TRUE(op(forward(text, group)).contains("value"));
  harness.control("POST", "faults", {{"path", "^/kiv/v1/contact$"}, {"status", 404}});
  EXPECT_TRUE(op(forward(text, group)).contains("value"));
  harness.control("POST", "faults", {{"path", "^/kiv/v1/contact$"}, {"status", 500}});
  // When the lookup itself fails, the worker cannot tell whether the chat is protected, so it
  // refuses. The fault is over after this, since the next forward from the same chat has to
  // succeed.
  EXPECT_EQ(op(forward(text, group))["error"], "unavailable");
  // Nothing to look up for the saved room as the source.
  const json into_saved = op(forward(text, saved));
  ASSERT_TRUE(into_saved.contains("value")) << into_saved;
  // Counted after the forward into the saved room, because that one starts in `direct` and makes a
  // lookup of its own.
  const std::size_t lookups = harness.requests_seen("^/kiv/v1/contact$").size();
  EXPECT_TRUE(op({{"op", "forward"},
                  {"room", saved},
                  {"event", into_saved["value"]},
                  {"destination", group},
                  {"txn", "kiv-from-saved"}})
                  .contains("value"));
  EXPECT_EQ(harness.requests_seen("^/kiv/v1/contact$").size(), lookups);
  // Empties the request log so that the count of encrypted sends after the loop covers the refused
  // lines alone.
  harness.control("DELETE", "requests");
  // The rows cover sources that cannot be copied, an edited text that is empty or one character
  // over the 4000 limit, channels these rooms do not have, and fields of the wrong type. A null
  // txn or event is a marker for the loop below.
  const std::vector<json> refused = {
      forward("not-an-event", group),
      forward(edit, group),
      forward(notice, group),
      forward(text, group, {{"edited", std::string(4001, 'x')}}),
      forward(text, group, {{"edited", ""}}),
      forward(text, group, {{"channel", "t-0123456789abcdefghij"}}),
      forward(text, group, {{"destinationChannel", "t-0123456789abcdefghij"}}),
      forward(text, "!nowhere:localhost"),
      forward(text, group, {{"destination", 5}}),
      forward(text, group, {{"txn", nullptr}}),
      forward(text, group, {{"event", nullptr}}),
  };
  for (const auto& line : refused) {
    json sent = line;
    // Turns the marker into a missing key, so the worker sees a request without the field rather
    // than one with null in it.
    if (sent["txn"].is_null()) sent.erase("txn");
    if (sent["event"].is_null()) sent.erase("event");
    const json answer = op(sent);
    // Any error will do; what matters is that nothing was sent, which is checked after the loop.
    EXPECT_TRUE(answer.contains("error")) << sent << " -> " << answer;
  }
  EXPECT_EQ(harness.requests_seen("/send/m.room.encrypted/").size(), 0u);
  // "general" names the room itself: no channel key on the copy.
  ASSERT_TRUE(op(forward(text, group, {{"destinationChannel", "general"}, {"channel", "general"}}))
                  .contains("value"));
  EXPECT_FALSE(seen_in_group("secret").contains("app.kiv.channel"));
}

// These rules are plain functions and need neither a worker nor a peer.
TEST(ForwardRules, SameServerAndCopiedContent) {
  EXPECT_TRUE(same_server(std::string("@a:one.example"), "@b:one.example"));
  EXPECT_FALSE(same_server(std::string("@a:one.example"), "@b:two.example"));
  // An unknown user, or an id without a server part as in the next line, never counts as the same
  // server.
  EXPECT_FALSE(same_server(std::nullopt, "@b:one.example"));
  EXPECT_FALSE(same_server(std::string("@a:one.example"), "b"));

  const json text = {{"type", "m.room.message"},
                     {"content", {{"msgtype", "m.text"}, {"body", "hi"}}}};
  EXPECT_EQ(forwarded_content(text, nullptr), json({{"msgtype", "m.text"}, {"body", "hi"}}));
  // 4000 characters is the longest text allowed; the worker test above refuses 4001.
  EXPECT_EQ(forwarded_content(text, std::string(4000, 'y')),
            json({{"msgtype", "m.text"}, {"body", std::string(4000, 'y')}}));
  // An edited value that is not a string is ignored here and the original body stays.
  EXPECT_EQ(forwarded_content(text, 5), json({{"msgtype", "m.text"}, {"body", "hi"}}));
  // A GIF that fails its checks is left behind.
  json bad_gif = text;
  bad_gif["content"]["app.kiv.klipy_gif"] = {{"media", "https://evil.example/x.gif"}};
  EXPECT_EQ(forwarded_content(bad_gif, nullptr), json({{"msgtype", "m.text"}, {"body", "hi"}}));
  // Neither a body nor a filename is present, and the copy must not gain either key, not even as
  // null.
  const json unnamed = {
      {"type", "m.room.message"},
      {"content",
       {{"msgtype", "m.file"}, {"file", {{"url", "mxc://h/x"}}}, {"info", {{"size", 1}}}}}};
  EXPECT_EQ(
      forwarded_content(unnamed, nullptr),
      json({{"msgtype", "m.file"}, {"file", {{"url", "mxc://h/x"}}}, {"info", {{"size", 1}}}}));
}

}  // namespace
}  // namespace kiv::worker::testing
