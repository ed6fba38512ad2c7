#pragma once
// The real worker signed in as anna against the homeserver double, and bob as
// a matrix-js-sdk peer (testing/peer/peer-cli.mjs) in an encrypted chat with her.

#include "workerharness/worker_harness.hpp"

#include "peer_cli.hpp"
#include "worker_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace kiv::worker::testing {

using json = nlohmann::json;
using kiv::testing::WorkerHarness;

inline const std::string kAnna = "@anna:localhost";
inline const std::string kBob = "@bob:localhost";

class WorkerWithPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_available()) {
      GTEST_SKIP() << "testing/peer/node_modules is missing (run scripts/setup)";
    }
    dir = account_dir(harness);
    add_user(harness, "anna");
    add_user(harness, "bob");
    const json signed_in = sign_in(harness, dir, "anna");
    ASSERT_TRUE(signed_in.contains("value")) << signed_in;
    bob = std::make_unique<Peer>(harness);
    bob->call({{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}, {"autoJoin", true}});
  }

  json op(json line, std::chrono::milliseconds timeout = std::chrono::seconds(40)) {
    return harness.request(std::move(line), timeout);
  }
  json value(const json& line) { return value_of(line, op(line)); }
  std::string error(const json& line) { return error_of(line, op(line)); }

  // An encrypted room made by bob with anna joined; both have seen it.
  std::string shared_room(json body = json::object()) {
    if (!body.contains("initial_state")) {
      body["initial_state"] = encrypted_state();
    }
    const std::string id = make_room(harness, kBob, std::move(body), {kAnna});
    bob->call({{"op", "waitEvent"}, {"room", id}, {"type", "m.room.member"}, {"sender", kAnna}});
    value({{"op", "sync"}});
    return id;
  }

  // Syncs the worker until the request no longer fails with `pending`.
  json after_sync(const json& line, const std::string& pending = "unencrypted") {
    json answer;
    for (int i = 0; i < 40; ++i) {
      value({{"op", "sync"}});
      answer = op(line);
      if (answer.value("error", "") != pending) {
        break;
      }
    }
    return answer;
  }

  WorkerHarness harness;
  std::string dir;
  std::unique_ptr<Peer> bob;
};

}  // namespace kiv::worker::testing
