// Cross-signing set-up and recovery keys through the real worker against the
// homeserver double over TLS.
#include "account_security_fixture.hpp"

namespace {

using namespace kiv::security_test;

TEST_F(AccountSecurity, SetUpWithPasswordMakesThisDeviceConfirmedAndAbleToApprove) {
  EXPECT_EQ(status(a()), (json{{"canApprove", false},
                               {"code", code_a},
                               {"configured", false},
                               {"confirmed", false},
                               {"hasRecovery", false}}));
  // Without an identity nothing can be recovered, whatever the key.
  const std::string some_key =
      kiv::matrix::crypto::encode_recovery_key(kiv::matrix::crypto::SecretKeyBytes{});
  EXPECT_EQ(run(a(), {{"op", "recoverAccount"}, {"key", some_key}}),
            err("account security unavailable"));
  EXPECT_EQ(run(a(), {{"op", "enableAccountSecurity"}}), err("unavailable"));
  EXPECT_EQ(run(a(), {{"op", "enableAccountSecurity"}, {"password", "wrong"}}),
            err("security password"));
  EXPECT_EQ(status(a())["configured"], false);

  harness.control("DELETE", "requests");
  EXPECT_EQ(enable_a(), nullptr);
  // First without auth (the challenge), then the password with the challenge's session.
  const auto uploads = bodies("/keys/device_signing/upload$");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["status"], 401);
  EXPECT_FALSE(uploads[0]["body"].contains("auth"));
  EXPECT_EQ(uploads[1]["status"], 200);
  const json& auth = uploads[1]["body"]["auth"];
  EXPECT_EQ(auth["type"], "m.login.password");
  EXPECT_EQ(auth["identifier"], (json{{"type", "m.id.user"}, {"user", kAnna}}));
  EXPECT_TRUE(auth["session"].is_string());
  EXPECT_FALSE(auth.contains("factor"));

  EXPECT_EQ(status(a()), (json{{"canApprove", true},
                               {"code", code_a},
                               {"configured", true},
                               {"confirmed", true},
                               {"hasRecovery", false}}));
  // The published keys hold together: the self-signing key is signed by the
  // master key, this device by the self-signing key, the master key by this device.
  const json user = server_user();
  const auto master =
      kiv::matrix::crypto::read_cross_signing_key(user["master_key"], kAnna, "master");
  const auto ssk =
      kiv::matrix::crypto::read_cross_signing_key(user["self_signing_key"], kAnna, "self_signing");
  ASSERT_TRUE(master && ssk);
  EXPECT_TRUE(kiv::matrix::crypto::verify_json_signature(user["self_signing_key"], kAnna, *master,
                                                         *master));
  EXPECT_TRUE(kiv::matrix::crypto::verify_json_signature(user["user_signing_key"], kAnna, *master,
                                                         *master));
  // The double's own first device never uploaded keys; the worker's did.
  std::string device_id;
  json device_keys;
  for (const auto& [id, device] : user["devices"].items()) {
    if (device["keys"].contains("device_id")) {
      device_id = id;
      device_keys = device["keys"];
    }
  }
  ASSERT_FALSE(device_id.empty());
  EXPECT_TRUE(kiv::matrix::crypto::verify_json_signature(device_keys, kAnna, *ssk, *ssk));
  const std::string device_ed = device_keys["keys"]["ed25519:" + device_id];
  EXPECT_TRUE(
      kiv::matrix::crypto::verify_json_signature(user["master_key"], kAnna, device_id, device_ed));

  // With an identity in place no password is asked for, and nothing new is uploaded.
  harness.control("DELETE", "requests");
  EXPECT_EQ(run(a(), {{"op", "enableAccountSecurity"}}), nullptr);
  EXPECT_TRUE(bodies("/keys/device_signing/upload$").empty());
  EXPECT_EQ(server_user()["master_key"], user["master_key"]);

  // Names are matched exactly; an unknown one still costs the identity request.
  harness.control("DELETE", "requests");
  EXPECT_EQ(run(a(), {{"op", "AccountSecurity"}}), err("unavailable"));
  EXPECT_EQ(harness.requests_seen("/keys/query$").size(), 0u);  // not routed here at all
}

