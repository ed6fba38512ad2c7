// The double as a standard homeserver: the service's endpoints and login
// types gone, and authenticated media off on its own switch.
#include "fixture.hpp"

namespace kiv::testserver::test {
namespace {

// Adds nothing to HomeserverTest. It gives these tests a suite name of their own.
class StandardModeTest : public HomeserverTest {};

// Alice gets her token before the switch is turned, and the same token is used throughout, so a
// 404 here comes from the mode and not from a missing login.
TEST_F(StandardModeTest, WithoutServiceEndpointsTheyAreUnrecognizedAndLoginIsStandard) {
  Account alice = user("alice");
  ctl("PUT", "server_mode", {{"service_endpoints", false}});
  struct Case {
    std::string method, path;
  };
  // Both methods and both path families are covered: /kiv/v1 and the service's unstable prefix
  // under /_matrix.
  for (const Case& c : std::vector<Case>{
           {"GET", "/kiv/v1/gifs?q=cat"},
           {"POST", "/kiv/v1/voice/token"},
           {"POST", "/kiv/v1/account/email-login"},
           {"GET", "/kiv/v1/account/mfa"},
           {"POST", "/kiv/v1/community"},
           {"GET", "/_matrix/client/unstable/chat.kiv.account/invitation"},
       }) {
    Resp r = call(c.method, c.path, json::object(), alice.token);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.errcode(), "M_UNRECOGNIZED") << c.path;
  }
  Resp flows = call("GET", "/_matrix/client/v3/login");
  // Compares the whole list, so a service login type left beside the password one fails the test
  // too.
  EXPECT_EQ(flows.body["flows"], json::array({{{"type", "m.login.password"}}}));
  // The password is the one the standard login below succeeds with, so the 400 comes from the
  // login type and not from the credentials.
  Resp totp = call("POST", "/_matrix/client/v3/login",
                   {{"type", "chat.kiv.password_totp"},
                    {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                    {"password", "secret-alice"},
                    {"factor", "1"}});
  EXPECT_EQ(totp.status, 400);
  EXPECT_EQ(totp.errcode(), "M_UNKNOWN");
  // Password auth of a user-interactive operation offers only the standard stage.
  Resp uia = call("POST", "/_matrix/client/v3/delete_devices", {{"devices", {alice.device_id}}},
                  alice.token);
  EXPECT_EQ(uia.status, 401);
  // No auth was sent, so the 401 carries the flows on offer. As above, the whole list is compared.
  EXPECT_EQ(uia.body["flows"], json::array({{{"stages", {"m.login.password"}}}})) << uia.raw;
  // The standard endpoints are all there.
  EXPECT_EQ(call("GET", "/_matrix/client/v3/account/whoami", json(), alice.token).status, 200);
  Resp password = call("POST", "/_matrix/client/v3/login",
                       {{"type", "m.login.password"},
                        {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                        {"password", "secret-alice"}});
  EXPECT_EQ(password.status, 200);

  // Turned on again, the MFA path that got 404 in the loop answers 200, so the switch works both
  // ways on a running server.
  ctl("PUT", "server_mode", {{"service_endpoints", true}});
  EXPECT_EQ(call("GET", "/kiv/v1/account/mfa", json(), alice.token).status, 200);
}

TEST_F(StandardModeTest, WithoutAuthenticatedMediaOnlyTheOlderEndpointsServe) {
  Account alice = user("alice");
  ctl("PUT", "server_mode", {{"authenticated_media", false}});
  Resp up = raw_call("POST", "/_matrix/media/v3/upload", "bytes", alice.token);
  ASSERT_EQ(up.status, 200);
  const std::string id = up.body["content_uri"].get<std::string>().substr(6);
  // The last path is wrapped in std::string because a braced list in a range-for needs one element
  // type, and the first two are already strings.
  for (const std::string& path :
       {"/_matrix/client/v1/media/download/" + id, "/_matrix/client/v1/media/thumbnail/" + id,
        std::string("/_matrix/client/v1/media/config")}) {
    Resp r = call("GET", path, json(), alice.token);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.errcode(), "M_UNRECOGNIZED") << path;
  }
  EXPECT_EQ(call("GET", "/_matrix/media/v3/download/" + id, json(), alice.token).raw, "bytes");
  Resp versions = call("GET", "/_matrix/client/versions");
  // Matrix v1.11 brought in authenticated media, so a server without it must not list that
  // version.
  for (const auto& v : versions.body["versions"]) EXPECT_NE(v, "v1.11");
  // Without this check an empty version list would pass the loop above.
  EXPECT_NE(std::find(versions.body["versions"].begin(), versions.body["versions"].end(), "v1.10"),
            versions.body["versions"].end());
  // The service's endpoints are a switch of their own.
  EXPECT_EQ(call("GET", "/kiv/v1/account/mfa", json(), alice.token).status, 200);
}

// Uses plain TEST, because the options must be set before the server is built, whereas the tests
// above switch a running one.
TEST(StandardModeProgram, OptionsStartTheServerInStandardMode) {
  HomeserverOptions options;
  options.service_endpoints = false;
  options.authenticated_media = false;
  Homeserver hs(options);
  hs.start();
  auto cli = make_client(hs);
  // No token is sent, so the error also shows that an endpoint switched off is refused before a
  // missing token is reported.
  EXPECT_EQ(send(*cli, "GET", "/kiv/v1/gifs", "", "").errcode(), "M_UNRECOGNIZED");
  EXPECT_EQ(send(*cli, "GET", "/_matrix/client/v1/media/config", "", "").errcode(),
            "M_UNRECOGNIZED");
}

}  // namespace
}  // namespace kiv::testserver::test
