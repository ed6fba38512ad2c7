#include "e2ee/account_security.hpp"

#include <sodium.h>

#include "crypto/machine_internal.hpp"
#include "crypto/recovery_key.hpp"
#include "crypto/secret_storage.hpp"
#include "secret/random.hpp"
#include "util/base64.hpp"
#include "util/canonical_json.hpp"

namespace kiv::matrix::crypto {
namespace {

constexpr const char* kMasterSecret = "m.cross_signing.master";
constexpr const char* kSelfSigningSecret = "m.cross_signing.self_signing";
constexpr const char* kUserSigningSecret = "m.cross_signing.user_signing";
constexpr const char* kActiveSlot = "cross_signing";
// Keys made for an upload that has not been answered yet: a crash between
// the upload and the store write must not lose the published identity's keys.
constexpr const char* kPendingSlot = "cross_signing.pending";

struct WipedText {
  std::string value;
  ~WipedText() { sodium_memzero(value.data(), value.size()); }
};

std::string seed_text(const PkSigning& key) { return util::unpadded_base64(key.seed()); }

std::optional<PkSigning> key_from_text(const std::string* text) {
  if (!text) return std::nullopt;
  auto seed = util::try_base64_decode(*text);
  if (!seed || seed->size() != 32) return std::nullopt;
  PkSigning key = PkSigning::from_seed(*seed);
  sodium_memzero(seed->data(), seed->size());
  return key;
}

Json key_object(const std::string& user, const char* usage, const PkSigning& key) {
  return {{"user_id", user},
          {"usage", Json::array({usage})},
          {"keys", {{"ed25519:" + key.public_key(), key.public_key()}}}};
}

// `object` without its signatures and unsigned data, signed by `key` as `user`.
Json signed_by(Json object, const std::string& user, const std::string& key_name,
               const std::string& signature) {
  object["signatures"] = {{user, {{"ed25519:" + key_name, signature}}}};
  return object;
}

Json unsigned_copy(Json object) {
  object.erase("signatures");
  object.erase("unsigned");
  return object;
}

std::string random_key_id() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string id;
  for (int i = 0; i < 32; ++i) id.push_back(kChars[secret::random_below(kChars.size())]);
  return id;
}

// Another approval than a password-style interactive stage (an OAuth
// provider's reset page, for example).
bool other_approval(const Json& flows) {
  if (!flows.is_array()) return false;
  for (const auto& flow : flows) {
    const Json* stages = util::array_member(flow, "stages");
    if (!stages) continue;
    for (const auto& stage : *stages)
      if (stage == "m.oauth" || stage == "org.matrix.cross_signing_reset") return true;
  }
  return false;
}

struct StoredKeys {
  std::optional<PkSigning> master;
  std::optional<PkSigning> self_signing;
  std::optional<PkSigning> user_signing;
};

}  // namespace

CrossSigningKeys CrossSigningKeys::generate() {
  return {PkSigning::generate(), PkSigning::generate(), PkSigning::generate()};
}

AccountSecurity::AccountSecurity(client::Client& client, Encryption& e2ee)
    : client_(client), e2ee_(e2ee) {
  auto user = client.user_id();
  auto device = client.device_id();
  if (!user || !device) throw client::ClientError("not logged in");
  user_id_ = *user;
  device_id_ = *device;
}

std::string AccountSecurity::store_key(const char* slot) const {
  return "crypto.v1:" + key_of(user_id_, device_id_) + ":" + slot;
}

asio::awaitable<void> AccountSecurity::refresh_own_keys() {
  std::vector<std::string> users = {user_id_};
  co_await e2ee_.query_keys(std::move(users));
}

asio::awaitable<std::optional<CrossSigningIdentity>> AccountSecurity::request_own_identity() {
  co_await refresh_own_keys();
  co_return own_identity();
}

std::optional<CrossSigningIdentity> AccountSecurity::own_identity() {
  return e2ee_.machine().identity(user_id_);
}

bool AccountSecurity::device_signed_by_owner(const std::string& device_id) {
  auto& machine = e2ee_.machine();
  return machine.device(user_id_, device_id) && machine.device_confirmed(user_id_, device_id);
}

