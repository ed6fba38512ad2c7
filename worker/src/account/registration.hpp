#pragma once

#include "protocol/line_codec.hpp"

#include "http/client.hpp"
#include "util/url.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kiv::worker {

// Creates an account through the Matrix registration endpoint and its
// user-interactive authentication, with one caller stage (an invite code or a
// verified e-mail) beside the dummy stage. Asks for no login of its own.
asio::awaitable<void> register_account(matrix::http::Client& http,
                                       const matrix::util::Url& homeserver,
                                       const std::string& username, const std::string& password,
                                       const json& stage);

// What the next attempt sends as "auth" after the homeserver's answer to
// `body`, nothing once the account exists; fails with the answer's failure.
std::optional<json> registration_next_auth(const matrix::http::Response& response,
                                           const json& stage, const json& body);

// The stages of one "flows" entry when it needs nothing but `wanted` and
// "m.login.dummy"; nothing otherwise.
std::optional<std::vector<json>> flow_only_needs(const json& flow, const std::string& wanted);

}  // namespace kiv::worker
