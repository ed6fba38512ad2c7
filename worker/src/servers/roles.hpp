#pragma once
// Roles and rights of groups and servers: admins, the rights the owner
// delegates to them, and a server's named roles.

#include "protocol/line_codec.hpp"
#include "servers/group_caller.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <map>
#include <string>

namespace kiv::worker {

// Who holds which server role in an "app.kiv.server_roles" content: keys are
// the member's user id, a colon and the role id; values the role's name.
std::map<std::string, std::string> role_member_map(const json& content);

// "groupRole", "groupPermissions", "serverRoles", "setServerRoles".
asio::awaitable<json> handle_roles_op(const std::string& op, WorkerSession& session,
                                      const GroupCaller& caller, const json& request);

}  // namespace kiv::worker
