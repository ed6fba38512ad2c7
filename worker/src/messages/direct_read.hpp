#pragma once

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

namespace kiv::worker {

// A public or private read receipt in a one-to-one chat; answers null.
asio::awaitable<json> send_direct_read(WorkerSession& session, const json& request);

}  // namespace kiv::worker
