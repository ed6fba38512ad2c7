// Server channels and categories, private text channels and pinned messages
// through the real worker against the homeserver double, with a
// matrix-js-sdk peer where a second client matters.
#include "workerharness/worker_harness.hpp"

#include "peer_cli.hpp"
#include "servers_fixture.hpp"
#include "worker_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using json = nlohmann::json;
using namespace kiv::worker::testing;

// Follows channels from creation to removal. Each step is checked twice where it matters: in the
// worker's answer and in the state event that the homeserver double holds, because an answer alone
// would not show that the right content was stored.
TEST_F(Servers, ChannelsAreListedCreatedRemovedAndLimited) {
  const std::string club = server();
  // The whole answer is compared at once, so an extra or missing key fails too. Nothing has been
  // created yet, so both "general" entries are implicit: they carry an id and a name but no
  // "order" key, which decides their place in the sorting checked below.
  EXPECT_EQ(channels(club),
            json({{"canManage", true},
                  {"canManageCategories", true},
                  {"canManageText", true},
                  {"categories", json::array()},
                  {"channels", {{{"id", "general"}, {"name", "Общий голосовой"}}}},
                  {"owner", true},
                  {"textChannels", {{{"id", "general"}, {"name", "общий"}}}},
                  {"writePolicy", {{"member", true}, {"owner", true}, {"staff", true}}}}));

  // The two leading spaces and the trailing space and line break are there to be trimmed: "
  // Новости \n" must be stored as "Новости". Names made up of nothing but spaces are refused
  // further down.
  const std::string text =
      value({{"op", "createTextChannel"}, {"room", club}, {"name", "  Новости \n"}})
          .get<std::string>();
  // A new id is the two-character prefix and 20 more characters, 22 in total. The search in the
  // next check starts at index 2 to step over "t-", since "t" is no hex digit and would otherwise
  // be found at once.
  EXPECT_TRUE(text.starts_with("t-") && text.size() == 22) << text;
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 2), std::string::npos) << text;
  EXPECT_EQ(content(club, "app.kiv.text_channel", text), json({{"name", "Новости"}}));
  // Forty letters of two bytes each, 80 bytes in UTF-8. That this passes and one letter more is
  // refused below shows that the limit counts characters and not bytes.
  const std::string forty = repeat("ё", 40);
  const std::string voice =
      value({{"op", "createVoiceChannel"}, {"room", club}, {"name", forty}}).get<std::string>();
  EXPECT_TRUE(voice.starts_with("v-") && voice.size() == 22) << voice;
  EXPECT_EQ(content(club, "app.kiv.voice_channel", voice), json({{"name", forty}}));

  // Names that break the rule write nothing, for both kinds.
  const std::size_t writes = state_writes();
  // Five ways to break the name rule: 41 letters, spaces alone, a tab inside, the control
  // character U+0085 inside, and nothing at all. The literal with \xC2\x85 is split because a
  // following "b" is a hex digit and would be read as part of the escape.
  for (const json& name : {json(forty + "ё"), json("   "), json("a\tb"),
                           json("a\xC2\x85"
                                "b"),
                           json("")}) {
    EXPECT_EQ(error({{"op", "createVoiceChannel"}, {"room", club}, {"name", name}}),
              "invalid voice channel")
        << name;
    EXPECT_EQ(error({{"op", "createTextChannel"}, {"room", club}, {"name", name}}),
              "invalid voice channel")
        << name;
  }
  // A name of the wrong JSON type gets the general code, not the one for a bad name. Callers that
  // tell the two apart depend on this.
  EXPECT_EQ(error({{"op", "createTextChannel"}, {"room", club}, {"name", 5}}), "unavailable");
  // The counter was read before the loop, so this covers the ten refused names and the numeric one
  // together: a refusal has to come before any state is sent.
  EXPECT_EQ(state_writes(), writes);

  // Listed by order, then name bytes; the implicit entries have no order.
  const json listed = channels(club);
  // By UTF-8 bytes "Н" (D0 9D) comes before "о" (D0 BE).
  EXPECT_EQ(ids(listed["textChannels"]), (std::vector<std::string>{text, "general"}));
  // Without orders the names decide: "О" (D0 9E) sorts before "ё" (D1 91), so the implicit voice
  // "general" stays first and the created channel is at index 1. Its entry has no "order" key
  // either, because creation stores the name alone.
  EXPECT_EQ(listed["channels"][1], json({{"id", voice}, {"name", forty}}));

  // Eleven of a kind beside "general"; a removed one frees its place.
  for (int i = 2; i <= 11; ++i) {
    // The loop runs from 2 to 11 and adds ten channels. With the forty-letter one and the implicit
    // "general" that makes twelve, the number at which the next creation is refused.
    value({{"op", "createVoiceChannel"}, {"room", club}, {"name", "Голос " + std::to_string(i)}});
  }
  EXPECT_EQ(channels(club)["channels"].size(), 12u);
  EXPECT_EQ(error({{"op", "createVoiceChannel"}, {"room", club}, {"name", "лишний"}}),
            "voice channel limit");
  // Removal overwrites the state event with a mark, since Matrix room state can be replaced but
  // not taken away. The name goes with it, and the marked entry no longer counts: the listing
  // drops from 12 to 11, one creation fits again, and the one after it meets the limit.
  EXPECT_EQ(value({{"op", "removeVoiceChannel"}, {"room", club}, {"channel", voice}}), nullptr);
  EXPECT_EQ(content(club, "app.kiv.voice_channel", voice), json({{"deleted", true}}));
  EXPECT_EQ(channels(club)["channels"].size(), 11u);
  const std::string twelfth =
      value({{"op", "createVoiceChannel"}, {"room", club}, {"name", "снова"}}).get<std::string>();
  EXPECT_EQ(error({{"op", "createVoiceChannel"}, {"room", club}, {"name", "ещё"}}),
            "voice channel limit");
  // Text channels count apart.
  EXPECT_TRUE(value({{"op", "createTextChannel"}, {"room", club}, {"name", "ещё"}}).is_string());

  // An unknown but well-formed id is marked all the same.
  const std::string unknown = "v-ZZZZZZZZZZZZZZZZZZZZ";
  // The id has the right prefix and length but capital letters, which the worker's own ids never
  // contain, and no such channel exists. Removal checks the shape of the id and not whether the
  // channel is there, so the answer is the same null as for a real one.
  EXPECT_EQ(value({{"op", "removeVoiceChannel"}, {"room", club}, {"channel", unknown}}), nullptr);
  EXPECT_EQ(content(club, "app.kiv.voice_channel", unknown), json({{"deleted", true}}));
  // Looks for the ids by counting, so the check does not depend on where the later channels sort.
  // Both marked ids must be absent, and the channel that took the freed place must appear exactly
  // once.
  const std::vector<std::string> after = ids(channels(club)["channels"]);
  EXPECT_EQ(std::count(after.begin(), after.end(), voice), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), unknown), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), twelfth), 1);
}

