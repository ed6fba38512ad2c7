#pragma once
// "downloadAttachment": the decrypted bytes of an attachment message, or of
// its thumbnail, as one base64 text.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

namespace kiv::worker {

// Base64 text of the bytes; null for a thumbnail the message does not have.
asio::awaitable<json> download_attachment(WorkerSession& session, const json& request);

}  // namespace kiv::worker
