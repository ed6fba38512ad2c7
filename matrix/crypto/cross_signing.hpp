#pragma once
// Reading cross-signing keys: a user's master and self-signing keys from a
// key query, their signatures, and whether a device is signed by its owner.
#include <optional>
#include <string>

#include "util/json.hpp"

namespace kiv::matrix::crypto {

struct CrossSigningIdentity {
  std::string user_id;
  std::string master;                       // ed25519 public key, as published
  std::optional<std::string> self_signing;  // only when signed by the master key
  util::Json master_object;                 // as received, for device signatures on it
};

// The key of a cross-signing key object for `usage` ("master", "self_signing",
// "user_signing"): one ed25519 key named by itself, usage exactly [usage],
// the right user, a valid point. None otherwise.
std::optional<std::string> read_cross_signing_key(const util::Json& object,
                                                  const std::string& user_id,
                                                  const std::string& usage);
// Whether object carries a valid signature "ed25519:<key_name>" of user_id
// made with `key` over its canonical signing form.
bool verify_json_signature(const util::Json& object, const std::string& user_id,
                           const std::string& key_name, const std::string& key);
// The identity in one /keys/query answer, or none without a valid master key.
std::optional<CrossSigningIdentity> identity_from_query(const util::Json& answer,
                                                        const std::string& user_id);

}  // namespace kiv::matrix::crypto