// Writes the state events straight into the room, past the worker's own checks on creating and
// editing. That is how entries come about which the worker would not write itself, and the listing
// has to sort or drop them without failing as a whole.
TEST_F(Servers, ListingSortsAndFiltersStoredEntries) {
  const std::string club = server();
  // Repeats one letter twenty times, giving ids that have the accepted shape and are still easy to
  // tell apart in a failure message.
  const auto id = [](char c) { return std::string(20, c); };
  inject_state(club, "app.kiv.voice_channel", "v-" + id('a'), {{"name", "пять"}, {"order", 5}});
  inject_state(club, "app.kiv.voice_channel", "v-" + id('b'), {{"name", "минус"}, {"order", -3}});
  // An order that is no integer counts as no order. Neither 1.5 nor the text "5" places its
  // channel among the ordered ones; both go to the end, where the name decides and "A" comes
  // before "B".
  inject_state(club, "app.kiv.voice_channel", "v-" + id('c'), {{"name", "B"}, {"order", 1.5}});
  inject_state(club, "app.kiv.voice_channel", "v-" + id('d'), {{"name", "A"}, {"order", "5"}});
  // Equal in order and in name, so nothing but the id is left to tell them apart. The expected
  // list has "e" before "f", which keeps the result stable from one call to the next.
  inject_state(club, "app.kiv.voice_channel", "v-" + id('e'), {{"name", "same"}, {"order", 7}});
  inject_state(club, "app.kiv.voice_channel", "v-" + id('f'), {{"name", "same"}, {"order", 7}});
  // This entry and the next two must vanish from the listing: a name of 41 letters, an empty name,
  // and an id that is too short after its prefix. The valid entries around them have to survive.
  inject_state(club, "app.kiv.voice_channel", "v-" + id('g'), {{"name", repeat("я", 41)}});
  inject_state(club, "app.kiv.voice_channel", "v-" + id('h'), {{"name", ""}});
  inject_state(club, "app.kiv.voice_channel", "v-short", {{"name", "кривой"}});
  // The policy is a separate state event under the same key as its channel. The listing joins the
  // two: this channel gains "join" and, because nothing is stored for it, "share" as null, while
  // channels without a policy event show neither key.
  inject_state(club, "app.kiv.voice_policy", "v-" + id('a'), {{"join", "staff"}});
  // A stored entry replaces the implicit "general", including its name and place. The "id" inside
  // the content must not win over the state key, so the listing still answers "general" and not
  // "x".
  inject_state(club, "app.kiv.voice_channel", "general",
               {{"name", "Главный"}, {"order", 6}, {"id", "x"}});
  // Two categories with the same order 2. The name decides, and "А" (D0 90) sorts before "Б" (D0
  // 91), so "c-222…" is expected ahead of "c-111…". The third category is marked deleted and stays
  // out although it still has a name.
  inject_state(club, "app.kiv.channel_category", "c-" + id('1'), {{"name", "Б"}, {"order", 2}});
  inject_state(club, "app.kiv.channel_category", "c-" + id('2'), {{"name", "А"}, {"order", 2}});
  inject_state(club, "app.kiv.channel_category", "c-" + id('3'),
               {{"name", "Г"}, {"deleted", true}});
  // Text channels that point to a room of their own are listed according to that room. The first
  // names a room that was never made here, the second a value that is no room id; neither may
  // appear, which leaves "general" alone.
  inject_state(club, "app.kiv.text_channel", "t-" + id('x'),
               {{"name", "ушла"}, {"childRoom", "!gone:localhost"}});
  inject_state(club, "app.kiv.text_channel", "t-" + id('y'),
               {{"name", "кривая"}, {"childRoom", "room"}});

  const json listed = channels(club);
  // Traced by order: -3 (b), 5 (a), 6 ("general"), 7 and 7 (e, f), then those without a usable
  // order, "A" (d) and "B" (c). A negative order that is already stored is honoured here, whereas
  // an edit raises it to 0.
  EXPECT_EQ(ids(listed["channels"]),
            (std::vector<std::string>{"v-" + id('b'), "v-" + id('a'), "general", "v-" + id('e'),
                                      "v-" + id('f'), "v-" + id('d'), "v-" + id('c')}))
      << listed["channels"];
  EXPECT_EQ(listed["channels"][1], json({{"id", "v-" + id('a')},
                                         {"join", "staff"},
                                         {"name", "пять"},
                                         {"order", 5},
                                         {"share", nullptr}}));
  EXPECT_EQ(listed["channels"][2], json({{"id", "general"}, {"name", "Главный"}, {"order", 6}}));
  EXPECT_EQ(ids(listed["categories"]), (std::vector<std::string>{"c-" + id('2'), "c-" + id('1')}));
  EXPECT_EQ(ids(listed["textChannels"]), (std::vector<std::string>{"general"}));

  // A group without the chat-only mark has voice channels and only the
  // room's own text channel.
  const std::string group = make_room(
      harness, kAnna,
      {{"creation_content", {{"type", "app.kiv.group"}}}, {"initial_state", encrypted_state()}},
      {});
  // A well-formed text channel entry that is ignored because of the kind of room it is in. The
  // creation below is refused for the same reason, so listing and creating agree about groups.
  inject_state(group, "app.kiv.text_channel", "t-" + id('z'), {{"name", "в группе"}});
  sync();
  EXPECT_TRUE(
      value({{"op", "createVoiceChannel"}, {"room", group}, {"name", "Голос"}}).is_string());
  const json in_group = channels(group);
  // The implicit "general" and the voice channel just created.
  EXPECT_EQ(in_group["channels"].size(), 2u);
  EXPECT_EQ(ids(in_group["textChannels"]), (std::vector<std::string>{"general"}));
  EXPECT_EQ(error({{"op", "createTextChannel"}, {"room", group}, {"name", "Текст"}}),
            "group unavailable");
}

// Edits build on what is stored: fields that are not sent keep their value, and ones that are sent
// are normalised first. The same few objects are edited several times so that each later check
// also shows what an earlier edit left in place.
TEST_F(Servers, ChannelsAndCategoriesAreEdited) {
  const std::string club = server();
  // Categories: saved with an order (0 when none), deleted without a name,
  // brought back by saving again.
  const std::string cat =
      value({{"op", "serverCategory"}, {"room", club}, {"name", " Игры "}}).get<std::string>();
  EXPECT_TRUE(cat.starts_with("c-") && cat.size() == 22) << cat;
  EXPECT_EQ(content(club, "app.kiv.channel_category", cat),
            json({{"deleted", false}, {"name", "Игры"}, {"order", 0}}));
  // Passing an existing id updates that category and answers the same id, where leaving it out
  // made a new one. The order is capped at 100000, so 250000 is stored as 100000 and not refused.
  EXPECT_EQ(value({{"op", "serverCategory"},
                   {"room", club},
                   {"category", cat},
                   {"name", "Игры"},
                   {"order", 250000}}),
            cat);
  EXPECT_EQ(content(club, "app.kiv.channel_category", cat)["order"], 100000);
  // With neither an id nor a name the worker still picks a new id and writes the mark under it.
  // This is a category that starts out deleted, so the content holds no name and the listing below
  // shows just the first one.
  const std::string gone =
      value({{"op", "serverCategory"}, {"room", club}, {"deleted", true}}).get<std::string>();
  EXPECT_EQ(content(club, "app.kiv.channel_category", gone), json({{"deleted", true}}));
  EXPECT_EQ(ids(channels(club)["categories"]), (std::vector<std::string>{cat}));

  // "general" starts from its implicit content.
  EXPECT_EQ(
      value(
          {{"op", "serverChannelEdit"}, {"room", club}, {"channel", "general"}, {"order", 250000}}),
      nullptr);
  // No event for the text "general" existed before this edit. The name in the result comes from
  // the implicit entry, and without it the edit would have left a channel with an order and no
  // name.
  EXPECT_EQ(content(club, "app.kiv.text_channel", "general"),
            json({{"name", "общий"}, {"order", 100000}}));
  // The same id "general" now means the voice channel because of the "voice" flag; the text one
  // edited above is a separate event. The name is trimmed, and an order of -7 is raised to the
  // lower bound 0.
  EXPECT_EQ(value({{"op", "serverChannelEdit"},
                   {"room", club},
                   {"channel", "general"},
                   {"voice", true},
                   {"name", " Зал "},
                   {"order", -7},
                   {"category", cat}}),
            nullptr);
  EXPECT_EQ(content(club, "app.kiv.voice_channel", "general"),
            json({{"category", cat}, {"name", "Зал"}, {"order", 0}}));
  // An empty category takes the channel out of its category, stored as null and not as a missing
  // key. The name was not sent and stays "Зал". The fractional order is not refused and leaves 0.
  EXPECT_EQ(value({{"op", "serverChannelEdit"},
                   {"room", club},
                   {"channel", "general"},
                   {"voice", true},
                   {"category", ""},
                   {"order", 1.5}}),
            nullptr);
  EXPECT_EQ(content(club, "app.kiv.voice_channel", "general"),
            json({{"category", nullptr}, {"name", "Зал"}, {"order", 0}}));

  // The voice policy is written before the channel, by a creator only.
  const std::string voice =
      value({{"op", "createVoiceChannel"}, {"room", club}, {"name", "Голос"}}).get<std::string>();
  // "share" is a number and no valid choice, so it is left out of what is written, and "join"
  // alone reaches the policy event. An unknown text in its place would be refused instead, as the
  // refusals test shows with "admin".
  EXPECT_EQ(value({{"op", "serverChannelEdit"},
                   {"room", club},
                   {"channel", voice},
                   {"voice", true},
                   {"join", "staff"},
                   {"share", 5}}),
            nullptr);
  EXPECT_EQ(content(club, "app.kiv.voice_policy", voice), json({{"join", "staff"}}));
  // Sends "share" alone. That "join" still reads "staff" in the listing shows that the second edit
  // was merged into the stored policy and did not replace it.
  EXPECT_EQ(value({{"op", "serverChannelEdit"},
                   {"room", club},
                   {"channel", voice},
                   {"voice", true},
                   {"share", "owner"}}),
            nullptr);
  const json listed = channels(club)["channels"];
  // Without this flag the loop would pass when the channel is missing from the listing, since the
  // comparison inside it would never run.
  bool seen = false;
  for (const auto& e : listed) {
    if (e["id"] != voice) continue;
    seen = true;
    EXPECT_EQ(e, json({{"id", voice}, {"join", "staff"}, {"name", "Голос"}, {"share", "owner"}}));
  }
  EXPECT_TRUE(seen) << listed;

  // Moving a text channel into a category that is then deleted keeps it there.
  const std::string text =
      value({{"op", "createTextChannel"}, {"room", club}, {"name", "Чат"}}).get<std::string>();
  EXPECT_EQ(
      value({{"op", "serverChannelEdit"}, {"room", club}, {"channel", text}, {"category", cat}}),
      nullptr);
  // Deleting a category that has a stored name keeps the name, unlike the one above that was
  // deleted from the start. The channel's link to it is not touched, so saving the category again
  // under its id puts the channel back where it was.
  EXPECT_EQ(value({{"op", "serverCategory"}, {"room", club}, {"category", cat}, {"deleted", true}}),
            cat);
  EXPECT_EQ(content(club, "app.kiv.channel_category", cat)["name"], "Игры");
  EXPECT_EQ(content(club, "app.kiv.text_channel", text)["category"], cat);
  EXPECT_EQ(value({{"op", "serverCategory"}, {"room", club}, {"category", cat}, {"name", "Игры"}}),
            cat);
  EXPECT_EQ(content(club, "app.kiv.channel_category", cat)["deleted"], false);
}

