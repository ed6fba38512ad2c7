#pragma once
// Server mutes and the moderation log of a server.

#include "protocol/line_codec.hpp"
#include "servers/group_caller.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

namespace kiv::worker {

// "serverMute": stops a member posting for 10, 60 or 1440 minutes, or lifts
// the stop (0). The members' own clients enforce it before they send.
asio::awaitable<json> server_mute(WorkerSession& session, const GroupCaller& caller,
                                  const json& request);

// "serverModerationLog": the newest moderation entries of the server room,
// its private channels and the community service's voice record.
asio::awaitable<json> server_moderation_log(WorkerSession& session, const GroupCaller& caller);

}  // namespace kiv::worker
