#pragma once
// Server-side key backup, m.megolm_backup.v1.curve25519-aes-sha2: a
// curve25519 key pair whose public half encrypts each room key for the
// homeserver's backup, and whose private half (kept in secret storage as
// m.megolm_backup.v1) reads them back.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/json.hpp"

namespace kiv::matrix::crypto {

using util::Json;

inline constexpr const char* kBackupAlgorithm = "m.megolm_backup.v1.curve25519-aes-sha2";
inline constexpr const char* kBackupSecretName = "m.megolm_backup.v1";

class BackupKey {
 public:
  static BackupKey generate();
  // Fails with CryptoError("invalid backup key") unless the key is 32 bytes.
  static BackupKey from_private(std::span<const std::uint8_t> key);
  BackupKey(const BackupKey&);
  BackupKey& operator=(const BackupKey&);
  ~BackupKey();

  std::span<const std::uint8_t, 32> private_key() const { return private_; }
  const std::string& public_key() const { return public_key_; }  // unpadded base64
  // The session data's plain object; CryptoError("bad backup data") when the
  // MAC does not check or the object is malformed.
  Json decrypt(const Json& session_data) const;

 private:
  BackupKey() = default;
  std::array<std::uint8_t, 32> private_{};
  std::string public_key_;
};

// Encrypts a plain session object for the backup whose public key is given:
// {"ephemeral", "ciphertext", "mac"}. CryptoError("invalid backup key").
Json encrypt_for_backup(const std::string& public_key, const Json& plain);

// The backup's auth data is valid when it names a curve25519 public key; it is
// trusted when that key is ours, or when it carries a valid signature of the
// own master key or of this device.
std::optional<std::string> backup_public_key(const Json& auth_data);

}  // namespace kiv::matrix::crypto
