/*
 * Both answers come from a device's current state; a verified device that was deleted or changed
 * keys counts as neither.
 */
#include "crypto/room_key_policy.hpp"

namespace kiv::matrix::crypto {

bool may_receive_room_key(const Device& device) {
  return !device.deleted && !device.keys_changed && device.trust != LocalTrust::blacklisted;
}

bool counts_as_trusted_recipient(const Device& device) {
  return may_receive_room_key(device) && device.trust == LocalTrust::verified;
}

}  // namespace kiv::matrix::crypto
