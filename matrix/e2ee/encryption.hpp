#pragma once
// End-to-end encryption of one signed-in client: the crypto machine joined
// to the client's sync, sending, history and media. It sends the machine's
// outgoing requests through the client and hands back their answers.
//
//   crypto::Encryption e2ee(client);   // after login or restore
//   client.set_crypto(&e2ee);
//   co_await e2ee.send_outgoing();     // keys upload right away
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "crypto/machine.hpp"

namespace kiv::matrix::crypto {

class Encryption : public client::CryptoHooks {
 public:
  // Fails with ClientError("not logged in") without a session, or with the
  // store's failures / CryptoError("damaged crypto store").
  explicit Encryption(client::Client& client);
  ~Encryption() override;

  Machine& machine() { return *machine_; }

  // Sends the pending key uploads, queries and announcements; the first
  // failure is thrown after the others were tried.
  asio::awaitable<void> send_outgoing();
  // Out-of-band /keys/query for these users; their device lists are brought up to date.
  asio::awaitable<void> query_keys(std::vector<std::string> users);
  // Makes sure the room's current key reached every device that may read it.
  asio::awaitable<void> share_room_key(std::string room_id);
  // Olm-encrypted to-device events of `type` to chosen devices (user, device).
  asio::awaitable<ToDeviceReport> send_to_devices(
      std::vector<std::pair<std::string, std::string>> devices, std::string type, Json content);

  // Uploads the queued room keys to the server-side backup, in batches.
  asio::awaitable<void> back_up_room_keys();
  // Downloads the backup this machine writes to and imports its keys; the
  // key must be the backup's own (CryptoError("backup not trusted")).
  asio::awaitable<Machine::ImportResult> restore_backup(const BackupKey& key);

  // The server's current backup version (GET room_keys/version); none when
  // the server has no backup.
  asio::awaitable<std::optional<Json>> current_backup_version();
  // The server-side backup's private key this device keeps (sealed in the store).
  std::optional<BackupKey> held_backup_key();
  void keep_backup_key(const BackupKey& key);
  // How a restore of the held backup key's backup ended.
  enum class Restore {
    done,       // the backup's room keys were imported
    no_backup,  // the server holds no backup made for the held key
    pending,    // it failed this time; before_sync tries again, with back-off
  };
  // Adopts the server's current backup version when it was made for the held
  // key, then downloads and imports its room keys. Until it is done (or there
  // is no such backup) the restore stays pending in the store, so a restart
  // takes it up again.
  asio::awaitable<Restore> restore_held_backup();
  bool restore_pending();

  // For an m.room.encrypted event that did not decrypt: the code of the
  // m.room_key.withheld notice its key was refused with, counted only when
  // the message's sender or the own user sent it; none when it is missing.
  std::optional<std::string> withheld_code(std::string_view room_id, const Json& event);

  // --- hooks
  asio::awaitable<void> before_sync() override;
  std::vector<Json> receive_sync_changes(
      std::vector<Json> to_device, const client::DeviceListChanges& device_lists,
      const std::map<std::string, std::int64_t>& one_time_key_counts,
      const std::optional<std::vector<std::string>>& fallback_key_types) override;
  std::optional<Json> decrypt_room_event(std::string_view room_id, const Json& event) override;
  bool has_room_key(std::string_view room_id, const std::string& session_id) override;
  asio::awaitable<Json> encrypt_room_event(std::string room_id, std::string type,
                                           Json content) override;
  std::optional<client::IdentityKeys> own_identity_keys() const override;

 private:
  asio::awaitable<Json> send(OutgoingRequest request);
  std::vector<std::string> readers(const std::string& room_id);
  asio::awaitable<Restore> try_restore_held_backup();
  std::string slot(const char* name) const;

  client::Client& client_;
  std::unique_ptr<Machine> machine_;
  bool saw_sync_ = false;  // the last sync went through this machine
  // Failed restores in a row, and when before_sync may try the next one.
  int restore_failures_ = 0;
  std::chrono::steady_clock::time_point next_restore_{};
};

}  // namespace kiv::matrix::crypto
