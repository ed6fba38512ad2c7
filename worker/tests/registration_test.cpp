// Registration with user-interactive authentication against the test homeserver.
#include "account/registration.hpp"

#include "kiv_testserver/homeserver.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace kiv::worker {
namespace {

// Runs register_account against a test homeserver and checks two things: the failure text and the
// order of the authentication stages posted. A test sets the flows the server offers, or injects a
// fault, then calls register_with() and compares its text with the expected code. auth_types()
// reads the recorded POSTs and clears the log, so it has to be called between two registrations
// whose stages are compared separately. The last test checks the choice of a flow directly,
// without a server.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    // flows() later sends only "flows" and good-token still works, so a PUT leaves the settings it
    // does not name. The token must also serve twice, for anna and boris.
    server_.control("PUT", "registration",
                    {{"tokens", {{"good-token", -1}}}, {"min_password_length", 1}});
  }

  // The failure text of one registration, "" on success.
  std::string register_with(const std::string& username, const json& stage) {
    // A fresh context and client for each attempt, so no connection or state carries over to the
    // next.
    asio::io_context io;
    matrix::http::ClientOptions options;
    // Lets the client verify the test server's certificate.
    options.extra_ca_file = server_.ca_file();
    matrix::http::Client http(io.get_executor(), options);
    const auto homeserver = matrix::util::Url::parse(server_.base_url() + "/");
    std::string failure;
    // Only queues the coroutine; nothing is sent until io.run(). The references it captures stay
    // valid because run() returns before this function does.
    asio::co_spawn(io, register_account(http, homeserver, username, "password-123", stage),
                   [&](std::exception_ptr e) {
                     // A null pointer means the coroutine ended without throwing, and failure
                     // stays "".
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         failure = ex.what();
                       }
                     }
                   });
    io.run();
    return failure;
  }

  // `f` is a list of stage lists.
  void flows(const json& f) { server_.control("PUT", "registration", {{"flows", f}}); }

  // The "auth" types of the registration POSTs, in order ("" for none).
  std::vector<std::string> auth_types() {
    std::vector<std::string> types;
    const json seen = server_.control("GET", "requests");
    for (const auto& r : seen["requests"]) {
      // Anchored at the end, so only paths that end in /register count.
      if (std::regex_search(r["path"].get<std::string>(), std::regex("/register$"))) {
        // The double records the body as text.
        const json body = json::parse(r["body"].get<std::string>());
        types.push_back(body.contains("auth") ? body["auth"].value("type", "") : "");
      }
    }
    // Makes the next call see only the POSTs made after this one.
    server_.control("DELETE", "requests");
    return types;
  }

  static json token(const std::string& t) {
    return {{"type", "m.login.registration_token"}, {"token", t}};
  }

  testserver::Homeserver server_;
};

TEST_F(Registration, TokenFlowWalksTheStagesInTheServersOrder) {
  flows(json::array({json::array({"m.login.registration_token", "m.login.dummy"})}));
  EXPECT_EQ(register_with("anna", token("good-token")), "");
  // The first POST carries no "auth": its refusal brings the flows and the session, and one POST
  // per stage follows.
  EXPECT_EQ(auth_types(),
            (std::vector<std::string>{"", "m.login.registration_token", "m.login.dummy"}));

  flows(json::array({json::array({"m.login.dummy", "m.login.registration_token"})}));
  EXPECT_EQ(register_with("boris", token("good-token")), "");
  // With the flow reversed the dummy goes first, so the order is the server's and not fixed in the
  // client.
  EXPECT_EQ(auth_types(),
            (std::vector<std::string>{"", "m.login.dummy", "m.login.registration_token"}));

  // anna was registered at the top of this test.
  EXPECT_EQ(register_with("anna", token("good-token")), "username taken");
}

TEST_F(Registration, RefusalsMapToCodes) {
  flows(json::array({json::array({"m.login.registration_token", "m.login.dummy"})}));
  EXPECT_EQ(register_with("vera", token("bad-token")), "invite rejected");
  // A stage without a "type" is refused as the caller's mistake, not the server's.
  EXPECT_EQ(register_with("vera", json::object()), "invalid request");

  const json email = {{"type", "m.login.email.identity"},
                      {"threepid_creds", {{"sid", "nope"}, {"client_secret", "nope"}}}};
  flows(json::array({json::array({"m.login.email.identity", "m.login.dummy"})}));
  EXPECT_EQ(register_with("vera", email), "registration email unverified");

  // Flows that need anything else are never chosen.
  flows(json::array({json::array({"m.login.registration_token", "m.login.terms"})}));
  // The token would pass, but the terms stage cannot be met, so the general code comes back
  // instead of "invite rejected".
  EXPECT_EQ(register_with("vera", token("good-token")), "registration");
  flows(json::array({json::array({"m.login.email.identity", "m.login.recaptcha"})}));
  // The email stage has a code of its own for the same situation.
  EXPECT_EQ(register_with("vera", email), "registration email unavailable");
}

TEST_F(Registration, FirstAnswersDecideWithoutAuth) {
  flows(json::array({json::array({"m.login.registration_token", "m.login.dummy"})}));
  // Forbidden before any token was sent is no invite refusal.
  server_.control(
      "POST", "faults",
      {{"path", "/register$"}, {"status", 403}, {"body", {{"errcode", "M_FORBIDDEN"}}}});
  EXPECT_EQ(register_with("vera", token("good-token")), "registration");
  // Called only to empty the log, so the count below starts from zero.
  auth_types();
  // A server that registers at once needs one request.
  server_.control("POST", "faults",
                  {{"path", "/register$"}, {"status", 200}, {"body", json::object()}});
  EXPECT_EQ(register_with("vera", token("good-token")), "");
  EXPECT_EQ(auth_types().size(), 1u);

  // A server that keeps asking for the same stage gets three POSTs, no fourth.
  server_.control("POST", "faults",
                  {{"path", "/register$"},
                   {"status", 401},
                   {"count", 5},
                   {"body",
                    {{"session", "s1"},
                     {"flows", {{{"stages", {"m.login.registration_token", "m.login.dummy"}}}}},
                     {"completed", json::array()}}}});
  EXPECT_EQ(register_with("vera", token("good-token")), "registration");
  // "completed" stays empty, so the token is sent once more and the dummy stage is never reached.
  EXPECT_EQ(auth_types(), (std::vector<std::string>{"", "m.login.registration_token",
                                                    "m.login.registration_token"}));
  // The fault was set for 5 requests and 3 were made; this drops the remaining two.
  server_.control("DELETE", "faults");
}

TEST(RegistrationFlows, OnlyTheWantedStageAndDummy) {
  const std::string t = "m.login.registration_token";
  EXPECT_TRUE(flow_only_needs({{"stages", {t, "m.login.dummy"}}}, t));
  // The dummy stage is optional, the wanted one is not: a flow of the dummy alone is refused
  // below.
  EXPECT_TRUE(flow_only_needs({{"stages", {t}}}, t));
  EXPECT_FALSE(flow_only_needs({{"stages", {"m.login.dummy"}}}, t));
  EXPECT_FALSE(flow_only_needs({{"stages", json::array()}}, t));
  // A stage that is not text makes the flow unusable instead of throwing.
  EXPECT_FALSE(flow_only_needs({{"stages", {t, 5}}}, t));
  EXPECT_FALSE(flow_only_needs({{"stages", {t, "m.login.terms"}}}, t));
  // So does a flow that is not an object.
  EXPECT_FALSE(flow_only_needs(json::array(), t));
}

}  // namespace
}  // namespace kiv::worker
