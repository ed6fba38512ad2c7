// End-to-end encryption: device and one-time keys, cross-signing keys and
// signatures, to-device messages and the server-side key backup.
#include "rooms_core.hpp"
#include "router.hpp"

#include <algorithm>

namespace kiv::testserver {

namespace {

// Signatures others uploaded are merged into the object's own.
void merge_signatures(json& target, const json& signed_obj) {
  // Returns before target is touched, so an object without signatures does not gain an empty
  // "signatures" entry.
  if (!signed_obj.contains("signatures") || !signed_obj["signatures"].is_object()) return;
  // operator[] adds a null entry when target has no signatures yet, and the next line turns that
  // into an object.
  json& sigs = target["signatures"];
  if (!sigs.is_object()) sigs = json::object();
  for (auto u = signed_obj["signatures"].begin(); u != signed_obj["signatures"].end(); ++u) {
    if (!u.value().is_object()) continue;
    // Merges per user and key id, and the incoming value wins. Stored {A: {k1: x}} with incoming
    // {A: {k1: y}, B: {k2: z}} becomes {A: {k1: y}, B: {k2: z}}.
    for (auto k = u.value().begin(); k != u.value().end(); ++k) sigs[u.key()][k.key()] = k.value();
  }
}

// Gives the public part of a cross-signing key's first key id, which is how signature uploads name
// such a key. A key that was not uploaded yet gives an empty string.
std::string first_key_id(const json& key) {
  if (!key.is_object() || !key.contains("keys") || !key["keys"].is_object() || key["keys"].empty())
    return "";
  std::string id = key["keys"].begin().key();
  // "ed25519:ABC" becomes "ABC". With no colon, npos + 1 wraps to 0 and the whole id is returned.
  return id.substr(id.find(':') + 1);
}

json counts_for(const Device& d) {
  // Starts at 0 so that a device that has run out still reports the algorithm, which tells the
  // client to upload more.
  json counts = {{"signed_curve25519", 0}};
  for (const auto& [key, value] : d.one_time_keys) {
    // The algorithm is the text before the colon. Two "signed_curve25519:..." keys and one
    // "curve25519:..." key count as 2 and 1.
    std::string alg = key.substr(0, key.find(':'));
    counts[alg] = counts.value(alg, 0) + 1;
  }
  return counts;
}

// Walks from the newest version back and skips deleted ones, so deleting the newest makes the one
// before it current again. The pointer leads into the state, not to a copy, and is null when no
// version is left.
State::BackupVersion* current_backup(State& state, const std::string& user_id) {
  auto it = state.backups.find(user_id);
  if (it == state.backups.end()) return nullptr;
  for (auto v = it->second.rbegin(); v != it->second.rend(); ++v)
    if (!v->deleted) return &*v;
  return nullptr;
}

// Writes go only to the current version, and the caller must name it. The reference leads into the
// state, so changes made through it are kept.
State::BackupVersion& backup_for_write(Call& c) {
  State::BackupVersion* v = current_backup(c.state, c.user_id);
  if (!v) fail(404, "M_NOT_FOUND", "No backup found");
  std::string wanted = c.query("version");
  if (wanted.empty()) fail(400, "M_MISSING_PARAM", "Missing 'version'");
  // The answer carries the current version, so a client still writing to an older backup learns
  // which one replaced it.
  if (wanted != v->version)
    fail(403, "M_WRONG_ROOM_KEYS_VERSION", "Wrong backup version",
         {{"current_version", v->version}});
  return *v;
}

// Reading is wider than writing: any version that is not deleted can be read, also one that is no
// longer current. The function ends in fail(), which does not return, so it needs no return value
// there.
State::BackupVersion& backup_for_read(Call& c) {
  auto it = c.state.backups.find(c.user_id);
  std::string wanted = c.query("version");
  if (it != c.state.backups.end())
    for (auto& v : it->second)
      if (!v.deleted && v.version == wanted) return v;
  fail(404, "M_NOT_FOUND", "Unknown backup version");
}

json backup_info(const State::BackupVersion& v) {
  size_t count = 0;
  // Counts sessions and not rooms: two rooms with 3 and 1 sessions give 4.
  for (const auto& [room, sessions] : v.keys) count += sessions.size();
  return {{"version", v.version},
          {"algorithm", v.algorithm},
          {"auth_data", v.auth_data},
          {"count", count},
          {"etag", std::to_string(v.etag)}};
}

void put_backup_keys(State::BackupVersion& v, const std::string& room, const json& sessions) {
  if (!sessions.is_object()) fail(400, "M_BAD_JSON", "sessions must be an object");
  for (auto s = sessions.begin(); s != sessions.end(); ++s) {
    if (!s.value().is_object()) fail(400, "M_BAD_JSON", "key data must be an object");
    // operator[] creates a null slot for a new session, so null below means there is nothing to
    // compare with.
    auto& slot = v.keys[room][s.key()];
    // Keep the better copy: verified over unverified, then the lower first index.
    if (!slot.is_null()) {
      bool old_verified = slot.value("is_verified", false);
      bool new_verified = s.value().value("is_verified", false);
      // A verified copy is kept whatever the index of the unverified newcomer. In the opposite
      // case neither test skips, and the verified newcomer replaces the stored copy.
      if (old_verified && !new_verified) continue;
      // With a stored index of 5, a new copy at 7 is dropped and one at 3 is taken, as it can
      // decrypt from an earlier message. Equal indexes also take the new copy.
      if (old_verified == new_verified &&
          slot.value("first_message_index", 0) < s.value().value("first_message_index", 0))
        continue;
    }
    slot = s.value();
  }
  // Goes up once per call, even when each stored copy was kept, so an upload covering three rooms
  // raises it by 3.
  ++v.etag;
}

}  // namespace

// Uploads fill the Device and User records, queries copy from them, and claims use up one-time
// keys. Changes to identity keys or their signatures stamp the owner with a fresh stream position
// in keys_changed_pos and then call notify(). A new route that changes such keys must do both as
// well.
void register_keys(Router& r) {
  r.add("POST", kClient + "/keys/upload", [](Call& c) {
    c.auth();
    json body = c.body();
    User& u = c.user();
    Device& d = c.device();
    if (body.contains("device_keys") && !body["device_keys"].is_null()) {
      const json& keys = need_object(body, "device_keys");
      // A missing id reads as null, which differs from the expected string, so leaving it out is
      // refused like a wrong one.
      if (keys.value("user_id", json()) != u.id || keys.value("device_id", json()) != d.id)
        fail(400, "M_INVALID_PARAM", "User ID or device ID in the device keys do not match");
      if (!keys.contains("keys") || !keys["keys"].is_object())
        fail(400, "M_BAD_JSON", "device_keys need 'keys'");
      // Uploading what is already stored takes no new position, so the user's keys do not count as
      // changed.
      if (d.keys != keys) {
        // Signatures others made stay; the upload's own win (new keys come
        // with a new self-signature).
        json merged = keys;
        if (d.keys.is_object()) {
          // The stored signatures are the base and the upload is merged over them. Stored {k1:
          // old, other: s} with uploaded {k1: new} gives {k1: new, other: s}; merging the other
          // way round would bring the old self-signature back.
          json older = {{"signatures", d.keys.value("signatures", json::object())}};
          merge_signatures(older, keys);
          merged["signatures"] = older["signatures"];
        }
        d.keys = merged;
        u.keys_changed_pos = c.state.next_pos();
        c.state.notify();
      }
    }
    if (body.contains("one_time_keys") && !body["one_time_keys"].is_null()) {
      const json& otks = need_object(body, "one_time_keys");
      for (auto it = otks.begin(); it != otks.end(); ++it) {
        // The colon is required because counting and claiming both take the algorithm from the
        // text before it.
        if (it.key().find(':') == std::string::npos) fail(400, "M_INVALID_PARAM", "Bad key id");
        auto old = d.one_time_keys.find(it.key());
        // The same id with the same value passes, so a client may repeat an upload whose answer it
        // lost. A different value under a known id is refused.
        if (old != d.one_time_keys.end() && old->second != it.value())
          fail(400, "M_INVALID_PARAM", "One time key " + it.key() + " already exists");
        d.one_time_keys[it.key()] = it.value();
      }
    }
    // Takes the stable name and the unstable prefixed one alike. If a body has both, the second is
    // handled last and wins for the same algorithm.
    for (const char* name : {"fallback_keys", "org.matrix.msc2732.fallback_keys"}) {
      if (!body.contains(name) || body[name].is_null()) continue;
      const json& fks = need_object(body, name);
      for (auto it = fks.begin(); it != fks.end(); ++it) {
        std::string alg = it.key().substr(0, it.key().find(':'));
        // Keeps one fallback key per algorithm: uploading "signed_curve25519:BBB" first removes
        // "signed_curve25519:AAA". erase() returns the next iterator, so the loop does not advance
        // again after it.
        for (auto old = d.fallback_keys.begin(); old != d.fallback_keys.end();)
          old = old->first.rfind(alg + ":", 0) == 0 ? d.fallback_keys.erase(old) : std::next(old);
        d.fallback_keys[it.key()] = it.value();
        // The new key has not been handed out yet, so the mark that a claim left for its
        // predecessor goes away.
        d.used_fallback.erase(alg);
      }
    }
    // Counted after the changes above. An empty body changes nothing and just asks for the counts.
    return Reply{200, {{"one_time_key_counts", counts_for(d)}}};
  });

  r.add("POST", kClient + "/keys/query", [](Call& c) {
    c.auth();
    json body = c.body();
    const json& wanted = need_object(body, "device_keys");
    json device_keys = json::object(), master = json::object(), self_signing = json::object(),
         user_signing = json::object();
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
      User* u = c.state.find_user(it.key());
      // Unknown users are left out of the answer; "failures" stays empty here.
      if (!u) continue;
      json devices = json::object();
      // An empty set means no restriction, so an empty device list asks for all of the user's
      // devices.
      std::set<std::string> only;
      if (it.value().is_array())
        for (const auto& d : it.value())
          if (d.is_string()) only.insert(d.get<std::string>());
      for (const auto& [id, d] : u->devices) {
        if (!d.keys.is_object() || (!only.empty() && !only.count(id))) continue;
        // Works on a copy, because "unsigned" belongs to the answer only. In the stored keys it
        // would make the next identical upload look like a change.
        json keys = d.keys;
        keys["unsigned"] = {{"device_display_name", d.display_name}};
        devices[id] = keys;
      }
      device_keys[it.key()] = devices;
      if (u->master_key.is_object()) master[it.key()] = u->master_key;
      if (u->self_signing_key.is_object()) self_signing[it.key()] = u->self_signing_key;
      // The user-signing key is shown only to its owner, while the other two cross-signing keys go
      // to whoever asks.
      if (u->user_signing_key.is_object() && it.key() == c.user_id)
        user_signing[it.key()] = u->user_signing_key;
    }
    return Reply{200,
                 {{"device_keys", device_keys},
                  {"master_keys", master},
                  {"self_signing_keys", self_signing},
                  {"user_signing_keys", user_signing},
                  {"failures", json::object()}}};
  });

