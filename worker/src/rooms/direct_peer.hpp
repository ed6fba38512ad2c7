#pragma once

#include "session/worker_session.hpp"

#include <string>
#include <string_view>

namespace kiv::worker {

// The partner of a joined, encrypted one-to-one room in which exactly the two
// of them are joined. Fails with "unencrypted", "wait for peer" or "invalid peer".
std::string joined_direct_peer(WorkerSession& session, std::string_view room_id);

}  // namespace kiv::worker
