// Invitation links, the voice roster and moderation through the community
// service, and the voice token, through the real worker against the
// homeserver double's service endpoints.
#include "servers_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace {

using json = nlohmann::json;
using namespace kiv::worker::testing;

// One media host beside the homeserver's own, for the whole program.
[[maybe_unused]] const bool kVoiceHosts = [] {
  // Runs during static initialisation, before main, so the variable is set before a test starts
  // its worker. The URL table of the voice token test relies on this host being allowed.
  setenv("KIV_VOICE_HOSTS", "media.kiv.test", 1);
  return true;
}();

const std::string kLink = "@kiv-link-service-bot:localhost";
const std::string kDora = "@dora:localhost";

class Service : public Servers {
 protected:
  // The bodies the worker sent to the community service.
  json community_bodies() {
    json out = json::array();
    for (const auto& r : harness.requests_seen("kiv/v1/community")) {
      out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
  void fault(const std::string& path, int status, json body = json(), int count = 1) {
    json f = {{"path", path}, {"status", status}, {"count", count}};
    // A null body is left out of the fault instead of being sent as null. To have the service
    // answer with a JSON null, pass the text "null", as the status table does.
    if (!body.is_null()) f["body"] = std::move(body);
    harness.control("POST", "faults", f);
  }
  // A server of anna's whose power levels say `invite` (none: removed).
  std::string server_with_invite(json invite) {
    const std::string room = server();
    // A state event replaces the whole content of the one before it, so the current levels are
    // read, changed in one field and written back complete. Writing the invite field alone would
    // drop the users and their levels.
    json levels = content(room, "m.room.power_levels");
    if (invite.is_null()) {
      levels.erase("invite");
    } else {
      levels["invite"] = invite;
    }
    inject_state(room, "m.room.power_levels", "", levels);
    sync();
    return room;
  }
  // Ends the current session and signs another user in, each with a data directory of their own.
  // It returns void because ASSERT_TRUE returns from the function it stands in, so a failed
  // sign-in ends this helper and not the test that called it.
  void switch_to(const std::string& user) {
    value({{"op", "close"}});
    const json signed_in = sign_in(harness, (harness.data_dir() / user).string(), user);
    ASSERT_TRUE(signed_in.contains("value")) << signed_in;
    sync();
  }
};

// Follows three links of one server through their life: the first has no limits and outlives the
// others, the second allows a single use, and the third is revoked. The order matters, since the
// later refusals depend on which link was revoked and on the server being deleted last.
TEST_F(Service, LinksAreMadeListedRedeemedAndEndWithTheServer) {
  add_user(harness, "dora");
  const std::string club = server();
  member(club, kBob, "join");
  sync();

  // The first link sets up the link account: one below admin, invited, named.
  harness.control("DELETE", "requests");
  const json first = value({{"op", "createServerLink"}, {"room", club}});
  ASSERT_TRUE(first.contains("code")) << first;
  const json levels = content(club, "m.room.power_levels");
  // The invite level and the account's own level are lowered to the same number, 49. That is just
  // enough for the account to invite people, and still below an admin's 50.
  EXPECT_EQ(levels["invite"], 49);
  EXPECT_EQ(levels["users"][kLink], 49);
  EXPECT_EQ(membership(club, kLink), "join") << "the service joins on its first link";
  EXPECT_EQ(content(club, "app.kiv.link_service"), json({{"user", kLink}}));
  // The account is asked for with "bridge" before the link is created, since the worker has to
  // know whom to let in. Limits that were not given are sent as explicit nulls.
  EXPECT_EQ(
      community_bodies(),
      json::array(
          {{{"action", "bridge"}, {"community", club}},
           {{"action", "create"}, {"community", club}, {"hours", nullptr}, {"uses", nullptr}}}));

  // Further links only name the account again.
  std::size_t writes = state_writes();
  // The baseline was taken after the first link, so the power levels and the invitation are
  // already in place. The single extra write is the app.kiv.link_service event.
  const json second =
      value({{"op", "createServerLink"}, {"room", club}, {"hours", 24}, {"uses", 1}});
  EXPECT_EQ(state_writes(), writes + 1);
  const json third = value({{"op", "createServerLink"}, {"room", club}, {"hours", 1}});
  const json listed = value({{"op", "serverLinks"}, {"room", club}});
  ASSERT_EQ(listed["links"].size(), 3u) << listed;
  for (const auto& link : listed["links"]) {
    EXPECT_TRUE(link.contains("id") && link.contains("used") && link.contains("limit") &&
                link.contains("expires"))
        << link;
  }
  EXPECT_EQ(value({{"op", "revokeServerLink"}, {"room", club}, {"link", third["id"]}}),
            json::object());
  EXPECT_EQ(value({{"op", "serverLinks"}, {"room", club}})["links"].size(), 2u);

  // Carol, a third account, joins through the second link; then it is used up.
  switch_to("carol");
  // The answer names the room, which carol could not know from the code alone.
  EXPECT_EQ(value({{"op", "redeemServerLink"}, {"code", second["code"]}}), json({{"room", club}}));
  EXPECT_EQ(membership(club, kCarol), "join");
  // The third link was revoked above and the other code was never issued; both give the same
  // error, so the answer does not tell the two apart.
  EXPECT_EQ(error({{"op", "redeemServerLink"}, {"code", third["code"]}}), "server link invalid");
  EXPECT_EQ(error({{"op", "redeemServerLink"}, {"code", "no-such-code"}}), "server link invalid");

  // Once the owner deletes the server, no link is made and none lets anyone in.
  switch_to("anna");
  // Deleting is done as anna, who owns the server, hence the switch back from carol.
  EXPECT_EQ(value({{"op", "deleteCommunity"}, {"room", club}, {"name", "Клуб"}}), nullptr);
  sync();
  writes = state_writes();
  EXPECT_EQ(error({{"op", "createServerLink"}, {"room", club}}), "group unavailable");
  // The refusal comes before the link account is set up or named again, so nothing is written to
  // the deleted server's state.
  EXPECT_EQ(state_writes(), writes);
  switch_to("dora");
  // The first link was never revoked and has no limit of hours or uses, so this refusal is due to
  // the deleted server. The error differs from the one for a bad code.
  EXPECT_EQ(error({{"op", "redeemServerLink"}, {"code", first["code"]}}), "group unavailable");
  EXPECT_NE(membership(club, kDora), "join");
}

TEST_F(Service, LinkAccountSetUpFollowsTheRoomsInviteLevel) {
  add_user(harness, "kiv-link-service-bot");
  struct Case {
    const char* name;
    json invite;
    const char* error;  // none: made
    json written;       // the invite level written, and the account's
  };
  // In the accepted rows the level written is the smaller of the room's own and 49: 50 becomes 49
  // and 0 stays 0. A room without an invite level gets 49 as well. Levels above 50 are refused, as
  // the set-up would otherwise open invitations to people the room keeps from inviting.
  const std::vector<Case> cases = {
      {"invite 50", 50, nullptr, 49},
      {"invite 0", 0, nullptr, 0},
      {"no invite level", json(), nullptr, 49},
      {"invite 51", 51, "group permission", json()},
      {"invite 100", 100, "group permission", json()},
  };
  for (const auto& c : cases) {
    const std::string room = server_with_invite(c.invite);
    const std::size_t writes = state_writes();
    const json answer = op({{"op", "createServerLink"}, {"room", room}});
    if (c.error) {
      EXPECT_EQ(answer.value("error", ""), c.error) << c.name;
      // A refusal must leave no half-finished set-up: no state event is written, and the empty
      // membership shows that the account was not even invited.
      EXPECT_EQ(state_writes(), writes) << c.name;
      EXPECT_EQ(membership(room, kLink), "") << c.name;
      continue;
    }
    EXPECT_TRUE(answer.contains("value")) << c.name << " " << answer;
    EXPECT_EQ(content(room, "m.room.power_levels")["invite"], c.written) << c.name;
    EXPECT_EQ(content(room, "m.room.power_levels")["users"][kLink], c.written) << c.name;
  }

  // Already invited: the levels are written, no second invitation.
  std::string room = server();
  member(room, kLink, "invite");
  sync();
  // Clearing the log here makes the count of invitations below cover this one request.
  harness.control("DELETE", "requests");
  EXPECT_TRUE(op({{"op", "createServerLink"}, {"room", room}}).contains("value"));
  EXPECT_EQ(harness.requests_seen("/invite$").size(), 0u);
  EXPECT_EQ(content(room, "m.room.power_levels")["users"][kLink], 49);
  // Already joined: only the name is written again.
  sync();
  // The sync before this lets the worker see that the account has joined and holds its level. The
  // count is taken again because the set-up just above wrote state of its own.
  std::size_t writes = state_writes();
  EXPECT_TRUE(op({{"op", "createServerLink"}, {"room", room}}).contains("value"));
  EXPECT_EQ(state_writes(), writes + 1);

  // A service answer naming any other account is not let in.
  for (const char* user :
       {"@mallory:localhost", "@kiv-link-service-bot:elsewhere.example", "@anna:localhost"}) {
    // Each name gets a fresh server, where the account is not yet set up. The faked answer goes to
    // the first community request, the one that asks for the account.
    room = server();
    writes = state_writes();
    fault("kiv/v1/community", 200, {{"user", user}});
    // The three names are another local user, the right name on a foreign server, and the caller
    // herself. All are refused before the power levels are touched.
    EXPECT_EQ(error({{"op", "createServerLink"}, {"room", room}}), "invalid peer") << user;
    EXPECT_EQ(state_writes(), writes) << user;
  }
  // The last server of the loop can be used again, since its set-up was refused without a write. A
  // user that is not text counts as a malformed answer, hence "unavailable" and not "invalid
  // peer".
  fault("kiv/v1/community", 200, {{"user", 5}});
  EXPECT_EQ(error({{"op", "createServerLink"}, {"room", room}}), "unavailable");
}

TEST_F(Service, RequestsAndAnswersOfTheCommunityService) {
  const std::string club = server();
  sync();

  // A code that is no text sends nothing; a redeem names no community.
  harness.control("DELETE", "requests");
  EXPECT_EQ(error({{"op", "redeemServerLink"}, {"code", 123}}), "unavailable");
  EXPECT_EQ(community_bodies().size(), 0u);
  fault("kiv/v1/community", 200, {{"room", "!x:localhost"}});
  // The result is not checked, only the request: the room passed in the line must not appear in
  // the body sent to the service.
  op({{"op", "redeemServerLink"}, {"code", "abc"}, {"room", club}});
  EXPECT_EQ(community_bodies(), json::array({{{"action", "redeem"}, {"code", "abc"}}}));

  // The status table.
  struct Status {
    int status;
    json body;
    json answer;  // a value, or the error text
    bool error;
  };
  // 404 and 410 mean the link is bad and 403 means missing rights; the other failing statuses here
  // share one general error. With status 200 the body decides: text that is no JSON is
  // "unavailable", while "null" is valid JSON and is handed on as a null value.
  const std::vector<Status> statuses = {
      {410, json(), "server link invalid", true},
      {404, json(), "server link invalid", true},
      {403, json(), "group permission", true},
      {402, json(), "community service unavailable", true},
      {503, json(), "community service unavailable", true},
      {405, json(), "community service unavailable", true},
      {401, {{"errcode", "M_UNAUTHORIZED"}}, "community service unavailable", true},
      {302, json(), "community service unavailable", true},
      {200, "not json", "unavailable", true},
      {200, "null", nullptr, false},
  };
  for (const auto& s : statuses) {
    fault("kiv/v1/community", s.status, s.body);
    const json answer = op({{"op", "redeemServerLink"}, {"code", "abc"}});
    if (s.error) {
      EXPECT_EQ(answer.value("error", ""), s.answer) << s.status << " " << answer;
    } else {
      // The id is compared with itself, so it always matches. What the comparison proves is that
      // the answer holds id and value and nothing else, even when the value is null.
      EXPECT_EQ(answer, json({{"id", answer["id"]}, {"value", s.answer}})) << s.status;
    }
  }

  // Rooms that are no joined server send nothing.
  const std::string group = value({{"op", "createGroup"}, {"name", "Группа"}}).get<std::string>();
  const std::string left = server("Ушли");
  sync();
  // The worker has to leave the server itself and sync, so that it knows the room but no longer
  // counts it as joined.
  value({{"op", "leave"}, {"room", left}});
  sync();
  harness.control("DELETE", "requests");
  for (const std::string& room : {group, left}) {
    for (const char* name : {"serverLinks", "createServerLink", "revokeServerLink", "voiceRoster",
                             "voiceModeration"}) {
      // One line carries the fields of all five operations, so a refusal cannot come from a
      // missing link, action or channel. It has to come from the kind of room.
      EXPECT_EQ(error({{"op", name},
                       {"room", room},
                       {"link", "l"},
                       {"action", "muteVoice"},
                       {"channel", "general"}}),
                "group unavailable")
          << name;
    }
  }
  EXPECT_EQ(community_bodies().size(), 0u);

  // Voice moderation: exactly the four actions, a text channel; the rest
  // goes to the service as it came.
  for (const json& action : {json("MuteVoice"), json("kick"), json(5), json()}) {
    EXPECT_EQ(error({{"op", "voiceModeration"},
                     {"room", club},
                     {"action", action},
                     {"channel", "general"}}),
              "unavailable")
        << action;
  }
  EXPECT_EQ(error({{"op", "voiceModeration"}, {"room", club}, {"action", "muteVoice"}}),
            "unavailable");
  // Still counted from the clearing before the room checks, so neither those nor the bad actions
  // reached the service. The two bodies read further down are therefore exactly the two accepted
  // requests.
  EXPECT_EQ(community_bodies().size(), 0u);
  EXPECT_EQ(value({{"op", "voiceModeration"},
                   {"room", club},
                   {"action", "movePending"},
                   {"channel", "general"}}),
            json({{"channel", "general"}, {"name", "general"}}));
  fault("kiv/v1/community", 200, {{"removed", true}});
  // Participant and destination have odd types on purpose: the worker checks action and channel
  // and leaves the rest to the service. The service's answer comes back unchanged.
  EXPECT_EQ(value({{"op", "voiceModeration"},
                   {"room", club},
                   {"action", "blockVoice"},
                   {"channel", "v-abc"},
                   {"participant", {{"any", 1}}},
                   {"destination", 7}}),
            json({{"removed", true}}));
  const json bodies = community_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Fields absent from the request are sent as null, so the body has the same six keys whichever
  // action is asked for.
  EXPECT_EQ(bodies[0], json({{"action", "movePending"},
                             {"channel", "general"},
                             {"community", club},
                             {"destination", nullptr},
                             {"minutes", nullptr},
                             {"participant", nullptr}}));
  EXPECT_EQ(bodies[1], json({{"action", "blockVoice"},
                             {"channel", "v-abc"},
                             {"community", club},
                             {"destination", 7},
                             {"minutes", nullptr},
                             {"participant", {{"any", 1}}}}));

  // The roster passes through; "channels" goes as it came.
  harness.control(
      "PUT", "service/community",
      {{"roster", {{club, {{"general", {{{"id", "p1"}, {"name", "Бо"}, {"sharing", true}}}}}}}}});
  // The channel v-x has no entry in the stored roster and comes back as an empty list, not as a
  // missing key.
  EXPECT_EQ(value({{"op", "voiceRoster"}, {"room", club}, {"channels", {"general", "v-x"}}}),
            json({{"channels",
                   {{"general", {{{"id", "p1"}, {"name", "Бо"}, {"sharing", true}}}},
                    {"v-x", json::array()}}}}));
  harness.control("DELETE", "requests");
  // Here the worker does not check the channels itself: the request goes out with null, as the
  // recorded body shows, and the error follows from the service's answer.
  EXPECT_EQ(error({{"op", "voiceRoster"}, {"room", club}}), "community service unavailable");
  EXPECT_EQ(community_bodies(),
            json::array({{{"action", "roster"}, {"channels", nullptr}, {"community", club}}}));

  // Last, as the worker then holds back its syncs for a while.
  fault("kiv/v1/community", 429);
  EXPECT_EQ(error({{"op", "redeemServerLink"}, {"code", "abc"}}), "rate limited");
}

TEST_F(Service, VoiceTokensForChannelsAndCallsWithCheckedUrls) {
  const std::string club = server();
  sync();
  // This one request is used again for the URL, token and refusal checks below, so that only the
  // service's answer differs between them.
  const json general = {{"op", "joinVoiceChannel"}, {"room", club}, {"channel", "general"}};
  EXPECT_EQ(value({{"op", "enableAccountSecurity"}, {"password", "pw-anna"}}), nullptr);

  // A server's voice channel: the homeserver's host, the service's token.
  harness.control("DELETE", "requests");
  const json joined = value(general);
  ASSERT_TRUE(joined.is_object()) << joined;
  EXPECT_EQ(joined["url"], "wss://127.0.0.1:7880/");
  EXPECT_EQ(joined["canShare"], true);
  // Kept until the end of the test, where the worker's log is searched for it.
  const std::string token = joined["token"];
  EXPECT_TRUE(token.starts_with("lk_")) << token;
  const json sent = harness.requests_seen("kiv/v1/voice/token");
  ASSERT_EQ(sent.size(), 1u);
  // The body names the channel and the community and nothing else.
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()),
            json({{"channel", "general"}, {"community", club}}));

