#pragma once

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace kiv::worker {

// The seven operations of the account security dialog: status, cross-signing
// set-up and reset, approving another own device, and the recovery key.
// Every one first asks the homeserver for the own identity.
asio::awaitable<json> handle_account_security(WorkerSession& session, const std::string& op,
                                              const json& request);

// A typed device code as compared: no white space anywhere, a-z upper-cased.
std::string normalise_typed_code(std::string_view typed);

}  // namespace kiv::worker
