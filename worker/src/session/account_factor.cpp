/*
 * Relays the phone and mfa operations to the homeserver and turns its error codes into the
 * worker's failure texts. handle_account_factor reads both choices from the op name: the prefix
 * picks the endpoint, the suffix picks GET or POST. A success answer goes back unchanged, and
 * anything else goes to factor_refused, which never returns.
 */
#include "protocol/failure.hpp"
#include "session/account_settings.hpp"

namespace kiv::worker {
namespace {

// An absent errcode matches none of the cases, so it ends like an unknown code in the last line,
// where mfa picks the text.
[[noreturn]] void factor_refused(const json& body, bool mfa) {
  const std::optional<std::string> code = optional_text(body, "errcode");
  if (code == "KIV_SMS_UNAVAILABLE") {
    fail("SMS unavailable");
  }
  if (code == "KIV_INVALID_CODE") {
    fail("invalid invitation verification");
  }
  if (code == "KIV_EMAIL_REQUIRED") {
    fail("invitation requires email");
  }
  if (code == "KIV_PHONE_IN_USE") {
    fail("phone unavailable");
  }
  if (code == "KIV_PASSWORD") {
    fail("invalid factor password");
  }
  if (code == "M_LIMIT_EXCEEDED") {
    fail("rate limited");
  }
  fail(mfa ? "factor unavailable" : "phone unavailable");
}

bool ends_with_status(const std::string& op) {
  constexpr std::string_view suffix = "Status";
  // The size test must come first: for an op shorter than the suffix the subtraction would wrap
  // around. "mfaStatus" has 9 characters, so the comparison starts at 3.
  return op.size() >= suffix.size() &&
         op.compare(op.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) == 0;
}

}  // namespace

asio::awaitable<json> handle_account_factor(WorkerSession& session, const std::string& op,
                                            const json& params) {
  const auto& stored = session.client->session();
  if (!stored || stored->access_token.empty()) {
    fail("missing session");
  }
  const bool mfa = op.rfind("mfa", 0) == 0;
  const std::string endpoint = std::string("kiv/v1/account/") + (mfa ? "mfa" : "phone");
  matrix::http::Response response;
  if (ends_with_status(op)) {
    response = co_await account_request(session, "GET", endpoint);
  } else {
    // The dialog's fields go through as they are: the worker never reads them.
    const json fields = params.is_object() && params.contains("fields") ? params["fields"] : json();
    // Without "fields" the value is JSON null, and the request still has a body, the text "null".
    response = co_await account_request(session, "POST", endpoint, &fields);
  }
  json answer = response.json();
  if (response.is_success()) {
    co_return answer;
  }
  factor_refused(answer, mfa);
}

}  // namespace kiv::worker
