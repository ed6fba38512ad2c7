/*
 * Asks the homeserver whether the account may invite people, requests a verification code and
 * sends the invitation, all at one endpoint. The question is a GET answered with true or false;
 * the other two are POSTs told apart by "action", and their refusals become fixed failure texts
 * through invitation_refused.
 */
#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "session/account_settings.hpp"
#include "session/params.hpp"

namespace kiv::worker {
namespace {

constexpr const char* kInvitation = "_matrix/client/unstable/chat.kiv.account/invitation";

[[noreturn]] void invitation_refused(const json& body) {
  const std::optional<std::string> code = optional_text(body, "errcode");
  // An absent errcode compares unequal to each text and falls through to the general failure.
  if (code == "KIV_INVALID_CODE") {
    fail("invalid invitation verification");
  }
  if (code == "KIV_EMAIL_REQUIRED") {
    fail("invitation requires email");
  }
  if (code == "M_LIMIT_EXCEEDED") {
    fail("rate limited");
  }
  fail("invitation unavailable");
}

}  // namespace

asio::awaitable<json> handle_invitation(WorkerSession& session, const std::string& op,
                                        const json& params) {
  const auto& stored = session.client->session();
  if (!stored || stored->access_token.empty()) {
    fail("missing session");
  }
  if (op == "invitationAvailable") {
    matrix::http::Response response = co_await account_request(session, "GET", kInvitation);
    // A refused question counts as "not available" rather than as a failure.
    if (!response.is_success()) {
      co_return false;
    }
    const json answer = response.json();
    const json& available = path(answer, {"available"});
    co_return available.is_boolean() && available.get<bool>();
  }

  const std::string& email = str_param(params, "email");
  if (!is_valid_email(email)) {
    fail("invalid email");
  }
  json body = json::object();
  body["email"] = email;
  if (op == "requestInvitationCode") {
    body["action"] = "requestCode";
  } else {
    body["action"] = "send";
    body["challenge"] = str_param(params, "challenge");
    body["code"] = str_param(params, "code");
  }
  matrix::http::Response response = co_await account_request(session, "POST", kInvitation, &body);
  // Read before the status is checked, since a refusal needs the errcode from the same body.
  json answer = response.json();
  if (response.is_success()) {
    co_return answer;
  }
  // This call does not return, so the coroutine needs no co_return after it.
  invitation_refused(answer);
}

}  // namespace kiv::worker
