// The machine's side of the server-side key backup: which room keys still go
// up, their encrypted form, and the import of what the backup holds.
#include "crypto/backup.hpp"
#include "crypto/machine.hpp"
#include "crypto/machine_internal.hpp"

namespace kiv::matrix::crypto {

// Stores the backup record and, in the same transaction, queues what it should receive. The old
// record is read before put replaces it, because a changed version queues the whole session index
// even when `existing` is false. The queue is a set, so keys already waiting are not doubled.
// Clearing the batches in flight lets backup_request take their keys again for this version.
void Machine::enable_backup(const BackupState& backup, bool existing) {
  sync_with_store();
  store_.transaction([&] {
    auto old = backup_state();
    put("backup", Json{{"version", backup.version}, {"public_key", backup.public_key}});
    load_index();
    // Another backup version holds none of our keys yet.
    if (existing || (old && old->version != backup.version)) {
      backup_pending_.insert(inbound_index_.begin(), inbound_index_.end());
      pending_dirty_ = true;
    }
    flush_index();
  });
  backup_in_flight_.clear();
}

// Without the record store_inbound queues nothing more and backup_request returns none. The
// emptied queue is written too, so a restart does not bring it back.
void Machine::disable_backup() {
  sync_with_store();
  store_.transaction([&] {
    store_.remove_custom_value("crypto.v1:" + key_of(user_id_, device_id_) + ":backup");
    load_index();
    backup_pending_.clear();
    pending_dirty_ = true;
    flush_index();
  });
  backup_in_flight_.clear();
}

std::optional<BackupState> Machine::backup_state() {
  auto v = get("backup");
  if (v.empty()) return std::nullopt;
  auto j = util::try_parse_json(std::string(v.begin(), v.end()));
  const std::string* version = j ? util::string_member(*j, "version") : nullptr;
  const std::string* key = j ? util::string_member(*j, "public_key") : nullptr;
  if (!version || !key) return std::nullopt;
  return BackupState{*version, *key};
}

// Keys travelling in an unanswered batch are counted as well, since backup_request leaves them in
// the queue.
std::size_t Machine::backup_pending_count() {
  sync_with_store();
  load_index();
  return backup_pending_.size();
}

std::optional<OutgoingRequest> Machine::backup_request(std::size_t max_keys) {
  sync_with_store();
  auto backup = backup_state();
  if (!backup) return std::nullopt;
  load_index();
  // Keys of batches still in flight are passed over, so successive calls give disjoint batches:
  // with 2500 keys queued and a limit of 1000 they hold 1000, 1000 and 500, and a fourth call
  // returns none.
  std::set<std::string> busy;
  for (const auto& [id, keys] : backup_in_flight_) busy.insert(keys.begin(), keys.end());
  Json rooms = Json::object();
  std::vector<std::string> taken;
  std::vector<std::string> gone;
  for (const auto& k : backup_pending_) {
    if (taken.size() >= max_keys) break;
    if (busy.count(k)) continue;
    auto bar = k.find('|');
    Inbound* in = nullptr;
    try {
      in = bar == std::string::npos ? nullptr : inbound(k.substr(0, bar), k.substr(bar + 1));
    } catch (const CryptoError&) {
      in = nullptr;
    }
    if (!in) {
      // Entries with no loadable session are only collected here; erasing them now would
      // invalidate the iterator of the running loop.
      gone.push_back(k);
      continue;
    }
    // Exported at the earliest index held, so the backup can open whatever this session can.
    const std::uint32_t first = in->session.first_known_index();
    Json plain = {{"algorithm", kMegolmAlgorithm},
                  {"forwarding_curve25519_key_chain", Json::array()},
                  {"sender_key", in->sender_key},
                  {"sender_claimed_keys", {{"ed25519", in->claimed_ed25519}}},
                  {"session_key", in->session.export_at(first)}};
    rooms[in->room_id]["sessions"][in->session_id] = {
        {"first_message_index", first},
        {"forwarded_count", in->imported ? 1 : 0},
        {"is_verified", false},
        {"session_data", encrypt_for_backup(backup->public_key, plain)}};
    taken.push_back(k);
  }
  if (!gone.empty()) {
    for (const auto& k : gone) backup_pending_.erase(k);
    pending_dirty_ = true;
    store_.transaction([&] { flush_index(); });
  }
  if (taken.empty()) return std::nullopt;
  OutgoingRequest r{new_request_id(),
                    OutgoingRequest::Kind::backup_upload,
                    "PUT",
                    {"_matrix", "client", "v3", "room_keys", "keys"},
                    Json{{"rooms", std::move(rooms)}},
                    {{"version", backup->version}}};
  in_flight_[r.id] = {r.kind, {}};
  // The keys are noted against the request but stay in backup_pending_, so a batch that is never
  // answered loses none of them.
  backup_in_flight_[r.id] = std::move(taken);
  return r;
}

Machine::ImportResult Machine::import_backup(const Json& answer, const BackupKey& key) {
  sync_with_store();
  ImportResult r;
  const Json* rooms = util::object_member(answer, "rooms");
  if (!rooms) throw CryptoError("malformed backup");
  store_.transaction([&] {
    // While batching_ is above zero save_inbound leaves the index unwritten, and the one
    // flush_index at the end covers all sessions. The guard lowers the count on exceptions too.
    ++batching_;
    struct Done {
      int& n;
      ~Done() { --n; }
    } done{batching_};
    for (auto room = rooms->begin(); room != rooms->end(); ++room) {
      const Json* sessions = util::object_member(*room, "sessions");
      if (!sessions) continue;
      for (auto s = sessions->begin(); s != sessions->end(); ++s) {
        ++r.total;
        const Json* data = util::object_member(*s, "session_data");
        if (!data) continue;
        Json plain;
        try {
          plain = key.decrypt(*data);
        } catch (const CryptoError&) {
          continue;
        }
        const std::string* alg = util::string_member(plain, "algorithm");
        const std::string* session_key = util::string_member(plain, "session_key");
        const std::string* sender_key = util::string_member(plain, "sender_key");
        if (!alg || *alg != kMegolmAlgorithm || !session_key || !sender_key) continue;
        std::string claimed;
        if (const Json* ck = util::object_member(plain, "sender_claimed_keys"))
          if (const std::string* ed = util::string_member(*ck, "ed25519")) claimed = *ed;
        try {
          auto session = GroupInbound::import(*session_key);
          // The id comes from the key itself and must be the one the entry is filed under.
          if (session.id() != s.key()) continue;
          // Filed as imported with no sending user; the last argument keeps it out of the upload
          // queue. A session already held from the same or an earlier index is refused, so
          // `imported` can stay below `total`.
          if (store_inbound(
                  Inbound{room.key(), s.key(), *sender_key, claimed, "", true, std::move(session)},
                  true))
            ++r.imported;
        } catch (const CryptoError&) {
          continue;
        }
      }
    }
    flush_index();
  });
  return r;
}

}  // namespace kiv::matrix::crypto
