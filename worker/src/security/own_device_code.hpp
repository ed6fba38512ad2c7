#pragma once

#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace kiv::worker {

// The id of another own device whose published code, spaces removed, equals
// the normalised typed code; only devices whose keys the library holds as
// the server publishes them count, and never this device.
asio::awaitable<std::optional<std::string>> find_own_device_by_typed_code(WorkerSession& session,
                                                                          const std::string& own_user,
                                                                          const std::string& normalised_code);

}  // namespace kiv::worker
