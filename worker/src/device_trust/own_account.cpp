/*
 * Reports the signed-in user and this device's code as JSON; a missing user or device id fails,
 * while missing identity keys only leave the code empty.
 */
#include "device_trust/own_account.hpp"

#include "protocol/failure.hpp"
#include "session/device_code.hpp"

namespace kiv::worker {

json own_sync_account(WorkerSession& session) {
  const auto user = session.client->user_id();
  if (!user) {
    fail("missing account");
  }
  const auto device = session.client->device_id();
  if (!device) {
    fail("missing device");
  }
  std::string code;
  // Absent while the client holds no encryption state for this device.
  if (const auto keys = session.client->own_identity_keys()) {
    // The ed25519 key goes before the curve25519 key, the same order as in sdk_device_code, so
    // that codes for one device agree.
    code = device_code(*user, *device, keys->ed25519, keys->curve25519);
  }
  json account = json::object();
  account["code"] = code;
  account["user"] = *user;
  return account;
}

}  // namespace kiv::worker
