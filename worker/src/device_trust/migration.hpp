#pragma once

#include "session/worker_session.hpp"

namespace kiv::worker {

// Once per store: seeds the pinned devices of every partner in a joined
// encrypted room from the devices the library already counts as verified.
void migrate_device_trust(WorkerSession& session);

}  // namespace kiv::worker
