#pragma once

#include "device_trust/key_query.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kiv::worker {

// The first of the own devices, in their order, that is not this device,
// matches the answer and whose published code, spaces removed, is the code.
std::optional<matrix::crypto::Device> find_own_device_by_code(
    const std::vector<matrix::crypto::Device>& devices, const QueriedUserKeys& keys,
    const std::string& own_device_id, const std::string& normalised_code);

// The id of another own device whose published code, spaces removed, equals
// the normalised typed code; only devices whose keys the library holds as
// the server publishes them count, and never this device.
asio::awaitable<std::optional<std::string>> find_own_device_by_typed_code(
    WorkerSession& session, const std::string& own_user, const std::string& normalised_code);

}  // namespace kiv::worker