namespace {

StoredKeys read_slot(store::Store& store, const std::string& key) {
  StoredKeys out;
  auto raw = store.get_custom_value(key);
  if (!raw) return out;
  WipedText text{std::string(raw->begin(), raw->end())};
  sodium_memzero(raw->data(), raw->size());
  auto json = util::try_parse_json(text.value);
  if (!json || !json->is_object()) return out;
  out.master = key_from_text(util::string_member(*json, "master"));
  out.self_signing = key_from_text(util::string_member(*json, "self_signing"));
  out.user_signing = key_from_text(util::string_member(*json, "user_signing"));
  for (auto& [k, v] : json->items())
    if (v.is_string())
      sodium_memzero(v.get_ref<std::string&>().data(), v.get_ref<std::string&>().size());
  return out;
}

}  // namespace

void AccountSecurity::save_keys(const char* slot, const CrossSigningKeys& keys) {
  save_keys(slot, keys.master, keys.self_signing, &keys.user_signing);
}

void AccountSecurity::save_keys(const char* slot, const PkSigning& master,
                                const PkSigning& self_signing, const PkSigning* user_signing) {
  Json record = {{"master", seed_text(master)}, {"self_signing", seed_text(self_signing)}};
  if (user_signing) record["user_signing"] = seed_text(*user_signing);
  WipedText text{util::dump_json(record)};
  for (auto& [k, v] : record.items())
    sodium_memzero(v.get_ref<std::string&>().data(), v.get_ref<std::string&>().size());
  std::vector<std::uint8_t> bytes(text.value.begin(), text.value.end());
  client_.store().set_custom_value(store_key(slot), bytes);
  sodium_memzero(bytes.data(), bytes.size());
}

// The stored set whose master key is the published one: the active slot, or
// the pending one when the last run ended between an upload and its write.
namespace {

StoredKeys current_keys(store::Store& store, const std::string& active,
                        const std::string& pending_key, const CrossSigningIdentity& id) {
  StoredKeys stored = read_slot(store, active);
  if (stored.master && stored.master->public_key() == id.master) return stored;
  StoredKeys pending = read_slot(store, pending_key);
  if (pending.master && pending.master->public_key() == id.master) return pending;
  return {};
}

}  // namespace

// Before a new pending set is written, a pending set that is the live one moves over.
void AccountSecurity::keep_live_pending() {
  auto id = own_identity();
  if (!id) return;
  StoredKeys active = read_slot(client_.store(), store_key(kActiveSlot));
  if (active.master && active.master->public_key() == id->master) return;
  StoredKeys pending = read_slot(client_.store(), store_key(kPendingSlot));
  if (!pending.master || pending.master->public_key() != id->master) return;
  if (auto raw = client_.store().get_custom_value(store_key(kPendingSlot))) {
    client_.store().set_custom_value(store_key(kActiveSlot), *raw);
    sodium_memzero(raw->data(), raw->size());
  }
}

CrossSigningStatus AccountSecurity::status() {
  CrossSigningStatus s;
  auto id = own_identity();
  if (!id) return s;
  StoredKeys stored =
      current_keys(client_.store(), store_key(kActiveSlot), store_key(kPendingSlot), *id);
  s.master = stored.master.has_value();
  s.self_signing = stored.self_signing && id->self_signing &&
                   stored.self_signing->public_key() == *id->self_signing;
  // The user-signing key is kept only with the master key it was checked under.
  s.user_signing = s.master && stored.user_signing.has_value();
  return s;
}

std::optional<CrossSigningKeys> AccountSecurity::held_keys() {
  if (!status().complete()) return std::nullopt;
  StoredKeys stored = current_keys(client_.store(), store_key(kActiveSlot), store_key(kPendingSlot),
                                   *own_identity());
  return CrossSigningKeys{std::move(*stored.master), std::move(*stored.self_signing),
                          std::move(*stored.user_signing)};
}

asio::awaitable<Json> AccountSecurity::own_keys_query() {
  client::Client::Call c;
  c.method = "POST";
  c.path = {"_matrix", "client", "v3", "keys", "query"};
  c.body = Json{{"device_keys", {{user_id_, Json::array()}}}};
  co_return co_await client_.call(std::move(c));
}

