// Login (password, password with second factor, e-mail code), logout, whoami,
// registration with user-interactive auth, e-mail validation, 3PIDs and devices.
#include "rooms_core.hpp"
#include "router.hpp"

#include <algorithm>

namespace kiv::testserver {

namespace {

// Accepts 1 to 200 bytes of the characters listed. Upper case fails, so callers pass the name
// through lower_ascii first; bytes of non-ASCII text fall outside both ranges and fail too.
bool valid_localpart(const std::string& s) {
  if (s.empty() || s.size() > 200) return false;
  for (unsigned char ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' ||
          ch == '=' || ch == '-' || ch == '/' || ch == '+'))
      return false;
  return true;
}

bool valid_client_secret(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  // The unsigned char matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  for (unsigned char ch : s)
    if (!(std::isalnum(ch) || ch == '.' || ch == '=' || ch == '_' || ch == '-')) return false;
  return true;
}

// A linear scan over every user's 3PIDs, lowering both sides so that case never separates two
// addresses. The pointer refers to the entry in state.users itself, so a change through it changes
// the stored account; null means no account has the address.
User* user_by_email(State& state, const std::string& address) {
  std::string wanted = lower_ascii(address);
  for (auto& [id, u] : state.users)
    for (const auto& t : u.threepids)
      if (t.medium == "email" && lower_ascii(t.address) == wanted) return &u;
  return nullptr;
}

// The user an identifier names, or null.
User* resolve_identifier(State& state, const json& body) {
  // "identifier" wins over the older top-level "user" when a body holds both. A null result means
  // a well-formed identifier that fits no account, while an unknown type or a missing identifier
  // ends the request with 400.
  if (body.contains("identifier")) {
    const json& id = need_object(body, "identifier");
    std::string type = need_string(id, "type");
    if (type == "m.id.user") {
      std::string user = need_string(id, "user");
      // A full id starting with "@" is looked up as given. A bare name is lowered first, because
      // do_register stores lowered names, and then gets the server name added.
      if (!user.empty() && user[0] == '@') return state.find_user(user);
      return state.find_user(state.user_id_for(lower_ascii(user)));
    }
    if (type == "m.id.thirdparty") {
      if (need_string(id, "medium") != "email") return nullptr;
      std::string address = need_string(id, "address");
      auto b = address.find_first_not_of(" \t\r\n");
      auto e = address.find_last_not_of(" \t\r\n");
      if (b == std::string::npos) return nullptr;
      return user_by_email(state, address.substr(b, e - b + 1));
    }
    fail(400, "M_UNKNOWN", "Unknown identifier type");
  }
  if (body.contains("user")) {
    std::string user = need_string(body, "user");
    if (!user.empty() && user[0] == '@') return state.find_user(user);
    return state.find_user(state.user_id_for(user));
  }
  fail(400, "M_MISSING_PARAM", "Missing 'identifier'");
}

// An account without factors passes whatever was sent, even null. Otherwise the factor must equal
// one of the stored strings; it stays in the list, so the same value works again. The is_string
// test keeps get<std::string>() from throwing on other JSON types.
bool factor_ok(const User& u, const json& factor) {
  if (u.factors.empty()) return true;
  if (!factor.is_string()) return false;
  return std::find(u.factors.begin(), u.factors.end(), factor.get<std::string>()) !=
         u.factors.end();
}

// Tells the client which stages can succeed in require_password_uia. With factors set, the plain
// password stage is left out because it is refused there; without factors both work, since
// factor_ok then passes any factor.
json password_flows(const User& u) {
  if (!u.factors.empty())
    return json::array({{{"stages", json::array({"chat.kiv.password_totp"})}}});
  return json::array({{{"stages", json::array({"m.login.password"})}},
                      {{"stages", json::array({"chat.kiv.password_totp"})}}});
}

json registration_flows(const State& state) {
  json flows = json::array();
  for (const auto& f : state.registration_flows) flows.push_back({{"stages", f}});
  return flows;
}

// Finds the session named in auth, or opens a new one when auth is no object or names none. The
// reference points into state.uia and must not be used once that entry is erased. Registration
// passes an empty user_id because no account exists yet.
UiaSession& uia_session(State& state, const json& auth, const std::string& kind,
                        const std::string& user_id) {
  if (auth.is_object() && auth.contains("session")) {
    std::string id = need_string(auth, "session");
    auto it = state.uia.find(id);
    // A session counts only for the operation and user it was opened for, so one opened to delete
    // devices can't be used to change a password. All three mismatches give the same error.
    if (it == state.uia.end() || it->second.kind != kind || it->second.user_id != user_id)
      fail(400, "M_UNKNOWN", "Unknown session");
    return it->second;
  }
  std::string id = state.random_id(24);
  UiaSession& s = state.uia[id];
  s.id = id;
  s.kind = kind;
  s.user_id = user_id;
  return s;
}

// Ends the request with 401 by throwing, so code after a call to it doesn't run. The body carries
// the session id the client must send back with its next stage.
[[noreturn]] void uia_challenge(const UiaSession& s, const json& flows,
                                const std::string& errcode = "", const std::string& error = "") {
  json extra = {{"flows", flows}, {"params", json::object()}, {"session", s.id}};
  if (!s.completed.empty()) extra["completed"] = s.completed;
  // Without an errcode this is a plain request for more stages and not a failed attempt, so the
  // error is thrown with empty code and text. A failed stage takes the path below, with the same
  // extra fields.
  if (errcode.empty()) {
    MatrixError e{401, "", "", extra};
    throw e;
  }
  fail(401, errcode, error, extra);
}

// Builds the sign-in body from a device that already holds its access token. With refresh set it
// also changes state: a new refresh token is stored for this user and device. The reported
// lifetime of 3600000 ms is one hour.
json login_answer(State& state, User& u, Device& d, bool refresh = false) {
  json out = {{"user_id", u.id},
              {"access_token", d.access_token},
              {"device_id", d.id},
              {"home_server", state.server_name},
              {"well_known", {{"m.homeserver", {{"base_url", state.base_url}}}}}};
  if (refresh) {
    std::string token = "syr_" + state.random_id(24);
    state.refresh_tokens[token] = {u.id, d.id};
    out["refresh_token"] = token;
    out["expires_in_ms"] = 3600000;
  }
  return out;
}

bool wants_refresh(const json& body) {
  // Only a literal true asks for a refresh token. Comparing the JSON value means a string or
  // number there counts as no, where reading it as bool would throw.
  return body.contains("refresh_token") && body["refresh_token"] == true;
}

// A refresh token is used once: it gives a new access token and a new refresh token.
Reply do_refresh(Call& c) {
  json body = c.body();
  std::string token = need_string(body, "refresh_token");
  auto it = c.state.refresh_tokens.find(token);
  if (it == c.state.refresh_tokens.end())
    fail(401, "M_UNKNOWN_TOKEN", "Unknown refresh token", {{"soft_logout", false}});
  // Copies both ids out of the entry, because the erase on the next line destroys it. From then on
  // the token is spent, even if the device turns out to be gone.
  auto [user_id, device_id] = it->second;
  c.state.refresh_tokens.erase(it);
  User& u = c.state.require_user(user_id);
  auto dev = u.devices.find(device_id);
  if (dev == u.devices.end())
    fail(401, "M_UNKNOWN_TOKEN", "Unknown device", {{"soft_logout", false}});
  // The old access token is the key to erase, so this must come before the field is overwritten.
  // Swapped, the old token would stay valid in state.tokens.
  c.state.tokens.erase(dev->second.access_token);
  dev->second.access_token = "syt_" + c.state.random_id(24);
  c.state.tokens[dev->second.access_token] = {user_id, device_id};
  // login_answer stores and returns the replacement refresh token; only the three token fields of
  // its answer are passed on.
  json out = login_answer(c.state, u, dev->second, true);
  return Reply{200,
               {{"access_token", out["access_token"]},
                {"refresh_token", out["refresh_token"]},
                {"expires_in_ms", out["expires_in_ms"]}}};
}

std::string next_sid(State& state) { return state.random_id(16); }

// Starts an e-mail validation, or finds the one already open for the same secret, address and
// purpose. The purpose ("register" or "add") is stored so that validated() accepts the result only
// for the operation it was requested for.
json request_email_token(Call& c, const std::string& purpose) {
  json body = c.body();
  std::string secret = need_string(body, "client_secret");
  std::string email = need_string(body, "email");
  if (!valid_client_secret(secret)) fail(400, "M_INVALID_PARAM", "Invalid client_secret");
  if (!body.contains("send_attempt")) fail(400, "M_MISSING_PARAM", "Missing 'send_attempt'");
  if (!body["send_attempt"].is_number_integer()) fail(400, "M_BAD_JSON", "Bad 'send_attempt'");
  int attempt = body["send_attempt"].get<int>();
  if (!valid_email(email)) fail(400, "M_INVALID_PARAM", "Invalid email address");
  // Lowered before the lookup and before storing, so a retry with other letter case still matches
  // the open validation below.
  email = lower_ascii(email);
  if (user_by_email(c.state, email)) fail(400, "M_THREEPID_IN_USE", "Email is already in use");
  for (auto& [sid, v] : c.state.email_validations) {
    if (v.client_secret == secret && v.email == email && v.purpose == purpose) {
      // A repeated request always gets the same sid, but a new mail only for a higher
      // send_attempt. Attempts 1, 1, 2 give two mails, both with the same token; the second
      // request only returns the sid.
      if (attempt > v.send_attempt) {
        v.send_attempt = attempt;
        c.state.mails.push_back(
            {{"to", email}, {"kind", purpose}, {"sid", sid}, {"token", v.token}});
      }
      return {{"sid", sid}};
    }
  }
  EmailValidation v;
  v.sid = next_sid(c.state);
  v.client_secret = secret;
  v.email = email;
  v.token = c.state.random_id(16);
  v.purpose = purpose;
  v.send_attempt = attempt;
  c.state.email_validations[v.sid] = v;
  c.state.mails.push_back({{"to", email}, {"kind", purpose}, {"sid", v.sid}, {"token", v.token}});
  return {{"sid", v.sid}};
}

// The validation the credentials name, when it is validated for this purpose.
EmailValidation* validated(State& state, const json& creds, const std::string& purpose) {
  // Returns null alike for malformed credentials, an unknown sid, a wrong secret, another purpose
  // or a validation not yet confirmed; callers that need the reason must look themselves, as
  // do_register does. The entry isn't used up by this.
  if (!creds.is_object()) return nullptr;
  std::string sid = opt_string(creds, "sid");
  std::string secret = opt_string(creds, "client_secret");
  auto it = state.email_validations.find(sid);
  if (it == state.email_validations.end() || it->second.client_secret != secret ||
      it->second.purpose != purpose || !it->second.validated)
    return nullptr;
  return &it->second;
}

// Runs once per round of the user-interactive auth. Each round checks the name and password it was
// given, stores them in the session, handles at most one stage, and answers 401 until some flow is
// complete. Only then is the account created, from the session's data.
Reply do_register(Call& c) {
  State& st = c.state;
  json body = c.body();
  if (c.query("kind", "user") == "guest")
    fail(403, "M_GUEST_ACCESS_FORBIDDEN", "Guest access is disabled");
  std::string localpart = lower_ascii(opt_string(body, "username"));
  json auth = body.value("auth", json());
  // A name is made up only in a round without auth. It is then kept in the session; making one up
  // in a later round would overwrite the name the client chose at the start.
  if (localpart.empty() && !auth.is_object()) localpart = "user" + lower_ascii(st.random_id(8));
  if (!localpart.empty()) {
    if (!valid_localpart(localpart))
      fail(400, "M_INVALID_USERNAME", "User ID can only contain characters a-z, 0-9, or '=_-./+'");
    // Checked in every round that carries a name, since another registration may have taken it
    // meanwhile.
    if (st.users.count(st.user_id_for(localpart)))
      fail(400, "M_USER_IN_USE", "User ID already taken.");
    // The service's link account lives in a namespace of its own.
    if (localpart.rfind("kiv-link-service", 0) == 0)
      fail(400, "M_EXCLUSIVE", "This user ID is reserved by an application service.");
  }
  std::string password = opt_string(body, "password");
  // Only a password that was sent is measured, because later rounds may leave it out and rely on
  // the session's copy.
  if (body.contains("password") && password.size() < st.min_password_length)
    fail(400, "M_WEAK_PASSWORD", "Password is too short");

  json flows = registration_flows(st);
  UiaSession& s = uia_session(st, auth, "register", "");
  // The first request's username and password stay with the session.
  if (!localpart.empty()) s.data["username"] = localpart;
  if (body.contains("password")) s.data["password"] = password;
  if (auth.is_object() && auth.contains("type")) {
    std::string type = need_string(auth, "type");
    bool offered = false;
    // The stage must occur in at least one configured flow, so even the dummy stage is refused
    // when no flow lists it.
    for (const auto& f : st.registration_flows)
      for (const auto& stage : f)
        if (stage == type) offered = true;
    if (!offered) fail(400, "M_UNRECOGNIZED", "Unrecognised login type", {{"session", s.id}});
    if (type == "m.login.dummy") {
      // always passes
    } else if (type == "m.login.registration_token") {
      std::string token = need_string(auth, "token");
      auto it = st.registration_tokens.find(token);
      // A count of 0 means used up. A negative count passes here and is never lowered below, so
      // such a token has no limit.
      if (it == st.registration_tokens.end() || it->second == 0)
        uia_challenge(s, flows, "M_UNAUTHORIZED", "Invalid registration token");
      s.data["token"] = token;
    } else if (type == "m.login.email.identity") {
      json creds = auth.value("threepid_creds", auth.value("threepidCreds", json()));
      EmailValidation* v = validated(st, creds, "register");
      if (!v) {
        // A session we never issued (or the wrong secret) differs from one not yet confirmed.
        auto known = st.email_validations.find(
            opt_string(creds.is_object() ? creds : json::object(), "sid"));
        bool ours = known != st.email_validations.end() &&
                    known->second.client_secret == opt_string(creds, "client_secret");
        if (!ours) uia_challenge(s, flows, "M_THREEPID_AUTH_FAILED", "Unknown validation session");
        uia_challenge(s, flows, "M_UNAUTHORIZED", "Unable to get validated threepid");
      }
      // Repeats the check made when the mail was requested, as another account may have taken the
      // address since then.
      if (user_by_email(st, v->email)) fail(400, "M_THREEPID_IN_USE", "Email is already in use");
      s.data["email"] = v->email;
    } else {
      fail(400, "M_UNRECOGNIZED", "Unrecognised login type", {{"session", s.id}});
    }
    // A stage sent twice is listed once in "completed".
    if (std::find(s.completed.begin(), s.completed.end(), type) == s.completed.end())
      s.completed.push_back(type);
  }
  // No flows at all: registration needs no auth.
  bool done = st.registration_flows.empty();
  // One flow with all its stages completed is enough. With the single flow [A, B], a round that
  // passes A still leaves done false and gets a 401 listing A as completed; the round that passes
  // B goes on to create the account.
  for (const auto& f : st.registration_flows) {
    bool all = true;
    for (const auto& stage : f)
      if (std::find(s.completed.begin(), s.completed.end(), stage.get<std::string>()) ==
          s.completed.end())
        all = false;
    if (all) done = true;
  }
  if (!done) uia_challenge(s, flows);

  // The final round may carry nothing but auth, so the name comes from the session. A new name is
  // needed only if no round supplied or generated one.
  localpart = s.data.value("username", localpart);
  if (localpart.empty()) localpart = "user" + lower_ascii(st.random_id(8));
  if (!s.data.contains("password")) fail(400, "M_MISSING_PARAM", "Missing 'password'");
  std::string session_id = s.id;
  json data = s.data;
  User& u = st.create_user(localpart, data["password"].get<std::string>());
  if (data.contains("token")) {
    // The token's use is counted here, after the account exists, so abandoned or failed
    // registrations cost nothing.
    int& uses = st.registration_tokens[data["token"].get<std::string>()];
    if (uses > 0) --uses;
  }
  if (data.contains("email")) u.threepids.push_back({"email", data["email"], now_ms()});
  // Dropping the session keeps its completed stages from creating a second account.
  st.uia.erase(session_id);
  // The client wants the account only: no device is added and no token issued.
  if (body.value("inhibit_login", false))
    return Reply{200, {{"user_id", u.id}, {"home_server", st.server_name}}};
  Device& d = st.add_device(u, opt_string(body, "device_id"),
                            opt_string(body, "initial_device_display_name"));
  return Reply{200, login_answer(st, u, d, wants_refresh(body))};
}

Reply do_login(Call& c) {
  State& st = c.state;
  json body = c.body();
  std::string type = need_string(body, "type");
  User* u = nullptr;
  // An unknown user and a wrong password share this answer, so it doesn't reveal which names
  // exist. It throws, which is why u is non-null after the call below.
  auto forbidden = [] { fail(403, "M_FORBIDDEN", "Invalid username or password"); };
  if (type == "m.login.password" || type == "chat.kiv.password_totp") {
    u = resolve_identifier(st, body);
    std::string password = need_string(body, "password");
    if (type == "chat.kiv.password_totp" && !body.contains("factor"))
      fail(400, "M_MISSING_PARAM", "Missing 'factor'");
    if (!u || u->password != password) forbidden();
    // The second factor is judged only after the password matched, so these two messages reach
    // only someone who knows the password.
    if (type == "m.login.password" && !u->factors.empty())
      fail(403, "M_FORBIDDEN", "A second factor is required");
    if (type == "chat.kiv.password_totp" && !factor_ok(*u, body["factor"]))
      fail(403, "M_FORBIDDEN", "Invalid second factor");
  } else if (type == "chat.kiv.email_code") {
    std::string email = lower_ascii(need_string(body, "email"));
    std::string challenge = need_string(body, "challenge");
    std::string code = need_string(body, "code");
    auto it = st.email_logins.find(challenge);
    if (it == st.email_logins.end() || it->second.used || it->second.email != email ||
        it->second.code != code)
      fail(403, "M_FORBIDDEN", "Invalid sign-in code");
    u = user_by_email(st, email);
    if (!u) fail(403, "M_FORBIDDEN", "Invalid sign-in code");
    if (!factor_ok(*u, body.value("factor", json())))
      fail(403, "M_FORBIDDEN", "Invalid second factor");
    // Marked used only after the factor check, so a mistyped second factor doesn't cost the client
    // its mailed code.
    it->second.used = true;
  } else {
    fail(400, "M_UNKNOWN", "Unknown login type " + type);
  }
  // Comes after the credentials in every login type, so only the account's owner learns that it is
  // deactivated.
  if (u->deactivated) fail(403, "M_USER_DEACTIVATED", "This account has been deactivated");
  Device& d = st.add_device(*u, opt_string(body, "device_id"),
                            opt_string(body, "initial_device_display_name"));
  return Reply{200, login_answer(st, *u, d, wants_refresh(body))};
}

json device_entry(const Device& d) {
  json out = {
      {"device_id", d.id}, {"last_seen_ip", d.last_seen_ip}, {"last_seen_ts", d.last_seen_ts}};
  // An unnamed device is shown with a null display_name, not an empty string.
  out["display_name"] = d.display_name.empty() ? json() : json(d.display_name);
  return out;
}

}  // namespace

