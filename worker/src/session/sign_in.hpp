#pragma once

#include "loop/request_loop.hpp"

namespace kiv::worker {

// "login": password (with or without a second factor), e-mail code, or
// registration by invite code or verified e-mail followed by the password login.
asio::awaitable<json> sign_in(RequestContext& ctx);

}  // namespace kiv::worker
