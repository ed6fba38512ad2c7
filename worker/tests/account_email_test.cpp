// Sign-in e-mail addresses: the list, the verification mail and the binding
// under password (and second-factor) authentication.
#include "account_settings_fixture.hpp"

namespace {

using namespace kiv::worker::testing;
using json = nlohmann::json;

// Adds nothing to its base; it gives these tests a suite name of their own while op, error,
// bodies, fault and forget_requests come from AccountSettings.
class AccountEmail : public AccountSettings {};

// These are regular expressions, and the closing $ matters: without it kList would also match the
// paths of kToken and kAdd, and faults or request counts would mix them up.
constexpr const char* kToken = "^/_matrix/client/v3/account/3pid/email/requestToken$";
constexpr const char* kAdd = "^/_matrix/client/v3/account/3pid/add$";
constexpr const char* kList = "^/_matrix/client/v3/account/3pid$";

TEST_F(AccountEmail, VerifiesAndBindsAnAddress) {
  EXPECT_EQ(op("accountEmail")["value"], json::array());
  // Trimmed, ASCII letters lower-cased; other capitals kept.
  const json verification =
      op("requestAccountEmail", {{"email", "  Anna.B@Example.COM \t"}})["value"];
  ASSERT_TRUE(verification["sid"].is_string()) << verification;
  ASSERT_EQ(verification["secret"].get<std::string>().size(), 64u);
  EXPECT_EQ(bodies(kToken).back(), json({{"client_secret", verification["secret"]},
                                         {"email", "anna.b@example.com"},
                                         {"send_attempt", 1}}));
  op("requestAccountEmail", {{"email", "ÄNNA@example.com"}});
  EXPECT_EQ(bodies(kToken).back()["email"], "Änna@example.com");
  // Every request draws a new secret.
  EXPECT_NE(bodies(kToken)[0]["client_secret"], bodies(kToken)[1]["client_secret"]);

  // Validates the address on the homeserver double first, so that the refusals below are down to
  // the password and not to an unconfirmed address.
  harness.control("POST", "email/validate", {{"sid", verification["sid"]}});
  const json bind = {{"sid", verification["sid"]}, {"secret", verification["secret"]}};
  json wrong = bind;
  wrong["password"] = "wrong";
  EXPECT_EQ(error("confirmAccountEmail", wrong), "invalid email verification");
  json empty = bind;
  // The error text is the same as for a wrong password, so the request log has to tell them apart:
  // an empty password is refused without any request. The log is emptied first because the wrong
  // password did reach the server.
  empty["password"] = "";
  forget_requests();
  EXPECT_EQ(error("confirmAccountEmail", empty), "invalid email verification");
  EXPECT_TRUE(harness.requests_seen(kAdd).empty());

  json right = bind;
  right["password"] = "pw-anna";
  forget_requests();
  EXPECT_EQ(op("confirmAccountEmail", right)["value"], json::array({"anna.b@example.com"}));
  // Two requests make up one bind. The first is compared as a whole, which proves that it carries
  // no password; the second repeats the attempt with the password and the session from the
  // server's challenge.
  const std::vector<json> sent = bodies(kAdd);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            json({{"client_secret", verification["secret"]}, {"sid", verification["sid"]}}));
  EXPECT_EQ(sent[1]["auth"]["type"], "m.login.password");
  EXPECT_EQ(sent[1]["auth"]["password"], "pw-anna");
  EXPECT_TRUE(sent[1]["auth"]["session"].is_string());

  // Once linked, the address cannot be verified for the account again.
  EXPECT_EQ(error("requestAccountEmail", {{"email", "anna.b@example.com"}}),
            "email already linked");
}

