#pragma once

#include "protocol/line_codec.hpp"

#include "client/client.hpp"
#include "crypto/machine.hpp"

#include <map>
#include <optional>
#include <string>

namespace kiv::worker {

// One trusted device of a partner: the device code recorded when it was
// trusted, and whether the user (or the library's verification) confirmed it.
struct TrustedDevice {
  std::string fingerprint;
  bool manual = false;
};

// Device id -> record, in byte order of the ids.
using TrustedDeviceMap = std::map<std::string, TrustedDevice>;

inline constexpr const char* kDeviceTrustPrefix = "kiv.device-trust.v1:";
inline constexpr const char* kAccountTrustPrefix = "kiv.account-trust.v1:";
inline constexpr const char* kDeviceTrustMigrated = "kiv.device-trust.v1.migrated";

// The compact stored form and its lenient reader (records as objects or as
// [fingerprint, manual] pairs; a repeated key inside a record is refused).
std::string serialize_device_trust(const TrustedDeviceMap& map);
TrustedDeviceMap parse_device_trust(const std::string& text);

std::optional<TrustedDeviceMap> load_device_trust(matrix::client::Client& client,
                                                  const std::string& user_id);
void save_device_trust(matrix::client::Client& client, const std::string& user_id,
                       const TrustedDeviceMap& map);
std::optional<std::string> load_account_trust(matrix::client::Client& client,
                                              const std::string& user_id);
void save_account_trust(matrix::client::Client& client, const std::string& user_id,
                        const std::string& key);

// A stored record as it reads: absent, present, or there but unreadable
// (sealed under another key, damaged, or not of the stored form). Store
// failures other than a damaged value still fail the call.
struct DeviceTrustRecord {
  std::optional<TrustedDeviceMap> map;
  bool unreadable = false;
};
struct AccountTrustRecord {
  std::optional<std::string> key;
  bool unreadable = false;
};
DeviceTrustRecord read_device_trust(matrix::client::Client& client, const std::string& user_id);
AccountTrustRecord read_account_trust(matrix::client::Client& client, const std::string& user_id);
void remove_account_trust(matrix::client::Client& client, const std::string& user_id);

// The device code of a device the library knows; none for a deleted or
// dehydrated device or one without both identity keys.
std::optional<std::string> sdk_device_code(const matrix::crypto::Device& device);

}  // namespace kiv::worker
