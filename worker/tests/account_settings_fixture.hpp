#pragma once
// The worker signed in as "anna" on the homeserver double, for the account
// settings: sign-ins, e-mail addresses, invitations, phone and second factor.

#include "workerharness/worker_harness.hpp"

#include "worker_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::worker::testing {

class AccountSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = account_dir(harness);
    add_user(harness, "anna", {{"device_id", "ANNADESK"}});
    const json signed_in = sign_in(harness, dir, "anna");
    ASSERT_TRUE(signed_in.contains("value")) << signed_in;
  }

  json op(const std::string& name, json params = json::object()) {
    params["op"] = name;
    return harness.request(std::move(params));
  }
  // The error code of a failing operation ("" when it answered a value).
  std::string error(const std::string& name, json params = json::object()) {
    return op(name, std::move(params)).value("error", std::string());
  }
  void fault(const std::string& path, int status, json body = nullptr, int count = 1) {
    harness.control(
        "POST", "faults",
        {{"path", path}, {"status", status}, {"body", std::move(body)}, {"count", count}});
  }
  // The JSON bodies the double received on paths matching `path`, oldest first.
  std::vector<json> bodies(const std::string& path) {
    std::vector<json> out;
    for (const json& seen : harness.requests_seen(path)) {
      const std::string text = seen.value("body", std::string());
      out.push_back(json::parse(text.empty() ? "null" : text, nullptr, false));
    }
    return out;
  }
  void forget_requests() { harness.control("DELETE", "requests", json::object()); }
  // None of these texts reached the worker's log.
  void expect_not_logged(const std::vector<std::string>& secrets) {
    const std::string log = harness.worker().stderr_text();
    for (const auto& secret : secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
  }
  json devices_on_server() { return harness.control("GET", "users/@anna:localhost")["devices"]; }

  kiv::testing::WorkerHarness harness;
  std::string dir;
};

}  // namespace kiv::worker::testing
