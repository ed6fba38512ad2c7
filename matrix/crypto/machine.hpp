#pragma once
// The crypto machine: one device's Olm account, the devices of the users it
// tracks, its Olm sessions and its Megolm sessions, all kept in the encrypted
// store. It does no network I/O: sync input goes in, outgoing requests come
// out, and the caller sends them and hands the answers back with mark_sent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/backup.hpp"
#include "crypto/cross_signing.hpp"
#include "crypto/olm.hpp"
#include "store/store.hpp"
#include "util/json.hpp"

namespace kiv::matrix::crypto {

using util::Json;

inline constexpr const char* kOlmAlgorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr const char* kMegolmAlgorithm = "m.megolm.v1.aes-sha2";

// The caller's own trust in a device.
enum class LocalTrust { unset, verified, blacklisted };
const char* local_trust_name(LocalTrust t);  // "unset", "verified", "blacklisted"

struct Device {
  std::string user_id;
  std::string device_id;
  std::string ed25519;
  std::string curve25519;
  std::optional<std::string> display_name;
  LocalTrust trust = LocalTrust::unset;
  bool deleted = false;       // no longer in the server's answer
  bool dehydrated = false;    // published with "dehydrated": true
  bool keys_changed = false;  // the server later published other keys under this id
  Json keys;                  // the signed device keys as published (no "unsigned")
};

// A request for the homeserver. path: segments after the base URL.
struct OutgoingRequest {
  enum class Kind { keys_upload, keys_query, keys_claim, to_device, keys_changes, backup_upload };
  std::string id;
  Kind kind;
  std::string method;
  std::vector<std::string> path;
  Json body;
  std::vector<std::pair<std::string, std::string>> query{};
};

// The server-side key backup this device writes to.
struct BackupState {
  std::string version;
  std::string public_key;
};

// Settings of a room's m.room.encryption event, and who may read the key.
struct RoomSettings {
  std::int64_t rotation_period_ms = 7LL * 24 * 3600 * 1000;
  std::int64_t rotation_period_msgs = 100;
  std::string history_visibility = "shared";
  static RoomSettings from_state(const Json* encryption_content, std::string history_visibility);
};

// A room event that could not be decrypted, and why.
struct DecryptError : CryptoError {
  using CryptoError::CryptoError;
};

struct DecryptedRoomEvent {
  Json event;  // the event with its clear "type" and "content"
  std::string sender_key;
  std::string claimed_ed25519;
  std::optional<std::string> sender_device;  // the device that shared the key, when known
  bool verified_device = false;              // that device is locally verified
  bool forwarded = false;  // the key came from m.forwarded_room_key, not from its sender
};

struct ToDeviceReport {
  std::vector<std::pair<std::string, std::string>> sent;         // user, device
  std::vector<std::pair<std::string, std::string>> unreachable;  // no keys or no session
};

// The key of an m.forwarded_room_key content; none when a field is missing
// or the key does not open with the session id it names.
struct ForwardedRoomKey {
  std::string room_id;
  std::string session_id;
  std::string sender_key;
  std::string claimed_ed25519;
  GroupInbound session;
};
std::optional<ForwardedRoomKey> read_forwarded_room_key(const Json& content);

class Machine {
 public:
  // Loads the account of (user, device) from the store, or makes a new one
  // and keeps it before anything leaves the machine.
  Machine(store::Store& store, std::string user_id, std::string device_id);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::string& user_id() const { return user_id_; }
  const std::string& device_id() const { return device_id_; }
  IdentityKeyPair identity_keys() const { return identity_; }
  // This device's ed25519 signature over the object's canonical signing form.
  std::string sign_with_device_key(const Json& object) const { return sign_json(object); }

  // --- requests
  std::vector<OutgoingRequest> outgoing_requests();
  void mark_sent(const std::string& request_id, const Json& answer);
  void mark_failed(const std::string& request_id);

