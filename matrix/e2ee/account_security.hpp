#pragma once
// The own account's cross-signing and secret storage on one signed-in
// device: setting cross-signing up (with the homeserver's user-interactive
// authentication), resetting it, signing other own devices, and keeping the
// private cross-signing keys in secret storage under a recovery key.
//
// The private keys live in the client's encrypted store; a key counts as
// held only while it derives the public key the account publishes.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "client/client.hpp"
#include "crypto/cross_signing.hpp"
#include "e2ee/encryption.hpp"
#include "crypto/pk_signing.hpp"

namespace kiv::matrix::crypto {

// Which private cross-signing keys this device holds, each only while it
// fits the account's published identity.
struct CrossSigningStatus {
  bool master = false;
  bool self_signing = false;
  bool user_signing = false;
  bool complete() const { return master && self_signing && user_signing; }
};

// The homeserver answered 401 with a user-interactive challenge.
struct InteractiveAuthRequired : CryptoError {
  InteractiveAuthRequired(std::optional<std::string> session, Json flows)
      : CryptoError("interactive authentication required"),
        session(std::move(session)),
        flows(std::move(flows)) {}
  std::optional<std::string> session;
  Json flows;  // as received: [{"stages": [...]}, ...]
};

// A fresh set of master, self-signing and user-signing keys.
struct CrossSigningKeys {
  PkSigning master;
  PkSigning self_signing;
  PkSigning user_signing;
  static CrossSigningKeys generate();
};

// A reset the homeserver holds back until it is approved.
struct PendingReset {
  enum class Approval { interactive, other };
  Approval approval = Approval::interactive;
  std::optional<std::string> session;
  CrossSigningKeys keys;
};

class AccountSecurity {
 public:
  // Fails with ClientError("not logged in") without a session.
  AccountSecurity(client::Client& client, Encryption& e2ee);

  // Asks the homeserver for the own user's keys and answers the identity the
  // library then knows.
  asio::awaitable<std::optional<CrossSigningIdentity>> request_own_identity();
  std::optional<CrossSigningIdentity> own_identity();  // local store only
  CrossSigningStatus status();
  // Whether the own device is signed by the own self-signing key (local).
  bool device_signed_by_owner(const std::string& device_id);

  // Sets cross-signing up unless an identity is known: new keys, their upload
  // with `auth` as the authentication data, this device signed. Fails with
  // InteractiveAuthRequired on the homeserver's challenge.
  asio::awaitable<void> bootstrap(std::optional<Json> auth);
  // New keys replace the published ones: none when that needed no approval.
  asio::awaitable<std::optional<PendingReset>> reset();
  asio::awaitable<void> complete_reset(PendingReset pending, Json auth);
  // Signs another own device with the self-signing key and uploads it.
  asio::awaitable<void> sign_own_device(const std::string& device_id);

  // The account data names a default secret-storage key.
  asio::awaitable<bool> has_secret_storage();
  // A new secret-storage key holding the three private keys and the backup
  // key; answers it as recovery-key text. enable refuses when secret storage
  // exists, replace when it does not; both need all three private keys.
  asio::awaitable<std::string> enable_recovery();
  // When the server holds a backup whose key this device lacks, the key comes
  // from secret storage opened with `current_recovery_key`; without it the
  // replacement is refused (CryptoError "backup key missing"), so the new key
  // always opens the backup.
  asio::awaitable<std::string> replace_recovery_key(
      std::optional<std::string> current_recovery_key = std::nullopt);
  // Opens secret storage with a recovery key, takes the private keys that fit
  // the published identity and signs this device with them, then restores
  // the room keys of the backup (pending: tried again later, see Encryption).
  asio::awaitable<Encryption::Restore> recover(std::string recovery_key);

 private:
  asio::awaitable<Json> own_keys_query();
  asio::awaitable<void> refresh_own_keys();
  asio::awaitable<void> upload_keys(const CrossSigningKeys& keys, std::optional<Json> auth);
  asio::awaitable<void> adopt(const PkSigning& master, const PkSigning& self_signing);
  asio::awaitable<void> upload_signatures(Json body);
  asio::awaitable<std::string> new_secret_storage();
  // The backup key this device holds (sealed in the store), and a new backup
  // version for a new key, signed by this device and the master key.
  std::optional<BackupKey> held_backup_key();
  void keep_backup_key(const BackupKey& key);
  asio::awaitable<void> create_backup(const PkSigning& master);
  asio::awaitable<Device> own_device_record();
  std::optional<CrossSigningKeys> held_keys();
  void keep_live_pending();
  void save_keys(const char* slot, const CrossSigningKeys& keys);
  void save_keys(const char* slot, const PkSigning& master, const PkSigning& self_signing,
                 const PkSigning* user_signing);
  std::string store_key(const char* slot) const;

  client::Client& client_;
  Encryption& e2ee_;
  std::string user_id_;
  std::string device_id_;
};

}  // namespace kiv::matrix::crypto
