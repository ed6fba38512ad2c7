#pragma once

#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

namespace kiv::worker {

// Whether the library's record of this device carries a valid signature of
// the account's own self-signing key. Local store only; no request.
bool own_device_signed(WorkerSession& session);

// Fails with "confirm own device" unless this device is signed by the
// account's self-signing key ("missing account" without an own user id).
void own_device_confirmed(WorkerSession& session);

// The guard before a send or a voice join: an account without cross-signing
// passes at once; an unconfirmed device gets one identity refresh from the
// homeserver and then passes or fails with "confirm own device".
asio::awaitable<void> require_confirmed_device(WorkerSession& session);

}  // namespace kiv::worker