TEST_F(AccountSecurity, SecondFactorGoesWithThePassword) {
  harness.control("PUT", "users/" + kAnna + "/factors", {{"factors", json::array({"424242"})}});
  struct Case {
    json factor;  // null: not given
    const char* type;
    json answer;
  } cases[] = {
      {nullptr, "m.login.password", err("security password")},
      {17, "m.login.password", err("security password")},  // not a text: no factor
      {"", "chat.kiv.password_totp", err("security password")},
      {"000000", "chat.kiv.password_totp", err("security password")},
      {"424242", "chat.kiv.password_totp", nullptr},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Cases are named by number: factors stay out of the test output.
    SCOPED_TRACE("factor case " + std::to_string(index++));
    harness.control("DELETE", "requests");
    json line = {{"op", "enableAccountSecurity"}, {"password", kPassword}};
    if (!c.factor.is_null()) {
      line["factor"] = c.factor;
    }
    EXPECT_EQ(run(a(), line), c.answer);
    const auto uploads = bodies("/keys/device_signing/upload$");
    ASSERT_EQ(uploads.size(), 2u);
    const json& auth = uploads[1]["body"]["auth"];
    EXPECT_EQ(auth["type"], c.type);
    EXPECT_EQ(auth.contains("factor"), c.factor.is_string());
    if (c.factor.is_string()) {
      EXPECT_TRUE(auth["factor"] == c.factor);
    }
  }
  EXPECT_EQ(status(a())["confirmed"], true);
  // The worker's own output never carries the password or the factor.
  const std::string log = harness.worker().stderr_text();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find("424242"), std::string::npos);
}

TEST_F(AccountSecurity, RecoveryKeyConfirmsAFreshDevice) {
  ASSERT_EQ(enable_a(), nullptr);
  EXPECT_EQ(run(a(), {{"op", "replaceRecoveryKey"}}), err("account security unavailable"));
  const json first = run(a(), {{"op", "createRecoveryKey"}});
  ASSERT_TRUE(first.is_string());
  EXPECT_TRUE(
      std::regex_match(first.get<std::string>(),
                       std::regex("([1-9A-HJ-NP-Za-km-z]{4} ){11}[1-9A-HJ-NP-Za-km-z]{4}")));
  EXPECT_EQ(status(a())["hasRecovery"], true);
  EXPECT_EQ(run(a(), {{"op", "createRecoveryKey"}}), err("recovery already set"));
  const json second = run(a(), {{"op", "replaceRecoveryKey"}});
  ASSERT_TRUE(second.is_string());
  EXPECT_TRUE(second != first);

  OtherWorker b_worker(harness, "b");
  const auto b = on(b_worker);
  login(b, "b");
  EXPECT_EQ(status(b)["hasRecovery"], true);
  EXPECT_EQ(status(b)["confirmed"], false);
  EXPECT_EQ(run(b, {{"op", "createRecoveryKey"}}), err("confirm own device"));
  const std::string other_key =
      kiv::matrix::crypto::encode_recovery_key(kiv::matrix::crypto::SecretKeyBytes{});
  struct Case {
    json key;
    json answer;
  } refused[] = {
      {first, err("recovery key rejected")},  // replaced
      {other_key, err("recovery key rejected")},
      {"not a key", err("recovery key rejected")},
      {" \t\n", err("recovery key rejected")},
      {"", err("recovery key rejected")},
      {std::string(161, '2'), err("recovery key rejected")},
      {42, err("unavailable")},
  };
  int index = 0;
  for (const auto& c : refused) {
    SCOPED_TRACE("key case " + std::to_string(index++));  // keys stay out of the test output
    EXPECT_EQ(run(b, {{"op", "recoverAccount"}, {"key", c.key}}), c.answer);
  }
  EXPECT_EQ(run(b, {{"op", "recoverAccount"}}), err("unavailable"));
  EXPECT_EQ(status(b)["confirmed"], false);

  EXPECT_EQ(run(b, {{"op", "recoverAccount"}, {"key", "  " + second.get<std::string>() + "\t\n"}}),
            nullptr);
  const json after = status(b);
  EXPECT_EQ(after["confirmed"], true);
  EXPECT_EQ(after["canApprove"], true);
  // The recovered device holds all three keys: it may replace the key itself.
  const json third = run(b, {{"op", "replaceRecoveryKey"}});
  EXPECT_TRUE(third.is_string());

  // The secrets in the account data are encrypted, never the keys in the clear.
  const json data = server_user()["account_data"];
  for (const char* name :
       {"m.cross_signing.master", "m.cross_signing.self_signing", "m.cross_signing.user_signing"}) {
    ASSERT_TRUE(data.contains(name)) << name;
    EXPECT_EQ(data[name]["encrypted"].size(), 1u) << name;
  }
  // No key text reaches the workers' logs.
  for (const json* key : {&first, &second, &third}) {
    const std::string text = key->get<std::string>();
    EXPECT_EQ(harness.worker().stderr_text().find(text.substr(0, 14)), std::string::npos);
    EXPECT_EQ(b_worker.process().stderr_text().find(text.substr(0, 14)), std::string::npos);
  }
}

