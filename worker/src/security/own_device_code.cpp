/*
 * Finds another own device by the code a user typed. Keys are queried first, the library's devices
 * are narrowed to those fitting the answer, and the comparison then runs on the published code
 * from that same answer.
 */
#include "security/own_device_code.hpp"

#include "device_trust/key_query.hpp"

namespace kiv::worker {

std::optional<matrix::crypto::Device> find_own_device_by_code(
    const std::vector<matrix::crypto::Device>& devices, const QueriedUserKeys& keys,
    const std::string& own_device_id, const std::string& normalised_code) {
  for (const auto& device : devices) {
    if (device.device_id == own_device_id || !device_matches_query(device, keys)) {
      continue;
    }
    const auto published = keys.devices.find(device.device_id);
    if (published == keys.devices.end()) {
      continue;
    }
    std::string compact;
    // Only spaces are dropped, so "ABCD EFGH" compares as "ABCDEFGH". Letter case is left alone:
    // the published code must already have the case that the typed one was brought to.
    for (char c : published->second) {
      if (c != ' ') {
        compact.push_back(c);
      }
    }
    if (compact == normalised_code) {
      return device;
    }
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> find_own_device_by_typed_code(
    WorkerSession& session, const std::string& own_user, const std::string& normalised_code) {
  std::vector<std::string> users = {own_user};
  QueriedKeys queried = co_await query_device_keys(session, std::move(users));
  QueriedUserKeys mine = queried.at(own_user);
  std::vector<matrix::crypto::Device> devices =
      co_await usable_sdk_devices(session, own_user, mine);
  const auto own_device = session.client->device_id();
  const auto found =
      find_own_device_by_code(devices, mine, own_device.value_or(std::string()), normalised_code);
  if (!found) {
    co_return std::nullopt;
  }
  co_return found->device_id;
}

}  // namespace kiv::worker
