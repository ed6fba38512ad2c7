// Sign-in, registration, restore and close through the real worker against
// the test homeserver.
#include "workerharness/worker_harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kiv::testing::WorkerHarness;

// Drives the worker with one JSON request at a time, then checks its answer against what the test
// homeserver recorded and what lies in the account directory. `SetUp` registers anna and empties
// the request log, so a test counts only its own traffic. `login` and `restore` both use `dir`,
// which a test may point elsewhere to get a second account. Order matters inside a test: a
// signed-in worker refuses another login until it is closed, so the steps build on the session and
// files left by the ones before.
class AccountSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is built here. The first test restores from it before any login, and the
    // damaged-profile test creates the directory itself.
    dir = (harness.data_dir() / "kiv-worker-v1").string();
    harness.control(
        "POST", "users",
        {{"username", "anna"}, {"password", "correct horse"}, {"email", "anna@kiv.test"}});
    // Done after the user is created, so that exact counts, such as the single key upload, start
    // from an empty log.
    harness.control("DELETE", "requests");
  }

  json login(json extra) {
    json line = {{"op", "login"}, {"directory", dir}, {"server", harness.server_url()}};
    // `update` overwrites keys that exist, so a case can replace a default: the "invalid server"
    // row passes its own "server" this way.
    line.update(extra);
    return harness.request(line);
  }
  json restore() { return harness.request({{"op", "restore"}, {"directory", dir}}); }
  json op(const std::string& name) { return harness.request({{"op", name}}); }

  // The body of the last POST to the login endpoint.
  json last_login_body() {
    // Refused attempts that reached the endpoint count too, so call this right after the login of
    // interest. With nothing recorded the result is a null json. The body is stored as text within
    // the record and needs its own parse.
    const json seen = harness.requests_seen("/login$");
    return seen.empty() ? json() : json::parse(seen.back()["body"].get<std::string>());
  }
  static unsigned mode_of(const fs::path& p) {
    // Zeroed first, so a path that cannot be read yields mode 0 and fails the comparison instead
    // of matching by chance.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits: a regular file with st_mode 0100600 gives 0600.
    return st.st_mode & 0777;
  }

  WorkerHarness harness;
  std::string dir;
};

TEST_F(AccountSession, LoginCloseRestoreAndRestart) {
  // With nothing saved the answer is a null value, not an error. The whole answer is compared, id
  // included, so a request added before this one can break it.
  EXPECT_EQ(restore(), json({{"id", 1}, {"value", nullptr}}));
  const json signed_in = login({{"username", "anna"}, {"password", "correct horse"}});
  ASSERT_TRUE(signed_in.contains("value")) << signed_in;
  // Kept as the reference: each later restore must give back the same user and device code.
  const json account = signed_in["value"];
  EXPECT_EQ(account["user"], "@anna:localhost");
  // The device code of the new device's identity keys: 8 groups of 4 hex digits.
  EXPECT_TRUE(std::regex_match(account["code"].get<std::string>(),
                               std::regex("([0-9A-F]{4} ){7}[0-9A-F]{4}")))
      << account;
  // Its keys were published at sign-in.
  EXPECT_EQ(harness.requests_seen("/keys/upload").size(), 1u);

  const json body = last_login_body();
  EXPECT_EQ(body["type"], "m.login.password");
  EXPECT_EQ(body["identifier"], json({{"type", "m.id.user"}, {"user", "anna"}}));
  EXPECT_EQ(body["initial_device_display_name"], "KIV Windows");
  // Without a device_id the homeserver assigns a new device to this sign-in.
  EXPECT_FALSE(body.contains("device_id"));

  // Only the owner may enter the directory or read the two files.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(fs::path(dir) / "account.dpapi"), 0600u);
  EXPECT_EQ(mode_of(fs::path(dir) / "store.dpapi"), 0600u);
  EXPECT_TRUE(fs::is_directory(fs::path(dir) / "store"));
  // A successful sign-in leaves no temporary file behind. The last test blocks this same path to
  // make the write fail.
  EXPECT_FALSE(fs::exists(fs::path(dir) / "account.tmp"));

  EXPECT_EQ(login({{"username", "anna"}, {"password", "correct horse"}})["error"], "unavailable");
  EXPECT_EQ(op("close")["value"], nullptr);
  // Closing ends the session but keeps the saved account, so sync is refused here while the
  // restore that follows succeeds.
  EXPECT_EQ(op("sync")["error"], "unavailable");
  EXPECT_EQ(restore()["value"], account);
  // Restore while signed in replaces the session with an equal one.
  EXPECT_EQ(restore()["value"], account);

  // A fresh worker process holds no session, so the account can now come only from the directory.
  harness.start_worker();
  EXPECT_EQ(restore()["value"], account);
  // A profile whose token still works is not replaced.
  EXPECT_EQ(login({{"username", "anna"}, {"password", "correct horse"}})["error"], "unavailable");
}

