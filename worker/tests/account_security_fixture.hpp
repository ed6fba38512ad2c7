/*
 * Lets a test drive two worker processes signed in as the same user. Each device is wrapped as a
 * function from a request line to its answer, a() for the harness's worker and on() for an
 * OtherWorker, so login, run and status work with either. SetUp creates the account and signs in
 * the first device; a test that needs the second one starts it and logs it in itself.
 */
#pragma once
// Two devices of one account against the homeserver double: the harness's
// worker is the first, OtherWorker runs another kiv-matrix process.
#include "workerharness/worker_harness.hpp"

#include "crypto/cross_signing.hpp"
#include "crypto/recovery_key.hpp"
#include "device_trust/own_account.hpp"
#include "protocol/failure.hpp"
#include "security/account_security.hpp"
#include "security/own_device.hpp"
#include "session/client_build.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>

namespace kiv::security_test {

using json = nlohmann::json;
using kiv::testing::ChildProcess;
using kiv::testing::WorkerHarness;

const std::string kAnna = "@anna:localhost";
const std::string kPassword = "pw-anna";

// Another kiv-matrix process for a second device of the same account.
class OtherWorker {
 public:
  // The name picks the secret key file, so two workers in one test need different names to have
  // separate keys.
  OtherWorker(WorkerHarness& harness, const std::string& name)
      : process_(kiv::testing::bin_dir() + "/kiv-matrix", {},
                 ChildProcess::Env{
                     {"KIV_HOMESERVER_URL", harness.server_url()},
                     {"KIV_EXTRA_CA_FILE", harness.server().ca_file()},
                     {"KIV_SECRET_KEY_FILE", (harness.data_dir() / (name + ".key")).string()}}) {}

  // Any id in the given line is overwritten, so callers leave it out. One request is answered
  // before the next is written.
  json request(json line) {
    line["id"] = next_id_++;
    if (!process_.write(line.dump() + "\n")) {
      throw std::runtime_error("worker input closed");
    }
    // Progress lines and answers with another id are skipped. The 40 seconds apply to each line
    // read, not to the whole wait, so a worker that keeps reporting progress is not cut off.
    for (;;) {
      auto text = process_.read_line(std::chrono::seconds(40));
      if (!text) {
        throw std::runtime_error("no answer from the worker");
      }
      json answer = json::parse(*text);
      if (answer.value("id", json()) == line["id"] && !answer.contains("progress")) {
        return answer;
      }
    }
  }
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  long next_id_ = 1;
};

class AccountSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.control("POST", "users", {{"username", "anna"}, {"password", kPassword}});
    code_a = login(a(), "a")["code"].get<std::string>();
    // A fatal failure in SetUp keeps the test body from running, so no test compares against a
    // malformed code.
    ASSERT_EQ(code_a.size(), 39u);
  }

  std::function<json(json)> a() {
    return [this](json line) { return harness.request(std::move(line)); };
  }
  // The worker is captured by reference and has to outlive the returned function.
  static std::function<json(json)> on(OtherWorker& w) {
    return [&w](json line) { return w.request(std::move(line)); };
  }
  json login(const std::function<json(json)>& device, const std::string& folder) {
    const json answer = device({{"op", "login"},
                                {"directory", (harness.data_dir() / folder).string()},
                                {"server", harness.server_url()},
                                {"username", "anna"},
                                {"password", kPassword}});
    // ASSERT cannot be used in a function that returns a value, so a failed login is recorded here
    // and yields null. Only the error code is printed, not the whole answer.
    EXPECT_TRUE(answer.contains("value")) << answer.value("error", "");
    return answer.value("value", json());
  }
  // The answer's value, or its error code as {"error": code}.
  static json run(const std::function<json(json)>& device, json line) {
    const json answer = device(std::move(line));
    if (answer.contains("error")) {
      return {{"error", answer["error"]}};
    }
    // An answer without a value becomes null, which lets tests compare a plain success with
    // nullptr.
    return answer.value("value", json());
  }
  static json status(const std::function<json(json)>& device) {
    return run(device, {{"op", "accountSecurity"}});
  }
  json enable_a() { return run(a(), {{"op", "enableAccountSecurity"}, {"password", kPassword}}); }

  static json err(const char* code) { return {{"error", code}}; }

  // Bodies the double saw on a path, parsed (they may hold the password:
  // never printed).
  std::vector<json> bodies(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : harness.requests_seen(path)) {
      // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
      // ending the test.
      out.push_back({{"status", r["status"]},
                     {"body", json::parse(r["body"].get<std::string>(), nullptr, false)}});
    }
    return out;
  }
  json server_user() { return harness.control("GET", "users/" + kAnna); }

  WorkerHarness harness;
  std::string code_a;
};

}  // namespace kiv::security_test
