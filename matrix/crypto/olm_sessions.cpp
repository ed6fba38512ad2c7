// Olm sessions: claiming one-time keys, encrypting to chosen devices,
// decrypting to-device events and recovering wedged sessions.
#include <algorithm>

#include "crypto/machine.hpp"
#include "crypto/machine_internal.hpp"
#include "util/canonical_json.hpp"

namespace kiv::matrix::crypto {
namespace {

// Lists run most recently useful first, so save_sessions drops the tail: with an 11th session in
// front, index 10 goes.
constexpr std::size_t kMaxSessionsPerDevice = 10;
// In milliseconds, the unit in which now() is compared with it.
constexpr std::int64_t kWedgedInterval = 3600 * 1000;

}  // namespace

// Loads a device's sessions on first use, keyed by its curve25519 identity key, and then works on
// the cached list. An empty list is cached too, so has_session reads the store only once for a
// device without sessions. Callers get a reference into olm_cache_: after changing the list or
// advancing a session they must call save_sessions, or the store keeps the old state.
std::vector<OlmSession>& Machine::sessions_for(const std::string& curve) {
  auto it = olm_cache_.find(curve);
  if (it != olm_cache_.end()) return it->second;
  std::vector<OlmSession> list;
  auto v = get("olm:" + curve);
  if (!v.empty()) {
    auto j = util::try_parse_json(std::string(v.begin(), v.end()));
    // Text that is not a JSON array stops the load, whereas a single entry that is not a string is
    // passed over. Entries left out here also vanish from the store at the next save_sessions.
    if (!j || !j->is_array()) throw CryptoError("damaged crypto store");
    for (const auto& p : *j) {
      if (!p.is_string()) continue;
      try {
        list.push_back(OlmSession::unpickle(p.get<std::string>(), pickle_key_));
      } catch (const CryptoError&) {
        // A damaged pickle is skipped; a new session replaces it.
      }
    }
  }
  return olm_cache_.emplace(curve, std::move(list)).first->second;
}

// Trims the list and rewrites all of it under one key, in list order, so the session preferred for
// sending is still first after a reload.
void Machine::save_sessions(const std::string& curve) {
  auto& list = sessions_for(curve);
  if (list.size() > kMaxSessionsPerDevice)
    list.erase(list.begin() + kMaxSessionsPerDevice, list.end());
  Json j = Json::array();
  for (const auto& s : list) j.push_back(s.pickle(pickle_key_));
  put("olm:" + curve, j);
}

bool Machine::has_session(const std::string& curve) { return !sessions_for(curve).empty(); }

// Builds one claim for the devices of these users that have no Olm session yet, or gives none when
// nothing is missing. A device that already has a session is not claimed for, since each claim
// uses up one of its one-time keys.
std::optional<OutgoingRequest> Machine::missing_sessions_request(
    const std::vector<std::string>& users) {
  sync_with_store();
  std::vector<std::pair<std::string, std::string>> wanted;
  for (const auto& u : users)
    for (const auto& d : devices(u)) {
      if (d.deleted || d.keys_changed || d.trust == LocalTrust::blacklisted) continue;
      // This device needs no session with itself, but the user's other devices do.
      if (u == user_id_ && d.device_id == device_id_) continue;
      if (!has_session(d.curve25519)) wanted.emplace_back(u, d.device_id);
    }
  return missing_sessions_request_for(wanted);
}

std::optional<OutgoingRequest> Machine::missing_sessions_request_for(
    const std::vector<std::pair<std::string, std::string>>& devices) {
  if (devices.empty()) return std::nullopt;
  Json wanted = Json::object();
  // The body nests device under user, as in {"@a:x": {"DEV": "signed_curve25519"}}, so a pair
  // listed twice still asks for one key.
  for (const auto& [u, d] : devices) wanted[u][d] = "signed_curve25519";
  OutgoingRequest r{new_request_id(),
                    OutgoingRequest::Kind::keys_claim,
                    "POST",
                    {"_matrix", "client", "v3", "keys", "claim"},
                    Json{{"one_time_keys", wanted}, {"timeout", 10000}}};
  in_flight_[r.id] = {r.kind, {}};
  return r;
}

// Turns the answer to a claim into outbound sessions. Each device is handled by itself: an unknown
// device, a malformed key or a bad signature skips that entry and the rest still get their
// sessions.
void Machine::ingest_claim(const Json& answer) {
  const Json* all = util::object_member(answer, "one_time_keys");
  if (!all) return;
  for (auto u = all->begin(); u != all->end(); ++u) {
    if (!u->is_object()) continue;
    for (auto d = u->begin(); d != u->end(); ++d) {
      auto dev = device(u.key(), d.key());
      // The emptiness check must come before begin() is read below. Only the first key given for a
      // device is used.
      if (!dev || !d->is_object() || d->empty()) continue;
      const Json& key = d->begin().value();
      const std::string* k = util::string_member(key, "key");
      const Json* sigs = util::object_member(key, "signatures");
      const Json* by = sigs ? util::object_member(*sigs, u.key()) : nullptr;
      const std::string* sig = by ? util::string_member(*by, "ed25519:" + d.key()) : nullptr;
      if (!k || !sig) continue;
      std::string signing;
      try {
        signing = util::canonical_json_for_signing(key);
      } catch (const std::exception&) {
        continue;
      }
      // A one-time key not signed by the device could come from anyone.
      if (!ed25519_verify(dev->ed25519, signing, *sig)) continue;
      try {
        auto session = OlmSession::outbound(*account_, dev->curve25519, *k);
        auto& list = sessions_for(dev->curve25519);
        // The new session goes to the front because olm_encrypt_for sends with the front one. That
        // is also how a fresh session takes over from a wedged one that is still in the list.
        list.insert(list.begin(), std::move(session));
        save_sessions(dev->curve25519);
        // erase returns how many entries it removed, so a device enters dummy_pending_ only if it
        // was waiting in wedged_claimed_. Sessions from ordinary claims add nothing there.
        if (wedged_claimed_.erase({u.key(), d.key()})) dummy_pending_.insert({u.key(), d.key()});
      } catch (const CryptoError&) {
        continue;
      }
    }
  }
}

// Encrypts one payload to one device with its front session, and throws if there is none, so
// callers check has_session first. Sender, recipient and both ed25519 keys go inside the encrypted
// part, where handle_decrypted_to_device compares them with the outer event on arrival.
Json Machine::olm_encrypt_for(const Device& dev, const std::string& type, const Json& content) {
  auto& list = sessions_for(dev.curve25519);
  if (list.empty()) throw CryptoError("no olm session");
  Json payload = {{"type", type},
                  {"content", content},
                  {"sender", user_id_},
                  {"sender_device", device_id_},
                  {"keys", {{"ed25519", identity_.ed25519}}},
                  {"recipient", dev.user_id},
                  {"recipient_keys", {{"ed25519", dev.ed25519}}}};
  OlmMessage m = list.front().encrypt(util::dump_json(payload));
  // Encrypting advances the ratchet. The new state is saved before the message is handed out, so a
  // reload does not encrypt again from the old state.
  save_sessions(dev.curve25519);
  Json out = {{"algorithm", kOlmAlgorithm},
              {"sender_key", identity_.curve25519},
              {"ciphertext", Json::object()}};
  out["ciphertext"][dev.curve25519] = {{"type", m.type}, {"body", m.body}};
  return out;
}

OutgoingRequest Machine::to_device_request(const std::string& type, Json messages) {
  OutgoingRequest r{new_request_id(),
                    OutgoingRequest::Kind::to_device,
                    "PUT",
                    {"_matrix", "client", "v3", "sendToDevice", type, ""},
                    Json{{"messages", std::move(messages)}}};
  // The last path segment is the transaction id. It is fixed when the request is built, so sending
  // the same request again repeats the id and the server can recognise the repeat.
  r.path.back() = r.id + "-" + std::to_string(now());
  in_flight_[r.id] = {r.kind, {}};
  return r;
}

// Encrypts the content separately for each target and packs the results into requests of up to 100
// messages: 250 reachable targets give 100, 100 and 50. Every target ends up in the report, as
// sent or as unreachable. Here sent means encrypted into a request, not delivered.
std::pair<std::vector<OutgoingRequest>, ToDeviceReport> Machine::encrypt_to_devices(
    const std::vector<std::pair<std::string, std::string>>& targets, const std::string& type,
    const Json& content) {
  sync_with_store();
  ToDeviceReport report;
  Json messages = Json::object();
  std::size_t count = 0;
  std::vector<OutgoingRequest> out;
  store_.transaction([&] {
    for (const auto& [u, d] : targets) {
      auto dev = device(u, d);
      // Local trust plays no part here; the caller picks the targets. A device without a session
      // is only reported, as no claim is made from here.
      if (!dev || dev->deleted || dev->keys_changed || !has_session(dev->curve25519)) {
        report.unreachable.emplace_back(u, d);
        continue;
      }
      messages[u][d] = olm_encrypt_for(*dev, type, content);
      report.sent.emplace_back(u, d);
      // Bodies stay well below the servers' request limits.
      if (++count == 100) {
        out.push_back(to_device_request("m.room.encrypted", std::move(messages)));
        messages = Json::object();
        count = 0;
      }
    }
  });
  // With exactly 100 or 200 messages the count is back at zero, so no empty request follows.
  if (count) out.push_back(to_device_request("m.room.encrypted", std::move(messages)));
  return {std::move(out), std::move(report)};
}

// Finds or creates the session that reads the event, saves its advanced state and passes the
// payload on for the identity checks. Failures leave by exception, so a returned value has passed
// those checks.
Json Machine::olm_decrypt_to_device(const Json& event) {
  const std::string* sender = util::string_member(event, "sender");
  const Json* content = util::object_member(event, "content");
  if (!sender || !content) throw DecryptError("malformed event");
  const std::string* alg = util::string_member(*content, "algorithm");
  if (!alg || *alg != kOlmAlgorithm) throw DecryptError("unsupported algorithm");
  const std::string* sender_key = util::string_member(*content, "sender_key");
  const Json* ciphertext = util::object_member(*content, "ciphertext");
  const Json* mine = ciphertext ? util::object_member(*ciphertext, identity_.curve25519) : nullptr;
  if (!sender_key || !mine) throw DecryptError("not for this device");
  auto type = util::int_member(*mine, "type");
  const std::string* body = util::string_member(*mine, "body");
  if (!type || (*type != 0 && *type != 1) || !body) throw DecryptError("malformed event");
  OlmMessage msg{static_cast<int>(*type), *body};

  auto& list = sessions_for(*sender_key);
  std::optional<std::string> plain;
  // A pre-key message names its session, so only a matching one is tried. A normal message does
  // not, so each session is tried in turn until one decrypts it.
  for (std::size_t i = 0; i < list.size() && !plain; ++i) {
    if (msg.type == 0 && !list[i].matches_inbound(*sender_key, msg.body)) continue;
    try {
      plain = list[i].decrypt(msg);
      // The session that worked moves to the front and becomes the one used for sending; the
      // others keep their order. With i = 2, [A, B, C] becomes [C, A, B].
      if (i != 0)
        std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i),
                    list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } catch (const CryptoError&) {
      // The message belongs to this session, so a failure is final: going on would try to build a
      // second inbound session from the same pre-key message.
      if (msg.type == 0) throw DecryptError("bad olm message");
    }
  }
  // The first message of a session the sender started. Decryption comes before the one-time key is
  // removed, so a message that fails to decrypt uses up no key and leaves no session behind.
  if (!plain && msg.type == 0) {
    auto session = OlmSession::inbound(*account_, *sender_key, msg.body);
    plain = session.decrypt(msg);
    account_->remove_one_time_keys(session);
    save_account();
    list.insert(list.begin(), std::move(session));
  }
  if (!plain) {
    // No session reads it: the sender's session is wedged. A fresh one is
    // offered at most once an hour per device.
    std::int64_t& last = wedged_[*sender_key];
    // An absent entry starts at zero, so the first failure passes. The time is set only when a
    // listed device matches the key, so failures from an unlisted one do not start the hour.
    if (now() - last >= kWedgedInterval) {
      for (const auto& d : devices(*sender))
        if (d.curve25519 == *sender_key) {
          last = now();
          wedged_pending_.insert({*sender, d.device_id});
        }
    }
    throw DecryptError("no olm session");
  }
  // Saved before the payload is parsed: the ratchet has moved even if the text turns out to be
  // malformed.
  save_sessions(*sender_key);
  auto payload = util::try_parse_json(*plain);
  if (!payload || !payload->is_object()) throw DecryptError("malformed payload");
  return handle_decrypted_to_device(event, *payload, *sender_key);
}

