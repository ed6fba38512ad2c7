/*
 * Takes the first filled source as a room's name, else has list_names join the heroes into a
 * phrase.
 */
#include "client/room_names.hpp"

namespace kiv::matrix::client {
namespace {

std::string list_names(const std::vector<std::string>& names, std::int64_t others) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With nobody left over, {A, B, C} gives "A, B and C"; with 2 others it gives "A, B, C and 2
    // others".
    if (i > 0) out += (i + 1 == names.size() && others <= 0) ? " and " : ", ";
    out += names[i];
  }
  if (others > 0) out += " and " + std::to_string(others) + (others == 1 ? " other" : " others");
  return out;
}

}  // namespace

std::string compute_room_name(const RoomNameInput& in) {
  if (!in.name.empty()) return in.name;
  if (!in.canonical_alias.empty()) return in.canonical_alias;
  std::int64_t total = in.joined + in.invited;
  auto heroes = static_cast<std::int64_t>(in.hero_names.size());
  if (total <= 1) {
    if (in.hero_names.empty()) return "Empty Room";
    return "Empty Room (was " + list_names(in.hero_names, 0) + ")";
  }
  if (in.hero_names.empty()) return "Empty Room";
  // The own user is one of the total; the heroes are among the others.
  std::int64_t others = total - 1 - heroes;
  // 3 heroes in a total of 3 give -1, which list_names reads as nobody left out.
  return list_names(in.hero_names, others);
}

}  // namespace kiv::matrix::client
