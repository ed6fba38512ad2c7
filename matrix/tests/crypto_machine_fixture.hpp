#pragma once
// Two crypto machines on their own stores, wired by hand: each one's uploads
// become the other's query and claim answers, to-device bodies become sync
// input. No homeserver: for bad-input tests, benchmarks and fuzzing.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "crypto/machine.hpp"
#include "store/store.hpp"
#include "test_dir.hpp"

namespace kiv::matrix::testing {

using crypto::Json;

struct MachineNode {
  MachineNode(const std::filesystem::path& dir, std::string user, std::string device)
      : store(store::Store::open(dir / (device + ".sqlite3"), "pass", fast())),
        machine(std::make_unique<crypto::Machine>(store, user, device)) {}
  static store::StoreOptions fast() {
    store::StoreOptions o;
    o.kdf = {.ops = 1, .mem_bytes = 8 << 20};
    return o;
  }
  // Sends the keys upload and keeps its body.
  void upload() {
    for (auto& r : machine->outgoing_requests()) {
      if (r.kind == crypto::OutgoingRequest::Kind::keys_upload) {
        if (r.body.contains("device_keys")) device_keys = r.body["device_keys"];
        if (r.body.contains("one_time_keys"))
          for (auto it = r.body["one_time_keys"].begin(); it != r.body["one_time_keys"].end(); ++it)
            one_time_keys[it.key()] = it.value();
        machine->mark_sent(
            r.id, Json{{"one_time_key_counts", {{"signed_curve25519", one_time_keys.size()}}}});
      } else {
        machine->mark_failed(r.id);
      }
    }
  }
  // The next one-time key as a claim would hand it out.
  Json claim_one() {
    auto it = one_time_keys.begin();
    Json out = {{it.key(), it.value()}};
    one_time_keys.erase(it.key());
    return out;
  }
  store::Store store;
  std::unique_ptr<crypto::Machine> machine;
  Json device_keys;
  Json one_time_keys = Json::object();
};

inline std::string uid(const MachineNode& n) { return n.machine->user_id(); }
inline std::string did(const MachineNode& n) { return n.machine->device_id(); }

// `from` learns `to`'s device and makes an Olm session with it.
inline void introduce(MachineNode& from, MachineNode& to) {
  auto q = from.machine->keys_query_for({uid(to)});
  from.machine->mark_sent(q.id, Json{{"device_keys", {{uid(to), {{did(to), to.device_keys}}}}}});
  auto claim = from.machine->missing_sessions_request({uid(to)});
  if (claim)
    from.machine->mark_sent(claim->id,
                            Json{{"one_time_keys", {{uid(to), {{did(to), to.claim_one()}}}}}});
}

// Delivers the to-device messages of these requests addressed to `to`, in a
// sync that reports `counts` of its one-time keys on the server.
inline std::vector<Json> deliver(const std::vector<crypto::OutgoingRequest>& requests,
                                 MachineNode& from, MachineNode& to,
                                 const std::map<std::string, std::int64_t>& counts = {}) {
  std::vector<Json> events;
  for (const auto& r : requests) {
    if (r.kind != crypto::OutgoingRequest::Kind::to_device) continue;
    const Json& msgs = r.body["messages"];
    if (msgs.contains(uid(to)) && msgs[uid(to)].contains(did(to)))
      events.push_back(
          {{"type", r.path[4]}, {"sender", uid(from)}, {"content", msgs[uid(to)][did(to)]}});
    from.machine->mark_sent(r.id, Json::object());
  }
  return to.machine->receive_sync_changes(std::move(events), {}, {}, counts, std::nullopt);
}

// Two users, each with one device, who know each other and share room keys.
struct MachinePair {
  MachinePair()
      : a(dir.path(), "@alice:localhost", "ALICEDEV"), b(dir.path(), "@bob:localhost", "BOBDEV") {
    a.upload();
    b.upload();
    introduce(a, b);
    introduce(b, a);
  }
  // An encrypted room event from a to the room, its key given to b.
  Json room_event(const std::string& room, const std::string& body, const std::string& event_id) {
    deliver(a.machine->share_room_key(room, {uid(a), uid(b)}, {}), a, b);
    Json content = a.machine->encrypt_room_event(room, "m.room.message",
                                                 {{"msgtype", "m.text"}, {"body", body}});
    return {{"type", "m.room.encrypted"},
            {"sender", uid(a)},
            {"event_id", event_id},
            {"content", content},
            {"origin_server_ts", 1}};
  }
  TempDir dir;
  MachineNode a;
  MachineNode b;
};

}  // namespace kiv::matrix::testing
