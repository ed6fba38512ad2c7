// Limited timelines: a sync gives only the newest events of a busy room, so
// the events between the previous position and the timeline's start are
// fetched back, a bounded number per room and pass, before the passes count
// them. What stays beyond the bound is counted from the server's
// notification counts instead.
#include "sync/sync_chats.hpp"

#include <algorithm>

namespace kiv::worker {

asio::awaitable<void> backfill_limited(WorkerSession& session, matrix::client::SyncResult& result,
                                       const std::string& previous_since,
                                       const std::map<std::string, std::int64_t>& counts_before,
                                       SyncDelta& delta) {
  auto& client = *session.client;
  for (auto& room : result.joined) {
    if (!room.limited || !room.prev_batch) {
      continue;
    }
    std::vector<matrix::client::TimelineEvent> older;  // newest first
    std::string from = *room.prev_batch;
    bool complete = false;
    while (older.size() < kBackfillEventsPerRoom) {
      const int want =
          static_cast<int>(std::min<std::size_t>(100, kBackfillEventsPerRoom - older.size()));
      matrix::client::MessagesPage page;
      try {
        page = co_await client.messages_back_to(room.room_id, from, previous_since, want);
      } catch (const std::exception&) {
        break;  // what arrived is counted; the rest from the counts below
      }
      for (auto& te : page.chunk) {
        older.push_back(std::move(te));
      }
      if (page.chunk.size() < static_cast<std::size_t>(want) || !page.end || *page.end == from) {
        complete = true;
        break;
      }
      from = *page.end;
    }
    std::reverse(older.begin(), older.end());
    const std::size_t fetched = older.size();
    older.insert(older.end(), std::make_move_iterator(room.timeline.begin()),
                 std::make_move_iterator(room.timeline.end()));
    room.timeline = std::move(older);
    if (complete) {
      continue;
    }
    // More than the bound: the server's count of what this pass brought,
    // beyond what the timeline shows, is added to the room's count.
    const auto info = client.room(room.room_id);
    const auto before = counts_before.find(room.room_id);
    if (!info) {
      continue;
    }
    const std::int64_t brought =
        info->notification_count - (before == counts_before.end() ? 0 : before->second);
    std::int64_t shown = 0;
    for (const auto& te : room.timeline) {
      const auto type = te.event.is_object() ? te.event.value("type", "") : std::string();
      shown += type == "m.room.message" || type == "m.room.encrypted" ? 1 : 0;
    }
    (void)fetched;
    if (brought > shown) {
      delta.uncounted[room.room_id] = brought - shown;
    }
  }
}

}  // namespace kiv::worker
