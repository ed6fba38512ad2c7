#pragma once
// The community service beside the homeserver: invitation links, the live
// voice roster and voice moderation.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kiv::worker {

inline constexpr const char* kCommunityEndpoint = "kiv/v1/community";

// One POST of `body` to the service at `relative_path` on the homeserver's
// origin; the parsed 2xx answer, else the status's error code.
asio::awaitable<json> community_request(WorkerSession& session, std::string relative_path,
                                        json body);

// The error code of a non-2xx answer of the community service.
std::string community_status_error(long status);

// "serverLinks", "createServerLink", "revokeServerLink", "redeemServerLink",
// "voiceRoster", "voiceModeration".
asio::awaitable<json> handle_community_service_op(const std::string& op, WorkerSession& session,
                                                  const json& request);

}  // namespace kiv::worker