TEST_F(AccountSecurity, ReplacementCutShortKeepsTheOldKeyWorking) {
  ASSERT_EQ(enable_a(), nullptr);
  const json first = run(a(), {{"op", "createRecoveryKey"}});
  ASSERT_TRUE(first.is_string());
  harness.control(
      "POST", "faults",
      {{"path", "m\\.secret_storage\\.default_key$"}, {"method", "PUT"}, {"status", 500}});
  EXPECT_EQ(run(a(), {{"op", "replaceRecoveryKey"}}), err("account security unavailable"));

  OtherWorker b_worker(harness, "b");
  const auto b = on(b_worker);
  login(b, "b");
  EXPECT_EQ(run(b, {{"op", "recoverAccount"}, {"key", first}}), nullptr);
  EXPECT_EQ(status(b)["confirmed"], true);
}

TEST_F(AccountSecurity, AnswersThePasswordCannotGive) {
  const json oauth = {
      {"flows", json::array({{{"stages", json::array({"org.matrix.cross_signing_reset"})}}})},
      {"session", "s1"},
      {"params", json::object()}};
  struct Case {
    const char* op;
    int status;
    json body;  // null: the double's Matrix error shape
    json answer;
  } cases[] = {
      // Set-up that fails without a challenge is no password matter.
      {"enableAccountSecurity", 500, nullptr, err("account security unavailable")},
      // (A 401 without flows; M_UNKNOWN_TOKEN would end the session instead.)
      {"enableAccountSecurity",
       401,
       {{"errcode", "M_UNAUTHORIZED"}},
       err("account security unavailable")},
      // A reset that wants another kind of approval, or fails outright.
      {"resetAccountSecurity", 401, oauth, err("account security unavailable")},
      {"resetAccountSecurity", 500, nullptr, err("unavailable")},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(index++));
    json fault = {{"path", "/keys/device_signing/upload$"}, {"status", c.status}};
    if (!c.body.is_null()) {
      fault["body"] = c.body;
    }
    harness.control("POST", "faults", fault);
    EXPECT_EQ(run(a(), {{"op", c.op}, {"password", kPassword}}), c.answer);
    harness.control("DELETE", "faults");
    if (std::string(c.op) == "enableAccountSecurity") {
      EXPECT_EQ(server_user()["master_key"], nullptr);
    }
  }
  // The same reset with the password prompt goes through.
  ASSERT_EQ(enable_a(), nullptr);
  const json before = server_user()["master_key"];
  harness.control("POST", "faults",
                  {{"path", "/keys/device_signing/upload$"}, {"status", 401}, {"body", oauth}});
  EXPECT_EQ(run(a(), {{"op", "resetAccountSecurity"}, {"password", kPassword}}),
            err("account security unavailable"));
  EXPECT_EQ(server_user()["master_key"], before);
  EXPECT_EQ(status(a())["canApprove"], true);
}

TEST_F(AccountSecurity, EveryOperationStartsWithTheIdentityRequest) {
  // A homeserver that does not answer the key query fails all seven, before anything else.
  const json lines[] = {
      {{"op", "accountSecurity"}},
      {{"op", "enableAccountSecurity"}, {"password", kPassword}},
      {{"op", "resetAccountSecurity"}, {"password", kPassword}},
      {{"op", "confirmOwnDevice"}, {"code", code_a}},
      {{"op", "createRecoveryKey"}},
      {{"op", "replaceRecoveryKey"}},
      {{"op", "recoverAccount"}, {"key", "x"}},
  };
  for (const auto& line : lines) {
    harness.control("DELETE", "requests");
    harness.control("POST", "faults", {{"path", "/keys/query$"}, {"status", 502}});
    EXPECT_EQ(run(a(), line), err("unavailable")) << line["op"];
    const json seen = harness.requests_seen("/_matrix/");
    ASSERT_EQ(seen.size(), 1u) << line["op"];
    EXPECT_EQ(seen[0]["path"], "/_matrix/client/v3/keys/query");
  }
  EXPECT_EQ(server_user()["master_key"], nullptr);
}

TEST(TypedCode, WhiteSpaceGoesAndLettersRise) {
  struct Case {
    const char* typed;
    const char* normalised;
  } cases[] = {
      {"bb03 7af0\n3d97\t7ec8", "BB037AF03D977EC8"},
      {"\u00a0ab\u2028cd\u3000", "ABCD"},
      {"ab-cd", "AB-CD"},
      {"\u00e9\u200bz", "\u00e9\u200bZ"},  // only ASCII letters change; U+200B is no white space
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kiv::worker::normalise_typed_code(c.typed), c.normalised) << c.typed;
  }
}

}  // namespace