  r.add("POST", kClient + "/keys/claim", [](Call& c) {
    c.auth();
    json body = c.body();
    const json& wanted = need_object(body, "one_time_keys");
    json out = json::object();
    for (auto u = wanted.begin(); u != wanted.end(); ++u) {
      User* user = c.state.find_user(u.key());
      if (!user || !u.value().is_object()) continue;
      for (auto d = u.value().begin(); d != u.value().end(); ++d) {
        auto dev = user->devices.find(d.key());
        if (dev == user->devices.end() || !d.value().is_string()) continue;
        std::string alg = d.value().get<std::string>();
        Device& device = dev->second;
        // The prefix includes the colon and must start at position 0, so asking for "curve25519"
        // does not pick a "signed_curve25519" key.
        auto pick = std::find_if(device.one_time_keys.begin(), device.one_time_keys.end(),
                                 [&](const auto& kv) { return kv.first.rfind(alg + ":", 0) == 0; });
        if (pick != device.one_time_keys.end()) {
          // Copied out before the erase, which invalidates pick. Erasing is what keeps a one-time
          // key from being handed out twice.
          out[u.key()][d.key()][pick->first] = pick->second;
          device.one_time_keys.erase(pick);
          continue;
        }
        // Reached only when no one-time key of the algorithm is left. The fallback key stays in
        // place for later claims and is just marked as used. A device that has neither is missing
        // from the answer.
        for (const auto& [key, value] : device.fallback_keys) {
          if (key.rfind(alg + ":", 0) != 0) continue;
          out[u.key()][d.key()][key] = value;
          device.used_fallback.insert(alg);
          break;
        }
      }
    }
    return Reply{200, {{"one_time_keys", out}, {"failures", json::object()}}};
  });

