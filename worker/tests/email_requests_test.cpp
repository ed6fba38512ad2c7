// The two e-mail requests through the real worker against the test homeserver.
#include "workerharness/worker_harness.hpp"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;
using kiv::testing::WorkerHarness;

// An answer without "error" gives null here, so a comparison with an expected code fails as an
// ordinary mismatch instead of throwing.
json error(const json& answer) { return answer.value("error", json()); }

class EmailRequests : public ::testing::Test {
 protected:
  // An empty server stands for the harness's own address, which is why most rows of the tables
  // below can leave it "". A request with no "server" field at all has to be built by hand.
  json ask(const std::string& op, const std::string& email, const std::string& server = "") {
    return harness.request(
        {{"op", op}, {"server", server.empty() ? harness.server_url() : server}, {"email", email}});
  }
  // Installs a canned answer for requests matching the path. Set it right before the request that
  // should meet it, as the tests below do.
  void fault(const std::string& path, int status, const json& body) {
    harness.control("POST", "/faults", {{"path", path}, {"status", status}, {"body", body}});
  }

  WorkerHarness harness;
};

TEST_F(EmailRequests, SignInEmailSendsTheTrimmedAddressAndPassesTheAnswerOn) {
  const json answer = ask("requestSignInEmail", "  anna@kiv.test \t");
  ASSERT_TRUE(answer.contains("value")) << answer;
  EXPECT_TRUE(answer["value"]["challenge"].is_string());
  // Exactly one request may go out, and comparing the whole body means that an extra field would
  // fail the test too.
  const json seen = harness.requests_seen("email-login");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()), json({{"email", "anna@kiv.test"}}));
}

TEST_F(EmailRequests, ChecksComeBeforeAnyTraffic) {
  struct Case {
    std::string op, email, server, code;
  };
  // The harness address ends in "/", so this is the right host with a path added, which must still
  // count as another server.
  const std::string other_path = harness.server_url() + "_matrix";
  const Case cases[] = {
      {"requestSignInEmail", "anna@kivtest", "", "invalid email"},
      {"requestRegistrationEmail", "@kiv.test", "", "invalid email"},
      {"requestSignInEmail", "anna@kiv.test", "https://elsewhere.test/", "invalid server"},
      {"requestSignInEmail", "anna@kiv.test", other_path, "invalid server"},
      {"requestRegistrationEmail", "anna@kiv.test", "not a url", "unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(ask(c.op, c.email, c.server)), c.code) << c.email << " " << c.server;
  }
  // ask() would fill in a server, so this line goes to the harness directly to leave the field
  // out.
  EXPECT_EQ(error(harness.request({{"op", "requestSignInEmail"}, {"email", "a@b.c"}})),
            "unavailable");
  // "email" is part of both endpoints' paths, so one search covers both operations. It must run
  // before the accepted request below, which does reach the server.
  EXPECT_TRUE(harness.requests_seen("email").empty());
  // The address without its final "/" is the same server.
  const std::string bare = harness.server_url().substr(0, harness.server_url().size() - 1);
  EXPECT_TRUE(ask("requestSignInEmail", "anna@kiv.test", bare).contains("value"));
}

TEST_F(EmailRequests, SignInStatusMapping) {
  fault("email-login", 429, {{"errcode", "M_LIMIT_EXCEEDED"}});
  EXPECT_EQ(error(ask("requestSignInEmail", "anna@kiv.test")), "rate limited");
  // An empty object carries no errcode, so 403 and 500 both end in the general sign-in error.
  fault("email-login", 403, json::object());
  EXPECT_EQ(error(ask("requestSignInEmail", "anna@kiv.test")), "email sign-in unavailable");
  fault("email-login", 500, json::object());
  EXPECT_EQ(error(ask("requestSignInEmail", "anna@kiv.test")), "email sign-in unavailable");
}

TEST_F(EmailRequests, RegistrationEmailAnswersSidAndAFreshSecretEachTime) {
  const json first = ask("requestRegistrationEmail", "new@kiv.test");
  const json second = ask("requestRegistrationEmail", " new@kiv.test ");
  ASSERT_TRUE(first.contains("value")) << first;
  ASSERT_TRUE(second.contains("value")) << second;
  const std::string secret = first["value"]["secret"];
  // 64 lowercase hex digits, which is 32 bytes written out; an uppercase digit would fail the next
  // check.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first["value"]["secret"], second["value"]["secret"]);
  EXPECT_TRUE(first["value"]["sid"].is_string());
  for (const auto& seen : harness.requests_seen("register/email/requestToken")) {
    const json body = json::parse(seen["body"].get<std::string>());
    // The second request also says 1: with its own fresh secret it is not a repeat of the first.
    EXPECT_EQ(body["send_attempt"], 1);
    EXPECT_EQ(body["email"], "new@kiv.test");
  }
}

TEST_F(EmailRequests, RegistrationErrcodeMapping) {
  struct Case {
    int status;
    json body;
    std::string code;
  };
  // The errcode decides, not the status: 429 with M_LIMIT_EXCEEDED is "rate limited", while 429
  // with an empty object gets the general error. A body that is no object, or an errcode that is a
  // number, must fall back the same way. A 200 without a sid is a failure as well.
  const Case cases[] = {
      {400, {{"errcode", "M_THREEPID_IN_USE"}}, "email already linked"},
      {400, {{"errcode", "M_INVALID_PARAM"}}, "invalid email"},
      {429, {{"errcode", "M_LIMIT_EXCEEDED"}}, "rate limited"},
      {429, json::object(), "registration email unavailable"},
      {400, "<html>", "registration email unavailable"},
      {400, {{"errcode", 5}}, "registration email unavailable"},
      {200, {{"nosid", true}}, "unavailable"},
  };
  for (const auto& c : cases) {
    fault("register/email/requestToken", c.status, c.body);
    EXPECT_EQ(error(ask("requestRegistrationEmail", "new@kiv.test")), c.code) << c.body;
  }
}

}  // namespace
