// The crypto machine joined to the client.
#include "e2ee/encryption.hpp"

#include <sodium.h>

#include <algorithm>
#include <exception>

#include "crypto/machine_internal.hpp"

namespace kiv::matrix::crypto {

Encryption::Encryption(client::Client& client) : client_(client) {
  auto user = client.user_id();
  auto device = client.device_id();
  if (!user || !device) throw client::ClientError("not logged in");
  machine_ = std::make_unique<Machine>(client.store(), *user, *device);
}

Encryption::~Encryption() {
  if (client_.crypto() == this) client_.set_crypto(nullptr);
}

std::optional<client::IdentityKeys> Encryption::own_identity_keys() const {
  auto k = machine_->identity_keys();
  return client::IdentityKeys{k.ed25519, k.curve25519};
}

asio::awaitable<Json> Encryption::send(OutgoingRequest r) {
  client::Client::Call c;
  c.method = r.method;
  c.path = r.path;
  if (r.method == "GET") {
    for (auto it = r.body.begin(); it != r.body.end(); ++it)
      if (it->is_string()) c.query.emplace_back(it.key(), it->get<std::string>());
  } else {
    c.body = r.body;
  }
  for (const auto& q : r.query) c.query.push_back(q);
  Json answer;
  try {
    answer = co_await client_.call(std::move(c));
  } catch (...) {
    machine_->mark_failed(r.id);
    throw;
  }
  if (r.kind == OutgoingRequest::Kind::keys_changes && r.body.contains("to"))
    answer["kiv_to"] = r.body["to"];
  machine_->mark_sent(r.id, answer);
  co_return answer;
}

asio::awaitable<void> Encryption::send_outgoing() {
  std::exception_ptr first;
  for (auto& r : machine_->outgoing_requests()) {
    try {
      co_await send(std::move(r));
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  // Answers of the first round (claims for wedged sessions) may queue more.
  for (auto& r : machine_->outgoing_requests()) {
    if (r.kind == OutgoingRequest::Kind::keys_upload ||
        r.kind == OutgoingRequest::Kind::keys_query) {
      machine_->mark_failed(r.id);
      continue;
    }
    try {
      co_await send(std::move(r));
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  try {
    co_await back_up_room_keys();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

asio::awaitable<void> Encryption::back_up_room_keys() {
  while (auto r = machine_->backup_request()) {
    try {
      co_await send(std::move(*r));
    } catch (const client::ApiError& e) {
      // The version was replaced or deleted elsewhere: stop writing to it.
      if (e.errcode == "M_WRONG_ROOM_KEYS_VERSION" || e.errcode == "M_NOT_FOUND")
        machine_->disable_backup();
      throw;
    }
  }
}

asio::awaitable<Machine::ImportResult> Encryption::restore_backup(const BackupKey& key) {
  auto backup = machine_->backup_state();
  if (!backup || backup->public_key != key.public_key()) throw CryptoError("backup not trusted");
  client::Client::Call c;
  c.method = "GET";
  c.path = {"_matrix", "client", "v3", "room_keys", "keys"};
  c.query = {{"version", backup->version}};
  c.max_bytes = 512u << 20;
  Json answer = co_await client_.call(std::move(c));
  co_return machine_->import_backup(answer, key);
}

std::string Encryption::slot(const char* name) const {
  return "crypto.v1:" + key_of(machine_->user_id(), machine_->device_id()) + ":" + name;
}

namespace {
constexpr const char* kBackupKeySlot = "backup_key";
constexpr const char* kRestorePendingSlot = "backup_restore_pending";
}  // namespace

std::optional<BackupKey> Encryption::held_backup_key() {
  auto raw = client_.store().get_custom_value(slot(kBackupKeySlot));
  if (!raw) return std::nullopt;
  struct Wipe {
    std::vector<std::uint8_t>& v;
    ~Wipe() { sodium_memzero(v.data(), v.size()); }
  } wipe{*raw};
  if (raw->size() != 32) return std::nullopt;
  return BackupKey::from_private(*raw);
}

void Encryption::keep_backup_key(const BackupKey& key) {
  client_.store().set_custom_value(slot(kBackupKeySlot), key.private_key());
}

bool Encryption::restore_pending() {
  return client_.store().get_custom_value(slot(kRestorePendingSlot)).has_value();
}

asio::awaitable<Encryption::Restore> Encryption::restore_held_backup() {
  // Marked before the first request: a run cut short takes it up again.
  client_.store().set_custom_value(slot(kRestorePendingSlot), {});
  Restore outcome = Restore::pending;
  try {
    outcome = co_await try_restore_held_backup();
  } catch (const std::exception&) {
    outcome = Restore::pending;
  }
  if (outcome != Restore::pending) {
    client_.store().remove_custom_value(slot(kRestorePendingSlot));
    restore_failures_ = 0;
    co_return outcome;
  }
  // The next pass tries once more at once; after that the wait doubles, up
  // to ten minutes.
  ++restore_failures_;
  const int doublings = std::min(restore_failures_ - 1, 10);
  const auto wait = std::min<std::chrono::seconds>(
      doublings == 0 ? std::chrono::seconds(0) : std::chrono::seconds(1 << doublings),
      std::chrono::minutes(10));
  next_restore_ = std::chrono::steady_clock::now() + wait;
  co_return outcome;
}

asio::awaitable<std::optional<Json>> Encryption::current_backup_version() {
  client::Client::Call c;
  c.method = "GET";
  c.path = {"_matrix", "client", "v3", "room_keys", "version"};
  Json info;
  bool none = false;
  try {
    info = co_await client_.call(std::move(c));
  } catch (const client::ApiError& e) {
    if (e.status != 404) throw;
    none = true;
  }
  if (none) co_return std::nullopt;
  co_return info;
}

asio::awaitable<Encryption::Restore> Encryption::try_restore_held_backup() {
  std::optional<BackupKey> key = held_backup_key();
  if (!key) co_return Restore::no_backup;
  std::optional<Json> listed = co_await current_backup_version();
  if (!listed) co_return Restore::no_backup;
  const Json& info = *listed;
  const std::string* algorithm = util::string_member(info, "algorithm");
  const std::string* version = util::string_member(info, "version");
  const Json* auth = util::object_member(info, "auth_data");
  // Only a backup made for this very key is read from or written to.
  if (!algorithm || *algorithm != kBackupAlgorithm || !version || !auth)
    co_return Restore::no_backup;
  auto public_key = backup_public_key(*auth);
  if (!public_key || *public_key != key->public_key()) co_return Restore::no_backup;
  // A retry against the version already adopted does not queue every key again.
  auto current = machine_->backup_state();
  if (!current || current->version != *version || current->public_key != *public_key)
    machine_->enable_backup({*version, key->public_key()}, true);
  co_await restore_backup(*key);
  co_return Restore::done;
}

asio::awaitable<void> Encryption::before_sync() {
  // Syncs taken in without this machine (or before it existed) may have
  // carried device-list changes: ask for them once.
  if (auto token = client_.stored_sync_token()) {
    auto mine = machine_->device_list_token();
    if (!saw_sync_ && mine && *mine != *token) {
      co_await send(machine_->keys_changes_request(*mine, *token));
    } else if (!mine || *mine != *token) {
      // A pass that brought nothing leaves the token as it is: no write.
      machine_->set_device_list_token(*token);
    }
  }
  // A restore that failed before is tried again; its failures stay its own.
  if (std::chrono::steady_clock::now() >= next_restore_ && restore_pending())
    co_await restore_held_backup();
  co_await send_outgoing();
}

asio::awaitable<void> Encryption::query_keys(std::vector<std::string> users) {
  if (users.empty()) co_return;
  machine_->update_tracked_users(users);
  co_await send(machine_->keys_query_for(users));
}

std::vector<Json> Encryption::receive_sync_changes(
    std::vector<Json> to_device, const client::DeviceListChanges& lists,
    const std::map<std::string, std::int64_t>& counts,
    const std::optional<std::vector<std::string>>& fallback) {
  saw_sync_ = true;
  return machine_->receive_sync_changes(std::move(to_device), lists.changed, lists.left, counts,
                                        fallback);
}

std::optional<Json> Encryption::decrypt_room_event(std::string_view room_id, const Json& event) {
  auto d = machine_->try_decrypt_room_event(std::string(room_id), event);
  if (!d) return std::nullopt;
  return std::move(d->event);
}

bool Encryption::has_room_key(std::string_view room_id, const std::string& session_id) {
  return machine_->has_room_key(std::string(room_id), session_id);
}

std::optional<std::string> Encryption::withheld_code(std::string_view room_id, const Json& event) {
  const std::string* sid = util::string_member(util::path(event, {"content"}), "session_id");
  const std::string* sender = util::string_member(event, "sender");
  if (!sid || !sender) return std::nullopt;
  auto notice = machine_->withheld_notice(std::string(room_id), *sid);
  // Only the sender of the message, or our own device that was asked for the
  // key, can tell that it is refused; anyone else's notice changes nothing.
  if (!notice || (notice->sender != *sender && notice->sender != machine_->user_id()))
    return std::nullopt;
  return std::move(notice->code);
}

std::vector<std::string> Encryption::readers(const std::string& room_id) {
  // Invited members may read from their invite on unless history is for joined members only.
  bool invited_read = client_.history_visibility(room_id) != "joined";
  std::vector<std::string> users;
  for (const auto& m : client_.members(room_id))
    if (m.membership == "join" || (invited_read && m.membership == "invite"))
      users.push_back(m.user_id);
  if (auto own = client_.user_id();
      own && std::find(users.begin(), users.end(), *own) == users.end())
    users.push_back(*own);
  return users;
}

asio::awaitable<void> Encryption::share_room_key(std::string room_id) {
  // With lazily loaded members the stored list may lack readers.
  co_await client_.ensure_members(room_id, std::chrono::seconds(20));
  auto users = readers(room_id);
  machine_->update_tracked_users(users);
  // Device lists first, so the key goes to the devices as they are now.
  std::vector<std::string> outdated;
  for (const auto& u : users)
    if (machine_->is_outdated(u)) outdated.push_back(u);
  if (!outdated.empty()) co_await send(machine_->keys_query_for(outdated));
  if (auto claim = machine_->missing_sessions_request(users)) co_await send(std::move(*claim));
  std::optional<client::StoredState> enc = client_.state_event(room_id, "m.room.encryption");
  const Json* content = enc ? util::object_member(enc->event, "content") : nullptr;
  auto settings = RoomSettings::from_state(content, client_.history_visibility(room_id));
  auto requests = machine_->share_room_key(room_id, users, settings);
  // A failed, cancelled or timed-out batch fails every request of the share
  // not yet answered, so the next share gives those devices the key again.
  std::size_t next = 0;
  struct FailRest {
    Machine& machine;
    std::vector<OutgoingRequest>& requests;
    std::size_t& next;
    ~FailRest() {
      for (std::size_t i = next; i < requests.size(); ++i) machine.mark_failed(requests[i].id);
    }
  } fail_rest{*machine_, requests, next};
  for (; next < requests.size(); ++next) co_await send(requests[next]);
}

asio::awaitable<Json> Encryption::encrypt_room_event(std::string room_id, std::string type,
                                                     Json content) {
  co_await share_room_key(room_id);
  co_return machine_->encrypt_room_event(room_id, type, content);
}

asio::awaitable<ToDeviceReport> Encryption::send_to_devices(
    std::vector<std::pair<std::string, std::string>> devices, std::string type, Json content) {
  std::vector<std::string> users;
  for (const auto& [u, d] : devices)
    if (std::find(users.begin(), users.end(), u) == users.end()) users.push_back(u);
  machine_->update_tracked_users(users);
  std::vector<std::string> outdated;
  for (const auto& u : users)
    if (machine_->is_outdated(u)) outdated.push_back(u);
  if (!outdated.empty()) co_await send(machine_->keys_query_for(outdated));
  std::vector<std::pair<std::string, std::string>> missing;
  for (const auto& [u, d] : devices)
    if (auto dev = machine_->device(u, d); dev && !machine_->has_session(dev->curve25519))
      missing.emplace_back(u, d);
  if (auto claim = machine_->missing_sessions_request_for(missing))
    co_await send(std::move(*claim));
  auto [requests, report] = machine_->encrypt_to_devices(devices, type, content);
  for (auto& r : requests) {
    // A failed request makes its devices unreachable; the others still go.
    std::vector<std::pair<std::string, std::string>> covered;
    for (auto u = r.body["messages"].begin(); u != r.body["messages"].end(); ++u)
      for (auto d = u->begin(); d != u->end(); ++d) covered.emplace_back(u.key(), d.key());
    try {
      co_await send(std::move(r));
    } catch (const std::exception&) {
      for (const auto& c : covered) {
        std::erase(report.sent, c);
        report.unreachable.push_back(c);
      }
    }
  }
  co_return report;
}

}  // namespace kiv::matrix::crypto
