/*
 * Runs a Node process as a second Matrix client and talks to it over its standard streams, one
 * JSON object per line. Each call sends a numbered request and blocks until the answer with that
 * number arrives, so one call is open at a time. Waiting for a room event is repeated polling on
 * top of that call.
 */
#pragma once
// A matrix-js-sdk client as a second user: the JSON-lines peer of
// testing/peer/peer-cli.mjs, one line in, its answer out.

#include "process/child_process.hpp"
#include "workerharness/worker_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kiv::worker::testing {

using json = nlohmann::json;

inline bool peer_available() {
  return std::filesystem::exists(std::filesystem::path(KIV_PEER_CLI).parent_path() /
                                 "node_modules/matrix-js-sdk");
}

class Peer {
 public:
  explicit Peer(kiv::testing::WorkerHarness& harness)
      : child_(
            KIV_NODE, {KIV_PEER_CLI, "--base-url", harness.server().base_url()},
            kiv::testing::ChildProcess::Env{{"NODE_EXTRA_CA_CERTS", harness.server().ca_file()}}) {}
  ~Peer() {
    // Id 0 cannot clash with a call, whose ids start at 1.
    child_.write(R"({"id":0,"op":"stop"})"
                 "\n");
    child_.close_stdin();
    child_.wait(std::chrono::seconds(5));
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  json call(json line) {
    line["id"] = ++next_id_;
    child_.write(line.dump() + "\n");
    for (;;) {
      // The limit is per line read, not per call: each skipped line starts another 60 seconds.
      auto out = child_.read_line(std::chrono::seconds(60));
      if (!out) {
        throw std::runtime_error("peer gave no answer to " + line.dump().substr(0, 200) + "\n" +
                                 child_.stderr_text());
      }
      const json answer = json::parse(*out, nullptr, false);
      // Text that is not JSON parses to a discarded value, so stray output is skipped like an
      // answer to another id.
      if (!answer.is_object() || answer.value("id", json()) != line["id"]) {
        continue;
      }
      if (answer.contains("error")) {
        throw std::runtime_error("peer: " + answer["error"].dump());
      }
      return answer["value"];
    }
  }

  // The first event of the room's timeline, as the peer decrypted it, that
  // `match` accepts; waits for it to arrive.
  json event(const std::string& room, const std::function<bool(const json&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    json events;
    while (std::chrono::steady_clock::now() < deadline) {
      events = call({{"op", "events"}, {"room", room}});
      for (const auto& e : events) {
        if (match(e)) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Marks the test as failed without stopping it; the caller goes on with an empty object.
    ADD_FAILURE() << "the peer never saw the event; it has " << events.dump();
    return json::object();
  }
  json event_by_id(const std::string& room, const std::string& id) {
    return event(room, [&](const json& e) {
      // An encrypted event can be listed before its room key has arrived, so polling continues
      // until it is readable.
      return e["event_id"] == id && !e["undecryptable"].get<bool>();
    });
  }

 private:
  kiv::testing::ChildProcess child_;
  long next_id_ = 0;
};

}  // namespace kiv::worker::testing
