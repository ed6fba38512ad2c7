#include "device_trust/migration.hpp"

#include "device_trust/trust_store.hpp"
#include "session/params.hpp"

#include <set>

namespace kiv::worker {

void migrate_device_trust(WorkerSession& session) {
  matrix::client::Client& client = *session.client;
  if (client.get_custom_value(kDeviceTrustMigrated)) {
    return;  // any value, even an empty one, means done
  }
  const std::string own = client.user_id().value_or("");
  std::set<std::string> partners;
  for (const auto& room : client.rooms()) {
    if (room.membership != matrix::client::Membership::joined ||
        client.encryption_state(room.room_id) != matrix::client::EncryptionState::on) {
      continue;
    }
    for (const auto& member : client.members(room.room_id)) {
      if (member.membership != "join") {
        continue;
      }
      try {
        partners.insert(peer_user_id(own, member.user_id));
      } catch (const std::exception&) {
        // the own user, another server, or no user id: not a partner
      }
    }
  }
  for (const auto& user : partners) {
    // A record that cannot be read is left for the user to repair by
    // code; it must not stop every later restore.
    const DeviceTrustRecord stored = read_device_trust(client, user);
    if (stored.map || stored.unreadable) {
      continue;
    }
    TrustedDeviceMap map;
    if (session.e2ee) {
      for (const auto& device : session.e2ee->machine().devices(user)) {
        if (device.trust != matrix::crypto::LocalTrust::verified) {
          continue;
        }
        if (const auto code = sdk_device_code(device)) {
          map[device.device_id] = {*code, true};
        }
      }
    }
    if (!map.empty()) {
      save_device_trust(client, user, map);
    }
  }
  const std::uint8_t done = 0x01;
  client.set_custom_value(kDeviceTrustMigrated, std::span<const std::uint8_t>(&done, 1));
}

}  // namespace kiv::worker
