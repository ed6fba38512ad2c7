#pragma once

#include "session/worker_session.hpp"

#include <string_view>

namespace kiv::worker {

// Whether the user id is the community service's link account: its localpart
// on the own homeserver, compared as the full user id. The same localpart on
// another server is an ordinary member whose devices are checked.
bool is_link_account(WorkerSession& session, std::string_view user_id);

}  // namespace kiv::worker
