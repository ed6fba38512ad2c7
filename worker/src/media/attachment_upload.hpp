#pragma once
// "sendAttachment": one local file into an encrypted room or a server's text
// channel, with progress lines while it uploads.

#include "protocol/line_codec.hpp"
#include "protocol/line_writer.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <chrono>

namespace kiv::worker {

inline constexpr std::chrono::milliseconds kProgressInterval{120};

// Answers the new event id. Progress lines {"id", "progress": {"sent",
// "total"}} go through `writer`, at most one per interval and only when the
// counts changed, and one with sent == total after the upload.
asio::awaitable<json> send_attachment(WorkerSession& session, const json& request, const json& id,
                                      LineWriter& writer);

}  // namespace kiv::worker
