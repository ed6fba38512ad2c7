#pragma once

#include "http/types.hpp"
#include "loop/request_loop.hpp"

namespace kiv::worker {

// "requestSignInEmail": asks the service to mail a sign-in code; answers the
// service's JSON unchanged.
asio::awaitable<json> request_sign_in_email(RequestContext& ctx);

// "requestRegistrationEmail": asks the homeserver to mail a verification link;
// answers {"sid", "secret"} for the later "login".
asio::awaitable<json> request_registration_email(RequestContext& ctx);

// The two answers, or the failures they stand for.
json sign_in_email_answer(const matrix::http::Response& response);
json registration_email_answer(const matrix::http::Response& response, const std::string& secret);

}  // namespace kiv::worker
