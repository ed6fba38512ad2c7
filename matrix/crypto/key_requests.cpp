// Room-key requests and forwarding between the user's own devices: a missing
// key is asked of the own devices, and a device answers only own devices the
// self-signing key confirmed, only with keys it holds. A forwarded key is
// taken only from such a device, only when it was asked for, and is kept as
// forwarded (the device that passed it on vouches for it, not its sender).
#include <algorithm>

#include "crypto/machine.hpp"
#include "crypto/machine_internal.hpp"

namespace kiv::matrix::crypto {
namespace {

constexpr std::int64_t kRequestBackoffMs = 60'000;
constexpr std::int64_t kRequestBackoffMaxMs = 3'600'000;
constexpr std::size_t kMaxDeferredRequests = 256;

std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

}  // namespace

std::optional<ForwardedRoomKey> read_forwarded_room_key(const Json& content) {
  const std::string* alg = util::string_member(content, "algorithm");
  const std::string* room = util::string_member(content, "room_id");
  const std::string* sid = util::string_member(content, "session_id");
  const std::string* key = util::string_member(content, "session_key");
  const std::string* sender_key = util::string_member(content, "sender_key");
  const std::string* claimed = util::string_member(content, "sender_claimed_ed25519_key");
  if (!alg || *alg != kMegolmAlgorithm || !room || !sid || !key || !sender_key || !claimed)
    return std::nullopt;
  try {
    auto session = GroupInbound::import(*key);
    if (session.id() != *sid) return std::nullopt;
    return ForwardedRoomKey{*room, *sid, *sender_key, *claimed, std::move(session)};
  } catch (const CryptoError&) {
    return std::nullopt;
  }
}

bool Machine::room_key_requested(const std::string& room_id, const std::string& session_id) {
  return !get("key_request:" + key_of(room_id, session_id)).empty();
}

void Machine::request_room_key(const std::string& room_id, const std::string& session_id,
                               const std::string& sender_key) {
  const std::string k = key_of(room_id, session_id);
  auto& [count, not_before] = key_request_backoff_[k];
  if (now() < not_before) return;
  not_before = now() + std::min(kRequestBackoffMaxMs, kRequestBackoffMs << std::min(count, 16));
  ++count;
  // One request id per session, kept so that an answer after a restart still counts.
  std::string request_id;
  if (auto stored = util::try_parse_json(text(get("key_request:" + k))))
    if (const std::string* id = util::string_member(*stored, "request_id")) request_id = *id;
  if (request_id.empty()) {
    request_id = "kivkr" + std::to_string(now()) + "." + std::to_string(++request_counter_);
    put("key_request:" + k, Json{{"request_id", request_id}, {"sender_key", sender_key}});
  }
  Json body = {{"algorithm", kMegolmAlgorithm}, {"room_id", room_id}, {"session_id", session_id}};
  if (!sender_key.empty()) body["sender_key"] = sender_key;
  key_requests_out_.push_back({{"action", "request"},
                               {"body", std::move(body)},
                               {"request_id", request_id},
                               {"requesting_device_id", device_id_}});
}

void Machine::receive_room_key_request(const Json& event, bool retry) {
  const std::string* sender = util::string_member(event, "sender");
  const Json* content = util::object_member(event, "content");
  // Only the own user's devices are ever answered.
  if (!sender || *sender != user_id_ || !content) return;
  const std::string* action = util::string_member(*content, "action");
  const std::string* request_id = util::string_member(*content, "request_id");
  const std::string* requester = util::string_member(*content, "requesting_device_id");
  if (!action || !request_id || !requester || *requester == device_id_) return;
  if (*action == "request_cancellation") {
    std::erase_if(pending_forwards_, [&](const PendingForward& p) {
      return p.device_id == *requester && p.request_id == *request_id;
    });
    std::erase_if(deferred_key_requests_, [&](const Json& e) {
      const Json& c = e["content"];
      return c.value("requesting_device_id", "") == *requester &&
             c.value("request_id", "") == *request_id;
    });
    return;
  }
  if (*action != "request") return;
  const Json* body = util::object_member(*content, "body");
  const std::string* alg = body ? util::string_member(*body, "algorithm") : nullptr;
  const std::string* room = body ? util::string_member(*body, "room_id") : nullptr;
  const std::string* sid = body ? util::string_member(*body, "session_id") : nullptr;
  if (!alg || *alg != kMegolmAlgorithm || !room || !sid) return;
  Inbound* in = inbound(*room, *sid);
  if (!in) return;  // nothing to give, and another device may hold it
  auto dev = device(user_id_, *requester);
  if (!retry && (!dev || is_outdated(user_id_))) {
    // A device we do not know yet, or a list that changed in this very sync
    // (the asker may just have been confirmed): answer once the list is
    // fresh rather than refuse on old keys.
    if (!dev) mark_outdated(user_id_);
    const bool held = std::any_of(deferred_key_requests_.begin(), deferred_key_requests_.end(),
                                  [&](const Json& e) {
                                    const Json& c = e["content"];
                                    return c.value("requesting_device_id", "") == *requester &&
                                           c.value("request_id", "") == *request_id;
                                  });
    if (!held && deferred_key_requests_.size() < kMaxDeferredRequests)
      deferred_key_requests_.push_back(event);
    return;
  }
  if (!dev) return;
  if (dev->deleted || dev->keys_changed) return;
  const bool blocked = dev->trust == LocalTrust::blacklisted;
  if (blocked || !device_confirmed(user_id_, *requester)) {
    const char* code = blocked ? "m.blacklisted" : "m.unverified";
    key_requests_out_.push_back(
        {{"kiv_withheld",
          {{"device_id", *requester},
           {"content",
            {{"algorithm", kMegolmAlgorithm},
             {"room_id", *room},
             {"session_id", *sid},
             {"sender_key", in->sender_key},
             {"code", code},
             {"reason", blocked ? "This device is blocked" : "This device is not confirmed"}}}}}});
    return;
  }
  const bool queued = std::any_of(pending_forwards_.begin(), pending_forwards_.end(), [&](auto& p) {
    return p.device_id == *requester && p.room_id == *room && p.session_id == *sid;
  });
  if (!queued) pending_forwards_.push_back({*requester, *room, *sid, *request_id});
}

void Machine::key_request_outgoing(std::vector<OutgoingRequest>& out) {
  if (!deferred_key_requests_.empty() && !is_outdated(user_id_)) {
    auto deferred = std::move(deferred_key_requests_);
    deferred_key_requests_.clear();
    for (const auto& e : deferred) {
      try {
        receive_room_key_request(e, true);
      } catch (const CryptoError&) {
      }
    }
  }
  for (auto& c : key_requests_out_) {
    if (const Json* w = util::object_member(c, "kiv_withheld")) {
      Json messages;
      messages[user_id_][(*w)["device_id"].get<std::string>()] = (*w)["content"];
      out.push_back(to_device_request("m.room_key.withheld", std::move(messages)));
      continue;
    }
    Json messages;
    messages[user_id_]["*"] = std::move(c);
    out.push_back(to_device_request("m.room_key_request", std::move(messages)));
  }
  key_requests_out_.clear();
  std::vector<PendingForward> keep;
  for (auto& p : pending_forwards_) {
    auto dev = device(user_id_, p.device_id);
    Inbound* in = inbound(p.room_id, p.session_id);
    if (!dev || !in || !device_confirmed(user_id_, p.device_id) ||
        dev->trust == LocalTrust::blacklisted)
      continue;
    if (!has_session(dev->curve25519)) {
      // One claim for a session; a device that has none after it is dropped.
      if (!p.claimed) {
        if (auto claim = missing_sessions_request_for({{user_id_, p.device_id}})) {
          p.claimed = true;
          out.push_back(std::move(*claim));
          keep.push_back(p);
        }
      }
      continue;
    }
    Json content = {{"algorithm", kMegolmAlgorithm},
                    {"room_id", p.room_id},
                    {"sender_key", in->sender_key},
                    {"sender_claimed_ed25519_key", in->claimed_ed25519},
                    {"session_id", p.session_id},
                    {"session_key", in->session.export_at(in->session.first_known_index())},
                    {"forwarding_curve25519_key_chain", Json::array()}};
    auto [requests, report] =
        encrypt_to_devices({{user_id_, p.device_id}}, "m.forwarded_room_key", content);
    for (auto& r : requests) out.push_back(std::move(r));
  }
  pending_forwards_ = std::move(keep);
}

void Machine::receive_forwarded_room_key(const Json& payload, const Device& from) {
  // Only an own device that the self-signing key confirmed may hand us keys.
  if (from.user_id != user_id_ || from.device_id == device_id_ || from.deleted ||
      from.keys_changed || from.trust == LocalTrust::blacklisted ||
      !device_confirmed(user_id_, from.device_id))
    return;
  const Json* content = util::object_member(payload, "content");
  auto fwd = content ? read_forwarded_room_key(*content) : std::nullopt;
  if (!fwd) return;
  // A key nobody asked for is not taken, whoever sends it.
  const std::string k = key_of(fwd->room_id, fwd->session_id);
  auto request = util::try_parse_json(text(get("key_request:" + k)));
  if (!request || !request->is_object()) return;
  if (const std::string* wanted = util::string_member(*request, "sender_key");
      wanted && !wanted->empty() && *wanted != fwd->sender_key)
    return;
  Inbound in{fwd->room_id, fwd->session_id,        fwd->sender_key, fwd->claimed_ed25519, "",
             true,         std::move(fwd->session)};
  in.forwarded = true;
  if (!store_inbound(std::move(in))) return;
  // Answered: the other devices need not send it too.
  store_.remove_custom_value("crypto.v1:" + key_of(user_id_, device_id_) + ":key_request:" + k);
  key_request_backoff_.erase(k);
  key_requests_out_.push_back({{"action", "request_cancellation"},
                               {"request_id", (*request)["request_id"]},
                               {"requesting_device_id", device_id_}});
}

}  // namespace kiv::matrix::crypto