  // --- sync input (inside the caller's store transaction)
  std::vector<Json> receive_sync_changes(
      std::vector<Json> to_device, const std::vector<std::string>& changed,
      const std::vector<std::string>& left,
      const std::map<std::string, std::int64_t>& one_time_key_counts,
      const std::optional<std::vector<std::string>>& fallback_key_types);

  // --- devices (devices.cpp)
  void update_tracked_users(const std::vector<std::string>& users);  // new ones become outdated
  void mark_outdated(const std::string& user_id);
  // The sync token up to which device-list changes were taken in; a gap to
  // the client's token is closed with /keys/changes.
  std::optional<std::string> device_list_token();
  void set_device_list_token(const std::string& token);
  OutgoingRequest keys_changes_request(const std::string& from, const std::string& to);
  bool is_outdated(const std::string& user_id);
  std::vector<std::string> tracked_users();
  std::vector<Device> devices(const std::string& user_id);
  std::optional<Device> device(const std::string& user_id, const std::string& device_id);
  void set_local_trust(const std::string& user_id, const std::string& device_id, LocalTrust trust);
  OutgoingRequest keys_query_for(
      const std::vector<std::string>& users);  // out of band, same ingest

  // --- cross-signing (cross_signing.cpp), from the last key query
  std::optional<CrossSigningIdentity> identity(const std::string& user_id);
  // The device's keys carry a valid signature of its owner's self-signing key.
  bool device_confirmed(const std::string& user_id, const std::string& device_id);
  bool own_device_confirmed() { return device_confirmed(user_id_, device_id_); }
  // Locally verified, or one of our own devices signed by our self-signing key.
  bool device_verified(const std::string& user_id, const std::string& device_id);

  // --- Olm (olm_sessions.cpp)
  // A claim for the devices among `users` that have no Olm session; none when all have one.
  std::optional<OutgoingRequest> missing_sessions_request(const std::vector<std::string>& users);
  std::optional<OutgoingRequest> missing_sessions_request_for(
      const std::vector<std::pair<std::string, std::string>>& devices);
  bool has_session(const std::string& curve25519);
  // Olm-encrypted to-device of one event type to chosen devices.
  std::pair<std::vector<OutgoingRequest>, ToDeviceReport> encrypt_to_devices(
      const std::vector<std::pair<std::string, std::string>>& devices, const std::string& type,
      const Json& content);

  // --- Megolm (megolm.cpp)
  // The to-device requests that share the room's current key with the
  // recipients' devices (rotating first when needed); none when all have it.
  std::vector<OutgoingRequest> share_room_key(const std::string& room_id,
                                              const std::vector<std::string>& users,
                                              const RoomSettings& settings);
  Json encrypt_room_event(const std::string& room_id, const std::string& type, const Json& content);
  void discard_outbound_session(const std::string& room_id);
  std::optional<std::string> outbound_session_id(const std::string& room_id);
  // Fails with DecryptError("room key withheld") when the sender said with
  // m.room_key.withheld that this device gets no key of the session, and
  // with "unknown session" when the key is simply missing.
  DecryptedRoomEvent decrypt_room_event(const std::string& room_id, const Json& event);
  // The code of an m.room_key.withheld received for the session ("m.unverified", ...).
  std::optional<std::string> withheld_code(const std::string& room_id,
                                           const std::string& session_id);
  // The same with the user who sent the notice.
  struct WithheldNotice {
    std::string code;
    std::string sender;
  };
  std::optional<WithheldNotice> withheld_notice(const std::string& room_id,
                                                const std::string& session_id);
  std::optional<DecryptedRoomEvent> try_decrypt_room_event(const std::string& room_id,
                                                           const Json& event);
  // Whether the key of the session is held (received, forwarded, imported).
  bool has_room_key(const std::string& room_id, const std::string& session_id);

  // --- room-key requests and forwarding between own devices (key_requests.cpp)
  // Asks the own devices for a missing key once; again only after a pause
  // that doubles from 1 min to 1 h. decrypt_room_event calls it.
  void request_room_key(const std::string& room_id, const std::string& session_id,
                        const std::string& sender_key);
  // Whether a request for the session is out and not yet answered.
  bool room_key_requested(const std::string& room_id, const std::string& session_id);

