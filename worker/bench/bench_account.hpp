#pragma once
// The account the worker benches start from: anna and bob on the homeserver
// double, the worker signed in as anna.

#include "workerharness/worker_harness.hpp"

#include <cstdio>
#include <string>

namespace kiv::bench {

using json = nlohmann::json;

// Registers anna and bob and signs the worker in as anna with its account in
// `dir`; false, said on stderr, when the login fails.
inline bool sign_in_anna(kiv::testing::WorkerHarness& h, const std::string& dir) {
  h.control("POST", "users", {{"username", "anna"}, {"password", "pw-anna"}});
  h.control("POST", "users", {{"username", "bob"}, {"password", "pw-bob"}});
  const json in = h.request({{"op", "login"},
                             {"directory", dir},
                             {"server", h.server_url()},
                             {"username", "anna"},
                             {"password", "pw-anna"}});
  if (!in.contains("value")) {
    std::fprintf(stderr, "login failed\n");
    return false;
  }
  return true;
}

// The initial state of an encrypted room.
inline json encrypted_state() {
  return json::array({{{"type", "m.room.encryption"},
                       {"state_key", ""},
                       {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}});
}

}  // namespace kiv::bench
