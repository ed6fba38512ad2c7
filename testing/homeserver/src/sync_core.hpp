#pragma once
#include "state.hpp"

namespace kiv::testserver {

struct StreamToken {
  int64_t pos = 0;        // rooms, account data, receipts, device lists
  int64_t to_device = 0;  // last to-device message delivered
};

// "s<pos>_<to-device>"; also accepts a bare "s<pos>" or "t<pos>".
std::optional<StreamToken> parse_token(const std::string& text);
std::string make_token(int64_t pos, int64_t to_device);

struct DeviceListChanges {
  std::set<std::string> changed;
  std::set<std::string> left;
};
// Users whose devices the viewer should refetch, or stopped sharing a room with,
// after stream position since.
DeviceListChanges device_list_changes(const State& state, const std::string& user_id,
                                      int64_t since);

}  // namespace kiv::testserver
