// The small readers of server and group rooms, on fixed inputs.
#include "protocol/failure.hpp"
#include "servers/channel_ids.hpp"
#include "servers/room_helpers.hpp"

#include "failure_of.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using json = nlohmann::json;
using namespace kiv::worker;
using kiv::worker::failure_of;

// Feeds the helpers fixed JSON and compares what they return, or the failure text they throw, with
// tables of expected results. Most cases sit on an edge: a length limit, a value of the wrong
// type, or an absent entry that falls back to a default. repeat() builds the names at the length
// limit from a letter of two bytes, which tells characters from bytes.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(RoomHelpers, NewChannelIdsHaveTheirPrefixAndTwentyHexDigits) {
  const std::regex pattern("[tvc]-[0-9a-f]{20}");
  for (const char* prefix : {"t-", "v-", "c-"}) {
    const std::string a = new_channel_id(prefix);
    const std::string b = new_channel_id(prefix);
    EXPECT_TRUE(std::regex_match(a, pattern)) << a;
    EXPECT_EQ(a.substr(0, 2), prefix);
    // Two ids made in a row with the same prefix must differ.
    EXPECT_NE(a, b);
    EXPECT_TRUE(is_channel_id(a, prefix));
  }
}

TEST(RoomHelpers, ChannelNames) {
  struct Case {
    json name;
    std::string answer;  // the trimmed name, or the failure
  };
  // The limit is 40 characters, not bytes: 40 letters "я" are 80 bytes and pass, 41 fail. The ends
  // are trimmed, even of the wide space U+3000, but inner spaces stay. Control characters such as
  // tab and U+0085 are refused, U+00A0 is kept. The split literals stop the hex escape from
  // swallowing the "b", itself a hex digit.
  const std::vector<Case> cases = {
      {repeat("я", 40), repeat("я", 40)},
      {repeat("я", 41), "invalid voice channel"},
      {"  лобби \xE3\x80\x80", "лобби"},
      {"две  части", "две  части"},
      {"   ", "invalid voice channel"},
      {"", "invalid voice channel"},
      {"a\tb", "invalid voice channel"},
      {"a\xC2\x85"
       "b",
       "invalid voice channel"},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {5, "invalid request"},
      {nullptr, "invalid request"},
  };
  for (const auto& c : cases) {
    std::string got;
    const std::string failure = failure_of([&] { got = channel_name_param({{"name", c.name}}); });
    // got is meaningful only when nothing was thrown, so an empty failure selects it.
    EXPECT_EQ(failure.empty() ? got : failure, c.answer) << c.name;
  }
  EXPECT_EQ(failure_of([] { channel_name_param(json::object()); }), "invalid request");
}

TEST(RoomHelpers, GeneralChannelsLiveEntriesAndMembers) {
  EXPECT_EQ(channel_content_or_general(std::nullopt, "general", true),
            json({{"name", "Общий голосовой"}}));
  EXPECT_EQ(channel_content_or_general(std::nullopt, "general", false), json({{"name", "общий"}}));
  // Only the id "general" has a default; any other id without content stays absent.
  EXPECT_EQ(channel_content_or_general(std::nullopt, "t-AbCdEfGhIjKlMnOpQrSt", false),
            std::nullopt);
  const json gone = {{"name", "x"}, {"deleted", true}};
  // Stored content wins over the default even when it is marked deleted.
  EXPECT_EQ(channel_content_or_general(gone, "general", true), gone);

  EXPECT_FALSE(is_live_entry(std::optional<json>()));
  EXPECT_FALSE(is_live_entry(std::optional<json>(gone)));
  // Only the boolean true deletes an entry; the text "true" leaves it live.
  EXPECT_TRUE(is_live_entry(std::optional<json>(json{{"deleted", "true"}})));
  EXPECT_TRUE(is_live_entry(std::optional<json>(json::object())));

  for (const auto& [content, expected] :
       std::vector<std::pair<json, bool>>{{{{"membership", "join"}}, true},
                                          {{{"membership", "invite"}}, true},
                                          {{{"membership", "leave"}}, false},
                                          {{{"membership", "knock"}}, false},
                                          {{{"membership", 1}}, false},
                                          {json::object(), false}}) {
    EXPECT_EQ(is_joined_or_invited(&content), expected) << content;
  }
  // A null pointer stands for a missing member event and counts as not joined.
  EXPECT_FALSE(is_joined_or_invited(nullptr));

  // The bare number and the numeric "type" must be skipped without throwing; of the two matching
  // events the first is returned.
  const json events = json::array({5,
                                   {{"type", 7}},
                                   {{"type", "m.room.member"}},
                                   {{"type", "m.room.power_levels"}, {"content", {{"n", 1}}}},
                                   {{"type", "m.room.power_levels"}, {"content", {{"n", 2}}}}});
  ASSERT_TRUE(find_power_levels_event(events));
  EXPECT_EQ((*find_power_levels_event(events))["content"]["n"], 1);
  EXPECT_EQ(find_power_levels_event(json::array({{{"type", "m.room.member"}}})), nullptr);
}

TEST(RoomHelpers, StateRightsOnRawPowerLevels) {
  const json levels = {{"users", {{"@a:x", 50}, {"@f:x", 75.5}}},
                       {"users_default", 10},
                       {"state_default", 60},
                       {"events", {{"app.kiv.text_channel", 50}, {"app.kiv.odd", "10"}}}};
  EXPECT_EQ(own_power_level(levels, "@a:x"), 50);
  EXPECT_EQ(own_power_level(levels, "@f:x"), 10) << "a fraction counts as absent";
  EXPECT_EQ(own_power_level(levels, "@b:x"), 10);
  EXPECT_EQ(own_power_level(json::object(), "@b:x"), 0);
  // The event's own level of 50 applies, not the state_default of 60.
  EXPECT_TRUE(can_send_state(false, 50, levels, "app.kiv.text_channel"));
  EXPECT_FALSE(can_send_state(false, 49, levels, "app.kiv.text_channel"));
  EXPECT_FALSE(can_send_state(false, 59, levels, "app.kiv.odd")) << "a text level is absent";
  // The text "10" is ignored, so state_default decides: 59 fails and 60 passes.
  EXPECT_TRUE(can_send_state(false, 60, levels, "app.kiv.odd"));
  // With true as the first argument the levels are not consulted, and even 0 is enough.
  EXPECT_TRUE(can_send_state(true, 0, levels, "m.room.power_levels"));
  // With no levels given the bound is 50: 49 fails and 50 passes.
  EXPECT_FALSE(can_send_state(false, 49, json::object(), "x"));
  EXPECT_TRUE(can_send_state(false, 50, json::object(), "x"));
}

}  // namespace
