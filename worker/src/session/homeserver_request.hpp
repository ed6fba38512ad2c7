#pragma once

#include "session/worker_session.hpp"

#include "http/types.hpp"
#include "util/url.hpp"

#include <string>

namespace kiv::worker {

// A request of the signed-in session to its homeserver, carrying the access
// token; fails with "missing session" when the client holds none.
matrix::http::Request session_request(WorkerSession& session, std::string method,
                                      const matrix::util::Url& url);

}  // namespace kiv::worker