// Guards a sensitive change: it returns only when the signed-in user has confirmed the password,
// and otherwise throws a challenge or error. Call it after c.auth() and before changing anything.
// kind ties the session to one operation.
void require_password_uia(Call& c, const json& body, const std::string& kind) {
  User& u = c.user();
  json auth = body.value("auth", json());
  json flows = password_flows(u);
  UiaSession& s = uia_session(c.state, auth, kind, u.id);
  if (!auth.is_object() || !auth.contains("type")) uia_challenge(s, flows);
  std::string type = need_string(auth, "type");
  bool ok = false;
  if (type == "m.login.password" || type == "chat.kiv.password_totp") {
    User* named = resolve_identifier(c.state, auth);
    // Comparing addresses makes sure the identifier names the signed-in account, not just some
    // account with a matching password. A missing password reads as null, which equals no string.
    ok = named == &u && auth.value("password", json()) == u.password;
    if (type == "m.login.password" && !u.factors.empty()) ok = false;
    if (type == "chat.kiv.password_totp" && !factor_ok(u, auth.value("factor", json()))) ok = false;
  } else {
    fail(400, "M_UNRECOGNIZED", "Unrecognised login type", {{"session", s.id}});
  }
  if (!ok) uia_challenge(s, flows, "M_FORBIDDEN", "Invalid password");
  // A confirmation serves one operation; the next one needs a new session or a new password stage.
  c.state.uia.erase(s.id);
}

