/*
 * Extracts cross-signing identities from key-query answers and decides whether a device counts as
 * confirmed or verified. Authority runs in a chain: the master key signs the self-signing key,
 * which signs devices, and verify_json_signature checks both links. ingest_identity stores the
 * published objects, not a verdict, and Machine::identity puts them through identity_from_query
 * again.
 */
#include "crypto/cross_signing.hpp"

#include "crypto/machine.hpp"
#include "crypto/olm.hpp"
#include "util/canonical_json.hpp"

namespace kiv::matrix::crypto {

std::optional<std::string> read_cross_signing_key(const Json& object, const std::string& user,
                                                  const std::string& usage) {
  if (!object.is_object()) return std::nullopt;
  const Json* keys = util::object_member(object, "keys");
  const std::string* owner = util::string_member(object, "user_id");
  const Json* use = util::array_member(object, "usage");
  if (!keys || !owner || *owner != user || !use || *use != Json::array({usage}) ||
      keys->size() != 1)
    return std::nullopt;
  // Exactly one member was established above, so begin() is valid.
  auto it = keys->begin();
  if (!it->is_string() || it.key().rfind("ed25519:", 0) != 0) return std::nullopt;
  std::string value = it->get<std::string>();
  // "ed25519:" is 8 characters long; what follows it must equal the key itself.
  if (it.key().substr(8) != value || !valid_ed25519_key(value)) return std::nullopt;
  return value;
}

bool verify_json_signature(const Json& object, const std::string& user, const std::string& key_name,
                           const std::string& key) {
  if (!object.is_object()) return false;
  const Json* sigs = util::object_member(object, "signatures");
  const Json* by = sigs ? util::object_member(*sigs, user) : nullptr;
  const std::string* sig = by ? util::string_member(*by, "ed25519:" + key_name) : nullptr;
  if (!sig) return false;
  std::string signing;
  try {
    // An object that cannot be put in canonical form counts as unsigned instead of raising an
    // error.
    signing = util::canonical_json_for_signing(object);
  } catch (const std::exception&) {
    return false;
  }
  return ed25519_verify(key, signing, *sig);
}

std::optional<CrossSigningIdentity> identity_from_query(const Json& answer,
                                                        const std::string& user) {
  auto entry = [&](const char* member) -> const Json* {
    const Json* all = util::object_member(answer, member);
    return all ? util::object_member(*all, user) : nullptr;
  };
  const Json* master_obj = entry("master_keys");
  if (!master_obj) return std::nullopt;
  auto master = read_cross_signing_key(*master_obj, user, "master");
  if (!master) return std::nullopt;
  CrossSigningIdentity id{user, *master, std::nullopt, *master_obj};
  // A self-signing key that is missing, malformed or not signed by the master key leaves the field
  // empty; the identity is still returned, but device_confirmed then fails for every device.
  if (const Json* ssk_obj = entry("self_signing_keys"))
    if (auto ssk = read_cross_signing_key(*ssk_obj, user, "self_signing");
        ssk && verify_json_signature(*ssk_obj, user, *master, *master))
      id.self_signing = *ssk;
  return id;
}

std::optional<CrossSigningIdentity> Machine::identity(const std::string& user) {
  auto v = get("identity:" + user);
  if (v.empty()) return std::nullopt;
  auto j = util::try_parse_json(std::string(v.begin(), v.end()));
  if (!j || !j->is_object()) return std::nullopt;
  // Kept as the answer's pieces; checked again on every read.
  return identity_from_query(*j, user);
}

bool Machine::device_confirmed(const std::string& user, const std::string& device_id) {
  auto id = identity(user);
  auto dev = device(user, device_id);
  if (!id || !id->self_signing || !dev || dev->keys_changed) return false;
  return verify_json_signature(dev->keys, user, *id->self_signing, *id->self_signing);
}

// Local trust counts for any user, whereas the cross-signing route counts only for devices of this
// machine's own user. Changed keys or deletion overrule both.
bool Machine::device_verified(const std::string& user, const std::string& device_id) {
  auto dev = device(user, device_id);
  if (!dev || dev->keys_changed || dev->deleted) return false;
  if (dev->trust == LocalTrust::verified) return true;
  return user == user_id_ && device_confirmed(user, device_id);
}

// Without a valid master key the stored record stays as it was. Otherwise it is replaced whole, so
// a self-signing key that no longer verifies drops out.
void Machine::ingest_identity(const Json& answer, const std::string& user) {
  auto found = identity_from_query(answer, user);
  if (!found) return;
  Json keep = {{"master_keys", {{user, found->master_object}}}};
  // Indexing the const answer requires the member to exist, which found->self_signing guarantees.
  if (found->self_signing) keep["self_signing_keys"][user] = answer["self_signing_keys"][user];
  put("identity:" + user, keep);
}

}  // namespace kiv::matrix::crypto