  // Channels by room kind.
  const std::string call = "call-0123456789abcdef0123456789ABCDEF";
  const std::string group = value({{"op", "createGroup"}, {"name", "Группа"}}).get<std::string>();
  const std::string secret =
      value({{"op", "createTextChannel"}, {"room", club}, {"name", "Тайная"}, {"private", true}})
          .get<std::string>();
  const std::string child = content(club, "app.kiv.text_channel", secret)["childRoom"];
  const std::string chat = value({{"op", "invite"}, {"peer", "bob"}}).get<std::string>();
  const std::string voice =
      value({{"op", "createVoiceChannel"}, {"room", club}, {"name", "Эфир"}}).get<std::string>();
  // Made in the double and not with createGroup, because the group made that way refuses voice in
  // the table below.
  const std::string talking_group = make_room(
      harness, kAnna,
      {{"creation_content", {{"type", "app.kiv.group"}}}, {"initial_state", encrypted_state()}},
      {kBob});
  // Unlike the group above, this direct chat is made without the encrypted initial state, and a
  // well-formed call in it is refused.
  const std::string plain_chat = make_room(harness, kAnna, {{"is_direct", true}}, {kBob});
  sync();
  const auto join = [&](const std::string& room, json channel) {
    json line = {{"op", "joinVoiceChannel"}, {"room", room}};
    // A null channel leaves the field out, so json() in the table stands for a request without a
    // channel.
    if (!channel.is_null()) line["channel"] = std::move(channel);
    return op(line);
  };
  EXPECT_EQ(join(chat, call).value("error", ""), "voice unavailable") << "bob has not joined";
  // Until now bob was only invited, and a call needs him joined. The same room and call name
  // succeed in the table after this.
  member(chat, kBob, "join");
  sync();
  struct Channel {
    std::string room;
    json channel;
    const char* error;  // none: a token
  };
  // The error tells which check failed. "unavailable" is a channel that is missing or no text,
  // "invalid voice channel" is text of the wrong form for that kind of room, and "voice
  // unavailable" is a refusal by the room or the service. So "general" works in a server or group
  // but not in a chat, and a call name the other way round.
  const std::vector<Channel> rooms = {
      {club, voice, nullptr},
      // Of the right form but no channel: the service refuses it.
      {club, "v-ABCDEFGHIJ0123456789", "voice unavailable"},
      {club, call, "invalid voice channel"},
      {club, "v-short", "invalid voice channel"},
      {club, json(), "unavailable"},
      {club, 5, "unavailable"},
      {child, "general", nullptr},
      {group, "general", "voice unavailable"},  // made chat-only
      {talking_group, "general", nullptr},
      {talking_group, call, "invalid voice channel"},
      {plain_chat, call, "voice unavailable"},
      {chat, call, nullptr},
      {chat, "general", "invalid voice channel"},
      {chat, "call-0123", "invalid voice channel"},
  };
  // A fixed answer lets the accepted rows be compared as whole objects. It has no can_share, and
  // canShare is still expected to be true.
  harness.control("PUT", "service/voice",
                  {{"server_url", "wss://127.0.0.1:7880/"}, {"participant_token", "lk_fixed"}});
  for (const auto& c : rooms) {
    const json answer = join(c.room, c.channel);
    if (c.error) {
      EXPECT_EQ(answer.value("error", ""), c.error) << c.room << " " << c.channel;
    } else {
      EXPECT_EQ(answer.value("value", json()),
                json({{"canShare", true}, {"token", "lk_fixed"}, {"url", "wss://127.0.0.1:7880/"}}))
          << c.room << " " << c.channel << " " << answer;
    }
  }

