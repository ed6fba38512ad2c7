#pragma once
// The "sync" operation: one immediate Matrix sync and the snapshot the app polls.

#include "client/types.hpp"
#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>

namespace kiv::worker {

// What one sync brought, beside the complete state of the snapshot.
struct SyncDelta {
  json incoming = json::array();
  json activity = json::object();
  json previews = json::object();
  json calls = json::array();
  json deleted = json::array();
  json cleared = json::array();
  json organizer = json::array();
  json pinned = nullptr;     // the "rooms" of the last pinned-chats event
  bool pinned_seen = false;  // whether this sync carried one at all
  // New messages of a room beyond what its back-filled timeline holds.
  std::map<std::string, std::int64_t> uncounted = {};
};

// The most events fetched back into one limited room timeline per pass.
inline constexpr std::size_t kBackfillEventsPerRoom = 200;

std::map<std::string, std::int64_t> notification_counts(matrix::client::Client& client);
asio::awaitable<void> backfill_limited(WorkerSession& session, matrix::client::SyncResult& result,
                                       const std::string& previous_since,
                                       const std::map<std::string, std::int64_t>& counts_before,
                                       SyncDelta& delta);

asio::awaitable<json> sync_chats(WorkerSession& session);

// A sync made for another operation: its delta is kept for the next "sync"
// answer instead of being used up.
asio::awaitable<void> sync_keeping_delta(WorkerSession& session);

// The passes of one sync, in the order the snapshot runs them.
void digest_account_data(WorkerSession& session, const matrix::client::SyncResult& result,
                         SyncDelta& delta);
void store_received_introductions(WorkerSession& session, const matrix::client::SyncResult& result);
void event_pass(WorkerSession& session, const matrix::client::SyncResult& result, SyncDelta& delta);
void incoming_pass(WorkerSession& session, const matrix::client::SyncResult& result,
                   SyncDelta& delta);
void activity_pass(const matrix::client::SyncResult& result, SyncDelta& delta);
asio::awaitable<json> room_entries(WorkerSession& session);
// Drops the kept entries of the rooms a sync touched, or all of them.
void forget_room_entries(WorkerSession& session, const matrix::client::SyncResult& result);
void forget_room_entries(WorkerSession& session);
void add_categories(WorkerSession& session, const json& rooms, json& incoming);

// The preview text of a message event by its msgtype.
std::string preview_text(const json& event);

}  // namespace kiv::worker
