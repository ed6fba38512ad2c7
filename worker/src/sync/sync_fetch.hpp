#pragma once
// How "sync" asks the homeserver: with a filter that loads members lazily and
// asks only for the timeline the snapshot needs, with a 1 ms long-poll
// timeout (a server may serve an empty timeout=0 answer from a cache for a
// while), and, for the first sync of a store, under a long limit of its own
// in a fetch that outlives one "sync" operation: the next one takes its
// answer instead of asking again.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <string>

namespace kiv::worker {

inline constexpr std::int64_t kSyncTimeoutMs = 1;
inline constexpr int kInitialTimelineLimit = 10;
inline constexpr int kTimelineLimit = 100;
inline constexpr auto kInitialSyncLimit = std::chrono::minutes(5);
inline constexpr std::size_t kInitialSyncBytes = std::size_t{192} << 20;

// The inline filter of a sync with this timeline limit.
std::string sync_filter(int timeline_limit);

// The notification counts the store holds for the rooms whose timelines
// `answer` cuts short (the only rooms the back-fill counts for), read before
// the answer is taken in.
std::map<std::string, std::int64_t> limited_room_counts(const matrix::client::Client& client,
                                                        const json& answer);

// One sync pass of the session, taken into the store; `counts_before` gets
// the limited rooms' counts from before it.
asio::awaitable<matrix::client::SyncResult> fetch_sync(
    WorkerSession& session, std::map<std::string, std::int64_t>& counts_before);

}  // namespace kiv::worker
