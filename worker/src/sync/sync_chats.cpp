/*
 * Runs one sync pass over the session and hands what it gathered to one of two callers: sync_chats
 * moves it into the snapshot the app gets, while sync_keeping_delta parks it as JSON in
 * session.pending_sync_delta. The next pass merges the parked delta in front of its own, so
 * changes seen on behalf of another operation still reach the app. The session carries the state
 * between passes, and sync_pass writes since_token and clears the pending delta as its last steps,
 * after everything that can suspend.
 */
#include "sync/sync_chats.hpp"

#include "device_trust/own_account.hpp"
#include "protocol/failure.hpp"
#include "session/params.hpp"
#include "sync/sync_fetch.hpp"
#include "util/identifiers.hpp"

namespace kiv::worker {
namespace {

// The keys here and in delta_from_json must stay the same set, since at() throws there on a
// missing one. The uncounted map is not written, so a delta read back has an empty one.
json delta_to_json(const SyncDelta& d) {
  return json{{"activity", d.activity}, {"calls", d.calls},
              {"cleared", d.cleared},   {"deleted", d.deleted},
              {"incoming", d.incoming}, {"organizer", d.organizer},
              {"pinned", d.pinned},     {"pinnedSeen", d.pinned_seen},
              {"previews", d.previews}};
}

SyncDelta delta_from_json(const json& j) {
  SyncDelta d;
  d.activity = j.at("activity");
  d.calls = j.at("calls");
  d.cleared = j.at("cleared");
  d.deleted = j.at("deleted");
  d.incoming = j.at("incoming");
  d.organizer = j.at("organizer");
  d.pinned = j.at("pinned");
  d.pinned_seen = j.at("pinnedSeen").get<bool>();
  d.previews = j.at("previews");
  return d;
}

void append_all(json& to, const json& from) {
  for (const auto& item : from) {
    to.push_back(item);
  }
}

// The older delta `earlier` followed by `later`, as one answer would carry both.
SyncDelta merge(const SyncDelta& earlier, const SyncDelta& later) {
  SyncDelta out = earlier;
  append_all(out.incoming, later.incoming);
  append_all(out.calls, later.calls);
  append_all(out.deleted, later.deleted);
  append_all(out.cleared, later.cleared);
  append_all(out.organizer, later.organizer);
  // Only a strictly newer time replaces the earlier one, so a room at 500 followed by 400 stays at
  // 500. Back-filled or late events cannot move a room's activity backwards.
  for (const auto& [room, time] : later.activity.items()) {
    const auto it = out.activity.find(room);
    if (it == out.activity.end() || time.get<std::uint64_t>() > it->get<std::uint64_t>()) {
      out.activity[room] = time;
    }
  }
  // Unlike activity, a tie goes to the later delta: two previews with time 500 leave the later
  // one. Every preview must carry an unsigned "time" for this comparison.
  for (const auto& [room, preview] : later.previews.items()) {
    const auto it = out.previews.find(room);
    if (it == out.previews.end() ||
        preview["time"].get<std::uint64_t>() >= (*it)["time"].get<std::uint64_t>()) {
      out.previews[room] = preview;
    }
  }
  // The pinned list is replaced whole, not joined. The flag is what tells a later null that came
  // with an event from a sync that had no such event, which must leave the earlier list alone.
  if (later.pinned_seen) {
    out.pinned = later.pinned;
    out.pinned_seen = true;
  }
  return out;
}

}  // namespace

void digest_account_data(WorkerSession& session, const matrix::client::SyncResult& result,
                         SyncDelta& delta) {
  for (const json& event : result.account_data) {
    if (!event.is_object()) {
      continue;
    }
    const auto type_it = event.find("type");
    if (type_it == event.end() || !type_it->is_string()) {
      continue;
    }
    const std::string& type = type_it->get_ref<const std::string&>();
    const auto content_it = event.find("content");
    // Missing content is treated as null, so it takes the same way as malformed content: the saved
    // room is reset, the pinned list becomes null and an organizer event is skipped.
    const json content = content_it == event.end() ? json(nullptr) : *content_it;
    if (type == "app.kiv.saved_messages") {
      const json room =
          content.is_object() && content.contains("room") ? content["room"] : json(nullptr);
      // A value that does not parse as a room id clears the saved room instead of leaving the
      // previous one in place. With several such events the last one decides.
      if (room.is_string() && matrix::util::RoomId::try_parse(room.get<std::string>())) {
        session.saved_room_id = room.get<std::string>();
      } else {
        session.saved_room_id.reset();
      }
    } else if (type == "app.kiv.pinned_chats") {
      const json rooms =
          content.is_object() && content.contains("rooms") ? content["rooms"] : json(nullptr);
      delta.pinned = rooms.is_array() ? rooms : json(nullptr);
      delta.pinned_seen = true;
    } else if (type.rfind("app.kiv.organizer.", 0) == 0) {
      if (!content.is_object()) {
        continue;
      }
      const auto kind = content.find("kind");
      const auto id = content.find("id");
      if (kind == content.end() || id == content.end() || !kind->is_string() || !id->is_string()) {
        continue;
      }
      // The event type has to match the one built from the content's own kind and id, so an entry
      // filed under another entry's type is dropped.
      if (type == organizer_type(kind->get<std::string>(), id->get<std::string>())) {
        delta.organizer.push_back(content);
      }
    }
  }
}

namespace {

struct Pass {
  SyncDelta delta;
  RoomEntryList rooms;
  json account;
};

asio::awaitable<Pass> sync_pass(WorkerSession& session) {
  // Both values are read before fetch_sync takes the new answer into the store, because the
  // back-fill needs the point this pass started from.
  const bool had_since = session.since_token.has_value();
  const std::optional<std::string> previous =
      had_since ? session.since_token : session.client->stored_sync_token();
  std::map<std::string, std::int64_t> counts_before;
  matrix::client::SyncResult result = co_await fetch_sync(session, counts_before);

  Pass pass;
  SyncDelta& delta = pass.delta;
  if (previous) {
    co_await backfill_limited(session, result, *previous, counts_before, delta);
  }
  digest_account_data(session, result, delta);
  store_received_introductions(session, result);
  event_pass(session, result, delta);
  // After a restart the store may have a token while the session has none. Such a pass still
  // back-fills from the stored token but skips incoming_pass.
  if (had_since) {
    incoming_pass(session, result, delta);
  }
  activity_pass(result, delta);
  pass.rooms = co_await room_entry_list(session);
  add_categories(session, pass.rooms, delta.incoming);
  pass.account = own_sync_account(session);

  // Merging comes after add_categories because the parked incoming entries went through it in
  // their own pass.
  if (session.pending_sync_delta) {
    delta = merge(delta_from_json(*session.pending_sync_delta), delta);
  }
  // If a step above throws, the token and the parked delta are still as they were, so the next
  // pass asks from the same point and merges the same delta.
  session.since_token = result.next_batch;
  session.pending_sync_delta.reset();
  co_return pass;
}

}  // namespace

asio::awaitable<json> sync_chats(WorkerSession& session, const json& request) {
  Pass pass = co_await sync_pass(session);
  SyncDelta& delta = pass.delta;
  json snapshot = json::object();
  snapshot["account"] = std::move(pass.account);
  snapshot["activity"] = std::move(delta.activity);
  snapshot["calls"] = std::move(delta.calls);
  snapshot["cleared"] = std::move(delta.cleared);
  snapshot["deleted"] = std::move(delta.deleted);
  // The size has to be read before the next line moves the list away.
  snapshot["incomingRooms"] = delta.incoming.size();
  snapshot["incoming"] = std::move(delta.incoming);
  snapshot["nextSince"] = *session.since_token;
  snapshot["organizer"] = std::move(delta.organizer);
  snapshot["pinnedChats"] = std::move(delta.pinned);
  snapshot["previews"] = std::move(delta.previews);
  const auto from = request.is_object() ? request.find("roomsFrom") : request.end();
  answer_rooms(session, std::move(pass.rooms), from != request.end() ? *from : json(nullptr),
               snapshot);
  co_return snapshot;
}

asio::awaitable<void> sync_keeping_delta(WorkerSession& session) {
  Pass pass = co_await sync_pass(session);
  SyncDelta kept = std::move(pass.delta);
  kept.uncounted.clear();
  // A null here may still mean "an event carried no list"; keeping it as
  // seen only when it holds a list loses nothing the app could act on.
  kept.pinned_seen = kept.pinned.is_array();
  // Overwriting loses nothing: sync_pass has already merged any delta parked earlier into this
  // one.
  session.pending_sync_delta = delta_to_json(kept);
}

}  // namespace kiv::worker
