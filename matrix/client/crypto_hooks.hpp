#pragma once
// Where end-to-end encryption joins the client. A crypto machine implements
// this interface; without one, encrypted events arrive undecryptable and
// sending into an encrypted room is refused.
#include <asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/types.hpp"

namespace kiv::matrix::client {

// This device's identity keys, unpadded base64 as published.
struct IdentityKeys {
  std::string ed25519;
  std::string curve25519;
};

class CryptoHooks {
 public:
  virtual ~CryptoHooks() = default;

  // Before a sync request: send pending key uploads, queries and to-device
  // messages. Failures are the machine's own; the sync goes on regardless.
  virtual asio::awaitable<void> before_sync() = 0;

  // Inside the sync's store transaction, before the rooms: the to-device
  // events, device-list changes and key counts. Answers the to-device events
  // as the caller should see them (decrypted where possible).
  virtual std::vector<Json> receive_sync_changes(
      std::vector<Json> to_device, const DeviceListChanges& device_lists,
      const std::map<std::string, std::int64_t>& one_time_key_counts,
      const std::optional<std::vector<std::string>>& fallback_key_types) = 0;

  // An m.room.encrypted room event: the decrypted event, or none.
  virtual std::optional<Json> decrypt_room_event(std::string_view room_id, const Json& event) = 0;
  // Whether the key of a Megolm session is held now.
  virtual bool has_room_key(std::string_view /*room_id*/, const std::string& /*session_id*/) {
    return false;
  }

  // The m.room.encrypted content for a message event in an encrypted room.
  virtual asio::awaitable<Json> encrypt_room_event(std::string room_id, std::string type,
                                                   Json content) = 0;

  // This device's identity keys; none while encryption is not ready.
  virtual std::optional<IdentityKeys> own_identity_keys() const { return std::nullopt; }
};

}  // namespace kiv::matrix::client
