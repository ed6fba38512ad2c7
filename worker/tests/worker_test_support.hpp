#pragma once
// Set-up the worker tests share: accounts on the homeserver double, the
// worker signed in to one of them, and answers read as value or error.

#include "workerharness/worker_harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::worker::testing {

using json = nlohmann::json;

// The folder the worker keeps its account in, below the harness's data.
inline std::string account_dir(kiv::testing::WorkerHarness& harness) {
  return (harness.data_dir() / "kiv-worker-v1").string();
}

// Registers `username` with the password "pw-<username>" and `extra` fields
// (device_id, displayname); its access token.
inline std::string add_user(kiv::testing::WorkerHarness& harness, const std::string& username,
                            json extra = json::object()) {
  json body = {{"username", username}, {"password", "pw-" + username}};
  body.update(extra);
  return harness.control("POST", "users", body)["access_token"].get<std::string>();
}

// Signs the worker in to `username` (password "pw-<username>") with its
// account in `dir`; the worker's answer.
inline json sign_in(kiv::testing::WorkerHarness& harness, const std::string& dir,
                    const std::string& username) {
  return harness.request({{"op", "login"},
                          {"directory", dir},
                          {"server", harness.server_url()},
                          {"username", username},
                          {"password", "pw-" + username}});
}

// The initial state of an encrypted room.
inline json encrypted_state() {
  return json::array({{{"type", "m.room.encryption"},
                       {"state_key", ""},
                       {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}});
}

// A room made on the double by `creator` as /createRoom would, with `joiners`
// joined; its id.
inline std::string make_room(kiv::testing::WorkerHarness& harness, const std::string& creator,
                             json body, const std::vector<std::string>& joiners) {
  body["creator"] = creator;
  const std::string id = harness.control("POST", "rooms", body)["room_id"].get<std::string>();
  for (const auto& user : joiners) {
    harness.control("POST", "rooms/" + id + "/membership",
                    {{"user_id", user}, {"membership", "join"}});
  }
  return id;
}

// The value of the worker's answer to `line`; a failure of the test when it
// answered an error.
inline json value_of(const json& line, const json& answer) {
  EXPECT_TRUE(answer.contains("value")) << line.dump().substr(0, 300) << " -> " << answer;
  return answer.value("value", json());
}

// The error code of the worker's answer to `line`; a failure of the test
// when it answered a value.
inline std::string error_of(const json& line, const json& answer) {
  EXPECT_TRUE(answer.contains("error"))
      << line.dump().substr(0, 300) << " -> " << answer.dump().substr(0, 300);
  return answer.value("error", std::string());
}

// Anna signed in through the real worker; bob and carol have accounts on the
// homeserver double.
class AnnaSignedIn : public ::testing::Test {
 protected:
  void SetUp() override {
    add_user(harness, "anna");
    add_user(harness, "bob");
    add_user(harness, "carol");
    const json signed_in = sign_in(harness, account_dir(harness), "anna");
    ASSERT_TRUE(signed_in.contains("value")) << signed_in;
  }

  kiv::testing::WorkerHarness harness;
};

}  // namespace kiv::worker::testing