// A private channel is two things: a text channel entry in the server's state and an encrypted
// room of its own that the entry points to. Access is kept in that room's power levels and
// memberships, so the test follows both, with a real second client that joins and sends.
TEST_F(Servers, PrivateChannelMembersReadWriteAndLeave) {
  if (!start_bob()) GTEST_SKIP() << "testing/peer/node_modules is missing (run scripts/setup)";
  const std::string club = server();
  member(club, kBob, "join");
  member(club, kCarol, "join");
  sync();
  const std::string channel =
      value({{"op", "createTextChannel"}, {"room", club}, {"name", "Тайная"}, {"private", true}})
          .get<std::string>();
  // The link is what ties the server to the room. The next line asserts instead of expecting,
  // because the rest of the test needs the room id and would make no sense without it.
  const json link = content(club, "app.kiv.text_channel", channel);
  ASSERT_TRUE(link["childRoom"].is_string()) << link;
  const std::string room = link["childRoom"];
  EXPECT_EQ(link, json({{"childRoom", room}, {"name", "Тайная"}}));
  // The room names its server and its channel in turn, so the link can be checked from either end.
  // The creation event of a Matrix room cannot be changed later, which makes it a fixed point to
  // compare the entry with.
  EXPECT_EQ(content(room, "m.room.create")["type"], "app.kiv.private_text");
  EXPECT_EQ(content(room, "m.room.create")["app.kiv.parent"], club);
  EXPECT_EQ(content(room, "m.room.create")["app.kiv.channel"], channel);
  EXPECT_EQ(content(room, "m.room.create")["m.federate"], false);
  EXPECT_EQ(content(room, "m.room.encryption")["algorithm"], "m.megolm.v1.aes-sha2");
  // With "joined", members get the messages sent from their own joining on. Someone granted access
  // later does not get what was written before.
  EXPECT_EQ(content(room, "m.room.history_visibility")["history_visibility"], "joined");
  const json levels = content(room, "m.room.power_levels");
  // Sending takes level 10, so a member without an entry of their own can read but not write, and
  // an entry of exactly 10 adds writing. State changes and invitations take 100, which keeps them
  // out of reach of those who can write.
  EXPECT_EQ(levels["events_default"], 10);
  EXPECT_EQ(levels["state_default"], 100);
  EXPECT_EQ(levels["invite"], 100);
  const auto access = [&] {
    return value({{"op", "privateChannelAccess"}, {"room", club}, {"channel", channel}});
  };
  // Sets one person's access: "write", "read" or "none". The peer may be a short name or a full
  // user id; both forms are used below for the same person and must lead to the same entry.
  const auto grant = [&](const std::string& peer, const std::string& level) {
    return value({{"op", "privateChannelMember"},
                  {"room", club},
                  {"channel", channel},
                  {"peer", peer},
                  {"access", level}});
  };
  EXPECT_EQ(access(), json({{kAnna, "write"}}));
  // The private channel is listed with the public ones and sorted the same way: "Т" (D0 A2) comes
  // before "о" (D0 BE).
  EXPECT_EQ(ids(channels(club)["textChannels"]), (std::vector<std::string>{channel, "general"}));

  // Writing: level 10 and an invitation; a second grant invites no one.
  EXPECT_EQ(grant("bob", "write"), nullptr);
  EXPECT_EQ(content(room, "m.room.power_levels")["users"][kBob], 10);
  EXPECT_EQ(membership(room, kBob), "invite");
  // Compares invitation requests and not the membership, which would read "invite" either way.
  // Granting the same access twice must not send another one.
  const std::size_t invites = harness.requests_seen("/invite$").size();
  EXPECT_EQ(grant("bob", "write"), nullptr);
  EXPECT_EQ(harness.requests_seen("/invite$").size(), invites);
  bob->call({{"op", "join"}, {"room", room}});
  EXPECT_EQ(access(), json({{kAnna, "write"}, {kBob, "write"}}));
  // Bob's client has to know that the room is encrypted before it sends, otherwise the message
  // could go out before encryption is set up on his side. This first message also shows that level
  // 10 really is enough.
  bob->call({{"op", "waitEncrypted"}, {"room", room}});
  bob->call(
      {{"op", "send"}, {"room", room}, {"content", {{"msgtype", "m.text"}, {"body", "можно"}}}});

  // Reading only: the entry goes, the membership stays, and sending is refused.
  EXPECT_EQ(grant("@bob:localhost", "read"), nullptr);
  // Read access is the absence of an entry, not an entry of 0. Bob falls back to the room's
  // default level, which is below the 10 needed to send, and that is why his next message is
  // refused while he remains a member.
  EXPECT_FALSE(content(room, "m.room.power_levels")["users"].contains(kBob));
  EXPECT_EQ(membership(room, kBob), "join");
  EXPECT_EQ(access(), json({{kAnna, "write"}, {kBob, "read"}}));
  EXPECT_THROW(bob->call({{"op", "send"},
                          {"room", room},
                          {"content", {{"msgtype", "m.text"}, {"body", "нельзя"}}}}),
               std::runtime_error);

  // Carol, only invited, is removed again; a stranger's removal only
  // rewrites the power levels.
  EXPECT_EQ(grant("carol", "read"), nullptr);
  EXPECT_EQ(membership(room, kCarol), "invite");
  // Carol has not joined yet. Taking access away has to withdraw a pending invitation as well, or
  // she could still accept it afterwards.
  EXPECT_EQ(grant("carol", "none"), nullptr);
  EXPECT_EQ(membership(room, kCarol), "leave");
  // Dora was never in the room, so there is nobody to remove and no such request may go out. The
  // call still succeeds, so taking away access that does not exist is no error.
  const std::size_t kicks = harness.requests_seen("/kick$").size();
  EXPECT_EQ(grant("@dora:localhost", "none"), nullptr);
  EXPECT_EQ(harness.requests_seen("/kick$").size(), kicks);
  // Granting is stricter than taking away: the same person whose removal just succeeded is refused
  // here, because access to a channel requires membership of its server.
  EXPECT_EQ(error({{"op", "privateChannelMember"},
                   {"room", club},
                   {"channel", channel},
                   {"peer", "dora"},
                   {"access", "read"}}),
            "not a group member");
  // The same call as for Carol, this time for someone who has joined. Afterwards the access list
  // is back to its owner alone.
  EXPECT_EQ(grant("bob", "none"), nullptr);
  EXPECT_EQ(membership(room, kBob), "leave");
  EXPECT_EQ(access(), json({{kAnna, "write"}}));

  // Leaving the server leaves the channel's room first.
  EXPECT_EQ(value({{"op", "leave"}, {"room", club}}), nullptr);
  EXPECT_EQ(membership(room, kAnna), "leave");
  EXPECT_EQ(membership(club, kAnna), "leave");
}