asio::awaitable<void> AccountSecurity::upload_keys(const CrossSigningKeys& keys,
                                                   std::optional<Json> auth) {
  Json master = key_object(user_id_, "master", keys.master);
  Json self_signing = key_object(user_id_, "self_signing", keys.self_signing);
  Json user_signing = key_object(user_id_, "user_signing", keys.user_signing);
  const std::string m = keys.master.public_key();
  self_signing = signed_by(self_signing, user_id_, m,
                           keys.master.sign(util::canonical_json_for_signing(self_signing)));
  user_signing = signed_by(user_signing, user_id_, m,
                           keys.master.sign(util::canonical_json_for_signing(user_signing)));
  Json body = {{"master_key", master},
               {"self_signing_key", self_signing},
               {"user_signing_key", user_signing}};
  if (auth) body["auth"] = std::move(*auth);
  client::Client::Call c;
  c.method = "POST";
  c.path = {"_matrix", "client", "v3", "keys", "device_signing", "upload"};
  c.body = std::move(body);
  http::Request request = client_.build_request(c);
  // The body may hold a password; it goes nowhere but the request.
  c.body.reset();
  http::Response response = co_await client_.http().send(std::move(request));
  if (response.status == 401) {
    auto answer = util::try_parse_json(response.body);
    const Json* flows = answer ? util::array_member(*answer, "flows") : nullptr;
    if (flows) {
      const std::string* session = util::string_member(*answer, "session");
      throw InteractiveAuthRequired(session ? std::optional<std::string>(*session) : std::nullopt,
                                    *flows);
    }
  }
  if (!response.is_success()) client::throw_api_error(response);
}

asio::awaitable<Device> AccountSecurity::own_device_record() {
  auto& machine = e2ee_.machine();
  if (auto d = machine.device(user_id_, device_id_)) co_return *d;
  // The device keys may not have gone up yet.
  co_await e2ee_.send_outgoing();
  co_await refresh_own_keys();
  if (auto d = machine.device(user_id_, device_id_)) co_return *d;
  throw CryptoError("own device keys unknown");
}

asio::awaitable<void> AccountSecurity::upload_signatures(Json body) {
  client::Client::Call c;
  c.method = "POST";
  c.path = {"_matrix", "client", "v3", "keys", "signatures", "upload"};
  c.body = body;
  Json answer = co_await client_.call(std::move(c));
  const Json* failures = util::object_member(answer, "failures");
  if (failures && !failures->empty()) throw CryptoError("signature upload refused");
}

// After an upload or a recovery: this device signed by the self-signing key,
// the master key signed by this device, and the library's view refreshed.
asio::awaitable<void> AccountSecurity::adopt(const PkSigning& master_key,
                                             const PkSigning& self_signing) {
  Device own = co_await own_device_record();
  if (own.ed25519 != e2ee_.machine().identity_keys().ed25519)
    throw CryptoError("own device keys unknown");
  Json device = unsigned_copy(own.keys);
  Json device_signed = signed_by(device, user_id_, self_signing.public_key(),
                                 self_signing.sign(util::canonical_json_for_signing(device)));
  Json master = key_object(user_id_, "master", master_key);
  Json master_signed =
      signed_by(master, user_id_, device_id_, e2ee_.machine().sign_with_device_key(master));
  Json body = Json::object();
  body[user_id_][device_id_] = std::move(device_signed);
  body[user_id_][master_key.public_key()] = std::move(master_signed);
  co_await upload_signatures(std::move(body));
  co_await refresh_own_keys();
}

asio::awaitable<void> AccountSecurity::bootstrap(std::optional<Json> auth) {
  if (own_identity()) co_return;
  // The answer to the server's auth challenge carries the request it was
  // asked for: the keys of the first attempt, kept in the pending slot.
  std::optional<CrossSigningKeys> retried;
  if (auth) {
    StoredKeys pending = read_slot(client_.store(), store_key(kPendingSlot));
    if (pending.master && pending.self_signing && pending.user_signing)
      retried.emplace(CrossSigningKeys{std::move(*pending.master), std::move(*pending.self_signing),
                                       std::move(*pending.user_signing)});
  }
  CrossSigningKeys keys = retried ? std::move(*retried) : CrossSigningKeys::generate();
  if (!retried) {
    keep_live_pending();
    save_keys(kPendingSlot, keys);
  }
  co_await upload_keys(keys, std::move(auth));
  save_keys(kActiveSlot, keys);
  client_.store().remove_custom_value(store_key(kPendingSlot));
  co_await adopt(keys.master, keys.self_signing);
}

