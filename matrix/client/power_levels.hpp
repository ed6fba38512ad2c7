#pragma once
// Power levels of a room by the Matrix authorisation rules: room versions 1
// to 11 read m.room.power_levels alone (the creator holds 100 while there is
// none); from room version 12 the room's creators stand above every level
// and their entries in "users" are ignored.
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace kiv::matrix::client {

class PowerLevels {
 public:
  static constexpr std::int64_t kCreatorLevel = std::numeric_limits<std::int64_t>::max();

  // From the room's create event and power-levels event contents (either may
  // be missing). Mistyped values count as absent; never fails.
  static PowerLevels from_state(const util::Json* create_event,
                                const util::Json* power_levels_content);

  // kCreatorLevel for a creator under version-12 rules.
  std::int64_t user_level(std::string_view user_id) const;
  std::int64_t event_level(std::string_view type, bool state) const;

  bool can_send_message(std::string_view user_id, std::string_view type) const;
  bool can_send_state(std::string_view user_id, std::string_view type) const;
  bool can_invite(std::string_view user_id) const { return user_level(user_id) >= invite; }
  bool can_redact(std::string_view user_id) const { return user_level(user_id) >= redact; }
  bool can_kick(std::string_view user_id) const { return user_level(user_id) >= kick; }
  bool can_ban(std::string_view user_id) const { return user_level(user_id) >= ban; }

  bool creators_are_privileged = false;  // version-12 rules
  std::set<std::string> creators;
  std::map<std::string, std::int64_t, std::less<>> users;
  std::map<std::string, std::int64_t, std::less<>> events;
  std::int64_t users_default = 0;
  std::int64_t events_default = 0;
  std::int64_t state_default = 0;
  std::int64_t ban = 50;
  std::int64_t kick = 50;
  std::int64_t redact = 50;
  std::int64_t invite = 0;
};

// The room version of a create event's content ("1" when unset).
std::string room_version_of(const util::Json* create_content);
// Room versions whose creators are privileged (12 and later).
bool has_privileged_creators(std::string_view room_version);
// The create event's sender, then (version 12 and later) "additional_creators".
std::vector<std::string> creators_of(const util::Json& create_event);

}  // namespace kiv::matrix::client