void register_auth(Router& r) {
  r.add("GET", kClient + "/login", [](Call&) {
    return Reply{200,
                 {{"flows", json::array({{{"type", "m.login.password"}},
                                         {{"type", "chat.kiv.password_totp"}},
                                         {{"type", "chat.kiv.email_code"}}})}}};
  });
  r.add("POST", kClient + "/login", do_login);
  r.add("POST", kClient + "/refresh", do_refresh);
  r.add("POST", kClient + "/logout", [](Call& c) {
    c.auth();
    c.state.remove_device(c.user(), c.device_id);
    return Reply{};
  });
  r.add("POST", kClient + "/logout/all", [](Call& c) {
    c.auth();
    User& u = c.user();
    // The ids are collected first so that the loop doesn't walk u.devices while remove_device
    // changes it.
    std::vector<std::string> ids;
    for (const auto& [id, d] : u.devices) ids.push_back(id);
    for (const auto& id : ids) c.state.remove_device(u, id);
    return Reply{};
  });
  r.add("GET", kClient + "/account/whoami", [](Call& c) {
    c.auth();
    return Reply{200, {{"user_id", c.user_id}, {"device_id", c.device_id}, {"is_guest", false}}};
  });

  r.add("POST", kClient + "/register", do_register);
  r.add("GET", kClient + "/register/available", [](Call& c) {
    std::string localpart = lower_ascii(c.query("username"));
    if (!valid_localpart(localpart)) fail(400, "M_INVALID_USERNAME", "Invalid username");
    if (c.state.users.count(c.state.user_id_for(localpart)))
      fail(400, "M_USER_IN_USE", "User ID already taken.");
    return Reply{200, {{"available", true}}};
  });
  r.add("GET", kClientV1 + "/register/m.login.registration_token/validity", [](Call& c) {
    auto it = c.state.registration_tokens.find(c.query("token"));
    // Uses the same test as do_register, so 0 remaining uses is invalid and a negative count is
    // valid. An unknown token is answered with false, not an error.
    return Reply{200, {{"valid", it != c.state.registration_tokens.end() && it->second != 0}}};
  });
  r.add("POST", kClient + "/register/email/requestToken", [](Call& c) {
    return Reply{200, request_email_token(c, "register")};
  });
  r.add("POST", kClient + "/account/3pid/email/requestToken", [](Call& c) {
    return Reply{200, request_email_token(c, "add")};
  });

  r.add("GET", kClient + "/account/3pid", [](Call& c) {
    c.auth();
    json list = json::array();
    for (const auto& t : c.user().threepids)
      list.push_back({{"medium", t.medium},
                      {"address", t.address},
                      {"validated_at", t.added_at},
                      {"added_at", t.added_at}});
    return Reply{200, {{"threepids", list}}};
  });
  r.add("POST", kClient + "/account/3pid/add", [](Call& c) {
    c.auth();
    json body = c.body();
    std::string sid = need_string(body, "sid");
    // Called only for its check; validated() reads the secret from the body itself. Malformed
    // requests thus fail before the password is asked for.
    need_string(body, "client_secret");
    require_password_uia(c, body, "3pid_add");
    EmailValidation* v = validated(c.state, body, "add");
    if (!v) fail(400, "M_THREEPID_AUTH_FAILED", "No validated 3pid session found");
    User* owner = user_by_email(c.state, v->email);
    // An address held by someone else is refused. If the caller already has it, the request
    // succeeds without adding a duplicate.
    if (owner && owner->id != c.user_id) fail(400, "M_THREEPID_IN_USE", "Email is already in use");
    if (!owner) c.user().threepids.push_back({"email", v->email, now_ms()});
    return Reply{};
  });
  r.add("POST", kClient + "/account/3pid/delete", [](Call& c) {
    c.auth();
    json body = c.body();
    std::string medium = need_string(body, "medium");
    std::string address = lower_ascii(need_string(body, "address"));
    auto& list = c.user().threepids;
    // Removing an address that isn't there changes nothing and still gets 200.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const ThreePid& t) {
                                return t.medium == medium && lower_ascii(t.address) == address;
                              }),
               list.end());
    return Reply{200, {{"id_server_unbind_result", "no-support"}}};
  });
  r.add("POST", kClient + "/account/password", [](Call& c) {
    c.auth();
    json body = c.body();
    std::string next = need_string(body, "new_password");
    require_password_uia(c, body, "password");
    User& u = c.user();
    u.password = next;
    // Other devices are signed out unless the client sends false. The device making the request is
    // kept: with A, B and C, a change made from A removes B and C.
    if (body.value("logout_devices", true)) {
      std::vector<std::string> ids;
      for (const auto& [id, d] : u.devices)
        if (id != c.device_id) ids.push_back(id);
      for (const auto& id : ids) c.state.remove_device(u, id);
    }
    return Reply{};
  });

  r.add("GET", kClient + "/devices", [](Call& c) {
    c.auth();
    json list = json::array();
    for (const auto& [id, d] : c.user().devices) list.push_back(device_entry(d));
    return Reply{200, {{"devices", list}}};
  });
  r.add("GET", kClient + "/devices/([^/]+)", [](Call& c) {
    c.auth();
    auto& devices = c.user().devices;
    auto it = devices.find(c.arg(1));
    if (it == devices.end()) fail(404, "M_NOT_FOUND", "Device not found");
    return Reply{200, device_entry(it->second)};
  });
  r.add("PUT", kClient + "/devices/([^/]+)", [](Call& c) {
    c.auth();
    json body = c.body();
    auto& devices = c.user().devices;
    auto it = devices.find(c.arg(1));
    if (it == devices.end()) fail(404, "M_NOT_FOUND", "Device not found");
    // A body without display_name changes nothing and succeeds; an empty string clears the name,
    // which device_entry then shows as null.
    if (body.contains("display_name")) it->second.display_name = need_string(body, "display_name");
    return Reply{};
  });
  r.add("DELETE", kClient + "/devices/([^/]+)", [](Call& c) {
    c.auth();
    json body = c.body();
    // Comes before the password step, so an unknown device gives 404 without a challenge.
    if (!c.user().devices.count(c.arg(1))) fail(404, "M_NOT_FOUND", "Device not found");
    require_password_uia(c, body, "delete_devices");
    c.state.remove_device(c.user(), c.arg(1));
    return Reply{};
  });
  r.add("POST", kClient + "/delete_devices", [](Call& c) {
    c.auth();
    json body = c.body();
    if (!body.contains("devices")) fail(400, "M_MISSING_PARAM", "Missing 'devices'");
    if (!body["devices"].is_array()) fail(400, "M_BAD_JSON", "'devices' must be a list");
    std::vector<std::string> ids;
    // The whole list is checked before the password step and before any removal, so a bad entry
    // can't leave the deletion half done.
    for (const auto& d : body["devices"]) {
      if (!d.is_string()) fail(400, "M_BAD_JSON", "'devices' must list strings");
      ids.push_back(d.get<std::string>());
    }
    // Shares its kind with the single-device DELETE, so a session opened by either route is
    // accepted by the other.
    require_password_uia(c, body, "delete_devices");
    for (const auto& id : ids) c.state.remove_device(c.user(), id);
    return Reply{};
  });
}

}  // namespace kiv::testserver