asio::awaitable<std::optional<PendingReset>> AccountSecurity::reset() {
  CrossSigningKeys keys = CrossSigningKeys::generate();
  keep_live_pending();
  save_keys(kPendingSlot, keys);
  try {
    co_await upload_keys(keys, std::nullopt);
  } catch (const InteractiveAuthRequired& challenge) {
    PendingReset pending{other_approval(challenge.flows) ? PendingReset::Approval::other
                                                         : PendingReset::Approval::interactive,
                         challenge.session, std::move(keys)};
    co_return std::optional<PendingReset>(std::move(pending));
  }
  save_keys(kActiveSlot, keys);
  client_.store().remove_custom_value(store_key(kPendingSlot));
  co_await adopt(keys.master, keys.self_signing);
  co_return std::nullopt;
}

asio::awaitable<void> AccountSecurity::complete_reset(PendingReset pending, Json auth) {
  co_await upload_keys(pending.keys, std::move(auth));
  save_keys(kActiveSlot, pending.keys);
  client_.store().remove_custom_value(store_key(kPendingSlot));
  co_await adopt(pending.keys.master, pending.keys.self_signing);
}

asio::awaitable<void> AccountSecurity::sign_own_device(const std::string& device_id) {
  if (!status().self_signing) throw CryptoError("no self-signing key");
  StoredKeys stored = current_keys(client_.store(), store_key(kActiveSlot), store_key(kPendingSlot),
                                   *own_identity());
  auto device = e2ee_.machine().device(user_id_, device_id);
  if (!device || device->deleted || device->keys_changed) throw CryptoError("unknown device");
  Json keys = unsigned_copy(device->keys);
  Json body = {{user_id_,
                {{device_id,
                  signed_by(keys, user_id_, stored.self_signing->public_key(),
                            stored.self_signing->sign(util::canonical_json_for_signing(keys)))}}}};
  co_await upload_signatures(std::move(body));
  co_await refresh_own_keys();
}

asio::awaitable<bool> AccountSecurity::has_secret_storage() {
  auto content = co_await client_.fetch_account_data(kDefaultKeyType);
  const std::string* key = content ? util::string_member(*content, "key") : nullptr;
  co_return key && !key->empty();
}

asio::awaitable<std::string> AccountSecurity::new_secret_storage() {
  auto keys = held_keys();
  if (!keys) throw CryptoError("cross-signing keys missing");
  SecretKeyBytes key{};
  secret::fill_random(key);
  struct Wipe {
    SecretKeyBytes& k;
    ~Wipe() { sodium_memzero(k.data(), k.size()); }
  } wipe{key};
  const std::string id = random_key_id();
  co_await client_.set_account_data(kKeyTypePrefix + id, secret_key_description(key));
  std::vector<const char*> names = {kMasterSecret, kSelfSigningSecret, kUserSigningSecret};
  std::vector<WipedText> secrets;
  secrets.reserve(4);
  for (const PkSigning* k : {&keys->master, &keys->self_signing, &keys->user_signing})
    secrets.push_back({seed_text(*k)});
  // The backup key goes with them, so the backup stays readable under the new key.
  if (auto backup = held_backup_key()) {
    names.push_back(kBackupSecretName);
    secrets.push_back({util::unpadded_base64(backup->private_key())});
  }
  // Each secret first carries the new entry beside the ones it has, so a
  // failure on the way leaves every key that opened it still opening it.
  std::vector<Json> sealed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    Json entry = encrypt_secret(key, names[i], secrets[i].value);
    sealed.push_back(entry);
    std::optional<Json> current = co_await client_.fetch_account_data(names[i]);
    Json content = Json::object();
    if (current) {
      if (const Json* old = util::object_member(*current, "encrypted")) content["encrypted"] = *old;
    }
    content["encrypted"][id] = std::move(entry);
    co_await client_.set_account_data(names[i], std::move(content));
  }
  Json default_key = Json::object();
  default_key["key"] = id;
  co_await client_.set_account_data(kDefaultKeyType, std::move(default_key));
  // Now the new key alone: an old recovery key opens nothing more. The new
  // key already works when this is cut short, so that is no failure.
  try {
    for (std::size_t i = 0; i < names.size(); ++i) {
      Json content = Json::object();
      content["encrypted"][id] = sealed[i];
      co_await client_.set_account_data(names[i], std::move(content));
    }
  } catch (const std::exception&) {
  }
  co_return encode_recovery_key(key);
}

