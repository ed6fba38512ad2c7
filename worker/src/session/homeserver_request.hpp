#pragma once

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include "http/types.hpp"
#include "util/url.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kiv::worker {

// A request of the signed-in session to its homeserver, carrying the access
// token; fails with "missing session" when the client holds none.
matrix::http::Request session_request(WorkerSession& session, std::string method,
                                      const matrix::util::Url& url);

// GET on the homeserver's room endpoint; none for 404.
asio::awaitable<std::optional<json>> fetch_room_resource(WorkerSession& session,
                                                         std::string room_id,
                                                         std::vector<std::string> segments);

}  // namespace kiv::worker
