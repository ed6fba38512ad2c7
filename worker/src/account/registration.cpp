/*
 * Registers an account through Matrix's staged authentication. The first request carries no auth,
 * and each answer is turned into one of three outcomes: done, a failure text, or the auth object
 * for the next request. The caller supplies one stage; beyond that only the dummy stage can be
 * filled in, so a server that demands anything else ends the attempt. The request body is kept
 * between rounds, because the auth type sent last decides how some error codes are read.
 */
#include "account/registration.hpp"

#include "protocol/failure.hpp"

namespace kiv::worker {
namespace {

// Enough for a first request without auth, the dummy stage and the caller's stage. The limit also
// stops a server that keeps asking.
constexpr int kMaxAttempts = 3;
constexpr const char* kEmailStage = "m.login.email.identity";
constexpr const char* kTokenStage = "m.login.registration_token";

// Empty on the first round, when the body has no auth yet, so no stage counts as tried.
std::string auth_type(const json& body) {
  const auto auth = body.find("auth");
  if (auth == body.end() || !auth->is_object()) {
    return "";
  }
  const auto type = auth->find("type");
  return type != auth->end() && type->is_string() ? type->get<std::string>() : "";
}

// The failure for a homeserver errcode, or nothing to go on with the flows.
std::optional<std::string> mapped_failure(const std::string& errcode, bool email_stage,
                                          const std::string& stage_type,
                                          const std::string& sent_type) {
  if (errcode == "M_USER_IN_USE") {
    return "username taken";
  }
  if (errcode == "M_INVALID_USERNAME" || errcode == "M_EXCLUSIVE") {
    return "invalid username";
  }
  // Means a failed stage only if that stage was just sent. Otherwise nothing is returned here and
  // the flows decide.
  if (errcode == "M_UNAUTHORIZED") {
    if (email_stage && sent_type == stage_type) {
      return "registration email unverified";
    }
    if (sent_type == kTokenStage) {
      return "invite rejected";
    }
  }
  if (errcode == "M_WEAK_PASSWORD") {
    return "short password";
  }
  if (errcode == "M_LIMIT_EXCEEDED") {
    return "rate limited";
  }
  if (errcode == "M_THREEPID_IN_USE" && email_stage) {
    return "email already linked";
  }
  if (errcode == "M_THREEPID_AUTH_FAILED" && email_stage && sent_type == stage_type) {
    return "registration email unverified";
  }
  // For the email stage this counts whatever was sent last, while a token must have been sent to
  // be called rejected.
  if (errcode == "M_FORBIDDEN") {
    if (email_stage) {
      return "registration email unavailable";
    }
    if (sent_type == kTokenStage) {
      return "invite rejected";
    }
  }
  return std::nullopt;
}

}  // namespace

// Accepts a flow made up of the wanted stage and, at most, dummy stages, in the server's order.
// With the token stage wanted, dummy plus token passes, but dummy, token and a captcha stage gives
// none. An empty or malformed flow gives none too.
std::optional<std::vector<json>> flow_only_needs(const json& flow, const std::string& wanted) {
  if (!flow.is_object()) {
    return std::nullopt;
  }
  const auto stages = flow.find("stages");
  if (stages == flow.end() || !stages->is_array() || stages->empty()) {
    return std::nullopt;
  }
  bool has_wanted = false;
  for (const auto& stage : *stages) {
    if (!stage.is_string()) {
      return std::nullopt;
    }
    const auto& name = stage.get_ref<const std::string&>();
    if (name == wanted) {
      has_wanted = true;
    } else if (name != "m.login.dummy") {
      return std::nullopt;
    }
  }
  if (!has_wanted) {
    return std::nullopt;
  }
  return std::vector<json>(stages->begin(), stages->end());
}

std::optional<json> registration_next_auth(const matrix::http::Response& response,
                                           const json& stage, const json& body) {
  const auto type_it = stage.is_object() ? stage.find("type") : stage.end();
  if (!stage.is_object() || type_it == stage.end() || !type_it->is_string()) {
    fail("invalid request");
  }
  const std::string stage_type = type_it->get<std::string>();
  const bool email_stage = stage_type == kEmailStage;
  // Any success status ends the exchange; the answer's body is not read.
  if (response.is_success()) {
    return std::nullopt;
  }
  const json answer = json_util::parse_json(response.body);  // not JSON: the reader's failure
  const std::string sent_type = auth_type(body);
  if (answer.is_object()) {
    const auto errcode = answer.find("errcode");
    if (errcode != answer.end() && errcode->is_string()) {
      // Known error codes come before the status check, so they keep their own text even when the
      // status is not 401.
      if (auto failure =
              mapped_failure(errcode->get<std::string>(), email_stage, stage_type, sent_type)) {
        fail(*failure);
      }
    }
  }
  if (response.status != 401 || !answer.is_object()) {
    fail("registration");
  }
  const auto session = answer.find("session");
  if (session == answer.end() || !session->is_string()) {
    fail("registration");
  }
  std::optional<std::vector<json>> stages;
  if (const auto flows = answer.find("flows"); flows != answer.end() && flows->is_array()) {
    for (const auto& flow : *flows) {
      // The first flow that fits wins, and later ones are not looked at.
      if ((stages = flow_only_needs(flow, stage_type))) {
        break;
      }
    }
  }
  if (!stages) {
    fail(email_stage ? "registration email unavailable" : "registration");
  }
  const auto completed_it = answer.find("completed");
  // A missing or malformed list counts as nothing completed yet.
  const json completed =
      completed_it != answer.end() && completed_it->is_array() ? *completed_it : json::array();
  const json* next = nullptr;
  // Takes the first stage not yet completed. With stages dummy and token, an empty list picks
  // dummy, and once dummy is listed the token is next.
  for (const auto& candidate : *stages) {
    if (std::find(completed.begin(), completed.end(), candidate) == completed.end()) {
      next = &candidate;
      break;
    }
  }
  // The server reports every stage as done and still answers 401, so another request has nothing
  // to add.
  if (!next) {
    fail("registration");
  }
  json auth;
  // The caller's stage is copied with all its fields, since it may carry a token or credentials; a
  // dummy stage needs only its type.
  if (*next == stage_type) {
    auth = stage;
  } else {
    auth = json::object();
    auth["type"] = *next;
  }
  // Set last, so the server's session replaces one that came with the stage.
  auth["session"] = *session;
  return auth;
}

// The parameters are references held across co_await, so the caller must keep them alive until the
// coroutine finishes.
asio::awaitable<void> register_account(matrix::http::Client& http,
                                       const matrix::util::Url& homeserver,
                                       const std::string& username, const std::string& password,
                                       const json& stage) {
  // Checked before anything is sent, so a bad stage does not cost a request.
  const auto type_it = stage.is_object() ? stage.find("type") : stage.end();
  if (!stage.is_object() || type_it == stage.end() || !type_it->is_string()) {
    fail("invalid request");
  }
  const matrix::util::Url endpoint = homeserver.join("_matrix/client/v3/register");

  json body = json::object();
  body["username"] = username;
  body["password"] = password;
  // Asks the server to create the account without logging in a device.
  body["inhibit_login"] = true;

  for (int attempt = 0;; ++attempt) {
    // Attempts 0, 1 and 2 send a request; the fourth pass fails before sending.
    if (attempt == kMaxAttempts) {
      fail("registration");
    }
    matrix::http::Request request;
    request.method = "POST";
    request.url = endpoint.href();
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    const matrix::http::Response response = co_await http.send(std::move(request));
    std::optional<json> auth = registration_next_auth(response, stage, body);
    if (!auth) {
      co_return;
    }
    // Replaces the auth of the previous round, and the next answer is judged against this one.
    body["auth"] = std::move(*auth);
  }
}

}  // namespace kiv::worker