TEST_F(AccountEmail, SecondFactorAndBoundaries) {
  // From here on the password alone is not enough for this account, so the first bind below fails
  // although its password is right.
  harness.control("PUT", "users/@anna:localhost/factors", {{"factors", {"654321"}}});
  const json verification = op("requestAccountEmail", {{"email", "a@b.ru"}})["value"];
  harness.control("POST", "email/validate", {{"sid", verification["sid"]}});
  json bind = {
      {"sid", verification["sid"]}, {"secret", verification["secret"]}, {"password", "pw-anna"}};
  EXPECT_EQ(error("confirmAccountEmail", bind), "invalid email verification");
  // An empty factor still counts as given: it switches the authentication type and is sent as it
  // is. An empty password, by contrast, is refused before any request.
  bind["factor"] = "";
  EXPECT_EQ(error("confirmAccountEmail", bind), "invalid email verification");
  EXPECT_EQ(bodies(kAdd).back()["auth"]["type"], "chat.kiv.password_totp");
  EXPECT_EQ(bodies(kAdd).back()["auth"]["factor"], "");
  bind["factor"] = "654321";
  EXPECT_EQ(op("confirmAccountEmail", bind)["value"], json::array({"a@b.ru"}));

  // 255 bytes are sent, 256 are refused before any request.
  forget_requests();
  const json at_limit = {{"sid", std::string(255, 's')}, {"secret", "x"}, {"password", "p"}};
  EXPECT_EQ(error("confirmAccountEmail", at_limit), "invalid email verification");
  // Two requests show that the 255-byte sid got through the length check: one without
  // authentication and one with the password. The refusal then came from the server.
  EXPECT_EQ(harness.requests_seen(kAdd).size(), 2u);
  forget_requests();
  // The sid and the secret are each tried at 256 bytes with the other one short, so each limit is
  // tested by itself. The error text equals the server's refusal, and only the empty request log
  // checked after both loops shows the difference.
  for (const json& params :
       {json{{"sid", std::string(256, 's')}, {"secret", "x"}, {"password", "p"}},
        json{{"sid", "s"}, {"secret", std::string(256, 'x')}, {"password", "p"}}}) {
    EXPECT_EQ(error("confirmAccountEmail", params), "invalid email verification");
  }
  // A missing field or one of the wrong type is a malformed request and gets "unavailable",
  // whereas a well-formed but unacceptable value gets the verification error.
  for (const json& params : {json{{"secret", "x"}, {"password", "p"}},
                             json{{"sid", "s"}, {"secret", 5}, {"password", "p"}},
                             json{{"sid", "s"}, {"secret", "x"}}}) {
    EXPECT_EQ(error("confirmAccountEmail", params), "unavailable") << params;
  }
  EXPECT_TRUE(harness.requests_seen(kAdd).empty());
  expect_not_logged({"pw-anna", "654321", verification["secret"].get<std::string>()});
}

TEST_F(AccountEmail, ServerAnswersAreMapped) {
  // Only "email" entries with a text address are listed, in order.
  fault(kList, 200,
        {{"threepids",
          {{{"medium", "email"}, {"address", "one@x.ru"}},
           {{"medium", "msisdn"}, {"address", "79001234567"}},
           {{"medium", "Email"}, {"address", "two@x.ru"}},
           {{"medium", "email"}},
           "text",
           {{"medium", "email"}, {"address", "three@x.ru"}}}}});
  // Two of the six entries survive. The medium is compared exactly, so "Email" is dropped, and
  // neither the entry without an address nor the bare string spoils the rest of the list.
  EXPECT_EQ(op("accountEmail")["value"], json::array({"one@x.ru", "three@x.ru"}));
  // A successful answer whose "threepids" is not a list reads as no addresses, while a failed
  // request is reported as an error.
  fault(kList, 200, {{"threepids", "none"}});
  EXPECT_EQ(op("accountEmail")["value"], json::array());
  fault(kList, 500);
  EXPECT_EQ(error("accountEmail"), "unavailable");

  // A status of 0 means that no server answer is planted for the case.
  struct Case {
    const char* email;
    int status;
    json body;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"bad@", 0, nullptr, "invalid email"},
           {" a b@x.ru", 0, nullptr, "invalid email"},
           {"a@x.ru", 400, {{"errcode", "M_THREEPID_IN_USE"}}, "email already linked"},
           {"a@x.ru", 400, {{"errcode", "M_THREEPID_DENIED"}}, "email unavailable"},
           {"a@x.ru", 502, "<html>", "email unavailable"},
           {"a@x.ru", 200, json::object(), "unavailable"}}) {
    if (c.status) fault(kToken, c.status, c.body);
    EXPECT_EQ(error("requestAccountEmail", {{"email", c.email}}), c.error) << c.email << c.body;
  }
  EXPECT_EQ(error("requestAccountEmail", {{"email", 7}}), "unavailable");

  // A first bind accepted outright sends no password; one refused with a
  // body that is not JSON ends there.
  fault(kAdd, 200, json::object());
  // The planted 200 links nothing on the double, so the list read back afterwards is empty.
  EXPECT_EQ(op("confirmAccountEmail", {{"sid", "s"}, {"secret", "x"}, {"password", "p"}})["value"],
            json::array());
  forget_requests();
  fault(kAdd, 401, "<html>");
  EXPECT_EQ(error("confirmAccountEmail", {{"sid", "s"}, {"secret", "x"}, {"password", "p"}}),
            "invalid email verification");
  // A single request shows that the password was not sent: the 401 body is no JSON and so offers
  // no session to authenticate in.
  EXPECT_EQ(harness.requests_seen(kAdd).size(), 1u);
}

}  // namespace
