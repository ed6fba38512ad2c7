#pragma once
// A room's display name by the Matrix client-server rules: its name, else its
// canonical alias, else its heroes; "Empty Room" when nobody else is there.
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::matrix::client {

struct RoomNameInput {
  std::string name;
  std::string canonical_alias;
  std::vector<std::string> hero_names;  // display names (or ids) of the heroes, own user left out
  std::int64_t joined = 0;
  std::int64_t invited = 0;
};

std::string compute_room_name(const RoomNameInput& in);

}  // namespace kiv::matrix::client
