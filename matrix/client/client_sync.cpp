// One sync pass: the request, then the whole answer taken into the store in
// one transaction together with the next token, so a failure anywhere leaves
// the store at the previous token and a repeated pass changes nothing twice.
#include <algorithm>
#include <set>

#include "client/client.hpp"
#include "client/redaction.hpp"
#include "util/identifiers.hpp"

namespace kiv::matrix::client {
namespace {

// Builds the sync request, checks the answer and files it, with sync running the steps in order.
// process_sync takes account data and to-device events first, because keys that arrive there may
// be needed to decrypt the timelines, and then goes through the joined, invited, knocked and left
// rooms. State goes into the full set through put_full_state or, for invites and knocks, into the
// stripped set. If the transaction throws, changed records in rooms_ are put back, and
// waiting_for_key_ is touched only after it has succeeded.
constexpr std::string_view kSyncToken = "sync_token";

// Returns a reference into section, or to a shared empty array when the key or its events are
// missing, so callers can loop without a check.
const Json& events_of(const Json& section, std::string_view key) {
  static const Json empty = Json::array();
  const Json* obj = util::object_member(section, key);
  if (!obj) return empty;
  const Json* events = util::array_member(*obj, "events");
  return events ? *events : empty;
}

// A state event the client can file: type and state key texts, an object content.
bool is_state_event(const Json& ev) {
  return ev.is_object() && util::string_member(ev, "type") &&
         util::string_member(ev, "state_key") && util::object_member(ev, "content");
}

// Takes a null pointer as an empty list and drops entries that are not text.
std::vector<std::string> string_list(const Json* arr) {
  std::vector<std::string> out;
  if (!arr) return out;
  for (const auto& v : *arr)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Looks the key up with find, because operator[] would add a missing one to the answer.
Json* mutable_object(Json& parent, std::string_view key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it != parent.end() && it->is_object() ? &*it : nullptr;
}

// The events array of a section, to move events out of; empty when absent.
Json& mutable_events(Json& section, std::string_view key) {
  static thread_local Json empty;
  // Cleared on each call, since a caller is free to change what it was given. The reference to it
  // is good until the next call on the same thread.
  empty = Json::array();
  Json* obj = mutable_object(section, key);
  if (!obj) return empty;
  auto it = obj->find("events");
  return it != obj->end() && it->is_array() ? *it : empty;
}

}  // namespace

// The event must have text for type and state_key, both read without a check; in the sync code
// is_state_event ensures that first. An event whose JSON is longer than max_event_bytes is dropped
// silently, and an earlier entry for the same key stays.
void Client::put_full_state(std::string_view room_id, const Json& event) {
  std::string raw = util::dump_json(event);
  if (raw.size() > options_.max_event_bytes) return;
  const std::string& type = *util::string_member(event, "type");
  const std::string& key = *util::string_member(event, "state_key");
  const std::string* id = util::string_member(event, "event_id");
  // The false selects the full state and not the stripped one.
  room_store_.put_state(room_id, false, type, key, raw,
                        id ? std::string_view(*id) : std::string_view());
}

// Redacts the stored copy of a state event. Newer room versions name the target inside the content
// and older ones at the top level, so both places are tried, content first. A target that is not
// in the stored state is ignored.
void Client::apply_redaction(std::string_view room_id, const Json& redaction) {
  const std::string* target = nullptr;
  if (const Json* content = util::object_member(redaction, "content"))
    target = util::string_member(*content, "redacts");
  if (!target) target = util::string_member(redaction, "redacts");
  if (!target) return;
  // Only an entry that still is that event; a later one has replaced it.
  auto current = room_store_.state_by_event_id(room_id, *target);
  if (!current) return;
  const std::string* type = util::string_member(*current, "type");
  const std::string* key = util::string_member(*current, "state_key");
  if (!type || !key) return;
  // Which fields survive a redaction depends on the room version, so the stored creation event is
  // needed. Without one, room_version_of gets a null.
  auto create = room_store_.get_state(room_id, false, "m.room.create", "");
  const Json* create_content = create ? util::object_member(*create, "content") : nullptr;
  Json redacted = redact_event(*current, room_version_of(create_content), redaction);
  // Written back under the same type, key and event id, so it replaces the entry and adds none.
  std::string raw = util::dump_json(redacted);
  if (raw.size() <= options_.max_event_bytes)
    room_store_.put_state(room_id, false, *type, *key, raw, *target);
}

std::optional<std::string> Client::stored_sync_token() { return room_store_.get_value(kSyncToken); }

// Nothing is stored until the answer has passed sync_answer, so a network or server error leaves
// the store's token where it was.
asio::awaitable<SyncResult> Client::sync(SyncSettings settings) {
  http::Request request = co_await sync_request(std::move(settings));
  http::Response response = co_await http_->send(std::move(request));
  co_return process_sync(sync_answer(response));
}

// The status is checked before the body is parsed, so an error answer is reported as an API error
// and not as malformed JSON.
Json Client::sync_answer(const http::Response& res) {
  if (!res.is_success()) throw_api_error(res);
  auto body = util::try_parse_json(res.body);
  if (!body || !body->is_object()) throw ClientError("invalid homeserver answer");
  return std::move(*body);
}

// Prepares the request without sending it. Throws if there is no user, before any crypto work
// starts.
asio::awaitable<http::Request> Client::sync_request(SyncSettings settings) {
  require_user_id();
  if (crypto_) {
    try {
      // Awaited before the request is built. A failure here must not hold up the sync, which is
      // also what brings in new messages and keys.
      co_await crypto_->before_sync();
    } catch (const std::exception&) {
      // Key uploads and queries are retried before the next pass.
    }
  }
  // A token from the caller goes before the stored one. With neither, since is left out and the
  // server sends an initial sync.
  std::optional<std::string> since = settings.since ? settings.since : stored_sync_token();
  Call c;
  c.path = {"_matrix", "client", "v3", "sync"};
  if (since) c.query.emplace_back("since", *since);
  // A negative timeout counts as 0, which asks the server to answer without waiting.
  c.query.emplace_back("timeout", std::to_string(std::max<std::int64_t>(0, settings.timeout_ms)));
  if (settings.full_state) c.query.emplace_back("full_state", "true");
  if (settings.filter) c.query.emplace_back("filter", *settings.filter);
  if (settings.set_presence) c.query.emplace_back("set_presence", *settings.set_presence);
  // The long poll comes on top of the ordinary limit.
  c.timeout = settings.http_limit
                  ? *settings.http_limit
                  : http_->options().timeout +
                        std::chrono::milliseconds(std::max<std::int64_t>(0, settings.timeout_ms));
  c.max_bytes = settings.max_bytes ? *settings.max_bytes : options_.max_sync_bytes;
  co_return build_request(c);
}

// Takes the answer by value because timeline events are moved out of it. Either returns the full
// result or throws with rooms_ and waiting_for_key_ as they were before.
SyncResult Client::process_sync(Json response) {
  const std::string* next = util::string_member(response, "next_batch");
  // Checked before anything is written: without a next token the pass could not be continued from.
  if (!next || next->empty()) throw ClientError("invalid homeserver answer");
  const std::string own = session_ ? session_->user_id : std::string();

  SyncResult out;
  out.next_batch = *next;
  // The records this pass changes, as they were before it (none: absent), put
  // back if the pass fails; the others are not copied.
  std::map<std::string, std::optional<RoomRecord>, std::less<>> saved_rooms;
  const auto update = [&](const std::string& room_id) -> RoomRecord& {
    // Only the first change to a room saves its record. A room listed in two sections would
    // otherwise have its saved copy overwritten by a half-changed one.
    if (!saved_rooms.count(room_id)) {
      const RoomRecord* before = record(room_id);
      saved_rooms.emplace(room_id, before ? std::optional<RoomRecord>(*before) : std::nullopt);
    }
    return record_for_update(room_id);
  };
  // Changes to the events waiting for a key, applied once the pass is kept.
  std::vector<std::size_t> now_readable;
  std::vector<std::pair<std::string, Json>> newly_waiting;
  std::set<std::string> redacted;  // targets of this pass's redactions
  try {
    room_store_.store().transaction([&] {
      // Global account data, in order; a later event of a type replaces an earlier one.
      for (const auto& ev : events_of(response, "account_data")) {
        const std::string* type = util::string_member(ev, "type");
        const Json* content = util::object_member(ev, "content");
        // An event of the wrong shape is skipped and does not fail the pass, which would otherwise
        // fail again at the same token each time.
        if (!type || !content) continue;
        std::string raw = util::dump_json(*content);
        if (raw.size() > options_.max_event_bytes) continue;
        // The empty room id marks account data that belongs to the user and not to a room.
        room_store_.put_account_data("", *type, raw);
        out.account_data.push_back(ev);
      }

      std::vector<Json> to_device;
      for (const auto& ev : events_of(response, "to_device"))
        if (ev.is_object() && util::string_member(ev, "type")) to_device.push_back(ev);
      // Read before receive_sync_changes, which takes the device lists and key counts together
      // with the events.
      if (const Json* dl = util::object_member(response, "device_lists")) {
        out.device_lists.changed = string_list(util::array_member(*dl, "changed"));
        out.device_lists.left = string_list(util::array_member(*dl, "left"));
      }
      if (const Json* counts = util::object_member(response, "device_one_time_keys_count"))
        for (auto it = counts->begin(); it != counts->end(); ++it)
          if (auto n = util::as_int64(it.value())) out.one_time_key_counts[it.key()] = *n;
      if (const Json* fb = util::array_member(response, "device_unused_fallback_key_types"))
        out.unused_fallback_key_types = string_list(fb);
      // With crypto the result holds the events that receive_sync_changes hands back; without it
      // they are passed on as they came. This has to come before the timelines, so that room keys
      // just received can already be used.
      out.to_device = crypto_ ? crypto_->receive_sync_changes(
                                    std::move(to_device), out.device_lists, out.one_time_key_counts,
                                    out.unused_fallback_key_types)
                              : std::move(to_device);

      // Keys that came since (in this pass or through a restore) open events
      // that did not decrypt before.
      if (crypto_) {
        // Only notes positions and does not erase: a throw later in the pass must leave the queue
        // whole.
        for (std::size_t i = 0; i < waiting_for_key_.size(); ++i) {
          const auto& [room_id, ev] = waiting_for_key_[i];
          const std::string* sid = util::string_member(util::path(ev, {"content"}), "session_id");
          // An event without a session id, or whose key is still missing, keeps its place in the
          // queue.
          if (!sid || !crypto_->has_room_key(room_id, *sid)) continue;
          // Tried once with its key: one that still fails never will.
          now_readable.push_back(i);
          TimelineEvent te = timeline_event(room_id, ev);
          if (te.arrival == Arrival::decrypted)
            out.decrypted_later.emplace_back(room_id, std::move(te));
        }
      }

      const Json* rooms = util::object_member(response, "rooms");
      if (!rooms) return;
      // nlohmann's objects are ordered maps: rooms are visited in ascending id.
      if (Json* join = mutable_object(response["rooms"], "join")) {
        for (auto it = join->begin(); it != join->end(); ++it) {
          if (!it.value().is_object() || !util::RoomId::try_parse(it.key())) continue;
          const std::string& room_id = it.key();
          // The same object as it.value(), from which the timeline events are moved out below;
          // they must not be read through section after that.
          const Json& section = it.value();
          // Has to come before membership is set, as the check below reads the old value. After a
          // local join the record already says joined, and then state_complete being false is what
          // leads to the clearing.
          RoomRecord& rec = update(room_id);
          // The full state replaces an invite's stripped state once it arrives.
          if (rec.info.membership == Membership::invited || !rec.state_complete)
            room_store_.clear_state(room_id, true);
          rec.info.membership = Membership::joined;

          JoinedRoomUpdate update;
          update.room_id = room_id;
          // Filed before the timeline, because this section describes the room as it was before
          // the timeline's first event.
          for (const auto& ev : events_of(section, "state"))
            if (is_state_event(ev)) put_full_state(room_id, ev);
          if (const Json* tl = util::object_member(section, "timeline")) {
            update.limited = util::bool_member(*tl, "limited").value_or(false);
            if (const std::string* pb = util::string_member(*tl, "prev_batch")) {
              update.prev_batch = *pb;
              // Kept in the record as well as the result, so the position for loading older events
              // outlasts this pass.
              rec.info.prev_batch = *pb;
            }
          }
          // The answer is ours: its timeline events move into the result.
          for (auto& ev : mutable_events(it.value(), "timeline")) {
            if (!ev.is_object() || !util::string_member(ev, "type")) continue;
            // Handled in timeline order, so a later event of the same type and key wins, and a
            // redaction finds a state event that came earlier in the same answer.
            if (is_state_event(ev)) put_full_state(room_id, ev);
            if (*util::string_member(ev, "type") == "m.room.redaction") {
              apply_redaction(room_id, ev);
              const std::string* target =
                  util::string_member(util::path(ev, {"content"}), "redacts");
              if (!target) target = util::string_member(ev, "redacts");
              if (target && !waiting_for_key_.empty()) redacted.insert(*target);
            }
            // Comes after the filing and the redaction, since ev is moved here and the pointers
            // above point into it.
            update.timeline.push_back(timeline_event(room_id, std::move(ev)));
            if (crypto_ && update.timeline.back().arrival == Arrival::undecryptable)
              newly_waiting.emplace_back(room_id, update.timeline.back().event);
          }
          // The server sends only the parts that changed, so a missing count or hero list leaves
          // the stored one as it was.
          if (const Json* summary = util::object_member(section, "summary")) {
            if (auto n = util::int_member(*summary, "m.joined_member_count")) {
              rec.info.joined_member_count = *n;
              rec.summary_from_server = true;
            }
            if (auto n = util::int_member(*summary, "m.invited_member_count")) {
              rec.info.invited_member_count = *n;
              rec.summary_from_server = true;
            }
            if (const Json* heroes = util::array_member(*summary, "m.heroes")) {
              rec.info.heroes = string_list(heroes);
              // Five is also the limit display_name uses when it picks members itself.
              if (rec.info.heroes.size() > 5) rec.info.heroes.resize(5);
            }
          }
          // If the object is missing, the old counts stay; if it is there but lacks a count, that
          // count becomes 0.
          if (const Json* unread = util::object_member(section, "unread_notifications")) {
            rec.info.notification_count =
                util::int_member(*unread, "notification_count").value_or(0);
            rec.info.highlight_count = util::int_member(*unread, "highlight_count").value_or(0);
          }
          for (const auto& ev : events_of(section, "ephemeral")) {
            if (!ev.is_object()) continue;
            update.ephemeral.push_back(ev);
            const std::string* type = util::string_member(ev, "type");
            const Json* content = util::object_member(ev, "content");
            if (!type || *type != "m.receipt" || !content) continue;
            // Receipt content is nested three deep: event id, then receipt type, then user id.
            // {"$e": {"m.read": {"@a:x": {"ts": 5}}}} stores for user @a:x and type m.read the
            // value {"event_id": "$e", "ts": 5}. Levels that are not objects are skipped.
            for (auto e = content->begin(); e != content->end(); ++e) {
              if (!e.value().is_object()) continue;
              for (auto t = e.value().begin(); t != e.value().end(); ++t) {
                if (!t.value().is_object()) continue;
                for (auto u = t.value().begin(); u != t.value().end(); ++u) {
                  Json rec_json = {{"event_id", e.key()}};
                  std::string thread;
                  if (u.value().is_object()) {
                    if (auto ts = util::int_member(u.value(), "ts")) rec_json["ts"] = *ts;
                    // The thread "main" is filed under the empty name, together with receipts that
                    // have no thread, which is where read_receipt looks. Other threads keep their
                    // own entry.
                    if (const std::string* th = util::string_member(u.value(), "thread_id"))
                      if (*th != "main") thread = *th;
                  }
                  room_store_.put_receipt(room_id, t.key(), u.key(), thread,
                                          util::dump_json(rec_json));
                }
              }
            }
          }
          for (const auto& ev : events_of(section, "account_data")) {
            const std::string* type = util::string_member(ev, "type");
            const Json* content = util::object_member(ev, "content");
            if (!type || !content) continue;
            std::string raw = util::dump_json(*content);
            if (raw.size() > options_.max_event_bytes) continue;
            room_store_.put_account_data(room_id, *type, raw);
            // Reached only for data that was stored, so oversized entries are missing from the
            // result too.
            update.account_data.push_back(ev);
          }
          // From now on a missing encryption event means the room is not encrypted, and
          // encryption_state answers off where it said unknown.
          rec.state_complete = true;
          room_store_.put_room(rec);
          out.joined.push_back(std::move(update));
        }
      }
      if (const Json* invite = util::object_member(*rooms, "invite")) {
        for (auto it = invite->begin(); it != invite->end(); ++it) {
          if (!it.value().is_object() || !util::RoomId::try_parse(it.key())) continue;
          RoomRecord& rec = update(it.key());
          // This also turns the lookups around: state_ref now prefers the stripped state filed
          // below over any full state from an earlier stay.
          rec.info.membership = Membership::invited;
          for (const auto& ev : events_of(it.value(), "invite_state")) {
            if (!is_state_event(ev)) continue;
            std::string raw = util::dump_json(ev);
            if (raw.size() > options_.max_event_bytes) continue;
            // The true selects the stripped state, so these partial events do not overwrite the
            // full state.
            room_store_.put_state(it.key(), true, *util::string_member(ev, "type"),
                                  *util::string_member(ev, "state_key"), raw);
          }
          room_store_.put_room(rec);
          out.invited.push_back(it.key());
        }
      }
      if (const Json* knock = util::object_member(*rooms, "knock")) {
        for (auto it = knock->begin(); it != knock->end(); ++it) {
          if (!it.value().is_object() || !util::RoomId::try_parse(it.key())) continue;
          RoomRecord& rec = update(it.key());
          // Handled like an invite, except that knocked rooms are not listed in the result;
          // callers see them through the record.
          rec.info.membership = Membership::knocked;
          for (const auto& ev : events_of(it.value(), "knock_state")) {
            if (!is_state_event(ev)) continue;
            std::string raw = util::dump_json(ev);
            if (raw.size() > options_.max_event_bytes) continue;
            room_store_.put_state(it.key(), true, *util::string_member(ev, "type"),
                                  *util::string_member(ev, "state_key"), raw);
          }
          room_store_.put_room(rec);
        }
      }
      if (const Json* leave = util::object_member(*rooms, "leave")) {
        for (auto it = leave->begin(); it != leave->end(); ++it) {
          if (!it.value().is_object() || !util::RoomId::try_parse(it.key())) continue;
          const std::string& room_id = it.key();
          RoomRecord& rec = update(room_id);
          // State and timeline are filed before the membership is worked out, as the user's own
          // last membership event may be in either. The events themselves are not put in the
          // result.
          for (const auto& ev : events_of(it.value(), "state"))
            if (is_state_event(ev)) put_full_state(room_id, ev);
          for (const auto& ev : events_of(it.value(), "timeline")) {
            if (is_state_event(ev)) put_full_state(room_id, ev);
            const std::string* type = util::string_member(ev, "type");
            if (type && *type == "m.room.redaction") apply_redaction(room_id, ev);
          }
          // Left is the default. It becomes banned only if the user's stored membership event says
          // ban, since the server lists both cases under leave.
          rec.info.membership = Membership::left;
          if (!own.empty())
            if (auto mine = room_store_.get_state(room_id, false, "m.room.member", own))
              if (const Json* content = util::object_member(*mine, "content"))
                if (const std::string* m = util::string_member(*content, "membership");
                    m && *m == "ban")
                  rec.info.membership = Membership::banned;
          room_store_.put_room(rec);
          out.left.push_back(room_id);
        }
      }
      // An answer with nothing new keeps its token: no write at all.
      if (room_store_.get_value(kSyncToken) != out.next_batch)
        room_store_.set_value(kSyncToken, out.next_batch);
    });
  } catch (...) {
    // The transaction covers the store but not rooms_, so the saved records are put back here by
    // hand. A room that had no record before the pass is removed again.
    for (auto& [room_id, before] : saved_rooms) {
      if (before) {
        rooms_.insert_or_assign(room_id, std::move(*before));
      } else if (auto it = rooms_.find(room_id); it != rooms_.end()) {
        rooms_.erase(it);
      }
    }
    throw;
  }
  // Goes from the back, because erasing shifts what follows: with positions 1 and 3, erasing 1
  // first would move the entry at 3 to 2.
  for (auto i = now_readable.rbegin(); i != now_readable.rend(); ++i)
    waiting_for_key_.erase(waiting_for_key_.begin() + static_cast<std::ptrdiff_t>(*i));
  // Added only after the erasing, whose positions refer to the old queue. New entries go to the
  // end, so when the queue is over its limit the oldest are dropped first.
  for (auto& w : newly_waiting) waiting_for_key_.push_back(std::move(w));
  while (waiting_for_key_.size() > kMaxWaitingForKey) waiting_for_key_.pop_front();
  // A message deleted meanwhile is not brought back.
  if (!redacted.empty()) {
    auto gone = [&](const Json& ev) {
      const std::string* id = util::string_member(ev, "event_id");
      return id && redacted.count(*id) > 0;
    };
    // Both lists are filtered, since an event may still be waiting for its key or may have been
    // decrypted in this very pass.
    std::erase_if(waiting_for_key_, [&](const auto& w) { return gone(w.second); });
    std::erase_if(out.decrypted_later, [&](const auto& d) { return gone(d.second.event); });
  }
  return out;
}

}  // namespace kiv::matrix::client