// Pins are one state event: a list of event ids and a map from id to expiry in milliseconds. Every
// change rewrites the event as a whole, so the test looks both at the pin that was changed and at
// what became of the others.
TEST_F(Servers, PinsExpireStayWithinTwentyAndRepairTheirContent) {
  const std::string group = value({{"op", "createGroup"}, {"name", "Группа"}}).get<std::string>();
  const auto send = [&](const std::string& body, const std::string& txn) {
    return value({{"op", "send"}, {"room", group}, {"body", body}, {"txn", txn}})
        .get<std::string>();
  };
  const std::string first = send("первое", "kiv-p1");
  const std::string second = send("второе", "kiv-p2");
  const std::string third = send("третье", "kiv-p3");
  // Returns the complete answer, so callers can look at "value" or at "error". The optional keeps
  // two cases apart: leaving "minutes" out of the request, and sending it as null, which is tested
  // on its own below.
  const auto pin = [&](const std::string& event, json pinned, std::optional<json> minutes = {}) {
    json line = {{"op", "groupPin"}, {"room", group}, {"event", event}, {"pinned", pinned}};
    if (minutes) line["minutes"] = *minutes;
    return op(line);
  };
  const auto pins = [&] { return content(group, "m.room.pinned_events"); };
  const auto pinned_message = [&](const std::string& event) {
    return op({{"op", "groupPinnedMessage"}, {"room", group}, {"event", event}});
  };

  // No pins yet: nothing to show; the first pin creates the content.
  EXPECT_EQ(pinned_message(first)["error"], "invalid pinned message");
  EXPECT_EQ(pin(first, true)["value"], nullptr);
  // A pin without "minutes" has no entry in the expiry map. The map itself is still written, as an
  // empty object.
  EXPECT_EQ(pins(), json({{"app.kiv.pin_expiry", json::object()}, {"pinned", {first}}}));
  EXPECT_EQ(pinned_message(first)["value"]["body"], "первое");

  // One hour, one day, one week: now plus the minutes; other values refused.
  for (const int minutes : {60, 1440, 10080}) {
    // Unpinning first makes each round a new pin. Pinning an event that is already pinned keeps
    // its old expiry, so without this line the second and third rounds would still find the one
    // hour of the first.
    EXPECT_EQ(pin(second, false)["value"], nullptr);
    // The clock is read before the call here and again in the check after it, since the moment the
    // worker used lies somewhere between. For 60 minutes the expiry must be within 3,600,000 ms of
    // those two readings, for a week within 604,800,000.
    const std::int64_t before = now_ms();
    EXPECT_EQ(pin(second, true, minutes)["value"], nullptr) << minutes;
    const json until = pins()["app.kiv.pin_expiry"][second];
    EXPECT_GE(until.get<std::int64_t>(), before + minutes * 60'000LL);
    EXPECT_LE(until.get<std::int64_t>(), now_ms() + minutes * 60'000LL);
  }
  // Pinned again: its expiry stays.
  const json expiry = pins()["app.kiv.pin_expiry"];
  EXPECT_EQ(pin(second, true)["value"], nullptr);
  EXPECT_EQ(pins()["app.kiv.pin_expiry"], expiry);
  // Numbers outside the three allowed spans are refused. The last is the largest unsigned 64-bit
  // value, which would turn into -1 if read as signed and then pass as a pin without expiry, as -5
  // does below.
  for (const json& minutes : {json(0), json(30), json(18446744073709551615ULL)}) {
    EXPECT_EQ(pin(third, true, minutes)["error"], "unavailable") << minutes;
  }
  EXPECT_EQ(pins()["pinned"], json({first, second}));
  // Null, a negative number and a number sent as text all mean a pin without expiry. The third
  // event is unpinned first, so that each value is tried on a new pin.
  for (const json& minutes : {json(nullptr), json(-5), json("60")}) {
    EXPECT_EQ(pin(third, false)["value"], nullptr);
    EXPECT_EQ(pin(third, true, minutes)["value"], nullptr) << minutes;
    EXPECT_FALSE(pins()["app.kiv.pin_expiry"].contains(third)) << minutes;
  }
  // Unpinning what is not pinned still rewrites the content.
  const std::size_t writes = state_writes();
  EXPECT_EQ(pin("$never:localhost", false)["value"], nullptr);
  EXPECT_EQ(state_writes(), writes + 1);

  // An expired pin is out of force at its very millisecond, and leaves the
  // content at the next write; a negative expiry is none.
  inject_state(group, "m.room.pinned_events", "",
               {{"pinned", {first, second, third}},
                {"app.kiv.pin_expiry", {{first, 1}, {third, -1}, {"$other:localhost", 5}}},
                {"extra", true}});
  // An expiry of 1 is one millisecond after the epoch and long past. The event is still in the
  // stored list, yet it is not shown: whether a pin is in force is decided when it is read, not
  // when the list was last written.
  EXPECT_EQ(pinned_message(first)["error"], "invalid pinned message");
  EXPECT_EQ(pinned_message(third)["value"]["body"], "третье");
  EXPECT_EQ(pin(second, true)["value"], nullptr);
  // The write dropped the first event with its expiry, the expiry of an event that is not pinned,
  // and the unknown key "extra". The third event keeps its -1, since a negative value never
  // expires and is carried over as it stands.
  EXPECT_EQ(pins(), json({{"app.kiv.pin_expiry", {{third, -1}}}, {"pinned", {second, third}}}));
  // Pinning an event whose pin had run out puts it at the end of the list, as a new pin, and not
  // back in its former first place.
  EXPECT_EQ(pin(first, true)["value"], nullptr);
  EXPECT_EQ(pins()["pinned"], json({second, third, first}));

  // Twenty in force: the 21st is refused until one of them has expired.
  json twenty = json::array();
  for (int i = 0; i < 19; ++i) twenty.push_back("$filler" + std::to_string(i) + ":localhost");
  twenty.push_back(second);
  inject_state(group, "m.room.pinned_events", "",
               {{"pinned", twenty}, {"app.kiv.pin_expiry", json::object()}});
  // Nineteen fillers and the second message are twenty pins, none with an expiry. The refusal must
  // leave the stored list as it was, which the next check confirms.
  EXPECT_EQ(pin(first, true)["error"], "pin limit");
  EXPECT_EQ(pins()["pinned"], twenty);
  // The same twenty, but the last one ran out a millisecond ago. Nineteen are in force, so the
  // limit has to be judged after the expired ones are taken out.
  inject_state(group, "m.room.pinned_events", "",
               {{"pinned", twenty}, {"app.kiv.pin_expiry", {{second, now_ms() - 1}}}});
  EXPECT_EQ(pin(first, true, 60)["value"], nullptr);
  json expected = twenty;
  // The second message was added last, so removing the last element gives the nineteen fillers;
  // the new pin follows them. Its expiry is also the one entry left in the map, the expired one
  // having gone.
  expected.erase(expected.size() - 1);
  expected.push_back(first);
  EXPECT_EQ(pins()["pinned"], expected);
  EXPECT_EQ(pins()["app.kiv.pin_expiry"].size(), 1u);
  EXPECT_TRUE(pins()["app.kiv.pin_expiry"].contains(first));

  // Content no one can read counts as no pins, and the next pin repairs it.
  inject_state(group, "m.room.pinned_events", "", {{"pinned", {first, 7}}});
  // One element that is no text spoils the whole list, so even the valid id beside it is not
  // recognised. The next pin starts from an empty list, and the first message is gone from it for
  // good.
  EXPECT_EQ(pinned_message(first)["error"], "invalid pinned message");
  EXPECT_EQ(pin(third, true)["value"], nullptr);
  EXPECT_EQ(pins(), json({{"app.kiv.pin_expiry", json::object()}, {"pinned", {third}}}));

  // Only messages: an edit, a state event or an unknown event are refused.
  const std::string edit = value({{"op", "send"},
                                  {"room", group},
                                  {"body", "правка"},
                                  {"txn", "kiv-p4"},
                                  {"editOf", first}})
                               .get<std::string>();
  // The event that set the group's name: it exists and has a valid id, but it is state and not a
  // message. Together with the edit it shows that being in the room is not enough to be pinned.
  const std::string name_event = state(group, "m.room.name")["event_id"];
  for (const std::string& event : {edit, name_event}) {
    EXPECT_EQ(pin(event, true)["error"], "invalid pinned message") << event;
  }
  // An id that cannot be found and a text that is no event id both get the general code, unlike
  // events that were found and turned out to be of the wrong kind.
  EXPECT_EQ(pin("$unknown:localhost", true)["error"], "unavailable");
  EXPECT_EQ(pin("not an id", true)["error"], "unavailable");
  EXPECT_EQ(pins()["pinned"], json({third}));
}

// First builds one room for each situation, then runs a table of requests that must all be
// refused, and at last compares what the homeserver stored before and after. The setup comes first
// as a whole, so the comparison covers the refusals and nothing else.
TEST_F(Servers, RefusalsAnswerTheirCodeAndWriteNothing) {
  const std::string club = server();
  const std::string other = server("Другой");
  // The worker's own groups are chat-only and have no voice channels. The next room is made
  // directly and lacks that mark, so it does have them, but no text channels of its own. The two
  // are refused for different requests.
  const std::string chat_only =
      value({{"op", "createGroup"}, {"name", "Только чат"}}).get<std::string>();
  const std::string group = make_room(
      harness, kAnna,
      {{"creation_content", {{"type", "app.kiv.group"}}}, {"initial_state", encrypted_state()}},
      {});
  const std::string direct = make_room(
      harness, kBob,
      {{"invite", {kAnna}}, {"is_direct", true}, {"initial_state", encrypted_state()}}, {kAnna});
  const std::string partner_left = make_room(
      harness, kBob,
      {{"invite", {kAnna}}, {"is_direct", true}, {"initial_state", encrypted_state()}}, {kAnna});
  // Leaves Anna alone in a direct chat, which is a different case from the chat above where Bob is
  // still present.
  member(partner_left, kBob, "leave");
  // Bob's server, where anna is a plain member.
  const std::string bobs =
      make_room(harness, kBob,
                {{"creation_content", {{"type", "app.kiv.server"}}},
                 {"initial_state", encrypted_state()},
                 {"power_level_content_override", {{"events", {{"m.room.pinned_events", 50}}}}}},
                {kAnna});
  // Anna has an invitation but has not joined, so the room is known without being hers to use.
  const std::string invited = make_room(harness, kBob,
                                        {{"creation_content", {{"type", "app.kiv.server"}}},
                                         {"invite", {kAnna}},
                                         {"initial_state", encrypted_state()}},
                                        {});
  const std::string closed = server("Закрытый");
  const std::string channel =
      value({{"op", "createTextChannel"}, {"room", club}, {"name", "Тайная"}, {"private", true}})
          .get<std::string>();
  const std::string public_text =
      value({{"op", "createTextChannel"}, {"room", club}, {"name", "Общая"}}).get<std::string>();
  const std::string voice =
      value({{"op", "createVoiceChannel"}, {"room", club}, {"name", "Голос"}}).get<std::string>();
  // Leaves an id that is well formed and known but marked as removed. The table uses it twice: as
  // a voice channel that can no longer be edited, and without the "voice" flag, where its prefix
  // does not fit.
  value({{"op", "removeVoiceChannel"}, {"room", club}, {"channel", voice}});
  // The other server lists a room whose creation names the first one.
  const std::string stolen = "t-" + std::string(20, 's');
  // An entry in one server that points to the private room of another. The link itself is valid
  // and Anna owns both servers, so what gives it away is the parent named in the room's creation
  // event.
  inject_state(other, "app.kiv.text_channel", stolen,
               {{"name", "чужая"},
                {"childRoom", content(club, "app.kiv.text_channel", channel)["childRoom"]}});
  inject_state(closed, "app.kiv.community_deleted", "", {{"deleted", true}});
  member(club, kCarol, "join");
  sync();
  // One category in use and one deleted. The first is sent along with a bad name, so that the name
  // is the single fault in that request; the second must be refused as a target although its id
  // exists.
  const std::string live_cat =
      value({{"op", "serverCategory"}, {"room", club}, {"name", "Есть"}}).get<std::string>();
  const std::string dead_cat =
      value({{"op", "serverCategory"}, {"room", club}, {"deleted", true}}).get<std::string>();
  // This event does not exist anywhere. The pin request that uses it still expects the permission
  // code, so the right to pin has to be checked before the message is looked up.
  const std::string message = "$some:localhost";

  // One refused request, with the code it must answer and a name that is printed on failure, since
  // the requests themselves are hard to tell apart.
  struct Case {
    const char* name;
    json line;
    const char* error;
  };
  // The order of the worker's checks shows in the codes: the room first, then the right to act,
  // then ids and values. Ids with slashes or dots are refused for their shape, which matters
  // because an id becomes part of the path of a state request.
  const std::vector<Case> cases = {
      {"channels of a chat", {{"op", "voiceChannels"}, {"room", direct}}, "voice unavailable"},
      {"voice in a chat",
       {{"op", "createVoiceChannel"}, {"room", direct}, {"name", "x"}},
       "voice unavailable"},
      {"remove in a chat",
       {{"op", "removeVoiceChannel"}, {"room", direct}, {"channel", "v-" + std::string(20, 'a')}},
       "voice unavailable"},
      {"join where the partner left",
       {{"op", "joinVoiceChannel"},
        {"room", partner_left},
        {"channel", "call-" + std::string(32, 'a')}},
       "voice unavailable"},
      {"join in a chat-only group",
       {{"op", "joinVoiceChannel"}, {"room", chat_only}, {"channel", "general"}},
       "voice unavailable"},
      {"a chat-only group",
       {{"op", "createVoiceChannel"}, {"room", chat_only}, {"name", "x"}},
       "voice unavailable"},
      {"listing a chat-only group",
       {{"op", "voiceChannels"}, {"room", chat_only}},
       "voice unavailable"},
      {"text in a group",
       {{"op", "createTextChannel"}, {"room", group}, {"name", "x"}},
       "group unavailable"},
      {"not joined", {{"op", "voiceChannels"}, {"room", invited}}, "group unavailable"},
      {"not joined, edit",
       {{"op", "serverCategory"}, {"room", invited}, {"name", "x"}},
       "group unavailable"},
      {"deleted community",
       {{"op", "createVoiceChannel"}, {"room", closed}, {"name", "x"}},
       "group unavailable"},
      {"unknown room", {{"op", "voiceChannels"}, {"room", "!nowhere:localhost"}}, "unavailable"},
      {"edit outside a server",
       {{"op", "serverChannelEdit"}, {"room", group}, {"channel", "general"}},
       "group unavailable"},
      {"remove general",
       {{"op", "removeVoiceChannel"}, {"room", club}, {"channel", "general"}},
       "invalid voice channel"},
      {"remove a bad id",
       {{"op", "removeVoiceChannel"}, {"room", club}, {"channel", "v-../../state"}},
       "invalid voice channel"},
      {"remove a text id",
       {{"op", "removeVoiceChannel"}, {"room", club}, {"channel", public_text}},
       "invalid voice channel"},
      {"not the owner: voice",
       {{"op", "createVoiceChannel"}, {"room", bobs}, {"name", "x"}},
       "group permission"},
      {"not the owner: text",
       {{"op", "createTextChannel"}, {"room", bobs}, {"name", "x"}},
       "group permission"},
      {"not the owner: private",
       {{"op", "createTextChannel"}, {"room", bobs}, {"name", "x"}, {"private", true}},
       "group permission"},
      {"not the owner: category",
       {{"op", "serverCategory"}, {"room", bobs}, {"name", "x"}},
       "group permission"},
      {"not the owner: edit",
       {{"op", "serverChannelEdit"}, {"room", bobs}, {"channel", "general"}},
       "group permission"},
      {"not the owner: access",
       {{"op", "privateChannelAccess"}, {"room", bobs}, {"channel", channel}},
       "group permission"},
      {"not the owner: pin",
       {{"op", "groupPin"}, {"room", bobs}, {"event", message}, {"pinned", true}},
       "group permission"},
      {"category id",
       {{"op", "serverCategory"}, {"room", club}, {"category", "c-../x"}, {"name", "x"}},
       "invalid voice channel"},
      {"edit a bad id",
       {{"op", "serverChannelEdit"}, {"room", club}, {"channel", "t-%2e%2e/evil"}},
       "invalid voice channel"},
      {"edit a voice id as text",
       {{"op", "serverChannelEdit"}, {"room", club}, {"channel", voice}},
       "invalid voice channel"},
      {"edit an unknown channel",
       {{"op", "serverChannelEdit"}, {"room", club}, {"channel", "t-" + std::string(20, 'u')}},
       "invalid voice channel"},
      {"edit a removed channel",
       {{"op", "serverChannelEdit"},
        {"room", club},
        {"channel", voice},
        {"voice", true},
        {"name", "x"}},
       "invalid voice channel"},
      {"a dead category",
       {{"op", "serverChannelEdit"},
        {"room", club},
        {"channel", public_text},
        {"category", dead_cat}},
       "invalid voice channel"},
      {"an unknown category",
       {{"op", "serverChannelEdit"},
        {"room", club},
        {"channel", public_text},
        {"category", "c-" + std::string(20, 'q')}},
       "invalid voice channel"},
      {"a bad name",
       {{"op", "serverChannelEdit"},
        {"room", club},
        {"channel", public_text},
        {"name", " "},
        {"category", live_cat}},
       "invalid voice channel"},
      {"a bad policy",
       {{"op", "serverChannelEdit"},
        {"room", club},
        {"channel", "general"},
        {"voice", true},
        {"join", "admin"}},
       "group permission"},
      {"access of a public channel",
       {{"op", "privateChannelAccess"}, {"room", club}, {"channel", public_text}},
       "unavailable"},
      {"channel of another server",
       {{"op", "privateChannelAccess"}, {"room", other}, {"channel", stolen}},
       "group unavailable"},
      {"access of a voice id",
       {{"op", "privateChannelAccess"}, {"room", club}, {"channel", "general"}},
       "invalid voice channel"},
      {"an unknown access",
       {{"op", "privateChannelMember"},
        {"room", club},
        {"channel", channel},
        {"peer", "carol"},
        {"access", "admin"}},
       "group permission"},
      {"not a member",
       {{"op", "privateChannelMember"},
        {"room", club},
        {"channel", channel},
        {"peer", "bob"},
        {"access", "write"}},
       "not a group member"},
      {"the own user",
       {{"op", "privateChannelMember"},
        {"room", club},
        {"channel", channel},
        {"peer", "anna"},
        {"access", "write"}},
       "invalid peer"},
      {"another server's user",
       {{"op", "privateChannelMember"},
        {"room", club},
        {"channel", channel},
        {"peer", "@bob:elsewhere.example"},
        {"access", "none"}},
       "invalid peer"},
  };
  const std::vector<std::string> rooms = {club,   other, chat_only, group,
                                          direct, bobs,  invited,   closed};
  // Counts the stored events per room, not just the state. A refused request that left anything
  // behind, a message included, would change one of the numbers.
  const auto event_counts = [&] {
    std::vector<std::size_t> counts;
    for (const auto& room : rooms) counts.push_back(stored(room)["events"].size());
    return counts;
  };
  const std::vector<std::size_t> before = event_counts();
  // Empties the request log after the setup, so the counts below start at zero and belong to the
  // table alone.
  harness.control("DELETE", "requests");
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.line), c.error) << c.name;
  }
  // Only the homeserver's own refusals were asked for.
  EXPECT_EQ(state_writes(), 2u);
  EXPECT_EQ(event_counts(), before);
  // Covers the private channels among the refused requests: a room made before the refusal would
  // be left behind with no entry pointing to it.
  EXPECT_EQ(harness.requests_seen("/createRoom$").size(), 0u);
  EXPECT_EQ(harness.requests_seen("/invite$").size(), 0u);

  // A plain member sees the channels without the rights to change them.
  const json theirs = channels(bobs);
  EXPECT_EQ(theirs["owner"], false);
  EXPECT_EQ(theirs["canManage"], false);
  EXPECT_EQ(theirs["canManageCategories"], false);

  // A private channel whose link is refused gives its new room up again.
  harness.control("POST", "faults",
                  {{"path", "/state/app\\.kiv\\.text_channel/"}, {"status", 500}, {"count", 1}});
  // The room has to exist before the entry can name it, so a failure at the entry comes when the
  // room is already there. The fault answers 500 once, for that one write, and the worker must
  // then undo the first step.
  EXPECT_EQ(
      error({{"op", "createTextChannel"}, {"room", club}, {"name", "Вторая"}, {"private", true}}),
      "unavailable");
  // The log was cleared before the table and no room was made during it, so the one creation and
  // the one leave both belong to this attempt. The listing afterwards has three text channels and
  // no trace of the fourth.
  const auto made = harness.requests_seen("/createRoom$");
  ASSERT_EQ(made.size(), 1u);
  const auto left = harness.requests_seen("/leave$");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(ids(channels(club)["textChannels"]).size(), 3u)
      << "the first private, the public one, general";
}

}  // namespace

