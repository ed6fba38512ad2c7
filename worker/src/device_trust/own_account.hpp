#pragma once

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

namespace kiv::worker {

// {"code", "user"}: who is signed in and this device's code ("" while the
// client holds no identity keys for the device).
json own_sync_account(WorkerSession& session);

}  // namespace kiv::worker
