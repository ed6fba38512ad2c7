/*
 * Lets a test act on a room from two sides: through the worker under test, with op, value and
 * error, and straight in the homeserver double, with member and inject_state. What the double
 * holds is read back with stored, state, content and membership, so a test can check what was
 * written instead of the worker's own view. The worker learns of changes made in the double by
 * syncing, so call sync after them and before a worker request that depends on them.
 */
#pragma once
// The servers tests' fixture: anna signed in through the real worker, with
// readers of what the homeserver double stores.

#include "workerharness/worker_harness.hpp"

#include "peer_cli.hpp"
#include "worker_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::worker::testing {

using kiv::testing::WorkerHarness;

inline const std::string kAnna = "@anna:localhost";
inline const std::string kBob = "@bob:localhost";
inline const std::string kCarol = "@carol:localhost";

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

class Servers : public AnnaSignedIn {
 protected:
  // Returns false and leaves bob null when the peer cannot run, so a test has to check the result
  // before it uses bob.
  bool start_bob() {
    if (!peer_available()) return false;
    bob = std::make_unique<Peer>(harness);
    bob->call({{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}});
    return true;
  }

  json op(json line) { return harness.request(std::move(line)); }
  json value(const json& line) { return value_of(line, op(line)); }
  std::string error(const json& line) { return error_of(line, op(line)); }
  json sync() { return value({{"op", "sync"}}); }
  std::string server(const std::string& name = "Клуб") {
    return value({{"op", "createServer"}, {"name", name}}).get<std::string>();
  }
  json channels(const std::string& room) {
    return value({{"op", "voiceChannels"}, {"room", room}});
  }

  json stored(const std::string& room_id) { return harness.control("GET", "rooms/" + room_id); }
  // The newest state event of a type and key, or null.
  json state(const std::string& room_id, const std::string& type, const std::string& key = "") {
    json found;
    const json events = stored(room_id)["events"];
    for (const auto& e : events) {
      // The loop has no early exit, so the last match in the double's list wins. An event without
      // a state_key compares as null and never equals a key, not even the empty one.
      if (e["type"] == type && e.value("state_key", json()) == key) found = e;
    }
    return found;
  }
  json content(const std::string& room_id, const std::string& type, const std::string& key = "") {
    const json event = state(room_id, type, key);
    return event.is_null() ? json() : event["content"];
  }
  std::string membership(const std::string& room_id, const std::string& user) {
    const json m = state(room_id, "m.room.member", user);
    // An empty string means there is no member event at all, which differs from a stored leave.
    return m.is_null() ? "" : m["content"]["membership"].get<std::string>();
  }
  void member(const std::string& room_id, const std::string& user, const std::string& m) {
    harness.control("POST", "rooms/" + room_id + "/membership",
                    {{"user_id", user}, {"membership", m}});
  }
  std::string inject_state(const std::string& room_id, const std::string& type,
                           const std::string& key, json body, const std::string& sender = kAnna) {
    return harness
        .control("POST", "rooms/" + room_id + "/events",
                 {{"sender", sender},
                  {"type", type},
                  {"state_key", key},
                  {"content", std::move(body)}})["event_id"]
        .get<std::string>();
  }
  std::size_t state_writes() {
    std::size_t n = 0;
    // The comparison adds 1 for a PUT and 0 for another method, so reads of state paths do not
    // count.
    for (const auto& r : harness.requests_seen("/state/")) n += r["method"] == "PUT";
    return n;
  }
  std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["id"]);
    return out;
  }

  std::unique_ptr<Peer> bob;
};

}  // namespace kiv::worker::testing