namespace {

// Turns the member list into an object keyed by user id, so that the checks do not depend on the
// order in which the members are listed.
json by_id(const json& members) {
  json out = json::object();
  for (const auto& m : members) out[m["id"].get<std::string>()] = m;
  return out;
}

// The same question asked from three positions: Anna as owner, as admin and as plain member. What
// is checked is how the answer follows from power levels and memberships, for the asker's own
// rights and for what she may do to each member.
TEST_F(Servers, GroupInfoForOwnerAdminAndMember) {
  add_user(harness, "kiv-link-service-bot");
  const std::string club = server();
  member(club, kBob, "join");
  member(club, kCarol, "invite");
  member(club, "@kiv-link-service-bot:localhost", "join");
  json levels = content(club, "m.room.power_levels");
  // The levels are read, changed and written back whole, because a state event replaces its
  // predecessor; writing Bob's entry alone would drop Anna's. A level of 50 is what makes him an
  // admin.
  levels["users"][kBob] = 50;
  inject_state(club, "m.room.power_levels", "", levels);
  sync();

  json info = value({{"op", "groupInfo"}, {"room", club}});
  const json members = by_id(info["members"]);
  // Four accounts are in the room's state, and three are expected: Anna, Bob and the invited
  // Carol.
  EXPECT_EQ(members.size(), 3u) << "the link account is never listed: " << info["members"];
  EXPECT_EQ(members[kAnna]["role"], "owner");
  EXPECT_EQ(members[kAnna]["verified"], true);
  // An owner cannot remove or mute herself, although her level would allow it for others.
  EXPECT_EQ(members[kAnna]["canRemove"], false);
  EXPECT_EQ(members[kAnna]["canMute"], false);
  EXPECT_EQ(members[kBob], json({{"id", kBob},
                                 {"name", "bob"},
                                 {"role", "admin"},
                                 {"joined", true},
                                 {"verified", false},
                                 {"trust", "first"},
                                 {"canRemove", true},
                                 {"canMute", true}}));
  // Carol is invited and has not joined. Her invitation can be withdrawn, so "canRemove" is true,
  // but there is nobody to mute yet. Bob, who has joined, can be both removed and muted.
  EXPECT_EQ(members[kCarol], json({{"id", kCarol},
                                   {"name", "carol"},
                                   {"role", "member"},
                                   {"joined", false},
                                   {"verified", false},
                                   {"trust", "pending"},
                                   {"canRemove", true},
                                   {"canMute", false}}));
  // Takes the members out, which were checked above, so that the rest can be compared as one
  // object and an unexpected key would fail.
  info.erase("members");
  EXPECT_EQ(info, json({{"owner", true},
                        {"canInvite", true},
                        {"canPin", true},
                        {"canModerate", true},
                        {"canViewAudit", true},
                        {"canRedact", true},
                        {"canEditAvatar", true},
                        {"shareHistory", false},
                        {"adminInvite", true},
                        {"adminRemove", true},
                        {"adminPin", true},
                        {"adminMentionRoles", false},
                        {"canMentionRoles", true}}));

  // In a group even the owner has no server rights.
  const std::string group = value({{"op", "createGroup"}, {"name", "Группа"}}).get<std::string>();
  member(group, kBob, "join");
  sync();
  const json in_group = value({{"op", "groupInfo"}, {"room", group}});
  // The owner's level is the same as in her server, so these rights depend on the kind of room as
  // well as on the level. Bob has joined and still cannot be muted here.
  EXPECT_EQ(in_group["canModerate"], false);
  EXPECT_EQ(in_group["canViewAudit"], false);
  EXPECT_EQ(in_group["canMentionRoles"], false);
  EXPECT_EQ(by_id(in_group["members"])[kBob]["canMute"], false);

  // Bob's servers: anna as admin, then as a plain member; no history
  // visibility state counts as shared.
  for (const int level : {50, 0}) {
    const std::string bobs = make_room(
        harness, kBob,
        {{"creation_content", {{"type", "app.kiv.server"}}},
         {"initial_state", encrypted_state()},
         {"power_level_content_override",
          {{"users", {{kBob, 100}, {kAnna, level}}}, {"events", {{"app.kiv.server_mute", 50}}}}}},
        {kAnna, kCarol});
    sync();
    const json theirs = value({{"op", "groupInfo"}, {"room", bobs}});
    const json people = by_id(theirs["members"]);
    const bool admin = level == 50;
    EXPECT_EQ(theirs["owner"], false) << level;
    EXPECT_EQ(theirs["canViewAudit"], admin) << level;
    EXPECT_EQ(theirs["canModerate"], admin) << level;
    EXPECT_EQ(theirs["canMentionRoles"], false) << level;
    EXPECT_EQ(theirs["shareHistory"], true) << level;
    EXPECT_EQ(people[kAnna]["role"], admin ? "admin" : "member") << level;
    EXPECT_EQ(people[kBob]["role"], "owner") << level;
    // Bob is the owner at 100, above Anna in both rounds, so she can neither remove nor mute him.
    // Carol has no entry, and there Anna's level makes the difference.
    EXPECT_EQ(people[kBob]["canRemove"], false) << level;
    EXPECT_EQ(people[kBob]["canMute"], false) << level;
    EXPECT_EQ(people[kCarol]["canRemove"], admin) << level;
    EXPECT_EQ(people[kCarol]["canMute"], admin) << level;
  }

  // Unencrypted or deleted rooms are no groups to ask about.
  const std::string plain =
      make_room(harness, kAnna, {{"creation_content", {{"type", "app.kiv.group"}}}}, {});
  inject_state(club, "app.kiv.community_deleted", "", {{"deleted", true}});
  sync();
  EXPECT_EQ(error({{"op", "groupInfo"}, {"room", plain}}), "group unavailable");
  EXPECT_EQ(error({{"op", "groupInfo"}, {"room", club}}), "group unavailable");
  // The request names neither a peer nor a role and still gets the code for the room, so the room
  // is checked before the arguments are read.
  EXPECT_EQ(error({{"op", "groupRole"}, {"room", club}}), "group unavailable");
}

}  // namespace