  // The media server's URL: wss on the homeserver's host (any port) or the
  // allowed host, no credentials; anything else never reaches the app.
  struct Url {
    json given;
    const char* url;    // the normal form handed over
    const char* error;  // or the refusal
  };
  // Accepted URLs are handed over in normal form: "WSS" becomes "wss", an empty path becomes "/",
  // and port and query are kept. Hosts are compared whole, so neither a subdomain of
  // media.kiv.test nor a longer name that starts with it passes, and localhost is not taken for
  // 127.0.0.1. Text that is no absolute URL, or no text at all, gives "unavailable" instead of
  // "voice unavailable".
  const std::vector<Url> urls = {
      {"wss://127.0.0.1:7880/", "wss://127.0.0.1:7880/", nullptr},
      {"wss://127.0.0.1", "wss://127.0.0.1/", nullptr},
      {"WSS://127.0.0.1:9/rtc?room=1", "wss://127.0.0.1:9/rtc?room=1", nullptr},
      {"wss://media.kiv.test/rtc", "wss://media.kiv.test/rtc", nullptr},
      {"ws://127.0.0.1:7880/", nullptr, "voice unavailable"},
      {"https://127.0.0.1/", nullptr, "voice unavailable"},
      {"wss://127.0.0.2/", nullptr, "voice unavailable"},
      {"wss://localhost/", nullptr, "voice unavailable"},
      {"wss://evil.example/", nullptr, "voice unavailable"},
      {"wss://media.kiv.test.evil.example/", nullptr, "voice unavailable"},
      {"wss://sub.media.kiv.test/", nullptr, "voice unavailable"},
      {"wss://user@127.0.0.1/", nullptr, "voice unavailable"},
      {"wss://:secret@127.0.0.1/", nullptr, "voice unavailable"},
      {"/rtc", nullptr, "unavailable"},
      {"", nullptr, "unavailable"},
      {5, nullptr, "unavailable"},
  };
  for (const auto& u : urls) {
    harness.control("PUT", "service/voice",
                    {{"server_url", u.given}, {"participant_token", "lk_fixed"}});
    const json answer = op(general);
    if (u.error) {
      EXPECT_EQ(answer.value("error", ""), u.error) << u.given;
    } else {
      EXPECT_EQ(answer.value("value", json()).value("url", ""), u.url) << u.given << " " << answer;
    }
  }

