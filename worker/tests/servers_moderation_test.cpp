// Server mutes, the moderation log and server roles of members invited
// again, through the real worker against the homeserver double.
#include "servers_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace {

using json = nlohmann::json;
using namespace kiv::worker::testing;

const std::string kDora = "@dora:localhost";

class Moderation : public Servers {
 protected:
  json mute(const std::string& room, json peer, json minutes) {
    json line = {{"op", "serverMute"}, {"room", room}, {"peer", std::move(peer)}};
    if (!minutes.is_null()) line["minutes"] = std::move(minutes);
    return op(line);
  }
  // A server of bob's where anna and the others hold the given levels.
  std::string bobs_server(json users, json events = json::object()) {
    users[kBob] = 100;
    const std::string room = make_room(
        harness, kBob,
        {{"creation_content", {{"type", "app.kiv.server"}}},
         {"initial_state", encrypted_state()},
         {"power_level_content_override", {{"users", std::move(users)}, {"events", events}}}},
        {kAnna, kCarol, kDora});
    sync();
    return room;
  }
  json log(const std::string& room) {
    return value({{"op", "serverModerationLog"}, {"room", room}});
  }
  std::vector<std::string> kinds(const json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.value("kind", std::string("?")));
    return out;
  }
};

TEST_F(Moderation, MutesAreWrittenByThoseAboveTheMemberAndStopTheirSends) {
  add_user(harness, "dora");
  const std::string club = server();
  member(club, kBob, "join");
  sync();

  // Durations: 10 minutes, an hour, a day, lifted; nothing else is written.
  for (const int minutes : {10, 60, 1440}) {
    const std::int64_t before = now_ms();
    EXPECT_EQ(mute(club, "bob", minutes)["value"], nullptr) << minutes;
    const std::int64_t after = now_ms();
    const std::int64_t until = content(club, "app.kiv.server_mute", "user:" + kBob)["until"];
    EXPECT_GE(until, before + minutes * 60'000) << minutes;
    EXPECT_LE(until, after + minutes * 60'000) << minutes;
  }
  EXPECT_EQ(mute(club, "@bob:localhost", 0)["value"], nullptr);
  EXPECT_EQ(content(club, "app.kiv.server_mute", "user:" + kBob), json({{"until", 0}}));
  const std::size_t writes = state_writes();
  for (const json& minutes : {json(30), json(-10), json(10.5), json("10"), json()}) {
    EXPECT_EQ(error_of(minutes, mute(club, "bob", minutes)), "unavailable") << minutes;
  }
  EXPECT_EQ(error_of("carol", mute(club, "carol", 10)), "not a group member");
  EXPECT_EQ(error_of("5", mute(club, 5, 10)), "unavailable");
  EXPECT_EQ(error_of("self", mute(club, "anna", 10)), "invalid peer");
  EXPECT_EQ(state_writes(), writes);

  // Who may mute whom in bob's servers: above the member, never the owner.
  const std::string staffed =
      bobs_server({{kAnna, 50}, {kCarol, 50}, {kDora, 0}}, {{"app.kiv.server_mute", 50}});
  EXPECT_EQ(error_of("admin", mute(staffed, "carol", 10)), "group permission");
  EXPECT_EQ(error_of("owner", mute(staffed, "bob", 10)), "group permission");
  EXPECT_EQ(mute(staffed, "dora", 10)["value"], nullptr);
  const std::string loose = bobs_server({{kAnna, 20}, {kCarol, 50}}, {{"app.kiv.server_mute", 10}});
  EXPECT_EQ(error_of("below", mute(loose, "carol", 10)), "group permission");
  EXPECT_EQ(mute(loose, "dora", 60)["value"], nullptr);
  const std::string plain = bobs_server({{kAnna, 0}});
  EXPECT_EQ(error_of("member", mute(plain, "dora", 10)), "group permission");
  const std::string group = value({{"op", "createGroup"}, {"name", "Группа"}}).get<std::string>();
  member(group, kBob, "join");
  sync();
  EXPECT_EQ(error_of("group", mute(group, "bob", 10)), "group permission");
  EXPECT_EQ(content(group, "app.kiv.server_mute", "user:" + kBob), nullptr);

  // Anna muted in her own server (as another device of the owner could
  // write it): her sends stop, also in its private channels, until the mute
  // is lifted or runs out.
  EXPECT_EQ(value({{"op", "enableAccountSecurity"}, {"password", "pw-anna"}}), nullptr);
  const std::string own = server("Своё");
  const std::string channel =
      value({{"op", "createTextChannel"}, {"room", own}, {"name", "Тайная"}, {"private", true}})
          .get<std::string>();
  const std::string room = content(own, "app.kiv.text_channel", channel)["childRoom"];
  sync();
  const auto send = [&](const std::string& where) {
    static int txn = 0;
    return op({{"op", "send"},
               {"room", where},
               {"body", "привет"},
               {"txn", "kiv-m-" + std::to_string(++txn)}});
  };
  ASSERT_TRUE(send(own).contains("value"));
  struct Case {
    const char* name;
    json until;
    bool muted;
  };
  const std::vector<Case> cases = {
      {"a day ahead", now_ms() + 86'400'000, true},
      {"run out", now_ms() - 1'000, false},
      {"lifted", 0, false},
      {"negative", -5, false},
      {"a text", std::to_string(now_ms() + 86'400'000), false},
      {"an hour ahead", now_ms() + 3'600'000, true},
  };
  for (const auto& c : cases) {
    inject_state(own, "app.kiv.server_mute", "user:" + kAnna, {{"until", c.until}});
    for (const std::string& where : {own, room}) {
      const json answer = send(where);
      if (c.muted) {
        EXPECT_EQ(answer.value("error", ""), "server muted") << c.name << " " << where;
      } else {
        EXPECT_TRUE(answer.contains("value")) << c.name << " " << where << " " << answer;
      }
    }
  }
}

TEST_F(Moderation, LogShowsRightfulEntriesNewestFirst) {
  add_user(harness, "dora");
  const std::string club = server();
  for (const auto& user : {kBob, kCarol, kDora}) member(club, user, "join");
  sync();
  const std::string role_id = "0123456789abcdef0123";

  // In time order; each action is its own event.
  EXPECT_EQ(mute(club, "bob", 10)["value"], nullptr);  // mute
  EXPECT_EQ(value({{"op", "groupRole"}, {"room", club}, {"peer", "bob"}, {"role", "admin"}}),
            nullptr);  // permissions + roleLevel
  EXPECT_EQ(value({{"op", "setServerRoles"},
                   {"room", club},
                   {"roles", json::array({{{"id", role_id},
                                           {"name", "Гости"},
                                           {"separate", false},
                                           {"members", {kCarol, kDora}}}})}}),
            nullptr);                                            // roleAdded twice
  EXPECT_EQ(mute(club, "@bob:localhost", 0)["value"], nullptr);  // unmute
  // Forged by a plain member (the double takes injected events as they
  // come): a mute, a ban and a level change; none is shown.
  inject_state(club, "app.kiv.server_mute", "user:" + kBob, {{"until", now_ms() + 60'000}}, kDora);
  inject_state(club, "m.room.member", kBob, {{"membership", "ban"}}, kDora);
  json forged_levels = content(club, "m.room.power_levels");
  forged_levels["users"][kDora] = 100;
  inject_state(club, "m.room.power_levels", "", forged_levels, kDora);
  member(club, kBob, "join");
  // Leaving by oneself is no moderation; a kick is.
  member(club, kDora, "leave");
  EXPECT_EQ(value({{"op", "groupRemove"}, {"room", club}, {"peer", "carol"}}), nullptr);
  inject_state(club, "m.room.member", kCarol, {{"membership", "ban"}});
  // A mute whose end is no time is no entry.
  inject_state(club, "app.kiv.server_mute", "user:" + kDora, {{"until", -5}});
  // Deletions: in a private channel, then in the server room tagged with
  // the general channel, untagged, and tagged with a channel it lacks.
  const std::string secret =
      value({{"op", "createTextChannel"}, {"room", club}, {"name", "Тайная"}, {"private", true}})
          .get<std::string>();
  const std::string child = content(club, "app.kiv.text_channel", secret)["childRoom"];
  sync();
  const auto redact = [&](const std::string& room, const json& reason) {
    json redaction = {{"redacts", "$gone"}};
    if (!reason.is_null()) redaction["reason"] = reason;
    harness.control("POST", "rooms/" + room + "/events",
                    {{"sender", kAnna}, {"type", "m.room.redaction"}, {"content", redaction}});
  };
  redact(child, "app.kiv.channel:" + secret);
  for (const json& reason :
       {json("app.kiv.channel:general"), json(), json("app.kiv.channel:t-" + repeat("z", 20))}) {
    redact(club, reason);
  }
  // A voice action the service records.
  EXPECT_EQ(value({{"op", "voiceModeration"},
                   {"room", club},
                   {"action", "muteVoice"},
                   {"channel", "general"},
                   {"participant", kBob}}),
            json::object());
  sync();

  const json entries = log(club);
  EXPECT_EQ(kinds(entries), (std::vector<std::string>{
                                "voiceMute", "messageDeleted", "messageDeleted", "messageDeleted",
                                "messageDeleted", "ban", "remove", "unmute", "roleAdded",
                                "roleAdded", "permissions", "roleLevel", "mute"}))
      << entries.dump(1);
  ASSERT_EQ(entries.size(), 13u);
  EXPECT_EQ(entries[0]["target"], kBob);
  EXPECT_EQ(entries[0]["source"], "general");
  EXPECT_EQ(entries[0]["actor"], kAnna);
  EXPECT_EQ(entries[1]["channel"], "Канал неизвестен");
  EXPECT_EQ(entries[2]["channel"], "Канал неизвестен");
  EXPECT_EQ(entries[3], json({{"actor", kAnna},
                              {"channel", "общий"},
                              {"kind", "messageDeleted"},
                              {"time", entries[3]["time"]}}));
  EXPECT_EQ(entries[4]["channel"], "Тайная");
  EXPECT_EQ(entries[6]["target"], kCarol);
  EXPECT_EQ(entries[6]["until"], nullptr);
  EXPECT_EQ(entries[7]["until"], 0);
  EXPECT_EQ(entries[8]["role"], "Гости");
  EXPECT_EQ(entries[8]["target"], kCarol) << "role entries by key: carol before dora";
  EXPECT_EQ(entries[9]["target"], kDora);
  EXPECT_EQ(entries[10]["target"], "");
  const json level = entries[11];
  EXPECT_EQ(level, json({{"actor", kAnna},
                         {"after", 50},
                         {"before", 0},
                         {"kind", "roleLevel"},
                         {"target", kBob},
                         {"time", level["time"]}}));
  EXPECT_EQ(level["time"], entries[10]["time"]) << "one event, two entries";
  EXPECT_EQ(entries[12]["target"], kBob);
  EXPECT_GT(entries[12]["until"].get<std::int64_t>(), now_ms());

  // Without the channel list no deletion is shown, the rest is.
  harness.control("POST", "faults",
                  {{"path", "/rooms/[^/]+/state$"}, {"method", "GET"}, {"status", 500}});
  EXPECT_EQ(kinds(log(club)),
            (std::vector<std::string>{"voiceMute", "ban", "remove", "unmute", "roleAdded",
                                      "roleAdded", "permissions", "roleLevel", "mute"}));

  // The service away: the room's own entries still come.
  harness.control("POST", "faults", {{"path", "kiv/v1/community"}, {"status", 503}});
  const json without_service = log(club);
  EXPECT_EQ(without_service.size(), 12u);
  EXPECT_EQ(without_service[0]["kind"], "messageDeleted");

  // The voice record can be long: 100 entries at most, those without a
  // usable time last.
  json audit = json::array();
  for (int i = 0; i < 120; ++i) {
    audit.push_back({{"kind", "voiceBlock"}, {"actor", kAnna}, {"time", now_ms() + 10'000 + i}});
  }
  audit.push_back({{"kind", "voiceMove"}, {"actor", kAnna}, {"time", "soon"}});
  harness.control("PUT", "service/_audit", {{club, audit}});
  const json capped = log(club);
  ASSERT_EQ(capped.size(), 100u);
  EXPECT_EQ(capped[0]["time"], audit[119]["time"]);
  EXPECT_EQ(capped[99]["time"], audit[20]["time"]);

  // Only staff reads it: a member of bob's server, and no group.
  const std::string bobs = bobs_server({{kAnna, 0}});
  EXPECT_EQ(error({{"op", "serverModerationLog"}, {"room", bobs}}), "group permission");
  const std::string group = value({{"op", "createGroup"}, {"name", "Группа"}}).get<std::string>();
  EXPECT_EQ(error({{"op", "serverModerationLog"}, {"room", group}}), "group permission");
}

TEST_F(Moderation, LogListsEveryDeletionWhoeverMadeIt) {
  add_user(harness, "dora");
  const std::string club = server();
  for (const auto& user : {kCarol, kDora}) member(club, user, "join");
  const std::string secret =
      value({{"op", "createTextChannel"}, {"room", club}, {"name", "Тайная"}, {"private", true}})
          .get<std::string>();
  const std::string child = content(club, "app.kiv.text_channel", secret)["childRoom"];
  member(child, kCarol, "join");
  sync();
  const auto post = [&](const std::string& room, const std::string& sender) {
    return harness
        .control("POST", "rooms/" + room + "/events",
                 {{"sender", sender},
                  {"type", "m.room.message"},
                  {"content", {{"msgtype", "m.text"}, {"body", "текст"}}}})["event_id"]
        .get<std::string>();
  };
  const auto redact = [&](const std::string& room, const std::string& sender, const std::string& id,
                          const std::string& channel) {
    harness.control("POST", "rooms/" + room + "/events",
                    {{"sender", sender},
                     {"type", "m.room.redaction"},
                     {"content", {{"redacts", id}, {"reason", "app.kiv.channel:" + channel}}}});
  };
  // Plain members (level 0) deleting their own messages, in the server room
  // and in a private channel; a member's redaction of another's message,
  // which the homeserver took; and the owner deleting a member's message.
  const std::string carols = post(club, kCarol);
  const std::string private_one = post(child, kCarol);
  const std::string doras = post(club, kDora);
  const std::string other = post(club, kCarol);
  redact(club, kCarol, carols, "general");
  redact(child, kCarol, private_one, secret);
  redact(club, kDora, other, "general");
  redact(club, kAnna, doras, "general");
  sync();

  const std::size_t lookups = harness.requests_seen("/event/").size();
  const json entries = log(club);
  std::vector<std::pair<std::string, std::string>> deletions;
  for (const auto& e : entries) {
    if (e["kind"] == "messageDeleted") deletions.emplace_back(e["actor"], e["channel"]);
  }
  // Events made in the same millisecond keep their room's order: compare
  // the set.
  std::sort(deletions.begin(), deletions.end());
  std::vector<std::pair<std::string, std::string>> expected = {
      {kAnna, "общий"}, {kDora, "общий"}, {kCarol, "общий"}, {kCarol, "Тайная"}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(deletions, expected) << entries.dump(1);
  EXPECT_EQ(harness.requests_seen("/event/").size(), lookups) << "the removed events are not read";
}

TEST_F(Moderation, SavingRolesKeepsTheEntriesOfMembersInvitedAgain) {
  const std::string club = server();
  member(club, kBob, "join");
  member(club, kCarol, "join");
  sync();
  const auto role = [](const std::string& id, json members) {
    return json{{"id", id}, {"name", "Роль"}, {"separate", true}, {"members", std::move(members)}};
  };
  const std::string first = "aaaaaaaaaaaaaaaaaaaa";
  const std::string second = "bbbbbbbbbbbbbbbbbbbb";
  EXPECT_EQ(value({{"op", "setServerRoles"},
                   {"room", club},
                   {"roles", {role(first, {kBob, kCarol}), role(second, {kBob})}}}),
            nullptr);
  // Bob leaves and is invited again; the editor, which lists joined members
  // only, saves the roles without him.
  member(club, kBob, "leave");
  member(club, kBob, "invite");
  sync();
  EXPECT_EQ(value({{"op", "setServerRoles"},
                   {"room", club},
                   {"roles", {role(first, {kCarol}), role(second, json::array())}}}),
            nullptr);
  EXPECT_EQ(content(club, "app.kiv.server_roles"),
            json({{"roles", {role(first, {kCarol, kBob}), role(second, {kBob})}}}));
  // Sent back as they are stored, they pass too; a role he never held does
  // not take him while he is only invited, and a removed role drops him.
  EXPECT_EQ(
      value({{"op", "setServerRoles"}, {"room", club}, {"roles", {role(first, {kBob, kCarol})}}}),
      nullptr);
  EXPECT_EQ(error({{"op", "setServerRoles"},
                   {"room", club},
                   {"roles", {role(first, {kCarol}), role("cccccccccccccccccccc", {kBob})}}}),
            "not a group member");
  EXPECT_EQ(content(club, "app.kiv.server_roles"),
            json({{"roles", {role(first, {kBob, kCarol})}}}));
  // Once he has left for good, his entries go with the next save.
  member(club, kBob, "leave");
  sync();
  EXPECT_EQ(value({{"op", "setServerRoles"}, {"room", club}, {"roles", {role(first, {kCarol})}}}),
            nullptr);
  EXPECT_EQ(content(club, "app.kiv.server_roles"), json({{"roles", {role(first, {kCarol})}}}));
}

}  // namespace