  // --- key export and import (key_export.cpp)
  // The Matrix export list (JSON array) of every inbound session held.
  Json export_room_keys();
  struct ImportResult {
    std::size_t imported = 0;
    std::size_t total = 0;
  };
  ImportResult import_room_keys(const Json& sessions);
  // The same through the armoured, passphrase-sealed export file.
  std::string export_key_file(std::string_view passphrase, std::uint32_t rounds);
  ImportResult import_key_file(std::string_view armoured, std::string_view passphrase);

  // --- server-side key backup (machine_backup.cpp)
  // From now on every new room key is backed up to this version; with
  // `existing` the keys held already are queued as well.
  void enable_backup(const BackupState& backup, bool existing);
  void disable_backup();
  std::optional<BackupState> backup_state();
  // The next batch of queued room keys for PUT /room_keys/keys, or none. The
  // queue is in the store: a failed batch and a restart lose nothing.
  std::optional<OutgoingRequest> backup_request(std::size_t max_keys = 1000);
  std::size_t backup_pending_count();
  // Imports the room keys of a GET /room_keys/keys answer, each opened with
  // the backup key; keys that do not open are skipped.
  ImportResult import_backup(const Json& answer, const BackupKey& key);

  // Writes the replay records still held in memory (they are written in
  // batches; also on every sync and when the machine closes).
  void flush();

  // Test hook: how many one-time keys the server is believed to hold.
  std::int64_t server_one_time_keys() const { return server_otk_count_; }
  void set_clock_for_tests(std::function<std::int64_t()> now_ms) { now_ms_ = std::move(now_ms); }

 private:
  struct Inbound;
  struct Outbound;
  struct OlmEntry;
  std::int64_t now() const;
  void save_account();
  Json signed_device_keys() const;
  std::string sign_json(const Json& object) const;
  Json olm_decrypt_to_device(const Json& event);
  Json handle_decrypted_to_device(const Json& event, const Json& payload,
                                  const std::string& sender_key);
  void receive_room_key(const Json& payload, const std::string& sender,
                        const std::string& sender_key);
  void receive_withheld(const Json& event);
  // `retry`: a request held back until the own device list was fresh.
  void receive_room_key_request(const Json& event, bool retry = false);
  void receive_forwarded_room_key(const Json& payload, const Device& from);
  void key_request_outgoing(std::vector<OutgoingRequest>& out);
  void ingest_query(const Json& answer, const std::set<std::string>& users);
  void ingest_claim(const Json& answer);
  void ingest_identity(const Json& answer, const std::string& user_id);
  void save_devices(const std::string& user_id, const std::map<std::string, Device>& devices);
  const std::map<std::string, Device>& load_devices(const std::string& user_id);
  void flush_seen();
  std::vector<OlmSession>& sessions_for(const std::string& curve25519);
  void save_sessions(const std::string& curve25519);
  Inbound* inbound(const std::string& room_id, const std::string& session_id);
  void save_inbound(const Inbound& in);
  bool store_inbound(Inbound in, bool from_backup = false);
  void load_index();
  void flush_index();
  Outbound* outbound(const std::string& room_id);
  // With `recipients` false only the session and its counters are written:
  // its recipients change with a share, not with each message.
  void save_outbound(Outbound& out, bool recipients = true);
  // After a rolled-back transaction the memory may be ahead of the store:
  // everything cached is read again.
  void sync_with_store();
  void reload();
  OutgoingRequest to_device_request(const std::string& type, Json messages);
  Json olm_encrypt_for(const Device& device, const std::string& type, const Json& content);
  std::string new_request_id();
  void load_tracked();
  void save_tracked();
  std::vector<std::uint8_t> get(const std::string& key);
  void put(const std::string& key, const Json& value);
  void put_text(const std::string& key, std::string_view json);  // JSON text already written