  // The token: 1 to 8192 bytes of text; sharing is off only for false.
  struct Token {
    json token;
    json can_share;
    json answer;  // canShare, or the error text
    bool error;
  };
  const std::string longest(8192, 't');
  // The first two rows sit on either side of the limit: 8192 bytes pass and 8193 do not. In the
  // sharing rows the text "false", 0 and null all leave sharing on, as none of them is the JSON
  // value false.
  const std::vector<Token> tokens = {
      {longest, true, true, false},
      {longest + "t", true, "voice unavailable", true},
      {"", true, "voice unavailable", true},
      {5, true, "unavailable", true},
      {"lk_x", false, false, false},
      {"lk_x", "false", true, false},
      {"lk_x", 0, true, false},
      {"lk_x", nullptr, true, false},
  };
  for (const auto& t : tokens) {
    harness.control("PUT", "service/voice",
                    {{"server_url", "wss://127.0.0.1/"},
                     {"participant_token", t.token},
                     {"can_share", t.can_share}});
    const json answer = op(general);
    if (t.error) {
      // Prints the length of the token's JSON text, so that a failure does not put eight thousand
      // characters into the report.
      EXPECT_EQ(answer.value("error", ""), t.answer) << t.token.dump().size();
    } else {
      EXPECT_EQ(answer.value("value", json()).value("canShare", json()), t.answer)
          << t.can_share << " " << answer;
      EXPECT_EQ(answer["value"]["token"], t.token);
    }
  }
  // The table above always sends can_share, if only as null. This fault supplies the whole answer,
  // so the field is really absent.
  fault("kiv/v1/voice/token", 200,
        {{"server_url", "wss://127.0.0.1/"}, {"participant_token", "k"}});
  EXPECT_EQ(value(general)["canShare"], true) << "no can_share at all";

