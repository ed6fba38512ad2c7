/*
 * Fetches the published keys of the asked users and reduces them to device codes, a master key and
 * the set of cross-signed devices. query_device_keys sends the request and read_queried_keys
 * judges the answer user by user. The remaining functions compare the library's devices with that
 * result, using the device code as the common measure. usable_sdk_devices may return devices that
 * still disagree, so its callers match each one themselves.
 */
#include "device_trust/key_query.hpp"

#include "device_trust/trust_store.hpp"
#include "protocol/failure.hpp"
#include "session/device_code.hpp"
#include "session/homeserver_request.hpp"

#include "crypto/cross_signing.hpp"
#include "e2ee/encryption.hpp"
#include "http/client.hpp"

namespace kiv::worker {
namespace {

using matrix::crypto::Device;
using matrix::crypto::read_cross_signing_key;
using matrix::crypto::verify_json_signature;

// Trust is followed downwards: the master key must read as valid, the self-signing key must be
// signed by it, and a device entry must be signed by the self-signing key. A break higher up
// leaves cross_signed empty but still collects the device codes.
QueriedUserKeys read_user(const json& answer, const json& device_keys, const std::string& user) {
  QueriedUserKeys out;
  out.master_object = nullptr;
  if (const json* masters = object_member(answer, "master_keys")) {
    if (const auto it = masters->find(user); it != masters->end()) {
      out.master_object = *it;
      if (it->is_object()) {
        out.master = read_cross_signing_key(*it, user, "master");
      }
    }
  }
  std::optional<std::string> self_signing;
  if (out.master) {
    const json* all = object_member(answer, "self_signing_keys");
    const json* object = all ? object_member(*all, user) : nullptr;
    if (object) {
      self_signing = read_cross_signing_key(*object, user, "self_signing");
      // A cross-signing key's id is the public key itself, so the master key is passed both as key
      // id and as key.
      if (self_signing && !verify_json_signature(*object, user, *out.master, *out.master)) {
        self_signing.reset();
      }
    }
  }
  if (const json* entries = object_member(device_keys, user)) {
    // Counts raw entries, including those skipped below, before any signature is checked: 100
    // entries are read, 101 are refused.
    if (entries->size() > kMaxQueriedDevices) {
      fail("device trust changed");
    }
    // nlohmann's object is a std::map: entries come in byte order of the ids.
    for (auto it = entries->begin(); it != entries->end(); ++it) {
      const std::string& id = it.key();
      const json& entry = it.value();
      if (!entry.is_object()) {
        continue;
      }
      // Without a code the device matches nothing later on; enforce_partner blacklists the
      // library's copy.
      if (true_member(entry, "dehydrated")) {
        continue;
      }
      const json* keys = object_member(entry, "keys");
      const std::string* curve = keys ? string_member(*keys, "curve25519:" + id) : nullptr;
      const std::string* ed = keys ? string_member(*keys, "ed25519:" + id) : nullptr;
      if (!curve || !ed) {
        continue;
      }
      const std::string* entry_user = string_member(entry, "user_id");
      const std::string* entry_device = string_member(entry, "device_id");
      // Entries without usable keys are merely skipped, but one that has both keys and names
      // another user or device than the place it is listed under fails the whole read.
      if (!entry_user || *entry_user != user || !entry_device || *entry_device != id) {
        fail("device trust changed");
      }
      out.devices[id] = device_code(user, id, *ed, *curve);
      // Runs only for entries that just received a code, so cross_signed is a subset of the ids in
      // devices.
      if (self_signing && verify_json_signature(entry, user, *self_signing, *self_signing)) {
        out.cross_signed.insert(id);
      }
    }
  }
  // Also reached when entries exist but every one was skipped, so a result that is returned has at
  // least one device.
  if (out.devices.empty()) {
    fail("no device keys");
  }
  return out;
}

std::vector<Device> coded_devices(matrix::crypto::Machine& machine, const std::string& user) {
  std::vector<Device> kept;
  for (auto& device : machine.devices(user)) {
    if (sdk_device_code(device)) {
      kept.push_back(std::move(device));
    }
  }
  return kept;
}

}  // namespace

QueriedKeys read_queried_keys(const json& answer, const std::vector<std::string>& user_ids) {
  const json* device_keys = object_member(answer, "device_keys");
  if (!device_keys) {
    fail("no device keys");
  }
  QueriedKeys out;
  for (const auto& user : user_ids) {
    // A user named twice is read once; the signatures need not be checked again.
    if (out.count(user)) {
      continue;
    }
    out.emplace(user, read_user(answer, *device_keys, user));
  }
  return out;
}

asio::awaitable<QueriedKeys> query_device_keys(WorkerSession& session,
                                               std::vector<std::string> user_ids) {
  json wanted = json::object();
  for (const auto& user : user_ids) {
    // An empty list asks for all of the user's devices. Using the id as the object key is what
    // collapses duplicates.
    wanted[user] = json::array();
  }
  const json body = {{"device_keys", wanted}};
  const matrix::util::Url url = session.homeserver.join("_matrix/client/v3/keys/query");
  matrix::http::Request request = session_request(session, "POST", url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  matrix::http::Response response = co_await session.http->send(std::move(request));
  // Other statuses fall through and are judged by their body, which must parse as JSON and contain
  // device_keys.
  if (response.status >= 400 && response.status <= 599) {
    throw matrix::http::StatusError(response.status, std::move(response.body));
  }
  const json answer = response.json();
  co_return read_queried_keys(answer, user_ids);
}

bool device_matches_query(const Device& device, const QueriedUserKeys& keys) {
  // A deleted or dehydrated device, or one lacking an identity key, has no code and so never
  // matches.
  const auto code = sdk_device_code(device);
  if (!code) {
    return false;
  }
  const auto it = keys.devices.find(device.device_id);
  return it != keys.devices.end() && it->second == *code;
}

bool device_signed_master_key(const Device& device, const QueriedUserKeys& keys) {
  // The signature is looked up under the device's own id and checked with the key the library
  // holds, not the one in the answer. The emptiness test comes first so that no check runs without
  // a key.
  return !device.ed25519.empty() && verify_json_signature(keys.master_object, device.user_id,
                                                          device.device_id, device.ed25519);
}

asio::awaitable<std::vector<Device>> usable_sdk_devices(WorkerSession& session, std::string user_id,
                                                        QueriedUserKeys keys) {
  matrix::crypto::Machine& machine = session_machine(session);
  std::vector<Device> kept = coded_devices(machine, user_id);
  // Equal counts plus a match for each device mean neither side has one left over. If the library
  // holds A and B while the answer lists A, B and C, both match but 2 is not 3, so the refresh
  // runs.
  bool agree = kept.size() == keys.devices.size();
  for (const auto& device : kept) {
    agree = agree && device_matches_query(device, keys);
  }
  if (agree) {
    co_return kept;
  }
  std::vector<std::string> users{user_id};
  co_await session.e2ee->query_keys(std::move(users));
  co_return coded_devices(machine, user_id);
}

std::vector<Device> collect_matching_devices(const std::vector<Device>& devices,
                                             const QueriedUserKeys& keys) {
  std::vector<Device> out;
  for (const auto& device : devices) {
    // Leaving blacklisted devices out keeps a first contact from pinning one that was refused
    // earlier.
    if (device.trust != matrix::crypto::LocalTrust::blacklisted &&
        device_matches_query(device, keys)) {
      out.push_back(device);
    }
  }
  return out;
}

bool library_reports_verified(WorkerSession& session, const Device& device) {
  return session_machine(session).device_verified(device.user_id, device.device_id);
}

matrix::crypto::Machine& session_machine(WorkerSession& session) {
  // Checked here so that callers can use the machine by reference without testing for encryption
  // themselves.
  if (!session.e2ee) {
    fail("encryption unavailable");
  }
  return session.e2ee->machine();
}

}  // namespace kiv::worker
