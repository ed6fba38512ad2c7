/*
 * Turns a room's create event and power-levels content into a PowerLevels value, then answers
 * permission questions from it. from_state reads the room version first, because that decides
 * whether decimal strings count as levels and whether creators outrank everyone. It then sets
 * defaults and lets well-formed values override them. The queries do no parsing: they look up a
 * user's level and an event type's required level and compare the two.
 */
#include "client/power_levels.hpp"

#include <algorithm>
#include <charconv>

#include "util/identifiers.hpp"

namespace kiv::matrix::client {
namespace {

using util::Json;

// Integers; rooms before version 10 also allowed decimal strings.
std::optional<std::int64_t> level_value(const Json& v, bool strings_allowed) {
  if (auto i = util::as_int64(v)) return i;
  // The whole string must be a number that fits: "50" and "+50" give 50, while "50 ", "5x", a lone
  // "+" and an overflowing value give none. The plus is skipped by hand because from_chars does
  // not accept it.
  if (strings_allowed && v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::int64_t out = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, out);
    if (ec == std::errc() && p == e && b != e) return out;
  }
  return std::nullopt;
}

// Leaves out untouched when the key is absent or mistyped, so the caller must have put the default
// there beforehand.
void read_level(const Json& content, std::string_view key, bool strings, std::int64_t& out) {
  if (const Json* v = util::member(content, key))
    if (auto l = level_value(*v, strings)) out = *l;
}

// A mistyped entry is dropped on its own; that user or event type then falls back to the matching
// default at lookup.
void read_map(const Json& content, std::string_view key, bool strings,
              std::map<std::string, std::int64_t, std::less<>>& out) {
  const Json* m = util::object_member(content, key);
  if (!m) return;
  for (auto it = m->begin(); it != m->end(); ++it)
    if (auto l = level_value(it.value(), strings)) out[it.key()] = *l;
}

// The length test keeps "10" and "11" from passing on their first digit.
bool legacy_string_levels(const std::string& version) {
  // Versions 1 to 9 took strings; unknown versions are read strictly.
  if (version.size() != 1) return false;
  return version[0] >= '1' && version[0] <= '9';
}

}  // namespace

std::string room_version_of(const Json* create_content) {
  if (create_content)
    if (const std::string* v = util::string_member(*create_content, "room_version")) return *v;
  return "1";
}

bool has_privileged_creators(std::string_view version) {
  int n = 0;
  // The whole string must be numeric: "12" qualifies, but "11" and "12.1" do not, so a custom
  // version name gets the older creator rules.
  auto [p, ec] = std::from_chars(version.data(), version.data() + version.size(), n);
  return ec == std::errc() && p == version.data() + version.size() && n >= 12;
}

std::vector<std::string> creators_of(const Json& create_event) {
  std::vector<std::string> out;
  if (const std::string* sender = util::string_member(create_event, "sender"))
    out.push_back(*sender);
  const Json* content = util::object_member(create_event, "content");
  if (!content || !has_privileged_creators(room_version_of(content))) return out;
  // Additional creators count only if they parse as user ids and are not listed yet, so repeating
  // the sender adds nothing.
  if (const Json* extra = util::array_member(*content, "additional_creators"))
    for (const auto& c : *extra)
      if (c.is_string() && util::UserId::try_parse(c.get_ref<const std::string&>()) &&
          std::find(out.begin(), out.end(), c.get<std::string>()) == out.end())
        out.push_back(c.get<std::string>());
  return out;
}

// Without a create event the version falls back to "1" and there are no creators.
PowerLevels PowerLevels::from_state(const Json* create_event, const Json* pl) {
  PowerLevels out;
  const Json* create_content =
      create_event ? util::object_member(*create_event, "content") : nullptr;
  std::string version = room_version_of(create_content);
  out.creators_are_privileged = has_privileged_creators(version);
  if (create_event)
    for (auto& c : creators_of(*create_event)) out.creators.insert(c);

  if (!pl || !pl->is_object()) {
    // No power levels yet: the creator may do everything, others nothing special.
    out.state_default = 0;
    // Privileged creators need no entry, as user_level finds them in the creators set. For "11"
    // the content's "creator" is passed over and the sender used; other versions reaching this
    // point try "creator" first.
    if (!out.creators_are_privileged && create_event) {
      std::string creator;
      if (create_content && version != "11")
        if (const std::string* c = util::string_member(*create_content, "creator")) creator = *c;
      if (creator.empty())
        if (const std::string* s = util::string_member(*create_event, "sender")) creator = *s;
      if (!creator.empty()) out.users[creator] = 100;
    }
    return out;
  }
  bool strings = legacy_string_levels(version);
  // The member's initial 0 suits a room without power levels. Once the event exists, an absent
  // "state_default" means 50, so this must precede the reads.
  out.state_default = 50;
  read_level(*pl, "users_default", strings, out.users_default);
  read_level(*pl, "events_default", strings, out.events_default);
  read_level(*pl, "state_default", strings, out.state_default);
  read_level(*pl, "ban", strings, out.ban);
  read_level(*pl, "kick", strings, out.kick);
  read_level(*pl, "redact", strings, out.redact);
  read_level(*pl, "invite", strings, out.invite);
  read_map(*pl, "users", strings, out.users);
  read_map(*pl, "events", strings, out.events);
  // Must follow read_map, so that code reading users directly finds no lower level for a creator.
  if (out.creators_are_privileged)
    for (const auto& c : out.creators) out.users.erase(c);
  return out;
}

// The creator test comes first and yields the largest int64, which passes every comparison.
std::int64_t PowerLevels::user_level(std::string_view user_id) const {
  if (creators_are_privileged && creators.count(std::string(user_id))) return kCreatorLevel;
  auto it = users.find(user_id);
  return it != users.end() ? it->second : users_default;
}

// An explicit entry wins whatever state says; the flag only picks the default. With "m.room.name"
// at 60 and state_default 50, a name change needs 60 and an unlisted state event 50.
std::int64_t PowerLevels::event_level(std::string_view type, bool state) const {
  auto it = events.find(type);
  if (it != events.end()) return it->second;
  return state ? state_default : events_default;
}

bool PowerLevels::can_send_message(std::string_view user_id, std::string_view type) const {
  return user_level(user_id) >= event_level(type, false);
}

// Equality is enough: level 50 may send state that requires 50.
bool PowerLevels::can_send_state(std::string_view user_id, std::string_view type) const {
  return user_level(user_id) >= event_level(type, true);
}

}  // namespace kiv::matrix::client
