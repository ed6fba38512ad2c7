#pragma once
// The Matrix client: one signed-in device on one homeserver, with its rooms,
// state, account data and receipts kept in the encrypted store. Calls that
// reach the homeserver are coroutines; calls that read the store are plain.
//
// Failures: ApiError for an answer outside 200..299 (status and errcode
// kept), http::HttpError for transport, time limit and cancellation,
// ClientError for the client's own refusals and for unreadable answers,
// store::StoreError / store::SqliteError from the store. All derive from
// std::runtime_error; no message carries a secret.
//
// A client is used by one coroutine at a time (the worker's one running
// request); it is not safe to call from two threads at once.
#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/crypto_hooks.hpp"
#include "client/power_levels.hpp"
#include "client/room_store.hpp"
#include "client/types.hpp"
#include "http/client.hpp"
#include "store/store.hpp"
#include "util/url.hpp"

namespace kiv::matrix::client {

struct ClientOptions {
  store::KdfParams kdf;  // for a new store
  std::string store_file_name = "matrix.sqlite3";
  std::size_t max_event_bytes = 65536;  // larger events are skipped
  std::size_t max_sync_bytes = std::size_t{64} << 20;
  std::size_t max_download_bytes = std::size_t{256} << 20;
};

enum class ReceiptType { read, read_private };

class Client {
 public:
  // Opens (or creates) the store in `store_dir` with the passphrase. Fails
  // with the store's failures ("wrong store passphrase", "store is in use by
  // another process", ...) or ClientError("invalid homeserver URL").
  Client(util::Url homeserver, std::shared_ptr<http::Client> http,
         const std::filesystem::path& store_dir, std::string_view passphrase,
         ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const util::Url& homeserver() const { return homeserver_; }
  http::Client& http() { return *http_; }
  store::Store& store() { return store_; }

  // --- session (client_session.cpp)
  asio::awaitable<Session> login(LoginRequest request);
  void restore(Session session);
  asio::awaitable<void> logout();
  const std::optional<Session>& session() const { return session_; }
  std::optional<std::string> user_id() const;
  std::optional<std::string> device_id() const;

  // --- sync (client_sync.cpp)
  asio::awaitable<SyncResult> sync(SyncSettings settings);
  // The parts of sync() for a caller that fetches the answer itself: the
  // request (after the crypto machine's pre-sync uploads), and the checked
  // JSON body of its response for process_sync().
  asio::awaitable<http::Request> sync_request(SyncSettings settings);
  static Json sync_answer(const http::Response& response);
  std::optional<std::string> stored_sync_token();
  // Takes in one sync answer as sync() does, in one store transaction (tests
  // and benchmarks feed canned answers through it).
  SyncResult process_sync(Json response);
  void set_crypto(CryptoHooks* hooks) { crypto_ = hooks; }
  CryptoHooks* crypto() const { return crypto_; }
  // This device's identity keys (none without encryption).
  std::optional<IdentityKeys> own_identity_keys() const {
    return crypto_ ? crypto_->own_identity_keys() : std::nullopt;
  }

  // --- rooms from the store (client_rooms.cpp)
  std::vector<RoomInfo> rooms() const;  // ascending room id, every membership
  // The same rooms without copies, for a walk that changes none of them.
  void for_each_room(const std::function<void(const RoomInfo&)>& visit) const;
  // Grows with every write of a room's stored rows; what was read from a
  // room stays right while its `room_revision` is not above the revision
  // at the time of reading (RoomStore::room_revision).
  std::uint64_t store_revision() const { return room_store_.revision(); }
  std::uint64_t room_revision(std::string_view room_id) const {
    return room_store_.room_revision(room_id);
  }
  // The rooms whose stored rows were written after `revision`, each once.
  void for_each_room_written_since(std::uint64_t revision,
                                   const std::function<void(const std::string&)>& visit) const {
    room_store_.for_each_room_written_since(revision, visit);
  }
  std::optional<RoomInfo> room(std::string_view room_id) const;
  std::optional<Membership> membership(std::string_view room_id) const;
  std::optional<Json> create_content(std::string_view room_id);
  std::optional<std::string> room_type(std::string_view room_id);
  std::vector<std::string> creators(std::string_view room_id);
  std::string room_version(std::string_view room_id);
  EncryptionState encryption_state(std::string_view room_id);
  std::string history_visibility(std::string_view room_id);
  std::vector<Member> members(
      std::string_view room_id);  // stored (full, else stripped), by user id
  std::optional<Member> member(std::string_view room_id, std::string_view user_id);
  std::int64_t joined_member_count(std::string_view room_id);
  std::int64_t invited_member_count(std::string_view room_id);
  std::optional<Member> inviter(std::string_view room_id);
  std::optional<StoredState> state_event(std::string_view room_id, std::string_view type,
                                         std::string_view state_key = "");
  std::vector<StoredState> state_events(std::string_view room_id, std::string_view type);
  PowerLevels power_levels(std::string_view room_id);
  std::vector<std::string> pinned_events(std::string_view room_id);
  std::optional<Receipt> read_receipt(std::string_view room_id, std::string_view user_id,
                                      ReceiptType type = ReceiptType::read);
  std::string display_name(std::string_view room_id);

  // --- room calls (client_room_ops.cpp)
  asio::awaitable<EncryptionState> refresh_encryption_state(std::string room_id);
  asio::awaitable<std::vector<Member>> fetch_members(std::string room_id,
                                                     std::chrono::milliseconds limit);
  // Fetches the member list when the stored one (members lazily loaded by
  // the sync filter) has fewer joined or invited members than the server's
  // summary counts; a room with a complete list costs nothing.
  asio::awaitable<void> ensure_members(std::string room_id, std::chrono::milliseconds limit);
  asio::awaitable<std::string> join(std::string room_id_or_alias,
                                    std::vector<std::string> via = {});
  asio::awaitable<void> leave(std::string room_id);
  asio::awaitable<std::string> create_room(Json request);
  asio::awaitable<void> invite(std::string room_id, std::string user_id);
  asio::awaitable<void> kick(std::string room_id, std::string user_id,
                             std::optional<std::string> reason = {});

  // --- sending (client_send.cpp)
  asio::awaitable<std::string> send_message(std::string room_id, std::string type, Json content,
                                            std::optional<std::string> txn_id = {});
  asio::awaitable<std::string> send_state(std::string room_id, std::string type,
                                          std::string state_key, Json content);
  asio::awaitable<std::string> redact(std::string room_id, std::string event_id,
                                      std::optional<std::string> reason = {});
  asio::awaitable<void> send_receipt(std::string room_id, std::string event_id, ReceiptType type);
  static std::string new_transaction_id();

  // --- timeline and history (client_timeline.cpp)
  asio::awaitable<TimelineEvent> event(std::string room_id, std::string event_id);
  asio::awaitable<MessagesPage> messages(std::string room_id, std::optional<std::string> from,
                                         int limit, std::vector<std::string> types = {});
  // A backward page from `from` that stops at the sync token `to`: the
  // events a limited sync timeline left out.
  asio::awaitable<MessagesPage> messages_back_to(std::string room_id, std::string from,
                                                 std::string to, int limit);
  asio::awaitable<RelationsPage> relations(std::string room_id, std::string event_id,
                                           std::string rel_type,
                                           std::optional<std::string> from = {}, int limit = 50);
  // The homeserver's answers of the three calls above, read (and decrypted
  // when encryption is attached); event_answer fails with
  // ClientError("invalid homeserver answer") without an event type.
  TimelineEvent event_answer(std::string_view room_id, Json answer);
  MessagesPage messages_page(std::string_view room_id, const Json& answer);
  RelationsPage relations_page(std::string_view room_id, const Json& answer);

  // --- account data (client_account.cpp)
  std::optional<Json> account_data(std::string_view type);  // stored global content
  std::optional<Json> room_account_data(std::string_view room_id, std::string_view type);
  asio::awaitable<std::optional<Json>> fetch_account_data(std::string type);
  asio::awaitable<void> set_account_data(std::string type, Json content);
  asio::awaitable<void> set_room_account_data(std::string room_id, std::string type, Json content);
  std::vector<std::string> ignored_users();
  asio::awaitable<std::vector<std::string>> ignore_user(std::string user_id);
  asio::awaitable<std::vector<std::string>> unignore_user(std::string user_id);
  asio::awaitable<std::optional<std::string>> get_display_name(std::string user_id);
  asio::awaitable<void> set_display_name(std::string name);

  // --- media (client_media.cpp)
  asio::awaitable<std::string> upload(std::string bytes, std::string content_type,
                                      std::optional<std::string> filename = {},
                                      http::UploadProgress progress = {},
                                      std::optional<std::chrono::milliseconds> limit = {});
  // At most `max_bytes` of body (none: the client's cap), refused as it arrives.
  asio::awaitable<Download> download(std::string mxc,
                                     std::optional<std::chrono::milliseconds> limit = {},
                                     std::optional<std::size_t> max_bytes = {});

  // --- custom values in the store
  std::optional<std::vector<std::uint8_t>> get_custom_value(std::string_view key) {
    return store_.get_custom_value(key);
  }
  void set_custom_value(std::string_view key, std::span<const std::uint8_t> value) {
    store_.set_custom_value(key, value);
  }
  bool remove_custom_value(std::string_view key) { return store_.remove_custom_value(key); }

  // --- requests (client.cpp): for the client's parts and for the worker's
  // own calls on the same homeserver with the session's token.
  struct Call {
    std::string method = "GET";
    std::vector<std::string> path;  // segments after the homeserver URL, each percent-encoded
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<Json> body;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::size_t> max_bytes;
    bool authenticated = true;
  };
  // Answers the JSON body of a successful answer (an object); fails with
  // ApiError, HttpError, ClientError("not logged in") or
  // ClientError("invalid homeserver answer").
  asio::awaitable<Json> call(Call c);
  // Builds the request (URL and headers) a call would send.
  http::Request build_request(const Call& c) const;

 private:
  asio::awaitable<MessagesPage> messages_page(std::string room_id, Call c);
  TimelineEvent timeline_event(std::string_view room_id, Json event);
  const RoomRecord* record(std::string_view room_id) const;
  RoomRecord& record_for_update(std::string_view room_id);
  void put_full_state(std::string_view room_id, const Json& event);
  void apply_redaction(std::string_view room_id, const Json& redaction);
  const std::string& require_user_id() const;
  // What state_event / state_events answer, shared with the store's cache
  // instead of copied.
  RoomStore::StateRef state_ref(std::string_view room_id, std::string_view type,
                                std::string_view state_key = "", bool* stripped = nullptr);
  struct StateView {
    RoomStore::StateList lists[2];                     // keep the events alive
    std::vector<std::pair<const Json*, bool>> events;  // (event, stripped), by state key
  };
  StateView state_view(std::string_view room_id, std::string_view type);
  std::vector<Member> members_of(const StateView& view) const;
  std::int64_t count_members(const RoomRecord* r, const std::vector<Member>& list,
                             bool joined) const;

  util::Url homeserver_;
  std::shared_ptr<http::Client> http_;
  ClientOptions options_;
  store::Store store_;
  RoomStore room_store_;
  std::map<std::string, RoomRecord, std::less<>> rooms_;
  std::optional<Session> session_;
  CryptoHooks* crypto_ = nullptr;
  // Undecryptable sync timeline events, tried again once their key is held:
  // (room id, event), oldest first, at most kMaxWaitingForKey.
  std::deque<std::pair<std::string, Json>> waiting_for_key_;
  static constexpr std::size_t kMaxWaitingForKey = 500;
};

// Failure of an answer: ApiError with status, errcode and retry_after_ms.
[[noreturn]] void throw_api_error(const http::Response& response);

}  // namespace kiv::matrix::client
