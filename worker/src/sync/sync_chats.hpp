#pragma once
// The "sync" operation: one immediate Matrix sync and the snapshot the app polls.

#include "client/types.hpp"
#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

asio::awaitable<void> backfill_limited(WorkerSession& session, matrix::client::SyncResult& result,
                                       const std::string& previous_since,
                                       const std::map<std::string, std::int64_t>& counts_before,
                                       SyncDelta& delta);

// The snapshot of one "sync" operation. With "roomsFrom" naming the
// "roomsVersion" of the last answer, the answer carries only what changed in
// the room list since ("roomChanges") instead of the whole list ("rooms").
asio::awaitable<json> sync_chats(WorkerSession& session, const json& request = json::object());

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
// The entries of every joined or invited room, in the order of the store.
using RoomEntryList = std::vector<std::shared_ptr<const json>>;
asio::awaitable<RoomEntryList> room_entry_list(WorkerSession& session);
asio::awaitable<json> room_entries(WorkerSession& session);
void add_categories(WorkerSession& session, const RoomEntryList& rooms, json& incoming);
void add_categories(WorkerSession& session, const json& rooms, json& incoming);
// The room list of an answer: all of it, or what changed since the last
// answer when `from` names that one's version; records it as answered.
void answer_rooms(WorkerSession& session, RoomEntryList rooms, const json& from, json& snapshot);

// The preview text of a message event by its msgtype.
std::string preview_text(const json& event);

}  // namespace kiv::worker
