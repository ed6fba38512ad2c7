#pragma once
// The trust check before an encrypted send: pins each partner's account key
// and devices on first use, refuses when the published keys no longer agree
// with what was pinned, and writes the decision into the library as each
// device's local trust (verified or blacklisted).

#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace kiv::worker {

// Fails with "account trust changed", "device trust changed", "peer device
// pending", "no device keys", or an internal failure. Records saved and
// trust states set before a failure stay.
asio::awaitable<void> enforce_device_trust(WorkerSession& session,
                                           const std::vector<std::string>& user_ids);

}  // namespace kiv::worker
