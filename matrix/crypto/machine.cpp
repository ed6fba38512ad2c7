// The account, the request queue and the to-device input of the machine.
#include <sodium.h>

#include <algorithm>

#include "crypto/machine.hpp"
#include "crypto/machine_internal.hpp"
#include "secret/random.hpp"
#include "util/canonical_json.hpp"

namespace kiv::matrix::crypto {
namespace {

// A user whose key query failed is asked again after 2 s, doubling to 10 min.
constexpr std::int64_t kQueryBackoffMs = 2000;
constexpr std::int64_t kQueryBackoffMaxMs = 600000;

// The part of a user id after the first ':' (the server the query failures name).
std::string server_of(const std::string& user) {
  // Only the first colon splits, so a port stays: "@u:host:8448" gives "host:8448". Without a
  // colon the result is empty.
  auto colon = user.find(':');
  return colon == std::string::npos ? std::string() : user.substr(colon + 1);
}

}  // namespace

// export_room_keys() splits such a key at its first '|', so for inbound sessions `a` must not
// contain one.
std::string key_of(const std::string& a, const std::string& b) { return a + "|" + b; }

const char* local_trust_name(LocalTrust t) {
  switch (t) {
    case LocalTrust::verified:
      return "verified";
    case LocalTrust::blacklisted:
      return "blacklisted";
    case LocalTrust::unset:
      break;
  }
  return "unset";
}

// Null or non-object content keeps the default rotation limits. Zero and negative values are
// ignored, and the period can only be shortened from its default.
RoomSettings RoomSettings::from_state(const Json* content, std::string visibility) {
  RoomSettings s;
  s.history_visibility = std::move(visibility);
  if (content && content->is_object()) {
    // Values outside sense are clamped rather than trusted.
    if (auto ms = util::int_member(*content, "rotation_period_ms"); ms && *ms > 0)
      s.rotation_period_ms = std::min<std::int64_t>(*ms, s.rotation_period_ms);
    // The cap here is a fixed number, not the default: 50000 becomes 10000.
    if (auto n = util::int_member(*content, "rotation_period_msgs"); n && *n > 0)
      s.rotation_period_msgs = std::min<std::int64_t>(*n, 10000);
  }
  return s;
}

// The pickle key is read or made before the account, because unpickling needs it. All of it runs
// in one transaction, so a first start stores the key, the account and the tracked list together
// or not at all.
Machine::Machine(store::Store& store, std::string user_id, std::string device_id)
    : store_(store), user_id_(std::move(user_id)), device_id_(std::move(device_id)) {
  if (sodium_init() < 0) throw CryptoError("crypto unavailable");
  store_.transaction([&] {
    auto key = get("pickle_key");
    // A missing key reads as empty, so a first run lands here. The key must then persist, since
    // the account is pickled under it.
    if (key.size() != 32) {
      key.assign(32, 0);
      secret::fill_random(key);
      store_.set_custom_value("crypto.v1:" + key_of(user_id_, device_id_) + ":pickle_key", key);
    }
    pickle_key_ = std::move(key);
    auto acc = get("account");
    if (!acc.empty()) {
      auto j = util::try_parse_json(std::string(acc.begin(), acc.end()));
      if (!j || !util::string_member(*j, "pickle")) throw CryptoError("damaged crypto store");
      account_ = std::make_unique<OlmAccount>(
          OlmAccount::unpickle(*util::string_member(*j, "pickle"), pickle_key_));
      device_keys_uploaded_ = util::bool_member(*j, "uploaded").value_or(false);
    } else {
      account_ = std::make_unique<OlmAccount>(OlmAccount::create());
      save_account();
    }
    // A fallback key goes with the first upload; after that only when the
    // server reports the current one used.
    fallback_needed_ = !device_keys_uploaded_;
    identity_ = account_->identity_keys();
    load_tracked();
    // Our own devices and identity are always followed.
    if (!tracked_.count(user_id_)) {
      tracked_[user_id_] = true;
      save_tracked();
    }
  });
  // The baseline sync_with_store() compares against.
  seen_rollbacks_ = store_.database().rollbacks();
}

// A rolled-back transaction undoes the store but not this object's members. A changed rollback
// count reveals that, and the members are read again; otherwise the call costs one comparison.
void Machine::sync_with_store() {
  const std::uint64_t rollbacks = store_.database().rollbacks();
  if (rollbacks == seen_rollbacks_) return;
  seen_rollbacks_ = rollbacks;
  reload();
}

void Machine::reload() {
  // After a rollback the store may hold an earlier message index than one already used. The
  // position is noted before the cache goes, because encrypting twice at one Megolm index would
  // reuse the same message key.
  for (const auto& [room, out] : outbound_cache_)
    outbound_used_[room] = {out->session.id(), out->session.message_index()};
  outbound_cache_.clear();
  share_checks_.clear();
  olm_cache_.clear();
  seen_dirty_.clear();
  seen_pending_ = 0;
  inbound_cache_.clear();
  device_cache_.clear();
  index_loaded_ = false;
  backup_in_flight_.clear();
  // Unlike in the constructor, an absent account is an error here: one was stored when this object
  // was built.
  auto acc = get("account");
  auto j = util::try_parse_json(std::string(acc.begin(), acc.end()));
  if (!j || !util::string_member(*j, "pickle")) throw CryptoError("damaged crypto store");
  account_ = std::make_unique<OlmAccount>(
      OlmAccount::unpickle(*util::string_member(*j, "pickle"), pickle_key_));
  device_keys_uploaded_ = util::bool_member(*j, "uploaded").value_or(false);
  load_tracked();
  if (!tracked_.count(user_id_)) tracked_[user_id_] = true;
}

// An exception leaving a destructor would end the process, hence the catch. sodium_memzero is used
// because a plain memset on dying memory may be optimised away.
Machine::~Machine() {
  try {
    flush_seen();
  } catch (const std::exception&) {
    // A store that fails now loses only replay records of this run.
  }
  sodium_memzero(pickle_key_.data(), pickle_key_.size());
}

// Milliseconds since the Unix epoch, from now_ms_ when one is set, which lets a caller supply the
// clock that the backoff pauses run on.
std::int64_t Machine::now() const {
  if (now_ms_) return now_ms_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keys are scoped by user and device, so several machines can share one store. An absent value and
// an empty one look the same to callers.
std::vector<std::uint8_t> Machine::get(const std::string& key) {
  auto v = store_.get_custom_value("crypto.v1:" + key_of(user_id_, device_id_) + ":" + key);
  return v ? std::move(*v) : std::vector<std::uint8_t>{};
}

void Machine::put(const std::string& key, const Json& value) {
  put_text(key, util::dump_json(value));
}

void Machine::put_text(const std::string& key, std::string_view json) {
  // The counters written with each message and the replay records change
  // nothing a key check reads.
  if (key.rfind("outbound:", 0) != 0 && key.rfind("seen:", 0) != 0) ++share_revision_;
  store_.set_custom_value(
      "crypto.v1:" + key_of(user_id_, device_id_) + ":" + key,
      std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// The pickle and the upload flag share one record so that they cannot disagree. Call this after
// each change to account_ or the flag, or reload() brings back the older state.
void Machine::save_account() {
  put("account",
      Json{{"pickle", account_->pickle(pickle_key_)}, {"uploaded", device_keys_uploaded_}});
}

std::string Machine::sign_json(const Json& object) const {
  return account_->sign(util::canonical_json_for_signing(object));
}

Json Machine::signed_device_keys() const {
  Json keys = {{"user_id", user_id_},
               {"device_id", device_id_},
               {"algorithms", Json::array({kOlmAlgorithm, kMegolmAlgorithm})},
               {"keys",
                {{"curve25519:" + device_id_, identity_.curve25519},
                 {"ed25519:" + device_id_, identity_.ed25519}}}};
  // The right side of an assignment is evaluated first, so the signature is made over the object
  // before "signatures" is added to it.
  keys["signatures"][user_id_]["ed25519:" + device_id_] = sign_json(keys);
  return keys;
}

std::string Machine::new_request_id() { return "kivcrypto" + std::to_string(++request_counter_); }

// Every returned id with an in_flight_ entry must come back through mark_sent() or mark_failed().
// Until then no further key upload is built and the users of a pending query are not asked for
// again.
std::vector<OutgoingRequest> Machine::outgoing_requests() {
  sync_with_store();
  std::vector<OutgoingRequest> out;
  bool upload_in_flight = std::any_of(in_flight_.begin(), in_flight_.end(), [](const auto& kv) {
    return kv.second.first == OutgoingRequest::Kind::keys_upload;
  });
  if (!upload_in_flight) {
    // New keys are kept in the account before they leave; a failed upload
    // sends the same unpublished keys again.
    bool changed = false;
    std::size_t target = account_->max_one_time_keys() / 2;
    std::size_t unpublished = account_->one_time_keys().size();
    // A negative count means the server has not reported yet. If the device keys are already
    // uploaded, a full stock is assumed, so a restart does not generate keys needlessly.
    std::size_t on_server = server_otk_count_ >= 0 ? static_cast<std::size_t>(server_otk_count_)
                                                   : (device_keys_uploaded_ ? target : 0);
    // If the account holds at most 100 keys, the target is 50; with 30 on the server and 5
    // unpublished, 15 are made. The test also keeps the unsigned subtraction from wrapping.
    if (on_server + unpublished < target) {
      account_->generate_one_time_keys(target - on_server - unpublished);
      changed = true;
    }
    if (fallback_needed_ && account_->unpublished_fallback_key().empty()) {
      account_->generate_fallback_key();
      changed = true;
    }
    // Can be cleared before the upload succeeds: the key stays unpublished in the account, and the
    // loop below adds it to each upload until mark_sent() publishes it.
    fallback_needed_ = false;
    if (changed) store_.transaction([&] { save_account(); });
    Json body = Json::object();
    if (!device_keys_uploaded_) body["device_keys"] = signed_device_keys();
    auto sign_key = [&](const std::string& key, bool fallback) {
      Json k = {{"key", key}};
      // Set before signing, so the signature covers the fallback flag.
      if (fallback) k["fallback"] = true;
      k["signatures"][user_id_]["ed25519:" + device_id_] = sign_json(k);
      return k;
    };
    for (const auto& [id, key] : account_->one_time_keys())
      body["one_time_keys"]["signed_curve25519:" + id] = sign_key(key, false);
    for (const auto& [id, key] : account_->unpublished_fallback_key())
      body["fallback_keys"]["signed_curve25519:" + id] = sign_key(key, true);
    // An empty body means the device keys are uploaded and no key is waiting, so no request goes
    // out.
    if (!body.empty()) {
      OutgoingRequest r{new_request_id(),
                        OutgoingRequest::Kind::keys_upload,
                        "POST",
                        {"_matrix", "client", "v3", "keys", "upload"},
                        std::move(body)};
      in_flight_[r.id] = {r.kind, {}};
      out.push_back(std::move(r));
    }
  }
  // One query in flight per user.
  std::vector<std::string> users;
  // The mapped value is the outdated flag: true means the user's device list must be queried,
  // false that it is current.
  for (const auto& entry : tracked_) {
    const std::string& user = entry.first;
    if (!entry.second) continue;
    if (auto b = query_backoff_.find(user); b != query_backoff_.end() && now() < b->second.second)
      continue;
    bool busy = std::any_of(in_flight_.begin(), in_flight_.end(), [&](const auto& kv) {
      return kv.second.first == OutgoingRequest::Kind::keys_query && kv.second.second.count(user);
    });
    if (!busy) users.push_back(user);
  }
  if (!users.empty()) out.push_back(keys_query_for(users));
  // Wedged sessions: a new session, then an m.dummy so the peer learns it.
  if (!wedged_pending_.empty()) {
    std::vector<std::pair<std::string, std::string>> wanted(wedged_pending_.begin(),
                                                            wedged_pending_.end());
    // Moving the pairs to the claimed set keeps the next call from claiming for them again.
    wedged_claimed_.insert(wedged_pending_.begin(), wedged_pending_.end());
    wedged_pending_.clear();
    if (auto claim = missing_sessions_request_for(wanted)) out.push_back(std::move(*claim));
  }
  key_request_outgoing(out);
  if (!dummy_pending_.empty()) {
    std::vector<std::pair<std::string, std::string>> targets(dummy_pending_.begin(),
                                                             dummy_pending_.end());
    dummy_pending_.clear();
    auto [requests, report] = encrypt_to_devices(targets, "m.dummy", Json::object());
    for (auto& r : requests) out.push_back(std::move(r));
  }
  return out;
}

// Duplicate users collapse in the set. The request is registered as in flight here, so the caller
// only has to send it and report the result.
OutgoingRequest Machine::keys_query_for(const std::vector<std::string>& users) {
  sync_with_store();
  Json wanted = Json::object();
  std::set<std::string> set(users.begin(), users.end());
  // An empty array asks for all devices of the user.
  for (const auto& u : set) wanted[u] = Json::array();
  OutgoingRequest r{new_request_id(),
                    OutgoingRequest::Kind::keys_query,
                    "POST",
                    {"_matrix", "client", "v3", "keys", "query"},
                    Json{{"device_keys", wanted}}};
  // Remembers which state of the user this query will answer. If the generation is 3 now and 4
  // when the answer arrives, mark_sent() leaves the user outdated.
  for (const auto& u : set) in_flight_generation_[key_of(r.id, u)] = outdated_generation_[u];
  in_flight_[r.id] = {r.kind, set};
  return r;
}

// Only the in-flight notes are dropped. Keys stay unpublished, users outdated and backup entries
// pending, so later requests cover them again; a failed share is never recorded as delivered. An
// unknown id is harmless.
void Machine::mark_failed(const std::string& id) {
  pending_shares_.erase(id);
  backup_in_flight_.erase(id);
  auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return;
  for (const auto& u : it->second.second) in_flight_generation_.erase(key_of(id, u));
  in_flight_.erase(it);
}

// The entry is removed before the answer is handled, so reporting the same id twice does nothing
// the second time. Kind and users are copied first because the erase invalidates the iterator.
void Machine::mark_sent(const std::string& id, const Json& answer) {
  sync_with_store();
  auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return;
  const OutgoingRequest::Kind kind = it->second.first;
  const std::set<std::string> users = it->second.second;
  in_flight_.erase(it);
  store_.transaction([&] {
    switch (kind) {
      case OutgoingRequest::Kind::keys_upload: {
        // Must precede save_account(), or the stored pickle would still list these keys as
        // unpublished and a restart would send them again.
        account_->mark_keys_as_published();
        device_keys_uploaded_ = true;
        // Without the counts object the previous number stands; with it, a missing
        // signed_curve25519 entry means zero.
        if (const Json* counts = util::object_member(answer, "one_time_key_counts"))
          server_otk_count_ = util::int_member(*counts, "signed_curve25519").value_or(0);
        save_account();
        break;
      }
      case OutgoingRequest::Kind::keys_query: {
        ingest_query(answer, users);
        const Json* failures = util::object_member(answer, "failures");
        const Json* device_keys = util::object_member(answer, "device_keys");
        for (const auto& u : users) {
          auto g = in_flight_generation_.find(key_of(id, u));
          // A user the answer left out (their server failed) stays outdated
          // and is asked again after a growing pause.
          bool failed = !device_keys || !util::object_member(*device_keys, u) ||
                        (failures && failures->contains(server_of(u)));
          if (failed) {
            auto& [count, not_before] = query_backoff_[u];
            // The first failure waits 2 s, the second 4 s; the tenth would give 1024 s and is cut
            // to 600 s. Limiting the shift to 20 keeps the product well inside 64 bits however
            // long a server stays down.
            not_before =
                now() + std::min(kQueryBackoffMaxMs, kQueryBackoffMs << std::min(count, 20));
            ++count;
          } else {
            query_backoff_.erase(u);
          }
          // A change announced while the query was out keeps the user outdated.
          if (!failed && g != in_flight_generation_.end() && g->second == outdated_generation_[u] &&
              tracked_.count(u))
            tracked_[u] = false;
          if (g != in_flight_generation_.end()) in_flight_generation_.erase(g);
        }
        save_tracked();
        break;
      }
      case OutgoingRequest::Kind::keys_claim:
        ingest_claim(answer);
        break;
      case OutgoingRequest::Kind::keys_changes: {
        std::vector<std::string> changed, left;
        for (const char* name : {"changed", "left"})
          if (const Json* list = util::array_member(answer, name))
            for (const auto& u : *list)
              if (u.is_string()) (name[0] == 'c' ? changed : left).push_back(u.get<std::string>());
        for (const auto& u : changed)
          if (tracked_.count(u)) mark_outdated(u);
        // Handled after "changed", so a user named in both lists ends up untracked. The own user
        // is never dropped.
        for (const auto& u : left)
          if (u != user_id_) tracked_.erase(u);
        save_tracked();
        // Stored in the same transaction as the marks above, so the token cannot move forward
        // without the changes it stands for.
        if (const std::string* to = util::string_member(answer, "kiv_to"))
          set_device_list_token(*to);
        break;
      }
      case OutgoingRequest::Kind::backup_upload: {
        auto sent = backup_in_flight_.find(id);
        // reload() empties this map, so an upload confirmed after a rollback leaves its keys
        // pending and they are uploaded again.
        if (sent == backup_in_flight_.end()) break;
        load_index();
        // Only the keys noted for this upload are taken off; any that became pending since then
        // stay.
        for (const auto& k : sent->second) backup_pending_.erase(k);
        pending_dirty_ = true;
        flush_index();
        backup_in_flight_.erase(sent);
        break;
      }
      case OutgoingRequest::Kind::to_device: {
        auto share = pending_shares_.find(id);
        if (share == pending_shares_.end()) break;
        // Recipients are recorded only once the send is confirmed. If the room has moved to a new
        // session meanwhile, the ids differ and nothing is recorded, since these devices do not
        // hold the new key.
        if (Outbound* out = outbound(share->second.room_id);
            out && out->session.id() == share->second.session_id) {
          for (const auto& [u, devs] : share->second.devices)
            for (const auto& [d, curve] : devs) out->shared_with[u][d] = curve;
          save_outbound(*out);
        }
        pending_shares_.erase(share);
        break;
      }
    }
  });
}

// Returns the events in the order received, with each encrypted one replaced by its decrypted form
// where that works. Device list changes are applied before the events, so a key request in the
// same sync already sees an outdated list and can be deferred.
std::vector<Json> Machine::receive_sync_changes(
    std::vector<Json> to_device, const std::vector<std::string>& changed,
    const std::vector<std::string>& left, const std::map<std::string, std::int64_t>& counts,
    const std::optional<std::vector<std::string>>& fallback_types) {
  sync_with_store();
  store_.transaction([&] {
    flush_seen();
    for (const auto& u : changed)
      if (tracked_.count(u) || u == user_id_) mark_outdated(u);
    for (const auto& u : left)
      if (u != user_id_) tracked_.erase(u);
    save_tracked();
    // Before the first upload the counts are ignored. Afterwards a missing entry means the server
    // has none left, which makes outgoing_requests() top up.
    if (device_keys_uploaded_) {
      auto c = counts.find("signed_curve25519");
      server_otk_count_ = c == counts.end() ? 0 : c->second;
    }
    // An absent list says nothing and changes nothing; a list without signed_curve25519, even an
    // empty one, means the fallback key was used.
    if (fallback_types &&
        std::find(fallback_types->begin(), fallback_types->end(), "signed_curve25519") ==
            fallback_types->end() &&
        device_keys_uploaded_)
      fallback_needed_ = true;
    for (auto& ev : to_device) {
      // The Olm record marks what this machine decrypted; a peer must not
      // be able to send it along in the clear.
      if (ev.is_object()) ev.erase("kiv_olm");
      if (const std::string* t = ev.is_object() ? util::string_member(ev, "type") : nullptr;
          t && *t == "m.room_key_request") {
        // Caught per event, so one bad request does not roll back the whole sync.
        try {
          receive_room_key_request(ev);
        } catch (const CryptoError&) {
        }
        continue;
      }
      if (const std::string* t = ev.is_object() ? util::string_member(ev, "type") : nullptr;
          t && (*t == "m.room_key.withheld" || *t == "org.matrix.room_key.withheld")) {
        try {
          receive_withheld(ev);
        } catch (const CryptoError&) {
        }
        continue;
      }
      if (!ev.is_object() || !util::string_member(ev, "type") ||
          *util::string_member(ev, "type") != "m.room.encrypted")
        continue;
      try {
        ev = olm_decrypt_to_device(ev);
      } catch (const std::exception&) {
        // Left as received: undecryptable to-device events are dropped by readers.
      }
    }
    // Handling the events can mark users outdated, as a request from an unknown device does, so
    // the list is saved again. save_tracked() skips the write if nothing changed.
    save_tracked();
  });
  return to_device;
}

void Machine::load_tracked() {
  auto v = get("tracked");
  tracked_.clear();
  tracked_stored_.clear();
  // tracked_stored_ stays empty here, which no dumped object equals, so the next save always
  // writes.
  if (v.empty()) return;
  auto j = util::try_parse_json(std::string(v.begin(), v.end()));
  if (!j || !j->is_object()) throw CryptoError("damaged crypto store");
  for (auto it = j->begin(); it != j->end(); ++it)
    if (it->is_boolean()) tracked_[it.key()] = it->get<bool>();
  // The text is built from the parsed entries, not taken from the store, so that it matches what
  // save_tracked() would produce for the same map.
  Json kept = Json::object();
  for (const auto& [u, o] : tracked_) kept[u] = o;
  tracked_stored_ = util::dump_json(kept);
  tracked_stored_rollbacks_ = store_.database().rollbacks();
}

void Machine::save_tracked() {
  Json j = Json::object();
  for (const auto& [u, o] : tracked_) j[u] = o;
  std::string text = util::dump_json(j);
  const std::uint64_t rollbacks = store_.database().rollbacks();
  // Equal text alone is not enough: after a rollback the store may have lost the value that
  // tracked_stored_ describes, so it is written once more.
  if (text == tracked_stored_ && rollbacks == tracked_stored_rollbacks_) return;
  put("tracked", j);
  tracked_stored_ = std::move(text);
  tracked_stored_rollbacks_ = rollbacks;
}

}  // namespace kiv::matrix::crypto