  r.add("POST", kClient + "/keys/device_signing/upload", [](Call& c) {
    c.auth();
    json body = c.body();
    // Comes before the first key is stored, so the password step guards all three keys.
    require_password_uia(c, body, "device_signing");
    User& u = c.user();
    for (const char* name : {"master_key", "self_signing_key", "user_signing_key"}) {
      // Each key is optional, and one that is not sent keeps its stored value.
      if (!body.contains(name)) continue;
      const json& key = need_object(body, name);
      if (key.value("user_id", json()) != u.id)
        fail(400, "M_INVALID_PARAM", std::string(name) + " has the wrong user id");
      if (std::string(name) == "master_key")
        u.master_key = key;
      else if (std::string(name) == "self_signing_key")
        u.self_signing_key = key;
      else
        u.user_signing_key = key;
    }
    u.keys_changed_pos = c.state.next_pos();
    c.state.notify();
    return Reply{};
  });

  r.add("POST", kClient + "/keys/signatures/upload", [](Call& c) {
    c.auth();
    json body = c.body();
    json failures = json::object();
    for (auto u = body.begin(); u != body.end(); ++u) {
      User* target = c.state.find_user(u.key());
      if (!target || !u.value().is_object()) continue;
      for (auto k = u.value().begin(); k != u.value().end(); ++k) {
        // The id may name a device or, by its public part, the master or self-signing key, and
        // devices are tried first. Only the signatures are taken over; the other fields of the
        // uploaded object are ignored.
        auto dev = target->devices.find(k.key());
        if (dev != target->devices.end() && dev->second.keys.is_object()) {
          merge_signatures(dev->second.keys, k.value());
        } else if (first_key_id(target->master_key) == k.key()) {
          merge_signatures(target->master_key, k.value());
        } else if (first_key_id(target->self_signing_key) == k.key()) {
          merge_signatures(target->self_signing_key, k.value());
        } else {
          failures[u.key()][k.key()] = {{"errcode", "M_INVALID_SIGNATURE"},
                                        {"error", "Unknown key"}};
          // Skips the new position below, since nothing of this user changed for that key. Unknown
          // users, unlike unknown keys, are passed over without a failure entry.
          continue;
        }
        target->keys_changed_pos = c.state.next_pos();
      }
    }
    c.state.notify();
    return Reply{200, {{"failures", failures}}};
  });