  store::Store& store_;
  std::string user_id_;
  std::string device_id_;
  std::vector<std::uint8_t> pickle_key_;
  std::unique_ptr<OlmAccount> account_;
  IdentityKeyPair identity_;
  bool device_keys_uploaded_ = false;
  std::int64_t server_otk_count_ = -1;  // unknown until the server tells
  bool fallback_needed_ = false;
  std::map<std::string, bool> tracked_;  // user -> outdated
  // What the store holds of `tracked_`, as written or read, while no
  // transaction rolled back since: a sync that changes nothing writes nothing.
  std::string tracked_stored_;
  std::uint64_t tracked_stored_rollbacks_ = 0;
  std::map<std::string, std::uint64_t> outdated_generation_;
  std::map<std::string, std::pair<OutgoingRequest::Kind, std::set<std::string>>> in_flight_;
  std::map<std::string, std::uint64_t> in_flight_generation_;
  // user -> (failed queries in a row, not asked again before this time)
  std::map<std::string, std::pair<int, std::int64_t>> query_backoff_;
  std::uint64_t seen_rollbacks_ = 0;
  // The inbound session index and the backup queue, written once per change.
  bool index_loaded_ = false;
  std::vector<std::string> inbound_index_;
  std::set<std::string> inbound_index_set_;
  std::set<std::string> backup_pending_;
  bool index_dirty_ = false;
  bool pending_dirty_ = false;
  int batching_ = 0;
  std::map<std::string, std::vector<std::string>> backup_in_flight_;
  // room -> (session id, next message index) of outbound sessions used in
  // memory: a stored record behind that index is never used again.
  std::map<std::string, std::pair<std::string, std::uint32_t>> outbound_used_;
  std::map<std::string, std::vector<OlmSession>> olm_cache_;
  std::map<std::string, std::unique_ptr<Inbound>> inbound_cache_;
  std::set<Inbound*> seen_dirty_;
  std::size_t seen_pending_ = 0;
  std::map<std::string, std::unique_ptr<Outbound>> outbound_cache_;
  std::map<std::string, std::map<std::string, Device>> device_cache_;
  std::map<std::string, std::int64_t> wedged_;                    // curve25519 -> last recovery
  std::set<std::pair<std::string, std::string>> wedged_pending_;  // devices to give a new session
  std::set<std::pair<std::string, std::string>> wedged_claimed_;
  std::set<std::pair<std::string, std::string>> dummy_pending_;  // new sessions to announce
  // to-device request -> the session and the devices it gives that key to
  struct PendingShare {
    std::string room_id;
    std::string session_id;
    std::map<std::string, std::map<std::string, std::string>> devices;
  };
  std::map<std::string, PendingShare> pending_shares_;
  // A key check that found every recipient holding the room's key, kept so
  // the next one with the same readers costs nothing: any write of what the
  // check reads (devices, identities, trust, Olm sessions, recipients) moves
  // `share_revision_` on, and rotation is checked each time.
  struct ShareCheck {
    std::vector<std::string> users;
    std::string session_id;
    std::string history_visibility;
    std::uint64_t revision = 0;
  };
  std::map<std::string, ShareCheck> share_checks_;
  std::uint64_t share_revision_ = 0;
  // Room-key requests: session key -> (times asked, not asked again before);
  // requests to send or cancel; answers waiting for an Olm session.
  std::map<std::string, std::pair<int, std::int64_t>> key_request_backoff_;
  std::vector<Json> key_requests_out_;
  struct PendingForward {
    std::string device_id;
    std::string room_id;
    std::string session_id;
    std::string request_id;
    bool claimed = false;
  };
  std::vector<PendingForward> pending_forwards_;
  // Requests that came while the own device list was being refreshed (a new
  // device, or one just confirmed): answered once it is fresh.
  std::vector<Json> deferred_key_requests_;
  std::uint64_t request_counter_ = 0;
  std::function<std::int64_t()> now_ms_;
};

}  // namespace kiv::matrix::crypto
