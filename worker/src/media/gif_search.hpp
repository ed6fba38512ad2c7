#pragma once
// "klipy": the app's GIF search, or its request for one GIF, forwarded to the
// service's GIF endpoints; a successful answer is handed back unchanged.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

namespace kiv::worker {

asio::awaitable<json> fetch_gifs(WorkerSession& session, const json& request);

// The service's answer to a GIF request, or the failure it stands for.
json gif_answer(const matrix::http::Response& response);

}  // namespace kiv::worker
