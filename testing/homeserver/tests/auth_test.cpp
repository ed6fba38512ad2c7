// Endpoint cases with the Matrix error shape, login types and registration.
#include "fixture.hpp"

namespace kiv::testserver::test {
namespace {

class AuthTest : public HomeserverTest {};

// Runs a table of single requests through one loop. Rows that should succeed expect an empty
// errcode, so the same two comparisons serve good and bad answers, and an answer of 400 or above
// must also carry an error text.
TEST_F(AuthTest, EndpointTableAnswersStatusAndErrcode) {
  Account alice = user("alice");
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    // False passes an empty token, which /sync must report as M_MISSING_TOKEN; a wrong token is a
    // separate case after the loop.
    bool with_token;
    int status;
    const char* errcode;
  };
  // Two rows need a room that exists: a missing topic or event in it is M_NOT_FOUND, while a path
  // with no endpoint behind it is M_UNRECOGNIZED.
  const std::string room = create_room(alice);
  const std::vector<Case> cases = {
      {"GET", "/_matrix/client/versions", "", false, 200, ""},
      {"GET", "/.well-known/matrix/client", "", false, 200, ""},
      {"GET", "/_matrix/client/v3/login", "", false, 200, ""},
      {"GET", "/_matrix/client/v3/capabilities", "", true, 200, ""},
      {"GET", "/_matrix/client/v3/pushrules/", "", true, 200, ""},
      {"GET", "/_matrix/client/v3/sync", "", false, 401, "M_MISSING_TOKEN"},
      {"POST", "/_matrix/client/v3/login", "{not json", false, 400, "M_NOT_JSON"},
      {"POST", "/_matrix/client/v3/login", "[1]", false, 400, "M_BAD_JSON"},
      {"POST", "/_matrix/client/v3/login", R"({"type": 5})", false, 400, "M_BAD_JSON"},
      {"POST", "/_matrix/client/v3/login", R"({"identifier": {}})", false, 400, "M_MISSING_PARAM"},
      {"POST", "/_matrix/client/v3/login", R"({"type": "m.login.sso"})", false, 400, "M_UNKNOWN"},
      {"POST", "/_matrix/client/v3/createRoom", R"({"room_version": "9"})", true, 400,
       "M_UNSUPPORTED_ROOM_VERSION"},
      {"GET", "/_matrix/client/v3/rooms/!nope:localhost/state", "", true, 404, "M_NOT_FOUND"},
      {"GET", "/_matrix/client/v3/rooms/" + room + "/state/m.room.topic", "", true, 404,
       "M_NOT_FOUND"},
      {"GET", "/_matrix/client/v3/rooms/" + room + "/event/$missing", "", true, 404, "M_NOT_FOUND"},
      {"GET", "/_matrix/client/v3/no/such/endpoint", "", true, 404, "M_UNRECOGNIZED"},
      {"GET", "/_matrix/client/v3/user/@alice:localhost/account_data/x.y", "", true, 404,
       "M_NOT_FOUND"},
      {"GET", "/_kiv_test/requests", "", true, 403,
       "M_FORBIDDEN"},  // a user token is not the admin token
  };
  for (const Case& c : cases) {
    Resp r = raw_call(c.method, c.path, c.body, c.with_token ? alice.token : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.raw;
    EXPECT_EQ(r.errcode(), c.errcode) << c.method << " " << c.path;
    if (r.status >= 400) {
      EXPECT_TRUE(r.body.contains("error")) << c.path;
    }
  }
  // A token that is sent but not known gets its own errcode. With soft_logout false a client must
  // treat the session as ended, not as one to resume with its stored data.
  Resp bad = call("GET", "/_matrix/client/v3/sync", json(), "syt_not_a_token");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.errcode(), "M_UNKNOWN_TOKEN");
  EXPECT_EQ(bad.body["soft_logout"], false);
}

// Signs one user in by name and by e-mail address, then follows the first session through the
// device list, whoami and logout.
TEST_F(AuthTest, LoginTypesMakeANewDeviceEachAndLogoutEndsIt) {
  // The address is given with capitals here and in lower case at login, so the lookup has to
  // ignore case.
  user("alice", {{"password", "pw-alice"}, {"email", "Alice@Example.org"}});
  const json by_user = {{"type", "m.login.password"},
                        {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                        {"password", "pw-alice"},
                        {"initial_device_display_name", "KIV Windows"}};
  Resp a = call("POST", "/_matrix/client/v3/login", by_user);
  Resp b =
      call("POST", "/_matrix/client/v3/login",
           {{"type", "m.login.password"},
            {"identifier",
             {{"type", "m.id.thirdparty"}, {"medium", "email"}, {"address", "alice@example.org"}}},
            {"password", "pw-alice"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(b.status, 200) << b.raw;
  EXPECT_EQ(a.body["user_id"], "@alice:localhost");
  // Neither login names a device, so the server has to make up a separate one for each.
  EXPECT_NE(a.body["device_id"], b.body["device_id"]);
  std::string token = a.body["access_token"];

  Resp devices = call("GET", "/_matrix/client/v3/devices", json(), token);
  bool named = false;
  // No order is assumed in the list. If the device of the first login is absent, named stays false
  // and the check fails as well.
  for (const auto& d : devices.body["devices"])
    if (d["device_id"] == a.body["device_id"]) named = d["display_name"] == "KIV Windows";
  EXPECT_TRUE(named) << devices.raw;

  Resp who = call("GET", "/_matrix/client/v3/account/whoami", json(), token);
  EXPECT_EQ(who.body["device_id"], a.body["device_id"]);
  // A copy with just the password changed, so the refusal can have no other cause.
  json wrong = by_user;
  wrong["password"] = "nope";
  EXPECT_EQ(call("POST", "/_matrix/client/v3/login", wrong).errcode(), "M_FORBIDDEN");

  EXPECT_EQ(call("POST", "/_matrix/client/v3/logout", json::object(), token).status, 200);
  EXPECT_EQ(call("GET", "/_matrix/client/v3/account/whoami", json(), token).errcode(),
            "M_UNKNOWN_TOKEN");
}

// Follows one login through a refresh: the first access token stops working, the new one belongs
// to the same device, and the spent refresh token is refused the second time.
TEST_F(AuthTest, RefreshTokensAreIssuedOnRequestAndUsedOnce) {
  user("alice", {{"password", "pw"}});
  json login = {{"type", "m.login.password"},
                {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                {"password", "pw"}};
  // The client has to ask for a refresh token; the same login without the flag must not carry one.
  EXPECT_FALSE(call("POST", "/_matrix/client/v3/login", login).body.contains("refresh_token"));
  login["refresh_token"] = true;
  Resp a = call("POST", "/_matrix/client/v3/login", login);
  ASSERT_TRUE(a.body.contains("refresh_token")) << a.raw;
  Resp r = call("POST", "/_matrix/client/v3/refresh", {{"refresh_token", a.body["refresh_token"]}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(call("GET", "/_matrix/client/v3/account/whoami", json(), a.body["access_token"]).status,
            401);
  // The refresh replaces the token and not the device, so the device id must be the one from the
  // login.
  EXPECT_EQ(call("GET", "/_matrix/client/v3/account/whoami", json(), r.body["access_token"])
                .body["device_id"],
            a.body["device_id"]);
  EXPECT_EQ(call("POST", "/_matrix/client/v3/refresh", {{"refresh_token", a.body["refresh_token"]}})
                .errcode(),
            "M_UNKNOWN_TOKEN");
}

TEST_F(AuthTest, SecondFactorLoginNeedsTheFactor) {
  // The inner braces make an array with one code. A user with a code listed here can no longer
  // sign in by password alone.
  user("bob", {{"password", "pw-bob"}, {"factors", {"424242"}}});
  // Identifier and password stay fixed and right; the argument adds the type and, if wanted, the
  // factor, so the calls differ in nothing else.
  auto login = [&](const json& extra) {
    json body = {{"identifier", {{"type", "m.id.user"}, {"user", "bob"}}}, {"password", "pw-bob"}};
    body.update(extra);
    return call("POST", "/_matrix/client/v3/login", body);
  };
  // The password is correct, yet plain password login has to be refused because it has no place
  // for the code.
  EXPECT_EQ(login({{"type", "m.login.password"}}).status, 403);
  EXPECT_EQ(login({{"type", "chat.kiv.password_totp"}, {"factor", "000000"}}).status, 403);
  // Leaving the factor out is a malformed request, told apart from the wrong code above by its
  // errcode.
  EXPECT_EQ(login({{"type", "chat.kiv.password_totp"}}).errcode(), "M_MISSING_PARAM");
  EXPECT_EQ(login({{"type", "chat.kiv.password_totp"}, {"factor", "424242"}}).status, 200);
}

// Asks for a sign-in code, reads it from the control API's list of mails in place of a mailbox,
// and logs in with it. This user has no password set here.
TEST_F(AuthTest, EmailCodeLoginUsesTheMailedCodeOnce) {
  user("carol", {{"email", "carol@example.org"}});
  Resp asked = call("POST", "/kiv/v1/account/email-login", {{"email", "carol@example.org"}});
  ASSERT_EQ(asked.status, 200) << asked.raw;
  std::string challenge = asked.body["challenge"];
  json mails = ctl("GET", "mails")["mails"];
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["kind"], "sign-in");
  std::string code = mails[0]["code"];

  // The code starts out wrong by one extra digit. The null factor must pass as no factor, since
  // the same body later succeeds with just the code changed.
  json body = {
      {"type", "chat.kiv.email_code"},
      {"identifier",
       {{"type", "m.id.thirdparty"}, {"medium", "email"}, {"address", "carol@example.org"}}},
      {"email", "carol@example.org"},
      {"challenge", challenge},
      {"code", code + "1"},
      {"factor", nullptr}};
  // A wrong code must not spend the challenge: the same challenge is accepted next with the right
  // code, and that success uses it up.
  EXPECT_EQ(call("POST", "/_matrix/client/v3/login", body).status, 403);
  body["code"] = code;
  EXPECT_EQ(call("POST", "/_matrix/client/v3/login", body).status, 200);
  EXPECT_EQ(call("POST", "/_matrix/client/v3/login", body).status, 403);  // used up

  // Unknown addresses get a challenge too but no mail.
  EXPECT_EQ(call("POST", "/kiv/v1/account/email-login", {{"email", "who@example.org"}}).status,
            200);
  EXPECT_EQ(ctl("GET", "mails")["mails"].size(), 1u);
  // Text without an @ is bad input and gets 400, while a well-formed address gets 200 whether or
  // not it has an account.
  EXPECT_EQ(call("POST", "/kiv/v1/account/email-login", {{"email", "no-at-sign"}}).status, 400);
}

// Walks the staged registration. The first request has no auth and opens a session; later ones
// repeat the whole body with one stage in auth and the same session id, until no stage is left.
// The wrong token in between is a fourth request that completes nothing.
TEST_F(AuthTest, RegistrationTokenFlowTakesThreeAttempts) {
  // The double braces build an object from token to uses left, so invite-1 is good for one
  // registration.
  ctl("PUT", "registration", {{"tokens", {{"invite-1", 1}}}});
  json body = {{"username", "dave"}, {"password", "long enough password"}, {"inhibit_login", true}};
  Resp first = call("POST", "/_matrix/client/v3/register", body);
  ASSERT_EQ(first.status, 401) << first.raw;
  // The first 401 lists what is still to be done and is no error, hence no errcode. A failed
  // stage, as below, does carry one.
  EXPECT_FALSE(first.body.contains("errcode"));
  EXPECT_EQ(first.body["flows"][0]["stages"],
            json::array({"m.login.registration_token", "m.login.dummy"}));
  std::string session = first.body["session"];

  body["auth"] = {{"type", "m.login.registration_token"}, {"token", "wrong"}, {"session", session}};
  Resp rejected = call("POST", "/_matrix/client/v3/register", body);
  EXPECT_EQ(rejected.status, 401);
  EXPECT_EQ(rejected.errcode(), "M_UNAUTHORIZED");

  // The same session goes on after the rejected token, so one failure must not close it.
  body["auth"] = {
      {"type", "m.login.registration_token"}, {"token", "invite-1"}, {"session", session}};
  Resp second = call("POST", "/_matrix/client/v3/register", body);
  // Still 401: the token stage is recorded as completed, but the dummy stage of the flow remains.
  ASSERT_EQ(second.status, 401) << second.raw;
  EXPECT_EQ(second.body["completed"], json::array({"m.login.registration_token"}));

  body["auth"] = {{"type", "m.login.dummy"}, {"session", session}};
  Resp done = call("POST", "/_matrix/client/v3/register", body);
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body["user_id"], "@dave:localhost");
  // This follows from inhibit_login in the body, which asks for an account without a session.
  EXPECT_FALSE(done.body.contains("access_token"));

  // The token had one use; the name is now taken.
  Resp again =
      call("POST", "/_matrix/client/v3/register", {{"username", "dave"}, {"password", "x"}});
  EXPECT_EQ(again.errcode(), "M_USER_IN_USE");
  // Like the request before it, this one has no auth and still gets an error about the name, so
  // the name must be checked before the stages are offered.
  EXPECT_EQ(call("POST", "/_matrix/client/v3/register", {{"username", "Bad Name!"}}).errcode(),
            "M_INVALID_USERNAME");
  EXPECT_EQ(
      call("POST", "/_matrix/client/v3/register", {{"username", "kiv-link-service-bot"}}).errcode(),
      "M_EXCLUSIVE");
  // A free name is needed to get past the name checks and open a session; in it the spent invite-1
  // can then be tried and refused.
  Resp fresh =
      call("POST", "/_matrix/client/v3/register", {{"username", "erin"}, {"password", "p"}});
  json auth = {{"type", "m.login.registration_token"},
               {"token", "invite-1"},
               {"session", fresh.body["session"]}};
  EXPECT_EQ(call("POST", "/_matrix/client/v3/register",
                 {{"username", "erin"}, {"password", "p"}, {"auth", auth}})
                .errcode(),
            "M_UNAUTHORIZED");
}

// An empty list of flows leaves no stage to complete, so the first request already succeeds.
// Without inhibit_login the answer also signs the new user in.
TEST_F(AuthTest, RegistrationWithoutFlowsNeedsNoAuth) {
  ctl("PUT", "registration", {{"flows", json::array()}});
  Resp r = call("POST", "/_matrix/client/v3/register", {{"username", "open"}, {"password", "pw"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_FALSE(r.body["access_token"].get<std::string>().empty());
}

// Takes the e-mail stage through its failures before it passes: first not yet validated, then with
// the wrong secret, then validated. One session serves throughout, so neither failure may end it.
TEST_F(AuthTest, RegistrationWithValidatedEmailBindsTheAddress) {
  json ask = {{"client_secret", "secret1"}, {"email", "frank@example.org"}, {"send_attempt", 1}};
  Resp token = call("POST", "/_matrix/client/v3/register/email/requestToken", ask);
  ASSERT_EQ(token.status, 200) << token.raw;
  std::string sid = token.body["sid"];
  // The same secret, address and send_attempt count as a retry and must return the first sid
  // instead of opening a second validation.
  EXPECT_EQ(call("POST", "/_matrix/client/v3/register/email/requestToken", ask).body["sid"], sid);

  json body = {
      {"username", "frank"}, {"password", "long enough password"}, {"inhibit_login", true}};
  std::string session = call("POST", "/_matrix/client/v3/register", body).body["session"];
  json stage = {{"type", "m.login.email.identity"},
                {"threepid_creds", {{"sid", sid}, {"client_secret", "secret1"}}},
                {"session", session}};
  body["auth"] = stage;
  // The sid and secret match, but the address is not validated yet; that is a different error from
  // the wrong secret tried next.
  EXPECT_EQ(call("POST", "/_matrix/client/v3/register", body).errcode(), "M_UNAUTHORIZED");
  body["auth"]["threepid_creds"]["client_secret"] = "not-the-secret";
  EXPECT_EQ(call("POST", "/_matrix/client/v3/register", body).errcode(), "M_THREEPID_AUTH_FAILED");
  // Puts the right secret back from the untouched copy.
  body["auth"] = stage;

  // The control call takes the place of the user acting on the mail.
  ctl("POST", "email/validate", {{"sid", sid}});
  EXPECT_EQ(call("POST", "/_matrix/client/v3/register", body).status, 401);  // dummy left
  body["auth"] = {{"type", "m.login.dummy"}, {"session", session}};
  ASSERT_EQ(call("POST", "/_matrix/client/v3/register", body).status, 200);

  // A new secret makes this a new request, and by now the address belongs to frank's account.
  ask["client_secret"] = "secret2";
  EXPECT_EQ(call("POST", "/_matrix/client/v3/register/email/requestToken", ask).errcode(),
            "M_THREEPID_IN_USE");
  ask["email"] = "not-an-address";
  EXPECT_EQ(call("POST", "/_matrix/client/v3/register/email/requestToken", ask).errcode(),
            "M_INVALID_PARAM");
  // The address was bound by the registration alone, so this login proves the binding; the
  // capitals show again that case does not count.
  Resp login =
      call("POST", "/_matrix/client/v3/login",
           {{"type", "m.login.password"},
            {"identifier",
             {{"type", "m.id.thirdparty"}, {"medium", "email"}, {"address", "FRANK@example.org"}}},
            {"password", "long enough password"}});
  EXPECT_EQ(login.status, 200) << login.raw;
}

// Deleting a device and adding an address share one pattern: a request without auth gets 401 and a
// session, and the same body is then sent again with auth that names the session.
TEST_F(AuthTest, PasswordAuthGuardsDeviceDeletionAndEmailBinding) {
  Account alice = user("alice", {{"password", "pw"}});
  // The answer holds the second device's access token, kept to show later that deletion ended that
  // session.
  json second = ctl("POST", "users/@alice:localhost/devices", {{"device_id", "OTHER"}});
  json body = {{"devices", {"OTHER"}}};
  Resp challenge = call("POST", "/_matrix/client/v3/delete_devices", body, alice.token);
  ASSERT_EQ(challenge.status, 401);
  std::string session = challenge.body["session"];
  json auth = {{"type", "m.login.password"},
               {"identifier", {{"type", "m.id.user"}, {"user", alice.user_id}}},
               {"password", "wrong"},
               {"session", session}};
  body["auth"] = auth;
  Resp wrong = call("POST", "/_matrix/client/v3/delete_devices", body, alice.token);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.errcode(), "M_FORBIDDEN");
  // Only the password changes and the session id stays, so a wrong password must leave the session
  // open for another try.
  body["auth"]["password"] = "pw";
  EXPECT_EQ(call("POST", "/_matrix/client/v3/delete_devices", body, alice.token).status, 200);
  // The deleted device's token is refused, while alice's own token goes on working in the calls
  // below.
  EXPECT_EQ(call("GET", "/_matrix/client/v3/account/whoami", json(), second["access_token"]).status,
            401);

  Resp sid = call("POST", "/_matrix/client/v3/account/3pid/email/requestToken",
                  {{"client_secret", "s"}, {"email", "alice@example.org"}, {"send_attempt", 1}});
  json add = {{"sid", sid.body["sid"]}, {"client_secret", "s"}};
  Resp first = call("POST", "/_matrix/client/v3/account/3pid/add", add, alice.token);
  ASSERT_EQ(first.status, 401);
  // This login type is accepted with an empty factor because alice has no second factor set.
  add["auth"] = {{"type", "chat.kiv.password_totp"},
                 {"identifier", {{"type", "m.id.user"}, {"user", alice.user_id}}},
                 {"password", "pw"},
                 {"factor", ""},
                 {"session", first.body["session"]}};
  // The password is right here; what fails is the address, whose sid has not been validated.
  EXPECT_EQ(call("POST", "/_matrix/client/v3/account/3pid/add", add, alice.token).errcode(),
            "M_THREEPID_AUTH_FAILED");
  ctl("POST", "email/validate", {{"sid", sid.body["sid"]}});
  // Sent without auth to get a new session, whose id then goes into the auth block kept from
  // before.
  Resp again = call("POST", "/_matrix/client/v3/account/3pid/add",
                    {{"sid", sid.body["sid"]}, {"client_secret", "s"}}, alice.token);
  add["auth"]["session"] = again.body["session"];
  EXPECT_EQ(call("POST", "/_matrix/client/v3/account/3pid/add", add, alice.token).status, 200);
  Resp list = call("GET", "/_matrix/client/v3/account/3pid", json(), alice.token);
  EXPECT_EQ(list.body["threepids"][0]["address"], "alice@example.org");
}

}  // namespace
}  // namespace kiv::testserver::test
