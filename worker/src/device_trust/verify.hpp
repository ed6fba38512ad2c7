#pragma once
// Confirmation of one partner device by the device code the user typed.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kiv::worker {

// op "verify" {"room", "code", and "peer" in group-like rooms}: records the
// partner's device whose code equals the typed one as trusted by hand,
// pins the account key it vouches for, marks it verified in the library and,
// when it was not recorded with this code, starts new room keys in the
// encrypted rooms shared with the partner. Answers null.
asio::awaitable<json> verify_peer_device(WorkerSession& session, const json& request);

}  // namespace kiv::worker
