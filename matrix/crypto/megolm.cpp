// Megolm: outbound sessions per room with rotation, key sharing over Olm,
// inbound sessions bound to their sender, and replay checks on decrypt.
#include <algorithm>

#include "crypto/machine.hpp"
#include "crypto/machine_internal.hpp"
#include "crypto/room_key_policy.hpp"

namespace kiv::matrix::crypto {
namespace {

std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Replay records are stored 256 message indices to a record, so a decrypt reads and a flush
// rewrites only the slices it touches: index 600 belongs to bucket 2, which spans 512 to 767.
constexpr std::uint32_t kSeenBucket = 256;
constexpr std::size_t kSeenBatch = 256;
// An outbound session is pickled again after this many messages; in between
// its record keeps the last pickle and the next ratchet index, and a reload
// advances the ratchet to that index. A restart thus never reuses an index.
constexpr std::uint32_t kPickleEvery = 16;

}  // namespace

// Null means the key is not held, while a record that is there but cannot be read throws;
// store_inbound and backup_request catch that and carry on. The pointer belongs to inbound_cache_
// and dies when store_inbound puts another session in its slot, so it must not be kept across such
// a call.
Machine::Inbound* Machine::inbound(const std::string& room_id, const std::string& session_id) {
  std::string k = key_of(room_id, session_id);
  auto it = inbound_cache_.find(k);
  if (it != inbound_cache_.end()) return it->second.get();
  auto v = get("inbound:" + k);
  if (v.empty()) return nullptr;
  auto j = util::try_parse_json(text(v));
  const std::string* pickle = j ? util::string_member(*j, "pickle") : nullptr;
  if (!pickle) throw DecryptError("damaged session");
  auto in = std::make_unique<Inbound>(Inbound{room_id, session_id, j->value("sender_key", ""),
                                              j->value("ed25519", ""), j->value("sender_user", ""),
                                              j->value("imported", false),
                                              GroupInbound::unpickle(*pickle, pickle_key_)});
  in->forwarded = j->value("forwarded", false);
  return inbound_cache_.emplace(k, std::move(in)).first->second.get();
}

void Machine::save_inbound(const Inbound& in) {
  put("inbound:" + key_of(in.room_id, in.session_id),
      Json{{"pickle", in.session.pickle(pickle_key_)},
           {"sender_key", in.sender_key},
           {"ed25519", in.claimed_ed25519},
           {"sender_user", in.sender_user},
           {"imported", in.imported},
           {"forwarded", in.forwarded},
           {"room_id", in.room_id},
           {"session_id", in.session_id}});
  // The stored index must be in memory before anything is appended: flush_index writes the whole
  // list, so adding to an unloaded one would drop the sessions recorded earlier.
  load_index();
  std::string k = key_of(in.room_id, in.session_id);
  if (inbound_index_set_.insert(k).second) {
    inbound_index_.push_back(k);
    index_dirty_ = true;
  }
  // During a bulk import the caller flushes once at its end instead of rewriting the whole list
  // for each session.
  if (batching_ == 0) flush_index();
}

// Reads both lists once and then works from memory. A missing or unreadable record counts as an
// empty list; the set drops duplicates while the vector keeps the order of arrival.
void Machine::load_index() {
  if (index_loaded_) return;
  inbound_index_.clear();
  inbound_index_set_.clear();
  backup_pending_.clear();
  if (auto j = util::try_parse_json(text(get("inbound_index"))); j && j->is_array())
    for (const auto& e : *j)
      if (e.is_string() && inbound_index_set_.insert(e.get<std::string>()).second)
        inbound_index_.push_back(e.get<std::string>());
  if (auto j = util::try_parse_json(text(get("backup_pending"))); j && j->is_array())
    for (const auto& e : *j)
      if (e.is_string()) backup_pending_.insert(e.get<std::string>());
  index_loaded_ = true;
  index_dirty_ = pending_dirty_ = false;
}

// Each list is written whole, and only if it changed. The flags fall after both writes, so a put
// that throws leaves them raised for a later flush.
void Machine::flush_index() {
  if (index_dirty_) put("inbound_index", Json(inbound_index_));
  if (pending_dirty_) put("backup_pending", Json(backup_pending_));
  index_dirty_ = pending_dirty_ = false;
}

// Keeps `in` unless a session from the same sender with an earlier first
// index is already held; a session id claimed by another sender is refused.
bool Machine::store_inbound(Inbound in, bool from_backup) {
  Inbound* old = nullptr;
  try {
    old = inbound(in.room_id, in.session_id);
  } catch (const CryptoError&) {
    old = nullptr;  // a damaged record is replaced
  }
  if (old) {
    if (!old->imported && old->sender_key != in.sender_key) return false;
    // A Megolm ratchet runs only forward, so a lower first index opens more messages: when the key
    // is held from 10, an offer from 0 replaces it, while one from 10 or 12 is refused.
    if (old->session.first_known_index() <= in.session.first_known_index()) return false;
    // The replay records move to the new session, unwritten buckets included, or indices seen
    // since the last flush would be forgotten.
    in.seen = std::move(old->seen);
    in.loaded_buckets = std::move(old->loaded_buckets);
    in.dirty_buckets = std::move(old->dirty_buckets);
    // seen_dirty_ holds raw pointers, and the old session is destroyed when its cache slot is
    // overwritten below. The new address is entered once the replacement is on the heap.
    seen_dirty_.erase(old);
    // The import contributes only the longer ratchet here. The sender fields stay first-hand, so
    // decrypt_room_event goes on requiring the exact sending user.
    if (!old->imported && in.imported) {
      in.sender_key = old->sender_key;
      in.claimed_ed25519 = old->claimed_ed25519;
      in.sender_user = old->sender_user;
      in.imported = false;
      in.forwarded = old->forwarded;
    }
  }
  std::string k = key_of(in.room_id, in.session_id);
  auto owned = std::make_unique<Inbound>(std::move(in));
  load_index();
  // A key the backup gave us is in it already; every other new key goes there.
  if (!from_backup && !get("backup").empty() && backup_pending_.insert(k).second)
    pending_dirty_ = true;
  save_inbound(*owned);
  if (!owned->dirty_buckets.empty()) seen_dirty_.insert(owned.get());
  inbound_cache_[k] = std::move(owned);
  return true;
}

// Takes the decrypted payload of an Olm message and files its Megolm session as first-hand: the
// sender, its curve25519 key and the ed25519 key named in the payload are what decrypt_room_event
// later compares events and devices with. Content with a missing field, another algorithm, a bad
// key or an id that does not fit the key is dropped without an error.
void Machine::receive_room_key(const Json& payload, const std::string& sender,
                               const std::string& sender_key) {
  const Json& content = payload["content"];
  const std::string* alg = util::string_member(content, "algorithm");
  const std::string* room = util::string_member(content, "room_id");
  const std::string* sid = util::string_member(content, "session_id");
  const std::string* key = util::string_member(content, "session_key");
  if (!alg || *alg != kMegolmAlgorithm || !room || !sid || !key) return;
  try {
    auto session = GroupInbound::from_session_key(*key);
    if (session.id() != *sid) return;
    store_inbound(Inbound{*room, *sid, sender_key, payload["keys"]["ed25519"].get<std::string>(),
                          sender, false, std::move(session)});
  } catch (const CryptoError&) {
  }
}

// Outbound sessions are written in the same transaction as each message they
// encrypt, and their recipients with each share: a restarted machine goes on
// with the next ratchet index and re-shares nothing.
Machine::Outbound* Machine::outbound(const std::string& room_id) {
  // Null stands for no session as well as for a record that cannot be used, and share_room_key
  // answers both by creating a new one. The pointer is valid until the cache entry is erased.
  auto it = outbound_cache_.find(room_id);
  if (it != outbound_cache_.end()) return it->second.get();
  auto v = get("outbound:" + room_id);
  if (v.empty()) return nullptr;
  auto j = util::try_parse_json(text(v));
  // "ratchet" with "index" is the current form; a program that knows only
  // "pickle" finds none there and starts a new session rather than reuse an index.
  const std::string* ratchet = j ? util::string_member(*j, "ratchet") : nullptr;
  const auto index = j ? util::uint_member(*j, "index") : std::nullopt;
  const std::string* pickle = ratchet ? ratchet : j ? util::string_member(*j, "pickle") : nullptr;
  if (!pickle || (ratchet && !index)) return nullptr;  // damaged: the next share starts anew
  std::unique_ptr<Outbound> out;
  try {
    out = std::make_unique<Outbound>(Outbound{room_id,
                                              GroupOutbound::unpickle(*pickle, pickle_key_),
                                              util::int_member(*j, "created_ms").value_or(0),
                                              util::int_member(*j, "messages").value_or(0),
                                              j->value("history_visibility", ""),
                                              {},
                                              {}});
    out->pickle = *pickle;
    out->pickled_index = out->session.message_index();
    if (ratchet) {
      // save_outbound lets the index run at most 15 past the pickle, so a larger gap, or an index
      // behind the pickle, means the record does not fit together. With a pickle at 32 and an
      // index of 37, five throwaway encryptions bring the ratchet to 37.
      if (*index < out->pickled_index || *index - out->pickled_index >= kPickleEvery)
        return nullptr;
      // Each encryption moves the ratchet on by one index.
      while (out->session.message_index() < *index) out->session.encrypt("{}");
    }
  } catch (const CryptoError&) {
    return nullptr;
  }
  // outbound_used_ remembers the next index even after the session has left the cache. If it says
  // 8 and the stored record reaches only 7, index 7 has already encrypted a message, so the record
  // is turned down and the next share makes a new session.
  if (auto used = outbound_used_.find(room_id); used != outbound_used_.end() &&
                                                used->second.first == out->session.id() &&
                                                used->second.second > out->session.message_index())
    return nullptr;  // the store fell behind what was encrypted: never reuse those indices
  // Recipients live in a record of their own (written with each share), or in
  // the session's record as older versions wrote it.
  std::optional<Json> apart;
  if (j->value("recipients_apart", false)) {
    // The record must name this session: a list left from an earlier one would make devices look
    // as if they held a key they never got.
    auto r = get("outbound_recipients:" + room_id);
    apart = r.empty() ? std::nullopt : util::try_parse_json(text(r));
    if (!apart || !apart->is_object() || apart->value("session_id", "") != out->session.id())
      apart = Json::object();  // unknown recipients: the next share reaches them all again
    // From here `j` is whichever record holds the recipients, so the same reads serve both
    // layouts.
    j = std::move(apart);
  }
  if (const Json* with = util::object_member(*j, "shared_with"))
    for (auto u = with->begin(); u != with->end(); ++u)
      if (u->is_object())
        for (auto d = u->begin(); d != u->end(); ++d)
          if (d->is_string()) out->shared_with[u.key()][d.key()] = d->get<std::string>();
  // Skipping a malformed pair is harmless to the logic: a trusted set that lost an entry no longer
  // matches and makes the next share rotate, and a lost withheld entry only repeats the notice.
  for (auto [name, set] : {std::pair{"trusted", &out->trusted}, {"withheld", &out->withheld}})
    if (const Json* list = util::array_member(*j, name))
      for (const auto& t : *list)
        if (t.is_array() && t.size() == 2 && t[0].is_string() && t[1].is_string())
          set->emplace(t[0].get<std::string>(), t[1].get<std::string>());
  return outbound_cache_.emplace(room_id, std::move(out)).first->second.get();
}

// The ratchet is pickled again only when the recipients are written, when there is no pickle yet
// or when 16 indices have passed: with a pickle at 32, indices 33 to 47 reuse it and 48 makes a
// new one. outbound() accepts only gaps below 16, so both must keep using kPickleEvery. The test
// for a smaller index comes before the unsigned subtraction, which would wrap round.
void Machine::save_outbound(Outbound& out, bool recipients) {
  const std::uint32_t index = out.session.message_index();
  if (recipients || out.pickle.empty() || index < out.pickled_index ||
      index - out.pickled_index >= kPickleEvery) {
    out.pickle = out.session.pickle(pickle_key_);
    out.pickled_index = index;
  }
  // Written with each message: built as text, the pickle is base64.
  std::string record = "{\"created_ms\":" + std::to_string(out.created_ms) +
                       ",\"history_visibility\":" + util::dump_json(Json(out.history_visibility)) +
                       ",\"index\":" + std::to_string(index) +
                       ",\"messages\":" + std::to_string(out.messages) + ",\"ratchet\":\"";
  record += out.pickle;
  record += "\",\"recipients_apart\":true}";
  put_text("outbound:" + out.room_id, record);
  if (!recipients) return;
  Json trusted = Json::array(), withheld = Json::array();
  for (const auto& [u, d] : out.trusted) trusted.push_back(Json::array({u, d}));
  for (const auto& [u, d] : out.withheld) withheld.push_back(Json::array({u, d}));
  Json with = Json::object();
  for (const auto& [u, devs] : out.shared_with)
    for (const auto& [d, curve] : devs) with[u][d] = curve;
  put("outbound_recipients:" + out.room_id, Json{{"session_id", out.session.id()},
                                                 {"shared_with", std::move(with)},
                                                 {"trusted", std::move(trusted)},
                                                 {"withheld", std::move(withheld)}});
}

// A bucket is written whole, so its earlier indices must be in `seen` along with the new ones;
// decrypt_room_event ensures that by loading a bucket before it adds to it. All sessions go in one
// transaction, and the set and the counter are reset only after it has returned.
void Machine::flush_seen() {
  if (seen_dirty_.empty()) return;
  store_.transaction([&] {
    for (Inbound* in : seen_dirty_) {
      for (std::uint32_t bucket : in->dirty_buckets) {
        Json j = Json::object();
        for (auto it = in->seen.lower_bound(bucket * kSeenBucket);
             it != in->seen.end() && it->first < (bucket + 1) * kSeenBucket; ++it)
          j[std::to_string(it->first)] = it->second;
        put("seen:" + key_of(in->room_id, in->session_id) + ":" + std::to_string(bucket), j);
      }
      in->dirty_buckets.clear();
    }
  });
  seen_dirty_.clear();
  seen_pending_ = 0;
}

void Machine::flush() { flush_seen(); }

// Drops only the sending side: encrypt_room_event fails until share_room_key has made a new
// session, while the inbound copy stays and keeps this device's own earlier messages readable.
void Machine::discard_outbound_session(const std::string& room_id) {
  sync_with_store();
  outbound_cache_.erase(room_id);
  share_checks_.erase(room_id);
  store_.transaction([&] {
    store_.remove_custom_value("crypto.v1:" + key_of(user_id_, device_id_) +
                               ":outbound:" + room_id);
    store_.remove_custom_value("crypto.v1:" + key_of(user_id_, device_id_) +
                               ":outbound_recipients:" + room_id);
  });
}

std::optional<std::string> Machine::outbound_session_id(const std::string& room_id) {
  sync_with_store();
  Outbound* out = outbound(room_id);
  if (!out) return std::nullopt;
  return out->session.id();
}

// Works from cheap to costly. A remembered check may settle it at once; otherwise the devices are
// sorted into recipients and refused, and if the session already fits them nothing is written.
// Only then does a transaction rotate if needed, prepare withheld notices and encrypt the key for
// devices with an Olm session. Devices without one stay out of shared_with, so calling again after
// a session claim reaches them.
std::vector<OutgoingRequest> Machine::share_room_key(const std::string& room_id,
                                                     const std::vector<std::string>& users,
                                                     const RoomSettings& settings) {
  sync_with_store();
  // Rotation is decided only when sharing: encrypt_room_event counts messages but checks no limit,
  // so callers must share before they send. With the default of 100, the share after the hundredth
  // message finds the session due.
  const auto due = [&](const Outbound& o) {
    return o.messages >= settings.rotation_period_msgs ||
           now() - o.created_ms >= settings.rotation_period_ms ||
           o.history_visibility != settings.history_visibility;
  };
  // The user lists are compared element by element, so the same users in another order miss this
  // shortcut and take the full check below.
  if (auto c = share_checks_.find(room_id); c != share_checks_.end()) {
    const ShareCheck& check = c->second;
    Outbound* known = check.revision == share_revision_ && check.users == users &&
                              check.history_visibility == settings.history_visibility
                          ? outbound(room_id)
                          : nullptr;
    if (known && known->session.id() == check.session_id && !due(*known)) return {};
    share_checks_.erase(c);
  }
  std::map<std::string, std::map<std::string, std::string>> recipients;
  std::set<DeviceRef> trusted;
  // Devices refused the key are told so (m.room_key.withheld), once per session.
  std::map<DeviceRef, const char*> refused;
  const bool own_identity = identity(user_id_).has_value();
  for (const auto& u : users)
    for (const auto& [id, d] : load_devices(u)) {
      // This device gets its own copy directly through store_inbound when the session is created.
      if (u == user_id_ && id == device_id_) continue;
      if (!may_receive_room_key(d)) {
        if (d.trust == LocalTrust::blacklisted && !d.deleted && !d.keys_changed)
          refused[{u, id}] = "m.blacklisted";
        continue;
      }
      if (u == user_id_ && own_identity) {
        // Own devices the self-signing key has not signed get no room key; a
        // confirmation changes the recipients' trust, so a new key follows.
        if (!device_confirmed(u, id)) {
          refused[{u, id}] = "m.unverified";
          continue;
        }
        trusted.emplace(u, id);
      }
      // The curve25519 key is kept beside the id, so a device that returns under the same id with
      // another key counts as a different recipient.
      recipients[u][id] = d.curve25519;
      if (counts_as_trusted_recipient(d)) trusted.emplace(u, id);
    }
  std::vector<OutgoingRequest> out;
  Outbound* known = outbound(room_id);
  if (known && !due(*known) && known->trusted == trusted &&
      std::all_of(refused.begin(), refused.end(),
                  [&](const auto& r) { return known->withheld.count(r.first) > 0; })) {
    // The common case: the same devices as last time, all holding the key.
    std::size_t count = 0;
    bool same = true;
    for (const auto& [u, devs] : recipients) {
      auto su = known->shared_with.find(u);
      for (const auto& [d, curve] : devs) {
        ++count;
        if (su == known->shared_with.end()) {
          same = false;
          break;
        }
        auto sd = su->second.find(d);
        if (sd == su->second.end() || sd->second != curve) same = false;
      }
      if (!same) break;
    }
    // When `same` holds, each current recipient has the key; equal totals then also rule out a
    // former holder who has left. With 3 recipients and 4 holders one is no longer entitled, and
    // the transaction below rotates.
    std::size_t held = 0;
    for (const auto& [u, devs] : known->shared_with) held += devs.size();
    if (same && count == held) {
      share_checks_[room_id] =
          ShareCheck{users, known->session.id(), settings.history_visibility, share_revision_};
      return out;
    }
  }
  store_.transaction([&] {
    Outbound* current = outbound(room_id);
    // A changed trusted set rotates as well, whether a device gained or lost trust, as any
    // difference makes the sets unequal.
    bool rotate = !current || current->messages >= settings.rotation_period_msgs ||
                  now() - current->created_ms >= settings.rotation_period_ms ||
                  current->history_visibility != settings.history_visibility ||
                  current->trusted != trusted;
    if (current && !rotate)
      // Anyone who had the key and may no longer read the room forces a new one.
      for (const auto& [u, devs] : current->shared_with)
        for (const auto& [d, curve] : devs) {
          auto ru = recipients.find(u);
          if (ru == recipients.end() || !ru->second.count(d) || ru->second.at(d) != curve)
            rotate = true;
        }
    if (rotate) {
      // emplace does not overwrite, so the old entry has to go before the new session can take its
      // slot.
      outbound_cache_.erase(room_id);
      auto fresh = std::make_unique<Outbound>(Outbound{
          room_id, GroupOutbound::create(), now(), 0, settings.history_visibility, {}, {}});
      // The inbound copy is made before the first message is encrypted; without it this device
      // could not read what it sends.
      auto own = GroupInbound::from_session_key(fresh->session.session_key());
      std::string sid = fresh->session.id();
      store_inbound(Inbound{room_id, sid, identity_.curve25519, identity_.ed25519, user_id_, false,
                            std::move(own)});
      current = outbound_cache_.emplace(room_id, std::move(fresh)).first->second.get();
    }
    current->trusted = trusted;
    Json withheld = Json::object();
    // insert tells whether the device was already notified for this session; a rotated session
    // starts with an empty set and notifies again.
    for (const auto& [device, code] : refused)
      if (current->withheld.insert(device).second)
        withheld[device.first][device.second] = {
            {"algorithm", kMegolmAlgorithm},
            {"room_id", room_id},
            {"session_id", current->session.id()},
            {"sender_key", identity_.curve25519},
            {"code", code},
            {"reason", std::string(code) == "m.unverified" ? "This device is not confirmed"
                                                           : "This device is blocked"}};
    if (!withheld.empty()) {
      OutgoingRequest r = to_device_request("m.room_key.withheld", std::move(withheld));
      out.push_back(std::move(r));
    }
    save_outbound(*current);
    std::vector<std::pair<std::string, std::string>> targets;
    for (const auto& [u, devs] : recipients)
      for (const auto& [d, curve] : devs) {
        // Looking up the id is enough here: a holder whose curve25519 key changed has already
        // forced a rotation, which left shared_with empty.
        auto su = current->shared_with.find(u);
        if (su != current->shared_with.end() && su->second.count(d)) continue;
        if (has_session(curve)) targets.emplace_back(u, d);
      }
    // Devices already waiting on an earlier share of this session are left out;
    // a failed share is dropped from here, so its devices are tried again.
    const std::string sid = current->session.id();
    for (const auto& pending : pending_shares_)
      if (const auto& share = pending.second; share.room_id == room_id && share.session_id == sid)
        std::erase_if(targets, [&](const auto& t) {
          auto pu = share.devices.find(t.first);
          return pu != share.devices.end() && pu->second.count(t.second);
        });
    if (targets.empty()) return;
    Json content = {{"algorithm", kMegolmAlgorithm},
                    {"room_id", room_id},
                    {"session_id", current->session.id()},
                    {"session_key", current->session.session_key()}};
    auto [requests, report] = encrypt_to_devices(targets, "m.room_key", content);
    // Which devices each request covers, applied once it is sent.
    for (auto& r : requests) {
      std::map<std::string, std::map<std::string, std::string>> covered;
      for (auto u = r.body["messages"].begin(); u != r.body["messages"].end(); ++u)
        for (auto d = u->begin(); d != u->end(); ++d)
          covered[u.key()][d.key()] = recipients[u.key()][d.key()];
      pending_shares_[r.id] = {room_id, sid, std::move(covered)};
      out.push_back(std::move(r));
    }
  });
  return out;
}

// Needs a session from share_room_key and throws without one. The ratchet moves first, then the
// new state is written, and the event is returned only once that write has succeeded; an index
// that went out unrecorded could otherwise be used twice after a restart.
Json Machine::encrypt_room_event(const std::string& room_id, const std::string& type,
                                 const Json& content) {
  sync_with_store();
  Outbound* out = outbound(room_id);
  if (!out) throw CryptoError("room key not shared");
  // The room id is encrypted along with the content, and decrypt_room_event refuses a payload
  // whose room differs, so an event cannot be passed off in another room.
  Json payload = {{"type", type}, {"content", content}, {"room_id", room_id}};
  Json result = {{"algorithm", kMegolmAlgorithm},
                 {"sender_key", identity_.curve25519},
                 {"session_id", out->session.id()},
                 {"device_id", device_id_}};
  result["ciphertext"] = out->session.encrypt(util::dump_json(payload));
  ++out->messages;
  // Noted before the write: if that fails, outbound() finds the stored record behind this index
  // and does not revive it.
  outbound_used_[room_id] = {out->session.id(), out->session.message_index()};
  try {
    store_.transaction([&] { save_outbound(*out, /*recipients=*/false); });
  } catch (...) {
    // Not kept: this index must not go out, and the next share starts afresh.
    outbound_cache_.erase(room_id);
    throw;
  }
  // The relation is repeated outside the ciphertext, where the homeserver can read it.
  if (const Json* rel = util::object_member(content, "m.relates_to")) result["m.relates_to"] = *rel;
  return result;
}

std::optional<std::string> Machine::withheld_code(const std::string& room_id,
                                                  const std::string& session_id) {
  auto notice = withheld_notice(room_id, session_id);
  if (!notice) return std::nullopt;
  return std::move(notice->code);
}

std::optional<Machine::WithheldNotice> Machine::withheld_notice(const std::string& room_id,
                                                                const std::string& session_id) {
  auto v = get("withheld:" + key_of(room_id, session_id));
  if (v.empty()) return std::nullopt;
  auto j = util::try_parse_json(text(v));
  const std::string* code = j ? util::string_member(*j, "code") : nullptr;
  const std::string* sender = j ? util::string_member(*j, "sender") : nullptr;
  if (!code) return std::nullopt;
  return WithheldNotice{*code, sender ? *sender : std::string()};
}

// Notices are kept per room and session, a later one replacing an earlier. Incomplete ones, those
// for other algorithms and those with a code over 64 bytes are dropped.
void Machine::receive_withheld(const Json& event) {
  const Json* content = util::object_member(event, "content");
  const std::string* sender = util::string_member(event, "sender");
  if (!content || !sender) return;
  const std::string* alg = util::string_member(*content, "algorithm");
  const std::string* room = util::string_member(*content, "room_id");
  const std::string* sid = util::string_member(*content, "session_id");
  const std::string* code = util::string_member(*content, "code");
  if (!alg || *alg != kMegolmAlgorithm || !room || !sid || !code || code->size() > 64) return;
  // A key held already stays readable whatever a later notice says.
  if (inbound(*room, *sid)) return;
  put("withheld:" + key_of(*room, *sid), Json{{"code", *code}, {"sender", *sender}});
}

bool Machine::has_room_key(const std::string& room_id, const std::string& session_id) {
  sync_with_store();
  return inbound(room_id, session_id) != nullptr;
}

// A failure becomes nullopt, but side effects remain: a missing key is still requested from the
// own devices.
std::optional<DecryptedRoomEvent> Machine::try_decrypt_room_event(const std::string& room_id,
                                                                  const Json& event) {
  try {
    return decrypt_room_event(room_id, event);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Finds the session, ties it to the sender, decrypts, checks the payload and its room, and only
// then touches the replay record. Because that entry comes last, an event that fails an earlier
// check leaves nothing in `seen` and cannot block the genuine message at the same index.
DecryptedRoomEvent Machine::decrypt_room_event(const std::string& room_id, const Json& event) {
  sync_with_store();
  const Json* content = util::object_member(event, "content");
  const std::string* sender = util::string_member(event, "sender");
  if (!content || !sender) throw DecryptError("malformed event");
  const std::string* alg = util::string_member(*content, "algorithm");
  if (!alg || *alg != kMegolmAlgorithm) throw DecryptError("unsupported algorithm");
  const std::string* sid = util::string_member(*content, "session_id");
  const std::string* ciphertext = util::string_member(*content, "ciphertext");
  if (!sid || !ciphertext) throw DecryptError("malformed event");
  Inbound* in = inbound(room_id, *sid);
  if (!in) {
    // Our other devices may hold the key: ask them (once, then with back-off).
    const std::string* sk = util::string_member(*content, "sender_key");
    request_room_key(room_id, *sid, sk ? *sk : std::string());
    if (withheld_code(room_id, *sid)) throw DecryptError("room key withheld");
    throw DecryptError("unknown session");
  }
  if (!in->imported && in->sender_user != *sender) throw DecryptError("sender mismatch");
  if (in->imported) {
    // An imported key names only the sending device's curve25519 key: a
    // sender whose devices are known must own it.
    const auto& devs = load_devices(*sender);
    if (!devs.empty() && std::none_of(devs.begin(), devs.end(), [&](const auto& kv) {
          return kv.second.curve25519 == in->sender_key;
        }))
      throw DecryptError("sender mismatch");
  }
  if (const std::string* sk = util::string_member(*content, "sender_key");
      sk && !in->sender_key.empty() && *sk != in->sender_key)
    throw DecryptError("sender mismatch");
  GroupPlaintext plain;
  try {
    plain = in->session.decrypt(*ciphertext);
  } catch (const CryptoError& e) {
    throw DecryptError(e.what());
  }
  auto payload = util::try_parse_json(plain.text);
  if (!payload || !payload->is_object()) throw DecryptError("malformed payload");
  const std::string* type = util::string_member(*payload, "type");
  const Json* inner = util::object_member(*payload, "content");
  const std::string* room = util::string_member(*payload, "room_id");
  if (!type || !inner) throw DecryptError("malformed payload");
  if (!room || *room != room_id) throw DecryptError("room mismatch");

  // The same index under another event id is a replay.
  std::string event_id = event.value("event_id", "");
  std::uint32_t bucket = plain.message_index / kSeenBucket;
  // The stored bucket is merged before the lookup, or a replay of a message read before a restart
  // would go unnoticed. It is marked as loaded even when nothing was stored, which spares later
  // reads.
  if (!in->loaded_buckets.count(bucket)) {
    auto stored = get("seen:" + key_of(room_id, *sid) + ":" + std::to_string(bucket));
    if (auto j = util::try_parse_json(text(stored)); j && j->is_object())
      for (auto it = j->begin(); it != j->end(); ++it)
        if (it->is_string())
          in->seen.emplace(static_cast<std::uint32_t>(std::stoul(it.key())),
                           it->get<std::string>());
    in->loaded_buckets.insert(bucket);
  }
  auto seen = in->seen.find(plain.message_index);
  if (seen != in->seen.end()) {
    if (seen->second != event_id) throw DecryptError("replayed message");
  } else {
    in->seen.emplace(plain.message_index, event_id);
    in->dirty_buckets.insert(bucket);
    seen_dirty_.insert(in);
    if (++seen_pending_ >= kSeenBatch) flush_seen();
  }

  DecryptedRoomEvent out;
  out.event = event;
  out.event["type"] = *type;
  out.event["content"] = *inner;
  // A relation inside the ciphertext wins; the outer copy only fills in when the content has none.
  if (const Json* rel = util::object_member(*content, "m.relates_to");
      rel && !inner->contains("m.relates_to"))
    out.event["content"]["m.relates_to"] = *rel;
  out.sender_key = in->sender_key;
  out.claimed_ed25519 = in->claimed_ed25519;
  // Both the curve25519 key and the claimed ed25519 key must match a known device. Otherwise, as
  // with an imported key that came without an ed25519 key, the event is still returned but names
  // no sending device and counts as unverified.
  for (const auto& [id, d] : load_devices(*sender))
    if (!in->sender_key.empty() && d.curve25519 == in->sender_key &&
        d.ed25519 == in->claimed_ed25519) {
      out.sender_device = d.device_id;
      // A forwarded key is only as good as the device that passed it on.
      out.verified_device = d.trust == LocalTrust::verified && !in->forwarded;
    }
  out.forwarded = in->forwarded;
  return out;
}

}  // namespace kiv::matrix::crypto