  r.add("PUT", kClient + "/sendToDevice/([^/]+)/([^/]+)", [](Call& c) {
    c.auth();
    json body = c.body();
    // The path holds both the event type and the transaction id, so the same id under another type
    // is a separate send.
    std::string key = c.req.method + " " + c.req.path;
    Device& d = c.device();
    if (d.txns.count(key)) return Reply{};
    queue_to_device(c.state, c.user_id, c.arg(1), need_object(body, "messages"));
    // Recorded only after the messages are queued, so a request refused for a bad body can be sent
    // again under the same id. A repeat after success gets the same empty answer and delivers
    // nothing twice.
    c.device().txns[key] = json::object();
    return Reply{};
  });

  // Key backup.
  r.add("POST", kClient + "/room_keys/version", [](Call& c) {
    c.auth();
    json body = c.body();
    State::BackupVersion v;
    // The counter belongs to the state and not to the user, so version numbers are not reused
    // between users.
    v.version = std::to_string(c.state.next_backup_version++);
    v.algorithm = need_string(body, "algorithm");
    v.auth_data = need_object(body, "auth_data");
    // Appended at the end, which makes it the current version, as current_backup searches from the
    // back.
    c.state.backups[c.user_id].push_back(v);
    return Reply{200, {{"version", v.version}}};
  });
  r.add("GET", kClient + "/room_keys/version/?([^/]*)", [](Call& c) {
    c.auth();
    // The pattern's last part may be empty, so one route serves both "the current version" and a
    // version given by number.
    if (c.arg(1).empty()) {
      State::BackupVersion* v = current_backup(c.state, c.user_id);
      if (!v) fail(404, "M_NOT_FOUND", "No current backup version");
      return Reply{200, backup_info(*v)};
    }
    for (auto& v : c.state.backups[c.user_id])
      if (v.version == c.arg(1) && !v.deleted) return Reply{200, backup_info(v)};
    fail(404, "M_NOT_FOUND", "Unknown backup version");
  });
  r.add("PUT", kClient + "/room_keys/version/([^/]+)", [](Call& c) {
    c.auth();
    json body = c.body();
    for (auto& v : c.state.backups[c.user_id])
      if (v.version == c.arg(1) && !v.deleted) {
        // The version in the body may be left out, but if present it must be the one in the path,
        // because a version's number cannot be changed.
        if (body.contains("version") && body["version"] != v.version)
          fail(400, "M_INVALID_PARAM", "Version does not match");
        v.algorithm = need_string(body, "algorithm");
        v.auth_data = need_object(body, "auth_data");
        return Reply{};
      }
    fail(404, "M_NOT_FOUND", "Unknown backup version");
  });
  r.add("DELETE", kClient + "/room_keys/version/([^/]+)", [](Call& c) {
    c.auth();
    for (auto& v : c.state.backups[c.user_id])
      if (v.version == c.arg(1) && !v.deleted) {
        // Only flagged: the entry stays in the list, and the lookups skip it from now on.
        v.deleted = true;
        return Reply{};
      }
    fail(404, "M_NOT_FOUND", "Unknown backup version");
  });
  r.add("PUT", kClient + "/room_keys/keys(?:/([^/]+))?(?:/([^/]+))?", [](Call& c) {
    c.auth();
    json body = c.body();
    State::BackupVersion& v = backup_for_write(c);
    // Both path groups are optional and read as empty when absent. That gives three shapes: whole
    // backup, one room, one session.
    if (c.arg(1).empty()) {
      const json& rooms = need_object(body, "rooms");
      for (auto room = rooms.begin(); room != rooms.end(); ++room)
        put_backup_keys(v, room.key(), need_object(room.value(), "sessions"));
    } else if (c.arg(2).empty()) {
      put_backup_keys(v, c.arg(1), need_object(body, "sessions"));
    } else {
      // Wraps the single session as {session id: data}, so it passes through the same choice of
      // the better copy as a bulk upload.
      put_backup_keys(v, c.arg(1), json{{c.arg(2), body}});
    }
    // Built after the writes, so the client gets the new etag and count.
    json info = backup_info(v);
    return Reply{200, {{"etag", info["etag"]}, {"count", info["count"]}}};
  });
  r.add("GET", kClient + "/room_keys/keys(?:/([^/]+))?(?:/([^/]+))?", [](Call& c) {
    c.auth();
    State::BackupVersion& v = backup_for_read(c);
    if (c.arg(1).empty()) {
      json rooms = json::object();
      for (const auto& [room, sessions] : v.keys) rooms[room]["sessions"] = sessions;
      return Reply{200, {{"rooms", rooms}}};
    }
    auto room = v.keys.find(c.arg(1));
    if (c.arg(2).empty()) {
      // A room without stored keys answers an empty set, while a single missing session below is a
      // 404.
      if (room == v.keys.end()) return Reply{200, {{"sessions", json::object()}}};
      json sessions = json::object();
      for (const auto& [id, data] : room->second) sessions[id] = data;
      return Reply{200, {{"sessions", sessions}}};
    }
    if (room == v.keys.end() || !room->second.count(c.arg(2)))
      fail(404, "M_NOT_FOUND", "No room_keys found");
    return Reply{200, room->second.at(c.arg(2))};
  });
  r.add("DELETE", kClient + "/room_keys/keys(?:/([^/]+))?(?:/([^/]+))?", [](Call& c) {
    c.auth();
    State::BackupVersion& v = backup_for_write(c);
    if (c.arg(1).empty())
      v.keys.clear();
    else if (c.arg(2).empty())
      v.keys.erase(c.arg(1));
    else if (v.keys.count(c.arg(1)))
      v.keys[c.arg(1)].erase(c.arg(2));
    // Goes up even when nothing matched the path, so the etag shows that a delete was made and not
    // that keys were removed.
    ++v.etag;
    json info = backup_info(v);
    return Reply{200, {{"etag", info["etag"]}, {"count", info["count"]}}};
  });
}

}  // namespace kiv::testserver