TEST_F(AccountSession, LoginFormsAndTheirChecks) {
  // From here on anna's password alone is not enough, which is why the correct password appears
  // among the refused rows.
  harness.control("PUT", "users/@anna:localhost/factors", {{"factors", {"123456"}}});
  struct Case {
    json params;
    std::string code;
  };
  // None of these rows signs in, so one worker can take them in turn. A null factor ends like a
  // missing one. "Anna" is refused as a plain username, although capitals are accepted in an
  // e-mail address below.
  const Case refused[] = {
      {{{"username", "anna"}, {"password", ""}}, "missing password"},
      {{{"username", "Anna"}, {"password", "x"}}, "invalid username"},
      {{{"username", "anna"}, {"emailSignIn", {{"challenge", "c"}}}}, "invalid email"},
      {{{"username", "anna@kiv.test"}, {"code", "x"}, {"password", "x"}}, "invalid username"},
      {{{"username", "anna"}, {"password", "x"}, {"server", "https://elsewhere.test/"}},
       "invalid server"},
      // Refused with the standard 403 M_FORBIDDEN: a factor needed or wrong.
      {{{"username", "anna"}, {"password", "correct horse"}}, "invalid login"},
      {{{"username", "anna"}, {"password", "correct horse"}, {"factor", "000000"}},
       "invalid login"},
      {{{"username", "anna"}, {"password", "correct horse"}, {"factor", nullptr}}, "invalid login"},
      {{{"username", "anna"}, {"password", "wrong horse"}}, "invalid login"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(login(c.params)["error"], c.code) << c.params;
  }
  // An e-mail username with a factor keeps its letters as typed.
  const json ok =
      login({{"username", "Anna@KIV.test"}, {"password", "correct horse"}, {"factor", "123456"}});
  ASSERT_TRUE(ok.contains("value")) << ok;
  const json body = last_login_body();
  // Giving a factor changes the login type. The address also stays as typed, whereas the password
  // login without a factor sends it in lower case.
  EXPECT_EQ(body["type"], "chat.kiv.password_totp");
  EXPECT_EQ(body["factor"], "123456");
  EXPECT_EQ(body["identifier"]["address"], "Anna@KIV.test");
  // The password is wrong, yet the answer is not "invalid login": being signed in already decides
  // first.
  EXPECT_EQ(login({{"username", "anna"}, {"password", "x"}})["error"],
            "unavailable");  // already signed in
}

TEST_F(AccountSession, EmailAddressPasswordLoginIsLowerCased) {
  const json ok = login({{"username", "Anna@KIV.test"}, {"password", "correct horse"}});
  ASSERT_TRUE(ok.contains("value")) << ok;
  // An e-mail address as username is sent as a third-party identifier rather than as a Matrix
  // user, here with both "Anna" and "KIV" lowered.
  EXPECT_EQ(last_login_body()["identifier"],
            json({{"type", "m.id.thirdparty"}, {"medium", "email"}, {"address", "anna@kiv.test"}}));
}

TEST_F(AccountSession, EmailCodeSignIn) {
  const json challenge = harness.request(
      {{"op", "requestSignInEmail"}, {"server", harness.server_url()}, {"email", "anna@kiv.test"}});
  ASSERT_TRUE(challenge.contains("value")) << challenge;
  std::string code;
  // The code is taken from the mail the homeserver recorded. If there were several sign-in mails,
  // the last one listed would win.
  const json mails = harness.control("GET", "mails");
  for (const auto& mail : mails["mails"]) {
    if (mail.value("kind", "") == "sign-in") {
      code = mail["code"];
    }
  }
  ASSERT_FALSE(code.empty());
  const std::string ch = challenge["value"]["challenge"];
  // A missing code gets the same answer as a wrong one. Neither attempt uses up the challenge,
  // since the same one signs in below.
  EXPECT_EQ(login({{"username", "anna@kiv.test"}, {"emailSignIn", {{"challenge", ch}}}})["error"],
            "invalid sign-in code");
  EXPECT_EQ(login({{"username", "anna@kiv.test"},
                   {"emailSignIn", {{"challenge", ch}, {"code", "999999x"}}}})["error"],
            "invalid sign-in code");
  // A server failure is no wrong code: the user may try the same code again.
  harness.control("POST", "faults", {{"path", "/login$"}, {"status", 500}, {"count", 1}});
  // The fault is set for one request, so the next attempt, with the same challenge and code, gets
  // a normal answer.
  EXPECT_EQ(login({{"username", "anna@kiv.test"},
                   {"emailSignIn", {{"challenge", ch}, {"code", code}}}})["error"],
            "unavailable");
  const json ok =
      login({{"username", "anna@kiv.test"}, {"emailSignIn", {{"challenge", ch}, {"code", code}}}});
  ASSERT_TRUE(ok.contains("value")) << ok;
  EXPECT_EQ(ok["value"]["user"], "@anna:localhost");
  const json body = last_login_body();
  EXPECT_EQ(body["type"], "chat.kiv.email_code");
  EXPECT_EQ(body["email"], "anna@kiv.test");
  // The key must be present with a null value, because a const json may not be indexed by a key it
  // lacks.
  EXPECT_EQ(body["factor"], nullptr);
}

TEST_F(AccountSession, RegistrationByInviteAndByVerifiedEmail) {
  harness.control(
      "PUT", "registration",
      {{"flows", json::array({json::array({"m.login.registration_token", "m.login.dummy"}),
                              json::array({"m.login.email.identity", "m.login.dummy"})})},
       {"tokens", {{"invite-1", -1}}}});
  // An empty code still selects registration rather than sign-in, and is then refused for having
  // no invite.
  EXPECT_EQ(login({{"username", "boris"}, {"password", "long enough!"}, {"code", ""}})["error"],
            "missing invite");
  // "11 letters!" has 11 characters and is refused, while "long enough!" has exactly 12 and passes
  // in the cases around it.
  EXPECT_EQ(
      login({{"username", "boris"}, {"password", "11 letters!"}, {"code", "invite-1"}})["error"],
      "short password");
  EXPECT_EQ(
      login({{"username", "boris"}, {"password", "long enough!"}, {"code", "wrong"}})["error"],
      "invite rejected");
  EXPECT_EQ(
      login({{"username", "anna"}, {"password", "long enough!"}, {"code", "invite-1"}})["error"],
      "username taken");
  // An invite and a verified e-mail address are two separate ways to register. Giving both is
  // refused, even though this invite is valid.
  EXPECT_EQ(login({{"username", "boris"},
                   {"password", "long enough!"},
                   {"code", "invite-1"},
                   {"emailVerification", {{"sid", "s"}, {"secret", "t"}}}})["error"],
            "registration");
  // Twelve letters of two bytes each pass the length rule.
  const json boris =
      login({{"username", "boris"}, {"password", "дддддддддддд"}, {"code", "invite-1"}});
  ASSERT_TRUE(boris.contains("value")) << boris;
  EXPECT_EQ(boris["value"]["user"], "@boris:localhost");
  // The worker must be signed out before vera can register, because a signed-in worker refuses a
  // login.
  harness.request({{"op", "close"}});

  // A second account directory for the e-mail registration.
  dir = (harness.data_dir() / "second").string();
  const json verification = harness.request({{"op", "requestRegistrationEmail"},
                                             {"server", harness.server_url()},
                                             {"email", "vera@kiv.test"}});
  ASSERT_TRUE(verification.contains("value")) << verification;
  const json params = {{"username", "vera"},
                       {"password", "long enough!"},
                       {"emailVerification", verification["value"]}};
  // The same parameters are sent before and after validation. The early refusal does not spend the
  // verification.
  EXPECT_EQ(login(params)["error"], "registration email unverified");
  // Takes the place of the user confirming the address from the mail.
  harness.control("POST", "email/validate", {{"sid", verification["value"]["sid"]}});
  const json vera = login(params);
  ASSERT_TRUE(vera.contains("value")) << vera;
  EXPECT_EQ(vera["value"]["user"], "@vera:localhost");
}

TEST_F(AccountSession, UnusableProfileIsReplacedAndFailedWritesLeaveNoAccount) {
  fs::create_directories(dir);
  std::ofstream(fs::path(dir) / "account.dpapi") << "damaged";
  // A damaged account is an error, unlike a missing one, which gives null. The login that follows
  // may still replace it.
  EXPECT_EQ(restore()["error"], "unavailable");
  const json first = login({{"username", "anna"}, {"password", "correct horse"}});
  ASSERT_TRUE(first.contains("value")) << first;
  harness.request({{"op", "close"}});

  // A token the homeserver no longer accepts frees the profile too.
  harness.control(
      "POST", "faults",
      {{"path", "whoami"}, {"status", 401}, {"body", {{"errcode", "M_UNKNOWN_TOKEN"}}}});
  // The saved account is intact this time. The 401 from whoami is what lets this login through;
  // with a working token it would be "unavailable", as in the first test.
  const json second = login({{"username", "anna"}, {"password", "correct horse"}});
  ASSERT_TRUE(second.contains("value")) << second;
  harness.request({{"op", "close"}});

  // The account cannot be written: no saved account, and the new device is signed out.
  fs::remove(fs::path(dir) / "account.dpapi");
  // A directory with something in it stands where the temporary file goes, so that file cannot be
  // created. The saved account was removed first, so the login is not refused on its account.
  fs::create_directories(fs::path(dir) / "account.tmp" / "blocker");
  // Cleared so that the one logout counted below belongs to this failed login.
  harness.control("DELETE", "requests");
  EXPECT_EQ(login({{"username", "anna"}, {"password", "correct horse"}})["error"], "unavailable");
  EXPECT_FALSE(fs::exists(fs::path(dir) / "account.dpapi"));
  EXPECT_EQ(harness.requests_seen("/logout$").size(), 1u);
  EXPECT_EQ(restore()["value"], nullptr);
}

}  // namespace
