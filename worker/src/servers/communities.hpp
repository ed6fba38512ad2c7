#pragma once
// Creating groups and servers, leaving them, deleting a community and its
// avatar, and the common entry of the group operations.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kiv::worker {

inline constexpr const char* kCommunityClosedReason = "KIV community closed by its owner";
inline constexpr std::size_t kMaxCommunityAvatarBytes = 45'000;

// "createGroup" / "createServer": a new encrypted, non-federated room of the
// group or server type; its id as a JSON text.
asio::awaitable<json> create_group(WorkerSession& session, const json& request, bool server);

// Takes `user_id` out of a server's private text channel rooms: the own user
// leaves them, another user is kicked and the room's group session renewed.
// Other rooms need nothing.
asio::awaitable<void> release_private_channels(WorkerSession& session, std::string room_id,
                                               std::string user_id);
// What "leave" does before the room itself is left.
asio::awaitable<void> leave_room(std::string own_user_id, WorkerSession& session,
                                 std::string room_id);

// The fourteen group operations after their common entry.
asio::awaitable<json> handle_group_op(const std::string& op, WorkerSession& session,
                                      const json& request);

}  // namespace kiv::worker
