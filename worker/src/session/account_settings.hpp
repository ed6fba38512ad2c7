#pragma once
// The account's settings beyond messaging: sign-ins (devices), sign-in e-mail
// addresses, invitations to the service, the phone number and the second
// factor. Each is a thin authenticated relay to the homeserver or the service.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include "http/types.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kiv::worker {

// "activeSessions", "endSession", "endOtherSessions".
asio::awaitable<json> handle_sessions(WorkerSession& session, const std::string& op,
                                      const json& params);

// "accountEmail", "requestAccountEmail", "confirmAccountEmail".
asio::awaitable<json> handle_account_email(WorkerSession& session, const std::string& op,
                                           const json& params);

// "invitationAvailable", "requestInvitationCode", "sendAccountInvitation".
asio::awaitable<json> handle_invitation(WorkerSession& session, const std::string& op,
                                        const json& params);

// "phoneStatus", "phoneAction", "mfaStatus", "mfaAction".
asio::awaitable<json> handle_account_factor(WorkerSession& session, const std::string& op,
                                            const json& params);

// One authenticated request with an optional JSON body to `path` below the
// homeserver URL.
asio::awaitable<matrix::http::Response> account_request(WorkerSession& session, std::string method,
                                                        const std::string& path,
                                                        const json* body = nullptr);

// The body as JSON, or null when it is not JSON.
json json_or_null(const std::string& body);

// The text at `key` when it is a JSON text.
std::optional<std::string> optional_text(const json& object, const char* key);

}  // namespace kiv::worker