namespace {

// Builds one valid role. The refusal cases start from it and spoil a single thing, which leaves no
// doubt about what was refused.
json role(const std::string& id, const std::string& name, json members = json::array()) {
  return {{"id", id}, {"name", name}, {"separate", true}, {"members", std::move(members)}};
}

// Covers the three things an owner can change: a member's role, the rights delegated to admins,
// and the named server roles. The first two are kept in the power levels and the last in a state
// event of its own.
TEST_F(Servers, RolesAndRightsAreChangedByTheOwnerOnly) {
  const std::string club = server();
  member(club, kBob, "join");
  member(club, kCarol, "invite");
  sync();
  const auto levels = [&] { return content(club, "m.room.power_levels"); };
  const auto set_role = [&](const std::string& peer, const std::string& r) {
    return op({{"op", "groupRole"}, {"room", club}, {"peer", peer}, {"role", r}});
  };
  EXPECT_EQ(set_role("bob", "admin")["value"], nullptr);
  EXPECT_EQ(levels()["users"][kBob], 50);
  // Puts Bob above the admin level from outside. Making him an admin must then lower him from 100
  // to 50, so the role sets an exact level and does not merely raise a smaller one.
  json raised = levels();
  raised["users"][kBob] = 100;
  inject_state(club, "m.room.power_levels", "", raised);
  EXPECT_EQ(set_role("bob", "admin")["value"], nullptr);
  EXPECT_EQ(levels()["users"][kBob], 50);
  EXPECT_EQ(set_role("bob", "member")["value"], nullptr);
  EXPECT_FALSE(levels()["users"].contains(kBob));
  // Taking the role away removes the entry instead of setting it to 0. Doing so again for someone
  // without an entry must leave the other users' levels as they were.
  const json users = levels()["users"];
  EXPECT_EQ(set_role("bob", "member")["value"], nullptr);
  EXPECT_EQ(levels()["users"], users);

  // The four rights: 50 when delegated, 100 when not; the rest stays.
  const auto allow = [&](const std::string& action, json allowed) {
    return op(
        {{"op", "groupPermissions"}, {"room", club}, {"action", action}, {"allowed", allowed}});
  };
  // A copy of the levels before the four changes. The expected values are entered into it by hand
  // below and the whole object is compared, which also shows that no other level was touched.
  // "remove" stands for two of them, "kick" and "ban".
  json before = levels();
  EXPECT_EQ(allow("remove", false)["value"], nullptr);
  EXPECT_EQ(allow("invite", true)["value"], nullptr);
  EXPECT_EQ(allow("pin", false)["value"], nullptr);
  EXPECT_EQ(allow("mentionRoles", true)["value"], nullptr);
  before["kick"] = 100;
  before["ban"] = 100;
  before["invite"] = 50;
  before["events"]["m.room.pinned_events"] = 100;
  before["events"]["app.kiv.role_mention"] = 50;
  EXPECT_EQ(levels(), before);
  sync();
  // The way back: the flags are derived from the levels just written, so 50 reads as true and 100
  // as false.
  const json info = value({{"op", "groupInfo"}, {"room", club}});
  EXPECT_EQ(info["adminRemove"], false);
  EXPECT_EQ(info["adminInvite"], true);
  EXPECT_EQ(info["adminPin"], false);
  EXPECT_EQ(info["adminMentionRoles"], true);

  // Server roles: none stored reads as [], a list is stored as it came.
  EXPECT_EQ(value({{"op", "serverRoles"}, {"room", club}}), json::array());
  // Stored content in which "roles" is no list reads like no roles at all, so one bad event does
  // not make the request fail.
  inject_state(club, "app.kiv.server_roles", "", {{"roles", "many"}});
  EXPECT_EQ(value({{"op", "serverRoles"}, {"room", club}}), json::array());
  // Both ids are 20 hex digits and differ in the case of their first six letters alone; they count
  // as two different ids. The name with spaces around it and the extra "color" key must come back
  // unchanged, as role lists are checked but not normalised.
  json roles = json::array({role("ABCDEF0123456789abcd", repeat("я", 40), {kAnna, kBob}),
                            role("abcdef0123456789abcd", " Модераторы ")});
  roles[0]["color"] = "red";
  EXPECT_EQ(value({{"op", "setServerRoles"}, {"room", club}, {"roles", roles}}), nullptr);
  EXPECT_EQ(content(club, "app.kiv.server_roles"), json({{"roles", roles}}));
  EXPECT_EQ(value({{"op", "serverRoles"}, {"room", club}}), roles);

  // Sixteen roles and 32,000 bytes pass; one more of either does not.
  json sixteen = json::array();
  for (int i = 0; i < 16; ++i) {
    // Nineteen zeros and one hex digit, which gives sixteen different ids of the required length.
    std::string id = "0000000000000000000" + std::string(1, "0123456789abcdef"[i]);
    sixteen.push_back(role(id, "роль"));
  }
  EXPECT_EQ(op({{"op", "setServerRoles"}, {"room", club}, {"roles", sixteen}})["value"], nullptr);
  json seventeen = sixteen;
  seventeen.push_back(role("1111111111111111111f", "ещё"));
  json padded = json::array({role("2222222222222222222f", "большая")});
  padded[0]["pad"] = "";
  // The key is added empty first, so that its name and quotes are already part of the measured
  // size. Filling it with what is missing then brings the text to exactly 32,000 bytes, because
  // "p" takes one byte and needs no escaping.
  padded[0]["pad"] = std::string(32'000 - padded.dump().size(), 'p');
  ASSERT_EQ(padded.dump().size(), 32'000u);
  EXPECT_EQ(op({{"op", "setServerRoles"}, {"room", club}, {"roles", padded}})["value"], nullptr);
  // One more letter makes 32,001 bytes and is otherwise the same list, so nothing but the size can
  // be the reason for its refusal.
  json over = padded;
  over[0]["pad"] = over[0]["pad"].get<std::string>() + "p";

  struct Case {
    const char* name;
    json roles;
    const char* error;
  };
  // Anna is a member of the server, so no single entry is wrong; it is the number, one above a
  // hundred, that is refused.
  json hundred_one = json::array();
  for (int i = 0; i < 101; ++i) hundred_one.push_back(kAnna);
  json no_separate = json::array({role("3333333333333333333f", "x")});
  no_separate[0].erase("separate");
  json no_members = json::array({role("3333333333333333333f", "x")});
  no_members[0].erase("members");
  // Three codes are told apart: rules on the list, its ids and its names; rules on members; and
  // values of a wrong type or missing altogether. A line break at the end of a role name is
  // refused, whereas channel names have theirs trimmed. Carol does not count as a member while she
  // is merely invited.
  const std::vector<Case> cases = {
      {"17 roles", seventeen, "invalid group name"},
      {"32,001 bytes", over, "invalid group name"},
      {"19 digits", json::array({role("123456789012345678a", "x")}), "invalid group name"},
      {"21 digits", json::array({role("123456789012345678abc", "x")}), "invalid group name"},
      {"a g", json::array({role("123456789012345678ag", "x")}), "invalid group name"},
      {"twice the id",
       json::array({role("123456789012345678ab", "x"), role("123456789012345678ab", "y")}),
       "invalid group name"},
      {"41 letters", json::array({role("123456789012345678ab", repeat("я", 41))}),
       "invalid group name"},
      {"spaces only", json::array({role("123456789012345678ab", "   ")}), "invalid group name"},
      {"a line break at the end", json::array({role("123456789012345678ab", "роль\n")}),
       "invalid group name"},
      {"no separate flag", no_separate, "invalid group name"},
      {"101 members", json::array({role("123456789012345678ab", "x", hundred_one)}),
       "not a group member"},
      {"an invited member", json::array({role("123456789012345678ab", "x", {kCarol})}),
       "not a group member"},
      {"no members", no_members, "unavailable"},
      {"an id that is no text", json::array({{{"id", 5}, {"name", "x"}}}), "unavailable"},
      {"no list", json("roles"), "unavailable"},
  };
  // Read after the last accepted list, so the comparison after the loop shows that none of the
  // refused lists replaced it, even in part.
  const json stored_roles = content(club, "app.kiv.server_roles");
  for (const auto& c : cases) {
    EXPECT_EQ(error({{"op", "setServerRoles"}, {"room", club}, {"roles", c.roles}}), c.error)
        << c.name;
  }
  EXPECT_EQ(content(club, "app.kiv.server_roles"), stored_roles);
  // An empty list is valid and is written as such. This is how the last role is removed.
  EXPECT_EQ(value({{"op", "setServerRoles"}, {"room", club}, {"roles", json::array()}}), nullptr);
  EXPECT_EQ(content(club, "app.kiv.server_roles"), json({{"roles", json::array()}}));

  // Refusals: not the owner, owners, unknown roles and rights, groups.
  const std::string bobs =
      make_room(harness, kBob,
                {{"creation_content", {{"type", "app.kiv.server"}}},
                 {"initial_state", encrypted_state()},
                 {"power_level_content_override", {{"users", {{kBob, 100}, {kAnna, 50}}}}}},
                {kAnna, kCarol});
  const std::string group = value({{"op", "createGroup"}, {"name", "Группа"}}).get<std::string>();
  sync();
  // Anna is an admin in Bob's server, which is not enough for any of the three changes there. In
  // her own server the refusals concern the target or the value; "ban", for instance, is no action
  // of its own, because it is covered by "remove".
  const std::vector<std::pair<json, const char*>> refusals = {
      {{{"op", "groupRole"}, {"room", bobs}, {"peer", "carol"}, {"role", "admin"}},
       "group permission"},
      {{{"op", "groupPermissions"}, {"room", bobs}, {"action", "pin"}, {"allowed", true}},
       "group permission"},
      {{{"op", "setServerRoles"}, {"room", bobs}, {"roles", json::array()}}, "group permission"},
      {{{"op", "groupRole"}, {"room", club}, {"peer", "anna"}, {"role", "admin"}}, "invalid peer"},
      {{{"op", "groupRole"}, {"room", club}, {"peer", "carol"}, {"role", "admin"}},
       "not a group member"},
      {{{"op", "groupRole"}, {"room", club}, {"peer", "bob"}, {"role", "owner"}},
       "group permission"},
      {{{"op", "groupRole"}, {"room", club}, {"peer", "bob"}}, "unavailable"},
      {{{"op", "groupPermissions"}, {"room", club}, {"action", "pin"}, {"allowed", "yes"}},
       "group permission"},
      {{{"op", "groupPermissions"}, {"room", club}, {"action", "ban"}, {"allowed", true}},
       "group permission"},
      {{{"op", "groupPermissions"}, {"room", group}, {"action", "mentionRoles"}, {"allowed", true}},
       "group permission"},
      {{{"op", "serverRoles"}, {"room", group}}, "group unavailable"},
      {{{"op", "setServerRoles"}, {"room", group}, {"roles", json::array()}}, "group unavailable"},
  };
  const json club_levels = levels();
  for (const auto& [line, code] : refusals) {
    EXPECT_EQ(error(line), code) << line;
  }
  // Neither server may have changed: hers keeps its levels, and in Bob's there is still no role
  // event, which reads as null.
  EXPECT_EQ(levels(), club_levels);
  EXPECT_EQ(content(bobs, "app.kiv.server_roles"), nullptr);
}

}  // namespace

namespace {

// Inviting depends on whether newcomers may read earlier messages, since sharing them requires
// verified keys on both sides. Removing depends on rank and on the private channels that the
// member has to leave too.
TEST_F(Servers, InvitationsRemovalAndHistorySharing) {
  const std::string club = server();
  member(club, kBob, "join");
  sync();
  // Sharing off (as created): an invitation needs no key checks, so an
  // account that never published keys can be invited.
  EXPECT_EQ(value({{"op", "groupInvite"}, {"room", club}, {"peer", "carol"}}), nullptr);
  EXPECT_EQ(membership(club, kCarol), "invite");
  // Withdrawing the invitation.
  EXPECT_EQ(value({{"op", "groupRemove"}, {"room", club}, {"peer", "carol"}}), nullptr);
  EXPECT_EQ(membership(club, kCarol), "leave");

  // History sharing: written every time, only by an owner.
  for (const bool enabled : {true, true, false}) {
    // Read anew in each round. The second round sets the value that is already stored and must
    // still write once, so the request cannot be answered from what the client believes the
    // setting to be.
    const std::size_t writes = state_writes();
    EXPECT_EQ(value({{"op", "groupHistory"}, {"room", club}, {"enabled", enabled}}), nullptr);
    EXPECT_EQ(state_writes(), writes + 1);
    EXPECT_EQ(content(club, "m.room.history_visibility")["history_visibility"],
              enabled ? "shared" : "joined");
  }
  EXPECT_EQ(error({{"op", "groupHistory"}, {"room", club}, {"enabled", "true"}}), "unavailable");

  // Another device switched sharing on: until the client has seen it, no
  // invitation goes out; then this device, not cross-signed, cannot share.
  sync();
  // Written after the sync, so the homeserver has the new setting and the client does not know it
  // yet. In this state the worker refuses instead of inviting under the old setting; the sync that
  // follows brings the client up to date and uncovers the next obstacle.
  inject_state(club, "m.room.history_visibility", "", {{"history_visibility", "shared"}});
  EXPECT_EQ(error({{"op", "groupInvite"}, {"room", club}, {"peer", "carol"}}),
            "history sync pending");
  sync();
  EXPECT_EQ(error({{"op", "groupInvite"}, {"room", club}, {"peer", "carol"}}), "history own setup");
  // Once this device is cross-signed, a peer without keys is the obstacle.
  EXPECT_EQ(value({{"op", "enableAccountSecurity"}, {"password", "pw-anna"}}), nullptr);
  // The obstacles are reported one at a time and in a fixed order: the missing sync, this device,
  // then the peer. Three attempts have now been refused, and the membership check shows that none
  // of them invited Carol.
  EXPECT_EQ(error({{"op", "groupInvite"}, {"room", club}, {"peer", "carol"}}),
            "history peer setup");
  EXPECT_EQ(membership(club, kCarol), "leave");

  // Removal from a server also takes the member out of its private channels.
  const std::string channel =
      value({{"op", "createTextChannel"}, {"room", club}, {"name", "Тайная"}, {"private", true}})
          .get<std::string>();
  const std::string room = content(club, "app.kiv.text_channel", channel)["childRoom"];
  // Puts Bob into the private room directly, without granting him access through the worker. The
  // removal below therefore has to find him by his membership there.
  member(room, kBob, "join");
  sync();
  EXPECT_EQ(value({{"op", "groupRemove"}, {"room", club}, {"peer", "bob"}}), nullptr);
  EXPECT_EQ(membership(room, kBob), "leave");
  EXPECT_EQ(membership(club, kBob), "leave");

  // Bob's rooms, where anna is an admin.
  const json admin_levels = {{"users", {{kBob, 100}, {kAnna, 50}, {kCarol, 50}}}, {"invite", 50}};
  // Anna and Carol are both at 50 under Bob's 100, which gives one person above Anna and one equal
  // to her. The levels are shared with the server below, so that the two rooms differ in kind and
  // not in rank.
  const std::string bobs_group = make_room(harness, kBob,
                                           {{"creation_content", {{"type", "app.kiv.group"}}},
                                            {"initial_state", encrypted_state()},
                                            {"power_level_content_override", admin_levels}},
                                           {kAnna, kCarol});
  add_user(harness, "dora");
  const std::string kDora = "@dora:localhost";
  member(bobs_group, kDora, "join");
  const std::string bobs_server = make_room(harness, kBob,
                                            {{"creation_content", {{"type", "app.kiv.server"}}},
                                             {"initial_state", encrypted_state()},
                                             {"power_level_content_override", admin_levels}},
                                            {kAnna, kDora});
  // The server lists a channel whose room Anna is not in, so she could not take Dora out of it.
  // Her removal from the server is refused as a whole, while the same removal from the group
  // succeeds at the end.
  inject_state(bobs_server, "app.kiv.text_channel", "t-" + std::string(20, 'p'),
               {{"name", "их"}, {"childRoom", "!theirs:localhost"}}, kBob);
  sync();
  // Anna can remove neither someone above her nor an equal. The request for history sharing has no
  // "enabled" and still gets the permission code, so rank is checked before the value is read. A
  // peer of another homeserver is refused by the id alone.
  const std::vector<std::pair<json, const char*>> refusals = {
      {{{"op", "groupRemove"}, {"room", bobs_group}, {"peer", "bob"}}, "group permission"},
      {{{"op", "groupRemove"}, {"room", bobs_group}, {"peer", "carol"}}, "group permission"},
      {{{"op", "groupRemove"}, {"room", bobs_server}, {"peer", "dora"}}, "group permission"},
      {{{"op", "groupRemove"}, {"room", bobs_group}, {"peer", "anna"}}, "invalid peer"},
      {{{"op", "groupHistory"}, {"room", bobs_group}}, "group permission"},
      {{{"op", "groupInvite"}, {"room", bobs_group}, {"peer", "@eve:elsewhere.example"}},
       "invalid peer"},
      {{{"op", "groupInvite"}, {"room", bobs_group}}, "unavailable"},
  };
  harness.control("DELETE", "requests");
  for (const auto& [line, code] : refusals) {
    EXPECT_EQ(error(line), code) << line;
  }
  // The log was emptied just before the loop, so no removal and no state change was even
  // attempted. Dora's membership in the server is checked too, as hers was the one removal that
  // rank would have allowed.
  EXPECT_EQ(harness.requests_seen("/kick$").size(), 0u);
  EXPECT_EQ(state_writes(), 0u);
  EXPECT_EQ(membership(bobs_server, kDora), "join");
  // A plain member of a group is the admin's to remove.
  EXPECT_EQ(value({{"op", "groupRemove"}, {"room", bobs_group}, {"peer", "dora"}}), nullptr);
  EXPECT_EQ(membership(bobs_group, kDora), "leave");
}

}  // namespace

namespace {

// The case the previous test leads up to: with both accounts cross-signed, an invitation goes out
// while sharing is on.
TEST_F(Servers, SharedHistoryInvitationOfACrossSignedPeer) {
  if (!start_bob()) GTEST_SKIP() << "testing/peer/node_modules is missing (run scripts/setup)";
  bob->call({{"op", "bootstrapCrossSigning"}, {"password", "pw-bob"}});
  EXPECT_EQ(value({{"op", "enableAccountSecurity"}, {"password", "pw-anna"}}), nullptr);
  const std::string club = server();
  EXPECT_EQ(value({{"op", "groupHistory"}, {"room", club}, {"enabled", true}}), nullptr);
  // The client has to see the new setting before it invites. Without this sync the invitation
  // could be refused as still pending.
  sync();
  EXPECT_EQ(value({{"op", "groupInvite"}, {"room", club}, {"peer", "bob"}}), nullptr);
  // Asked of Bob's own client, so the invitation is known to have arrived and not just to have
  // been accepted by the homeserver.
  EXPECT_EQ(bob->call({{"op", "membership"}, {"room", club}}), "invite");
}

}  // namespace

namespace {

// Runs the same steps in an open and in a closed server and looks at one message written between
// Bob's invitation and his joining. Cross-signing is set up once before the loop, because the open
// round could not invite him without it.
TEST_F(Servers, ANewcomerReadsWhatWasWrittenWhileInvitedOnlyWithSharingOn) {
  if (!start_bob()) GTEST_SKIP() << "testing/peer/node_modules is missing (run scripts/setup)";
  bob->call({{"op", "bootstrapCrossSigning"}, {"password", "pw-bob"}});
  EXPECT_EQ(value({{"op", "enableAccountSecurity"}, {"password", "pw-anna"}}), nullptr);
  int txn = 0;
  // Gives each message a transaction id of its own by counting up. Matrix treats a repeated id as
  // the same request sent again, so a reused one could return the earlier event instead of sending
  // a new message.
  const auto send = [&](const std::string& room, const std::string& body) {
    return value({{"op", "send"},
                  {"room", room},
                  {"body", body},
                  {"txn", "kiv-h-" + std::to_string(++txn)}})
        .get<std::string>();
  };
  for (const bool sharing : {true, false}) {
    const std::string club = server(sharing ? "Открытый" : "Закрытый");
    EXPECT_EQ(value({{"op", "groupHistory"}, {"room", club}, {"enabled", sharing}}), nullptr);
    sync();
    EXPECT_EQ(value({{"op", "groupInvite"}, {"room", club}, {"peer", "bob"}}), nullptr) << sharing;
    EXPECT_EQ(bob->call({{"op", "membership"}, {"room", club}}), "invite");
    // Written at once, before any sync has brought bob's invitation.
    const std::string before = send(club, "пока Боб приглашён");
    bob->call({{"op", "join"}, {"room", club}});
    // Tells the worker that Bob has joined, so that the next message is encrypted for him as a
    // member. He must be able to read that one in both rounds.
    sync();
    const std::string after = send(club, "Боб уже здесь");
    EXPECT_EQ(bob->event_by_id(club, after)["content"]["body"], "Боб уже здесь") << sharing;
    if (sharing) {
      EXPECT_EQ(bob->event_by_id(club, before)["content"]["body"], "пока Боб приглашён");
      continue;
    }
    // Without sharing the earlier message stays closed to him, whether the
    // homeserver shows it or not.
    for (const auto& e : bob->call({{"op", "events"}, {"room", club}})) {
      // The event may be missing from his list, which is fine. If it is there, it must be one that
      // his client could not decrypt, so the content stays closed to him through the keys and not
      // through the homeserver's filtering.
      if (e["event_id"] == before) {
        EXPECT_TRUE(e["undecryptable"].get<bool>()) << e;
      }
    }
  }
}

}  // namespace