// Ties the decrypted payload to the outer event, to this device and to the sender's listed device
// before anything acts on it. The event's sender is dereferenced unchecked, so the event must
// already have passed the checks in olm_decrypt_to_device.
Json Machine::handle_decrypted_to_device(const Json& event, const Json& payload,
                                         const std::string& sender_key) {
  const std::string& sender = *util::string_member(event, "sender");
  const std::string* p_sender = util::string_member(payload, "sender");
  const std::string* recipient = util::string_member(payload, "recipient");
  const Json* rkeys = util::object_member(payload, "recipient_keys");
  const std::string* red = rkeys ? util::string_member(*rkeys, "ed25519") : nullptr;
  const Json* keys = util::object_member(payload, "keys");
  const std::string* claimed = keys ? util::string_member(*keys, "ed25519") : nullptr;
  const std::string* type = util::string_member(payload, "type");
  const Json* content = util::object_member(payload, "content");
  if (!p_sender || *p_sender != sender) throw DecryptError("sender mismatch");
  // Without the recipient check, someone who received a message could encrypt its content anew for
  // us as if the sender had meant it for this device.
  if (!recipient || *recipient != user_id_ || !red || *red != identity_.ed25519)
    throw DecryptError("recipient mismatch");
  if (!claimed || !type || !content) throw DecryptError("malformed payload");
  std::optional<Device> from;
  for (auto& d : devices(sender))
    if (d.curve25519 == sender_key && !d.keys_changed) from = d;
  // Olm itself proves only the curve25519 key. The claimed ed25519 key must be the one listed for
  // the device with that curve25519 key.
  if (from && from->ed25519 != *claimed) throw DecryptError("sender keys mismatch");
  if (!from) mark_outdated(sender);  // an unknown device: its keys are fetched before the next sync
  Json out = {{"type", *type}, {"sender", sender}, {"content", *content}};
  // With no matching device, sender_device is null and verified is false.
  out["kiv_olm"] = {{"sender_key", sender_key},
                    {"ed25519", *claimed},
                    {"sender_device", from ? Json(from->device_id) : Json()},
                    {"verified", from && from->trust == LocalTrust::verified}};
  if (*type == "m.room_key") receive_room_key(payload, sender, sender_key);
  return out;
}

}  // namespace kiv::matrix::crypto
