#pragma once
// The caller's standing in a group, server or private channel room, as the
// group operations compute it once per request.

#include "client/power_levels.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kiv::worker {

struct GroupCaller {
  std::string room_id;
  std::string own_user;
  std::vector<std::string> creators;
  matrix::client::PowerLevels power_levels;
  bool is_owner = false;
  bool server = false;
  bool can_moderate = false;  // a server room whose levels let the caller send mutes
  bool is_staff = false;      // a server room where the caller is owner or admin
};

// "owner" for a creator, "admin" from level 50, else "member".
std::string member_role(const std::vector<std::string>& creators,
                        const matrix::client::PowerLevels& power_levels, std::string_view user_id);

}  // namespace kiv::worker
