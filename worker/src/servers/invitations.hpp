#pragma once
// Who is in a group, server or private channel room: invitations (with the
// checks that sharing history needs), removal, and history sharing itself.

#include "protocol/line_codec.hpp"
#include "servers/group_caller.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kiv::worker {

// "groupInvite", "groupRemove", "groupHistory".
asio::awaitable<json> handle_membership_op(const std::string& op, WorkerSession& session,
                                           const GroupCaller& caller, const json& request);

}  // namespace kiv::worker
