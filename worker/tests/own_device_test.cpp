// Approval of another own device by its code, and the own-device guard
// watched in-process on a device the double signs in.
#include "account_security_fixture.hpp"

namespace {

using namespace kiv::security_test;

TEST_F(AccountSecurity, AnotherOwnDeviceWaitsUntilApprovedByCode) {
  ASSERT_EQ(enable_a(), nullptr);
  OtherWorker b_worker(harness, "b");
  const auto b = on(b_worker);
  const std::string code_b = login(b, "b")["code"].get<std::string>();
  EXPECT_EQ(status(b), (json{{"canApprove", false},
                             {"code", code_b},
                             {"configured", true},
                             {"confirmed", false},
                             {"hasRecovery", false}}));
  // An unconfirmed device approves nobody and makes no recovery key.
  EXPECT_EQ(run(b, {{"op", "confirmOwnDevice"}}), err("confirm own device"));
  EXPECT_EQ(run(b, {{"op", "confirmOwnDevice"}, {"code", code_a}}), err("confirm own device"));
  EXPECT_EQ(run(b, {{"op", "createRecoveryKey"}}), err("confirm own device"));
  EXPECT_EQ(run(b, {{"op", "replaceRecoveryKey"}}), err("confirm own device"));
  // Set-up with an identity in place only checks this device, and it is not confirmed.
  EXPECT_EQ(run(b, {{"op", "enableAccountSecurity"}}), err("confirm own device"));

  // Typed forms of the code: white space anywhere and lower case match, other characters do not.
  std::string lower_broken;
  for (char c : code_b) {
    lower_broken.push_back(
        c == ' ' ? '\n' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  const std::string hyphens = std::regex_replace(code_b, std::regex(" "), "-");
  EXPECT_EQ(run(a(), {{"op", "confirmOwnDevice"}}), err("unavailable"));
  EXPECT_EQ(run(a(), {{"op", "confirmOwnDevice"}, {"code", code_a}}), err("code mismatch"));
  EXPECT_EQ(run(a(), {{"op", "confirmOwnDevice"}, {"code", hyphens}}), err("code mismatch"));
  EXPECT_EQ(status(b)["confirmed"], false);
  harness.control("DELETE", "requests");
  EXPECT_EQ(run(a(), {{"op", "confirmOwnDevice"}, {"code", " \t" + lower_broken + "\u3000"}}),
            nullptr);
  EXPECT_EQ(harness.requests_seen("/keys/signatures/upload$").size(), 1u);

  EXPECT_EQ(status(b), (json{{"canApprove", false},
                             {"code", code_b},
                             {"configured", true},
                             {"confirmed", true},
                             {"hasRecovery", false}}));
  // Already signed: nothing more is uploaded.
  harness.control("DELETE", "requests");
  EXPECT_EQ(run(a(), {{"op", "confirmOwnDevice"}, {"code", code_b}}), nullptr);
  EXPECT_EQ(harness.requests_seen("/keys/signatures/upload$").size(), 0u);

  // Confirmed but without the private keys: a recovery key made here could
  // never bring them back, so none is handed out.
  EXPECT_EQ(run(b, {{"op", "createRecoveryKey"}}), err("account security unavailable"));
  EXPECT_EQ(status(b)["hasRecovery"], false);

  // A reset on the first device leaves the second one unconfirmed again.
  EXPECT_EQ(run(a(), {{"op", "resetAccountSecurity"}}), err("unavailable"));
  EXPECT_EQ(run(a(), {{"op", "resetAccountSecurity"}, {"password", "nope"}}),
            err("security password"));
  EXPECT_EQ(status(a())["canApprove"], true);
  const json before = server_user()["master_key"];
  EXPECT_EQ(run(a(), {{"op", "resetAccountSecurity"}, {"password", kPassword}}), nullptr);
  EXPECT_NE(server_user()["master_key"], before);
  EXPECT_EQ(status(a()), (json{{"canApprove", true},
                               {"code", code_a},
                               {"configured", true},
                               {"confirmed", true},
                               {"hasRecovery", false}}));
  EXPECT_EQ(status(b)["confirmed"], false);
}

// The guard before a send, watched in-process on a device the double signs in.
class OwnDeviceGuard : public AccountSecurity {
 protected:
  void TearDown() override {
    session_.reset();
    ::unsetenv("KIV_EXTRA_CA_FILE");
  }

  void open_device(const std::string& device_id) {
    ::setenv("KIV_EXTRA_CA_FILE", harness.server().ca_file().c_str(), 1);
    const json made =
        harness.control("POST", "users/" + kAnna + "/devices", {{"device_id", device_id}});
    session_.emplace(kiv::worker::build_client(io_.get_executor(), harness.data_dir() / device_id,
                                               kiv::matrix::util::Url::parse(harness.server_url()),
                                               "passphrase"));
    session_->client->restore(
        {kAnna, device_id, made["access_token"].get<std::string>(), std::nullopt});
    kiv::worker::attach_encryption(*session_);
    ASSERT_EQ(
        await([this]() -> asio::awaitable<void> { co_await session_->e2ee->send_outgoing(); }), "");
  }

  // Runs a coroutine to its end; answers its failure text ("" on success).
  std::string await(std::function<asio::awaitable<void>()> make) {
    std::string failure;
    asio::co_spawn(io_, make(), [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          failure = x.what();
        }
      }
    });
    io_.restart();
    io_.run();
    return failure;
  }
  std::string guard() {
    return await([this]() -> asio::awaitable<void> {
      co_await kiv::worker::require_confirmed_device(*session_);
    });
  }
  std::size_t key_queries() { return harness.requests_seen("/keys/query$").size(); }

  asio::io_context io_;
  std::optional<kiv::worker::WorkerSession> session_;
};

TEST_F(OwnDeviceGuard, PassesWithoutCrossSigningAndAfterApprovalOnly) {
  open_device("GUARDED");
  const std::string own = kiv::worker::normalise_typed_code(
      kiv::worker::own_sync_account(*session_)["code"].get<std::string>());
  // No identity known locally: passes at once, without asking the server.
  harness.control("DELETE", "requests");
  EXPECT_EQ(guard(), "");
  EXPECT_EQ(key_queries(), 0u);

  ASSERT_EQ(enable_a(), nullptr);
  // Not known here yet: still no request; once the identity is known, the
  // unconfirmed device costs one identity request per guarded action.
  EXPECT_EQ(guard(), "");
  ASSERT_EQ(await([this]() -> asio::awaitable<void> {
              co_await kiv::worker::handle_account_security(*session_, "accountSecurity",
                                                            json::object());
            }),
            "");
  harness.control("DELETE", "requests");
  EXPECT_EQ(guard(), "confirm own device");
  EXPECT_EQ(key_queries(), 1u);

  // Approved on the first device meanwhile: the same guard passes after its one refresh.
  EXPECT_EQ(run(a(), {{"op", "confirmOwnDevice"}, {"code", own}}), nullptr);
  harness.control("DELETE", "requests");
  EXPECT_EQ(guard(), "");
  EXPECT_EQ(key_queries(), 1u);
  // From then on it is local.
  harness.control("DELETE", "requests");
  EXPECT_EQ(guard(), "");
  EXPECT_EQ(key_queries(), 0u);
}

}  // namespace