asio::awaitable<std::string> AccountSecurity::enable_recovery() {
  const bool present = co_await has_secret_storage();
  if (present) throw CryptoError("secret storage already set up");
  auto keys = held_keys();
  if (!keys) throw CryptoError("cross-signing keys missing");
  // Recovery brings the room keys too: a new backup whose key secret storage keeps.
  if (!held_backup_key() || !e2ee_.machine().backup_state()) co_await create_backup(keys->master);
  co_return co_await new_secret_storage();
}

std::optional<BackupKey> AccountSecurity::held_backup_key() { return e2ee_.held_backup_key(); }

void AccountSecurity::keep_backup_key(const BackupKey& key) { e2ee_.keep_backup_key(key); }

asio::awaitable<void> AccountSecurity::create_backup(const PkSigning& master) {
  BackupKey key = BackupKey::generate();
  Json auth = {{"public_key", key.public_key()}};
  const std::string signing = util::canonical_json_for_signing(auth);
  auth["signatures"][user_id_]["ed25519:" + device_id_] =
      e2ee_.machine().sign_with_device_key(auth);
  auth["signatures"][user_id_]["ed25519:" + master.public_key()] = master.sign(signing);
  client::Client::Call c;
  c.method = "POST";
  c.path = {"_matrix", "client", "v3", "room_keys", "version"};
  c.body = Json{{"algorithm", kBackupAlgorithm}, {"auth_data", auth}};
  // The private key is kept before the version exists, so no key is ever
  // backed up to a version whose key this device could lose.
  keep_backup_key(key);
  Json answer = co_await client_.call(std::move(c));
  const std::string* version = util::string_member(answer, "version");
  if (!version) throw client::ClientError("invalid homeserver answer");
  e2ee_.machine().enable_backup({*version, key.public_key()}, true);
}

namespace {

// Secret storage opened with a recovery key: the key and the id it is kept under.
struct OpenedStorage {
  SecretKeyBytes key{};
  std::string key_id;
  ~OpenedStorage() { sodium_memzero(key.data(), key.size()); }
};

// Fails with "invalid recovery key", "no secret storage" or "wrong recovery key".
asio::awaitable<void> open_storage(client::Client& client, std::string recovery_key,
                                   OpenedStorage& out) {
  std::optional<SecretKeyBytes> key = decode_recovery_key(recovery_key);
  sodium_memzero(recovery_key.data(), recovery_key.size());
  if (!key) throw CryptoError("invalid recovery key");
  out.key = *key;
  sodium_memzero(key->data(), key->size());
  auto default_key = co_await client.fetch_account_data(kDefaultKeyType);
  const std::string* id = default_key ? util::string_member(*default_key, "key") : nullptr;
  if (!id || id->empty()) throw CryptoError("no secret storage");
  out.key_id = *id;
  auto description = co_await client.fetch_account_data(kKeyTypePrefix + out.key_id);
  if (!description || !secret_key_matches(out.key, *description))
    throw CryptoError("wrong recovery key");
}

// The backup key secret storage holds under the opened key, if any.
asio::awaitable<std::optional<BackupKey>> stored_backup_key(client::Client& client,
                                                            const OpenedStorage& storage) {
  auto content = co_await client.fetch_account_data(kBackupSecretName);
  const Json* encrypted = content ? util::object_member(*content, "encrypted") : nullptr;
  const Json* entry = encrypted ? util::object_member(*encrypted, storage.key_id) : nullptr;
  if (!entry) co_return std::nullopt;
  WipedText text{decrypt_secret(storage.key, kBackupSecretName, *entry)};
  auto raw = util::try_base64_decode(text.value);
  std::optional<BackupKey> out;
  if (raw && raw->size() == 32) out = BackupKey::from_private(*raw);
  if (raw) sodium_memzero(raw->data(), raw->size());
  co_return out;
}

// The public key of the server's current backup in our algorithm; none when
// there is no backup or it is of another kind.
asio::awaitable<std::optional<std::string>> server_backup_key(Encryption& e2ee) {
  std::optional<Json> current = co_await e2ee.current_backup_version();
  if (!current) co_return std::nullopt;
  const Json& info = *current;
  const std::string* algorithm = util::string_member(info, "algorithm");
  const Json* auth = util::object_member(info, "auth_data");
  if (!algorithm || *algorithm != kBackupAlgorithm || !auth) co_return std::nullopt;
  co_return backup_public_key(*auth);
}

}  // namespace

