#pragma once

#include "loop/request_loop.hpp"

namespace kiv::worker {

// The top-level handler of one request line: serves the operations that need no
// session itself and hands every other one, with the session, to the router.
asio::awaitable<Reply> handle_request(RequestContext& ctx);

}  // namespace kiv::worker
