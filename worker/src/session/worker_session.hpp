#pragma once

#include <optional>

namespace kiv::worker {

// The signed-in state the request loop owns and lends to one request at a time.
// Filled by "restore" and "login", emptied by "close".
struct WorkerSession {};

using SessionSlot = std::optional<WorkerSession>;

}  // namespace kiv::worker
