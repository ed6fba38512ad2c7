#pragma once
// Secret storage with m.secret_storage.v1.aes-hmac-sha2: secrets kept in the
// account data, encrypted under a 32-byte secret-storage key (HKDF-SHA-256
// with a zero salt and the secret's name, AES-256-CTR, HMAC-SHA-256).
#include <optional>
#include <string>
#include <string_view>

#include "crypto/olm.hpp"
#include "crypto/recovery_key.hpp"
#include "util/json.hpp"

namespace kiv::matrix::crypto {

inline constexpr const char* kSecretStorageAlgorithm = "m.secret_storage.v1.aes-hmac-sha2";
inline constexpr const char* kDefaultKeyType = "m.secret_storage.default_key";
inline constexpr const char* kKeyTypePrefix = "m.secret_storage.key.";

// {"iv", "ciphertext", "mac"} of one secret; `iv` (16 bytes) only for tests,
// otherwise random with bit 63 cleared.
util::Json encrypt_secret(const SecretKeyBytes& key, std::string_view name,
                          std::string_view plaintext,
                          std::optional<std::array<std::uint8_t, 16>> iv = std::nullopt);
// Fails with CryptoError("invalid secret") for a malformed object and
// CryptoError("bad secret MAC") for another key or altered data.
std::string decrypt_secret(const SecretKeyBytes& key, std::string_view name,
                           const util::Json& encrypted);

// The key's description for m.secret_storage.key.<id>: algorithm, and the
// check of 32 zero bytes encrypted under the empty name (iv, mac).
util::Json secret_key_description(const SecretKeyBytes& key,
                                  std::optional<std::array<std::uint8_t, 16>> iv = std::nullopt);
// Whether the key fits a description: the algorithm must be ours; a
// description without iv and mac accepts any key, as the standard asks.
bool secret_key_matches(const SecretKeyBytes& key, const util::Json& description);

}  // namespace kiv::matrix::crypto