  // The endpoint's refusals.
  for (const auto& [status, code] :
       std::vector<std::pair<int, std::string>>{{403, "group permission"},
                                                {401, "voice unavailable"},
                                                {404, "voice unavailable"},
                                                {500, "voice unavailable"}}) {
    // The errcode is the same for all four, which shows that the status alone decides the error.
    fault("kiv/v1/voice/token", status, {{"errcode", "M_UNAUTHORIZED"}});
    EXPECT_EQ(error(general), code) << status;
  }
  fault("kiv/v1/voice/token", 200, "{not json");
  EXPECT_EQ(error(general), "unavailable");

  // Tokens and media URLs reach no log line.
  const std::string log = harness.worker().stderr_text();
  for (const std::string& secret_text :
       {token, std::string("lk_fixed"), std::string("lk_x"), std::string("wss://"), longest}) {
    // The message shows at most 20 characters, since one of the texts is 8192 long.
    EXPECT_EQ(log.find(secret_text), std::string::npos) << secret_text.substr(0, 20);
  }
}

// The link account is a member of the server and so would be sent room keys like any other. Two
// peers sign in to it, one before the link is made and one after the first message, and the test
// looks at which of their devices the worker sends keys to.
TEST_F(Service, TheLinkAccountGetsRoomKeysOnlyOnTheDevicesFirstSeen) {
  if (!peer_available()) GTEST_SKIP() << "testing/peer/node_modules is missing (run scripts/setup)";
  add_user(harness, "kiv-link-service-bot");
  const json login = {{"op", "login"},
                      {"username", "kiv-link-service-bot"},
                      {"password", "pw-kiv-link-service-bot"}};
  // Signed in before the link is created, so this is the device the worker finds when the account
  // joins.
  Peer first(harness);
  const std::string first_device = first.call(login)["device_id"];
  const std::string club = server();
  // Creating the link brings the account into the server; without that it would have no claim to
  // the room's keys.
  ASSERT_TRUE(op({{"op", "createServerLink"}, {"room", club}}).contains("value"));
  ASSERT_EQ(membership(club, kLink), "join");
  sync();
  int txn = 0;
  const auto send = [&](const std::string& body) {
    return value({{"op", "send"},
                  {"room", club},
                  {"body", body},
                  {"txn", "kiv-l-" + std::to_string(++txn)}})
        .get<std::string>();
  };
  // Which of the account's devices the worker sent room keys to.
  const auto keyed = [&] {
    std::set<std::string> devices;
    for (const auto& r : harness.requests_seen("/sendToDevice/m.room.encrypted/")) {
      const json body = json::parse(r["body"].get<std::string>());
      // The messages of a to-device request are keyed by user and then by device. A request that
      // does not address the account yields an empty object and adds nothing.
      const json to_link = body["messages"].value(kLink, json::object());
      for (auto it = to_link.begin(); it != to_link.end(); ++it) devices.insert(it.key());
    }
    return devices;
  };
  const std::string before = send("первое");
  // The peer reading the text shows that the key not only was sent but also opens the message.
  EXPECT_EQ(first.event_by_id(club, before)["content"]["body"], "первое");
  EXPECT_EQ(keyed(), std::set<std::string>{first_device});

  // A device added later never holds a send back, and gets no key.
  Peer second(harness);
  // Another login to the same account gives a new device id. The sync then gives the worker the
  // chance to learn of the device before it sends again.
  const std::string second_device = second.call(login)["device_id"];
  sync();
  // Forgets the key requests of the first send, so that keyed covers the second one alone.
  harness.control("DELETE", "requests");
  const std::string after = send("второе");
  EXPECT_EQ(first.event_by_id(club, after)["content"]["body"], "второе");
  // Only the new device's absence is checked, not the whole set: the first device may already hold
  // the key and then needs no further request.
  EXPECT_EQ(keyed().count(second_device), 0u) << second_device;
}

}  // namespace
