/*
 * Lists the email addresses of the account and links a new one in two steps. request_email_token
 * returns the server's sid with a secret made here; nothing is stored in between, so the caller
 * must keep both and hand them to bind_email. bind_email tries without a password first and
 * repeats the request with one if the server asks. After linking it reads the list again from the
 * server, so the answer has the same shape as a plain listing.
 */
#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "session/account_settings.hpp"
#include "session/params.hpp"

#include "util/unicode.hpp"

namespace kiv::worker {
namespace {

constexpr const char* kThreepids = "_matrix/client/v3/account/3pid";

// Anything but an array gives an empty list, not a failure. Entries of another medium, or with an
// address that is not a string, are skipped, and the server's order is kept.
json collect_email_addresses(const json& threepids) {
  json addresses = json::array();
  if (!threepids.is_array()) {
    return addresses;
  }
  for (const json& entry : threepids) {
    const json& medium = path(entry, {"medium"});
    const json& address = path(entry, {"address"});
    if (medium.is_string() && medium.get_ref<const std::string&>() == "email" &&
        address.is_string()) {
      addresses.push_back(address);
    }
  }
  return addresses;
}

asio::awaitable<json> account_emails(WorkerSession& session) {
  matrix::http::Response response = co_await account_request(session, "GET", kThreepids);
  // The error is thrown before the body is parsed, so an error reply can't be mistaken for an
  // account without addresses.
  if (response.status >= 400 && response.status <= 599) {
    throw matrix::http::StatusError(response.status, std::move(response.body));
  }
  co_return collect_email_addresses(path(response.json(), {"threepids"}));
}

std::string normalised_email(std::string_view typed) {
  std::string email(matrix::util::trim_white_space(typed));
  for (char& c : email) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return email;
}

asio::awaitable<json> request_email_token(WorkerSession& session, const json& params) {
  const std::string email = normalised_email(str_param(params, "email"));
  if (!is_valid_email(email)) {
    fail("invalid email");
  }
  // The same secret goes into the request and into the result, because the later bind has to
  // present it together with the sid.
  const std::string secret = random_hex_secret();
  json body = json::object();
  body["email"] = email;
  body["client_secret"] = secret;
  body["send_attempt"] = 1;
  matrix::http::Response response = co_await account_request(
      session, "POST", std::string(kThreepids) + "/email/requestToken", &body);
  if (response.is_success()) {
    const json answer = response.json();
    // A success reply without a text sid is a failure, since bind_email would have nothing to
    // present.
    const std::optional<std::string> sid = optional_text(answer, "sid");
    if (!sid) {
      fail("invalid request");
    }
    json verification = json::object();
    verification["sid"] = *sid;
    verification["secret"] = secret;
    co_return verification;
  }
  // The lenient parser matters here: an error body that is not JSON yields no errcode and ends in
  // the general failure below.
  if (optional_text(json_or_null(response.body), "errcode") == "M_THREEPID_IN_USE") {
    fail("email already linked");
  }
  fail("email unavailable");
}

asio::awaitable<json> bind_email(WorkerSession& session, const json& params) {
  const std::string& sid = str_param(params, "sid");
  const std::string& secret = str_param(params, "secret");
  const std::string& password = str_param(params, "password");
  // The password is required up front, although the first request goes out without it and may
  // already succeed.
  if (sid.size() > 255 || secret.size() > 255 || password.empty()) {
    fail("invalid email verification");
  }
  const std::string add = std::string(kThreepids) + "/add";
  json body = json::object();
  body["sid"] = sid;
  body["client_secret"] = secret;
  matrix::http::Response first = co_await account_request(session, "POST", add, &body);
  if (first.is_success()) {
    co_return co_await account_emails(session);
  }
  // A refusal that asks for authentication carries a session id, which the second attempt must
  // quote. Without one the refusal is final.
  const std::optional<std::string> auth_session =
      optional_text(json_or_null(first.body), "session");
  if (!auth_session) {
    fail("invalid email verification");
  }
  // Only "auth" is added; the sid and client_secret stay in the body, so the repeat is the same
  // request with proof attached.
  body["auth"] = password_auth(session.client->user_id().value_or(""), password, auth_session,
                               optional_text(params, "factor"));
  matrix::http::Response second = co_await account_request(session, "POST", add, &body);
  if (!second.is_success()) {
    fail("invalid email verification");
  }
  co_return co_await account_emails(session);
}

}  // namespace

asio::awaitable<json> handle_account_email(WorkerSession& session, const std::string& op,
                                           const json& params) {
  const auto& stored = session.client->session();
  if (!stored || stored->access_token.empty()) {
    fail("missing session");
  }
  if (op == "accountEmail") {
    co_return co_await account_emails(session);
  }
  if (op == "requestAccountEmail") {
    co_return co_await request_email_token(session, params);
  }
  // Every op other than the two above ends up here, so callers must pass only names meant for this
  // handler.
  co_return co_await bind_email(session, params);
}

}  // namespace kiv::worker