asio::awaitable<std::string> AccountSecurity::replace_recovery_key(
    std::optional<std::string> current_recovery_key) {
  WipedText current{current_recovery_key ? std::move(*current_recovery_key) : std::string()};
  const bool present = co_await has_secret_storage();
  if (!present) throw CryptoError("no secret storage");
  // The new key must open the server's backup too: the backup key goes along,
  // and only the one that backup was made for.
  std::optional<std::string> wanted = co_await server_backup_key(e2ee_);
  if (wanted) {
    std::optional<BackupKey> held = held_backup_key();
    if (!held || held->public_key() != *wanted) {
      std::optional<BackupKey> stored;
      if (!current.value.empty()) {
        OpenedStorage storage;
        std::string text = current.value;
        co_await open_storage(client_, std::move(text), storage);
        stored = co_await stored_backup_key(client_, storage);
      }
      if (!stored || stored->public_key() != *wanted) throw CryptoError("backup key missing");
      keep_backup_key(*stored);
    }
  }
  co_return co_await new_secret_storage();
}

asio::awaitable<Encryption::Restore> AccountSecurity::recover(std::string recovery_key) {
  OpenedStorage storage;
  co_await open_storage(client_, std::move(recovery_key), storage);
  const std::string key_id = storage.key_id;

  auto open = [&](const char* name) -> asio::awaitable<std::optional<PkSigning>> {
    auto content = co_await client_.fetch_account_data(name);
    const Json* encrypted = content ? util::object_member(*content, "encrypted") : nullptr;
    const Json* entry = encrypted ? util::object_member(*encrypted, key_id) : nullptr;
    if (!entry) co_return std::nullopt;
    WipedText text{decrypt_secret(storage.key, name, *entry)};
    co_return key_from_text(&text.value);
  };
  std::optional<PkSigning> master = co_await open(kMasterSecret);
  std::optional<PkSigning> self_signing = co_await open(kSelfSigningSecret);
  std::optional<PkSigning> user_signing = co_await open(kUserSigningSecret);
  if (!master || !self_signing) throw CryptoError("cross-signing keys not in secret storage");
  // Read before anything changes here, so a failure leaves the device as it was.
  std::optional<BackupKey> backup = co_await stored_backup_key(client_, storage);

  // Only keys of the identity the account publishes now are taken.
  Json answer = co_await own_keys_query();
  auto published = [&](const char* member, const char* usage) -> std::optional<std::string> {
    const Json* all = util::object_member(answer, member);
    const Json* mine = all ? util::object_member(*all, user_id_) : nullptr;
    return mine ? read_cross_signing_key(*mine, user_id_, usage) : std::nullopt;
  };
  auto master_pub = published("master_keys", "master");
  auto ssk_pub = published("self_signing_keys", "self_signing");
  auto usk_pub = published("user_signing_keys", "user_signing");
  if (!master_pub || *master_pub != master->public_key() || !ssk_pub ||
      *ssk_pub != self_signing->public_key())
    throw CryptoError("secret storage holds other cross-signing keys");
  // A user-signing key that does not fit is left out: the set stays incomplete.
  if (user_signing && (!usk_pub || *usk_pub != user_signing->public_key())) user_signing.reset();
  save_keys(kActiveSlot, *master, *self_signing, user_signing ? &*user_signing : nullptr);
  co_await refresh_own_keys();
  co_await adopt(*master, *self_signing);

  // The room keys of the backup. Its key is kept once the recovery key
  // checked out, so a restore that fails now is taken up again later.
  if (!backup) co_return Encryption::Restore::no_backup;
  keep_backup_key(*backup);
  co_return co_await e2ee_.restore_held_backup();
}

}  // namespace kiv::matrix::crypto
