// Cross-signing and secret storage between the worker and matrix-js-sdk as
// another device of the same account: each reads what the other wrote.
#include "account_security_fixture.hpp"

#include <filesystem>

namespace {

using namespace kiv::security_test;

class SecurityInterop : public AccountSecurity {
 protected:
  // Looks for the library before the base set-up runs. A skip raised in SetUp() also keeps the
  // test body from running, so no test goes on without the peer.
  void SetUp() override {
    const std::filesystem::path script = KIV_SECURITY_PEER;
    if (!std::filesystem::exists(script.parent_path().parent_path().parent_path() /
                                 "testing/peer/node_modules/matrix-js-sdk")) {
      GTEST_SKIP() << "testing/peer/node_modules is missing (run scripts/setup)";
    }
    AccountSecurity::SetUp();
  }

  // One run of the peer; its answer line.
  json peer(const std::string& mode, ChildProcess::Env extra = {}) {
    extra.insert(extra.end(), {{"NODE_EXTRA_CA_CERTS", harness.server().ca_file()},
                               {"KIV_BASE_URL", harness.server().base_url()},
                               {"KIV_USER", "anna"},
                               {"KIV_PASSWORD", kPassword}});
    ChildProcess node(KIV_NODE, {KIV_SECURITY_PEER, mode}, extra);
    // The peer may print other lines; they are dropped until one starts with "@@", whose remainder
    // is the JSON answer. The 60 seconds apply to each line and not to the whole run. Without an
    // answer the test is marked as failed and the caller gets a null.
    for (;;) {
      auto line = node.read_line(std::chrono::seconds(60));
      if (!line) {
        ADD_FAILURE() << "no answer from the peer";
        return json();
      }
      if (line->rfind("@@", 0) == 0) {
        return json::parse(line->substr(2));
      }
    }
  }
  std::string own_device_id() {
    const json user = server_user();
    for (const auto& [id, device] : user["devices"].items()) {
      // Picks the first device that has uploaded its keys, or "" if there is none.
      if (device["keys"].contains("device_id")) {
        return id;
      }
    }
    return "";
  }
};

TEST_F(SecurityInterop, StandardClientTakesOurKeysFromSecretStorage) {
  ASSERT_EQ(enable_a(), nullptr);
  const json key = run(a(), {{"op", "createRecoveryKey"}});
  ASSERT_TRUE(key.is_string());
  // The device id is read while the arguments are built, before the peer starts, so a device added
  // by that run cannot be taken for the worker's.
  const json seen =
      peer("read", {{"KIV_RECOVERY_KEY", key.get<std::string>()}, {"KIV_DEVICE", own_device_id()}});
  EXPECT_FALSE(seen.contains("error")) << seen.value("error", "");
  EXPECT_EQ(seen["workerDeviceSignedByOwner"], true);
  EXPECT_EQ(seen["privateKeysInSecretStorage"], true);
  EXPECT_EQ(seen["secretStorageReady"], true);
  EXPECT_EQ(seen["askedForKey"], true);
  EXPECT_EQ(seen["keysImported"],
            (json{{"masterKey", true}, {"selfSigningKey", true}, {"userSigningKey", true}}));
  EXPECT_EQ(seen["crossSigningReady"], true);
  // Nothing of ours was replaced.
  EXPECT_EQ(status(a())["canApprove"], true);
}

TEST_F(SecurityInterop, OurDeviceRecoversWithTheStandardClientsKey) {
  // The other client sets up cross-signing and the recovery key first, so the worker meets an
  // account it did not prepare.
  const json made = peer("make");
  ASSERT_FALSE(made.contains("error")) << made.value("error", "");
  ASSERT_EQ(made["ready"], true);
  // The worker sees that keys and a recovery exist but holds none of them yet. After the recovery
  // below just canApprove and confirmed change; the code stays the same.
  EXPECT_EQ(status(a()), (json{{"canApprove", false},
                               {"code", code_a},
                               {"configured", true},
                               {"confirmed", false},
                               {"hasRecovery", true}}));
  EXPECT_EQ(run(a(), {{"op", "recoverAccount"}, {"key", made["recoveryKey"]}}), nullptr);
  EXPECT_EQ(status(a()), (json{{"canApprove", true},
                               {"code", code_a},
                               {"configured", true},
                               {"confirmed", true},
                               {"hasRecovery", true}}));
}

}  // namespace
