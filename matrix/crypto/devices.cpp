// Device lists: tracked users, their outdated flags and the ingest of
// /keys/query answers with each device's self-signature checked.
#include <algorithm>

#include "crypto/machine.hpp"
#include "crypto/machine_internal.hpp"
#include "util/canonical_json.hpp"

namespace kiv::matrix::crypto {
namespace {

// Unknown text reads as unset, so an unrecognised stored value never grants trust.
LocalTrust trust_from(const std::string& s) {
  if (s == "verified") return LocalTrust::verified;
  if (s == "blacklisted") return LocalTrust::blacklisted;
  return LocalTrust::unset;
}

// A device's published keys pass when they name this user and device, carry
// both identity keys and are signed by their own ed25519 key.
std::optional<Device> checked_device(const std::string& user, const std::string& id,
                                     const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const std::string* u = util::string_member(entry, "user_id");
  const std::string* d = util::string_member(entry, "device_id");
  if (!u || *u != user || !d || *d != id) return std::nullopt;
  const Json* keys = util::object_member(entry, "keys");
  if (!keys) return std::nullopt;
  const std::string* ed = util::string_member(*keys, "ed25519:" + id);
  const std::string* curve = util::string_member(*keys, "curve25519:" + id);
  if (!ed || !curve) return std::nullopt;
  const Json* sigs = util::object_member(entry, "signatures");
  const Json* mine = sigs ? util::object_member(*sigs, user) : nullptr;
  const std::string* sig = mine ? util::string_member(*mine, "ed25519:" + id) : nullptr;
  if (!sig) return std::nullopt;
  std::string signing;
  try {
    signing = util::canonical_json_for_signing(entry);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The key comes from the entry itself: this proves that the entry was signed by the key it
  // names, not who holds that key.
  if (!ed25519_verify(*ed, signing, *sig)) return std::nullopt;
  Device dev;
  dev.user_id = user;
  dev.device_id = id;
  dev.ed25519 = *ed;
  dev.curve25519 = *curve;
  // The entry is kept because load_devices repeats this whole check on it and device_confirmed
  // verifies another signature over it. "unsigned" lies outside what Matrix signatures cover, so
  // both still work without it, but the display name then has to be saved separately.
  dev.keys = entry;
  dev.keys.erase("unsigned");
  if (const Json* uns = util::object_member(entry, "unsigned"))
    if (const std::string* name = util::string_member(*uns, "device_display_name"))
      dev.display_name = *name;
  dev.dehydrated = util::bool_member(entry, "dehydrated").value_or(false);
  return dev;
}

}  // namespace

// New users start as outdated, and those already tracked keep their flag. The store is written
// once, after the loop, and only if someone was added.
void Machine::update_tracked_users(const std::vector<std::string>& users) {
  sync_with_store();
  bool changed = false;
  for (const auto& u : users)
    if (!tracked_.count(u)) {
      tracked_[u] = true;
      ++outdated_generation_[u];
      changed = true;
    }
  if (changed) store_.transaction([&] { save_tracked(); });
}

// Also starts tracking an unknown user. It changes memory only: nothing is saved here, unlike in
// update_tracked_users.
void Machine::mark_outdated(const std::string& user) {
  tracked_[user] = true;
  ++outdated_generation_[user];
}

std::optional<std::string> Machine::device_list_token() {
  auto v = get("device_list_token");
  // An empty value reads as no token.
  if (v.empty()) return std::nullopt;
  return std::string(v.begin(), v.end());
}

// Stores the token's raw bytes under the full key, as device_list_token takes them back without
// parsing JSON.
void Machine::set_device_list_token(const std::string& token) {
  store_.set_custom_value("crypto.v1:" + key_of(user_id_, device_id_) + ":device_list_token",
                          std::vector<std::uint8_t>(token.begin(), token.end()));
}

OutgoingRequest Machine::keys_changes_request(const std::string& from, const std::string& to) {
  OutgoingRequest r{new_request_id(),
                    OutgoingRequest::Kind::keys_changes,
                    "GET",
                    {"_matrix", "client", "v3", "keys", "changes"},
                    Json{{"from", from}, {"to", to}}};
  // Recorded under the request's id before the request is handed out, so its kind can be looked up
  // by that id.
  in_flight_[r.id] = {r.kind, {}};
  return r;
}

// A user who is not tracked counts as outdated.
bool Machine::is_outdated(const std::string& user) {
  auto it = tracked_.find(user);
  return it == tracked_.end() || it->second;
}

std::vector<std::string> Machine::tracked_users() {
  std::vector<std::string> out;
  for (const auto& [u, o] : tracked_) out.push_back(u);
  return out;
}

// Returns a reference into the cache. save_devices assigns over that entry, so callers that modify
// and save take a copy first. A user with no record is cached too, as an empty map.
const std::map<std::string, Device>& Machine::load_devices(const std::string& user) {
  auto cached = device_cache_.find(user);
  if (cached != device_cache_.end()) return cached->second;
  std::map<std::string, Device> out;
  auto v = get("devices:" + user);
  if (!v.empty()) {
    auto j = util::try_parse_json(std::string(v.begin(), v.end()));
    // A missing record means no devices, but one that does not parse raises an error, so damage is
    // not mistaken for an empty list.
    if (!j || !j->is_object()) throw CryptoError("damaged crypto store");
    for (auto it = j->begin(); it != j->end(); ++it) {
      const Json& r = *it;
      const Json* keys = util::object_member(r, "keys");
      if (!keys) continue;
      // Stored keys pass the same signature check as fresh ones. Trust and the flags are local
      // state outside that signature and are read from the record around it.
      auto dev = checked_device(user, it.key(), *keys);
      if (!dev) continue;  // a stored record that no longer checks out is not used
      if (const std::string* t = util::string_member(r, "trust")) dev->trust = trust_from(*t);
      dev->deleted = util::bool_member(r, "deleted").value_or(false);
      dev->keys_changed = util::bool_member(r, "keys_changed").value_or(false);
      if (const std::string* n = util::string_member(r, "display_name")) dev->display_name = *n;
      out.emplace(it.key(), std::move(*dev));
    }
  }
  return device_cache_[user] = std::move(out);
}

void Machine::save_devices(const std::string& user, const std::map<std::string, Device>& devices) {
  Json j = Json::object();
  for (const auto& [id, d] : devices) {
    Json r = {{"keys", d.keys},
              {"trust", local_trust_name(d.trust)},
              {"deleted", d.deleted},
              {"keys_changed", d.keys_changed}};
    if (d.display_name) r["display_name"] = *d.display_name;
    j[id] = std::move(r);
  }
  // The store is written before the cache, so if put throws, the cache still holds the former
  // list.
  put("devices:" + user, j);
  device_cache_[user] = devices;
}

// Includes devices marked deleted or keys_changed; callers must look at those flags.
std::vector<Device> Machine::devices(const std::string& user) {
  std::vector<Device> out;
  for (auto& [id, d] : load_devices(user)) out.push_back(d);
  return out;
}

std::optional<Device> Machine::device(const std::string& user, const std::string& id) {
  const auto& all = load_devices(user);
  auto it = all.find(id);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

// Syncs first, so that the list being rewritten is current. An unknown device throws out of the
// transaction before anything is saved. Setting verified does not clear keys_changed, and
// device_verified still refuses such a device.
void Machine::set_local_trust(const std::string& user, const std::string& id, LocalTrust trust) {
  sync_with_store();
  store_.transaction([&] {
    auto all = load_devices(user);  // a copy, saved whole
    auto it = all.find(id);
    if (it == all.end()) throw CryptoError("unknown device");
    it->second.trust = trust;
    save_devices(user, all);
  });
}

// Merges an answer into the stored lists, one user at a time. It neither clears outdated flags nor
// opens a transaction; both are left to the caller. An answer without "device_keys" changes
// nothing, identities included.
void Machine::ingest_query(const Json& answer, const std::set<std::string>& users) {
  const Json* device_keys = util::object_member(answer, "device_keys");
  if (!device_keys) return;
  for (const auto& user : users) {
    ingest_identity(answer, user);
    const Json* entries = util::object_member(*device_keys, user);
    if (!entries) continue;  // a failure for this user: keep what is known
    auto known = load_devices(user);
    std::map<std::string, Device> next;
    for (auto it = entries->begin(); it != entries->end(); ++it) {
      auto dev = checked_device(user, it.key(), *it);
      // An entry that fails the check is treated as absent: a known device is then marked deleted
      // by the last loop.
      if (!dev) continue;
      auto old = known.find(it.key());
      // If a known device had key K1 and the answer gives K2, the record with K1 stays and gets
      // keys_changed. It is not deleted, since the server still lists the id.
      if (old != known.end() &&
          (old->second.ed25519 != dev->ed25519 || old->second.curve25519 != dev->curve25519)) {
        // Same id, other keys: the old keys stay and the device is marked.
        Device kept = old->second;
        kept.keys_changed = true;
        kept.deleted = false;
        next.emplace(it.key(), std::move(kept));
        continue;
      }
      // keys_changed is carried over, so the mark stays even if the server returns to the old
      // keys. The deleted flag is not, so a device that reappears with its known keys is no longer
      // marked deleted.
      if (old != known.end()) {
        dev->trust = old->second.trust;
        dev->keys_changed = old->second.keys_changed;
      }
      next.emplace(it.key(), std::move(*dev));
    }
    // Devices absent from the answer are kept, so that their ids stay tied to the old keys and
    // later reuse with other keys is noticed. With A and B known and B and C answered, the result
    // is A deleted, B and C. An empty list marks all of the user's devices deleted.
    for (auto& [id, d] : known)
      if (!next.count(id)) {
        d.deleted = true;
        next.emplace(id, d);
      }
    save_devices(user, next);
  }
}

}  // namespace kiv::matrix::crypto
