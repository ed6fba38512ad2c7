/*
 * Serves the two mail requests that come before any session exists. Each reads and checks its
 * target with read_target, posts one JSON body through post_json and hands the response to its own
 * answer function, which returns the result or fails with a fixed text. The registration path also
 * makes a secret, which travels to the homeserver and back to the caller next to the sid.
 */
#include "session/email_requests.hpp"

#include "diagnostics/homeserver_notes.hpp"

#include "process/runtime.hpp"
#include "protocol/failure.hpp"
#include "session/params.hpp"
#include "session/server_url.hpp"
#include "settings.hpp"

#include "http/client.hpp"
#include "util/unicode.hpp"

#include <asio/this_coro.hpp>

namespace kiv::worker {
namespace {

using namespace std::chrono_literals;

// The inputs after their checks: a parsed server URL and a trimmed, valid address.
struct EmailTarget {
  matrix::util::Url server;
  std::string email;
};

// The checks both requests make before any network traffic.
EmailTarget read_target(const json& request) {
  const std::string& server_text = str_param(request, "server");
  matrix::util::Url server = parse_server_url(server_text);
  const std::string email(matrix::util::trim_white_space(str_param(request, "email")));
  if (!is_valid_email(email)) {
    fail("invalid email");
  }
  return {std::move(server), email};
}

// One short-lived client per request: no redirects, its own total limit.
asio::awaitable<matrix::http::Response> post_json(RequestContext& ctx, const matrix::util::Url& url,
                                                  const json& body,
                                                  std::chrono::milliseconds limit) {
  // Without a runtime in the context, the request runs on the executor of the calling coroutine.
  asio::any_io_executor ex =
      ctx.runtime ? ctx.runtime->executor() : co_await asio::this_coro::executor;
  matrix::http::ClientOptions options;
  options.timeout = limit;
  options.extra_ca_file = extra_ca_file_setting();
  options.on_response = note_homeserver_answer;
  matrix::http::Client client(ex, options);
  matrix::http::Request request;
  request.method = "POST";
  request.url = url.href();
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  // The client lives in this coroutine's frame, so it stays alive until the response has arrived
  // and goes away with the frame.
  matrix::http::Response response = co_await client.send(std::move(request));
  co_return response;
}

}  // namespace

asio::awaitable<json> request_sign_in_email(RequestContext& ctx) {
  const EmailTarget target = read_target(ctx.line);
  const matrix::util::Url url = target.server.join("kiv/v1/account/email-login");
  json body = json::object();
  body["email"] = target.email;
  const matrix::http::Response response = co_await post_json(ctx, url, body, 15s);
  co_return sign_in_email_answer(response);
}

json sign_in_email_answer(const matrix::http::Response& response) {
  // 429 must be tested before the general failure, which would otherwise swallow it.
  if (response.status == 429) {
    fail("rate limited");
  }
  if (!response.is_success()) {
    fail("email sign-in unavailable");
  }
  auto answer = json_util::try_parse_json(response.body);
  if (!answer) {
    fail("sign-in answer is not JSON");
  }
  return std::move(*answer);
}

asio::awaitable<json> request_registration_email(RequestContext& ctx) {
  const EmailTarget target = read_target(ctx.line);
  // A new secret for each call ties the mailed link to this one request; the caller needs it
  // together with the sid later.
  const std::string secret = random_hex_secret();
  const matrix::util::Url url = target.server.join("_matrix/client/v3/register/email/requestToken");
  json sent = json::object();
  sent["client_secret"] = secret;
  sent["email"] = target.email;
  // Matrix servers use the attempt number with the secret to tell a repeat from a new mail. As the
  // secret is new each time, 1 is right for each call.
  sent["send_attempt"] = 1;
  const matrix::http::Response response = co_await post_json(ctx, url, sent, 22s);
  co_return registration_email_answer(response, secret);
}

json registration_email_answer(const matrix::http::Response& response, const std::string& secret) {
  // The body is parsed before the status is looked at, since a refusal carries its errcode there.
  // A body that is not JSON becomes null and, on a failure status, gives an empty code: an HTML
  // 502 page ends as "registration email unavailable".
  const json body = json_util::try_parse_json(response.body).value_or(nullptr);
  if (!response.is_success()) {
    const auto errcode = body.is_object() ? body.find("errcode") : body.end();
    const std::string code = body.is_object() && errcode != body.end() && errcode->is_string()
                                 ? errcode->get<std::string>()
                                 : "";
    if (code == "M_INVALID_PARAM") {
      fail("invalid email");
    }
    if (code == "M_THREEPID_IN_USE") {
      fail("email already linked");
    }
    if (code == "M_LIMIT_EXCEEDED") {
      fail("rate limited");
    }
    fail("registration email unavailable");
  }
  json verification = json::object();
  verification["secret"] = secret;
  // A success without a text sid fails with "invalid request", so the caller does not get a
  // verification it cannot finish.
  verification["sid"] = str_param(body, "sid");
  return verification;
}

}  // namespace kiv::worker
