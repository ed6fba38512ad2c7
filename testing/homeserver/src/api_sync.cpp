// /sync: since-tokens on one stream position, so a token replays the same
// delta until a later one is used; to-device messages stay queued until a
// later since acknowledges them.
#include "rooms_core.hpp"
#include "router.hpp"
#include "sync_core.hpp"

#include <algorithm>
#include <chrono>

namespace kiv::testserver {

// Accepts 's' or 't', a stream position, and optionally '_' with a to-device position; anything
// else yields nullopt. For "s42_7" the first stoll uses 2 characters and leaves "_7", the second
// uses 1, and 1 + 1 matches the length of "_7", so no trailing text slipped through. Numbers that
// are missing or overflow make stoll throw and also end as nullopt.
std::optional<StreamToken> parse_token(const std::string& text) {
  if (text.size() < 2 || (text[0] != 's' && text[0] != 't')) return std::nullopt;
  StreamToken t;
  try {
    size_t used = 0;
    t.pos = std::stoll(text.substr(1), &used);
    std::string rest = text.substr(1 + used);
    if (rest.empty()) {
      // A token without a second part, such as "s42", acknowledges to-device messages up to the
      // same position, 42.
      t.to_device = t.pos;
    } else {
      if (rest[0] != '_') return std::nullopt;
      size_t used2 = 0;
      t.to_device = std::stoll(rest.substr(1), &used2);
      if (used2 + 1 != rest.size()) return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
  // stoll accepts a sign, so "s-5" gets this far. It must be refused because build_sync uses -1
  // internally for "no since".
  if (t.pos < 0 || t.to_device < 0) return std::nullopt;
  return t;
}

std::string make_token(int64_t pos, int64_t to_device) {
  return "s" + std::to_string(pos) + "_" + std::to_string(to_device);
}

namespace {
// The user's membership as it stood at stream position pos.
std::string membership_at(const Room& room, const std::string& user_id, int64_t pos) {
  // Replays the member events up to pos, the last one winning; an empty result means no membership
  // yet. The early break relies on room.events being in ascending position order.
  std::string m;
  for (const auto& ev : room.events) {
    if (ev.pos > pos) break;
    if (ev.event.value("type", "") == "m.room.member" && ev.event.value("state_key", "") == user_id)
      m = ev.event["content"].value("membership", "");
  }
  return m;
}
}  // namespace

// Collects who shares a joined room with the user now (shared) and who dropped out of one since
// then (lost), over all rooms first. Only then can it decide who left: a user lost in one room may
// still be shared through another.
DeviceListChanges device_list_changes(const State& state, const std::string& user_id,
                                      int64_t since) {
  DeviceListChanges out;
  // Seeding the set with the user reports their own key changes and keeps them out of left.
  std::set<std::string> shared{user_id};
  std::set<std::string> lost;
  for (const auto& [id, room] : state.rooms) {
    std::string own = membership(room, user_id);
    const StoredEvent* own_ev = state_event(room, "m.room.member", user_id);
    if (own == "join") {
      // A profile change also moves the user's own member event, so position alone is not enough.
      // With a join at 5, a rename at 12 and since 10, the event is newer but membership_at gives
      // "join" at 10, so newly stays false and the other members are not all reported as changed.
      bool newly = own_ev && own_ev->pos > since && membership_at(room, user_id, since) != "join";
      for (const auto& [key, index] : room.state) {
        if (key.first != "m.room.member") continue;
        const StoredEvent& ev = room.events[index];
        std::string m = ev.event["content"].value("membership", "");
        if (m == "join") {
          shared.insert(key.second);
          if ((newly || ev.pos > since) && key.second != user_id) out.changed.insert(key.second);
        } else if ((m == "leave" || m == "ban") && ev.pos > since) {
          lost.insert(key.second);
        }
      }
    } else if ((own == "leave" || own == "ban") && own_ev && own_ev->pos > since) {
      // After the user's own leave or ban, everyone with a member event in the room is a
      // candidate, whatever their membership; the shared check below removes those still met
      // elsewhere.
      for (const auto& [key, index] : room.state)
        if (key.first == "m.room.member") lost.insert(key.second);
    }
  }
  for (const auto& uid : shared) {
    auto it = state.users.find(uid);
    if (it != state.users.end() && it->second.keys_changed_pos > since) out.changed.insert(uid);
  }
  for (const auto& uid : lost)
    if (!shared.count(uid)) out.left.insert(uid);
  for (const auto& uid : out.left) out.changed.erase(uid);
  return out;
}

namespace {

// These defaults hold when the request has no filter; options_from keeps a limit taken from a
// filter within 1 to 100.
struct SyncOptions {
  int limit = 10;
  bool include_leave = false;
  bool full_state = false;
};

std::set<std::string> ignored_users(const User& u) {
  std::set<std::string> out;
  auto it = u.account_data.find("m.ignored_user_list");
  if (it == u.account_data.end()) return out;
  // value returns a temporary, and binding it to a const reference keeps it alive for the loop
  // below.
  const json& list = it->second.content.value("ignored_users", json::object());
  if (list.is_object())
    for (auto i = list.begin(); i != list.end(); ++i) out.insert(i.key());
  return out;
}

// Builds at most one m.receipt event, nested as event id, receipt type, then user. An empty array
// means nothing is newer than since, which lets room_section test for emptiness directly.
json receipts_since(const Room& room, const std::string& user_id, int64_t since) {
  json content = json::object();
  for (const auto& [key, rec] : room.receipts) {
    if (rec.pos <= since) continue;
    // Private read receipts go only to the user who set them.
    if (key.second == "m.read.private" && key.first != user_id) continue;
    json entry = {{"ts", rec.ts}};
    if (!rec.thread_id.empty()) entry["thread_id"] = rec.thread_id;
    content[rec.event_id][key.second][key.first] = entry;
  }
  if (content.empty()) return json::array();
  return json::array({{{"type", "m.receipt"}, {"content", content}}});
}

// Counts messages from others past the later of the user's two read receipts. With m.read on an
// event at 8 and m.read.private on one at 11, counting starts after 11. A receipt for an event not
// in the room is ignored, and redacted messages do not count.
int64_t unread_count(const Room& room, const std::string& user_id) {
  int64_t after = 0;
  for (const char* type : {"m.read", "m.read.private"}) {
    auto it = room.receipts.find({user_id, type});
    if (it == room.receipts.end()) continue;
    auto ev = room.by_id.find(it->second.event_id);
    if (ev != room.by_id.end()) after = std::max<int64_t>(after, room.events[ev->second].pos);
  }
  int64_t count = 0;
  for (const auto& ev : room.events) {
    if (ev.pos <= after || ev.event.value("sender", "") == user_id) continue;
    std::string type = ev.event.value("type", "");
    if ((type == "m.room.message" || type == "m.room.encrypted") && ev.redacted_because.is_null())
      ++count;
  }
  return count;
}

json summary(const Room& room, const std::string& user_id) {
  json heroes = json::array();
  int joined = 0, invited = 0;
  for (const auto& [key, index] : room.state) {
    if (key.first != "m.room.member") continue;
    std::string m = room.events[index].event["content"].value("membership", "");
    if (m == "join") ++joined;
    if (m == "invite") ++invited;
    // The user is left out of the heroes but still included in the counts, and the list stops at
    // five while counting goes on.
    if ((m == "join" || m == "invite") && key.second != user_id && heroes.size() < 5)
      heroes.push_back(key.second);
  }
  return {
      {"m.heroes", heroes}, {"m.joined_member_count", joined}, {"m.invited_member_count", invited}};
}

// One room's section; since < 0 means from the start. upto bounds left rooms.
json room_section(const State& state, const Room& room, const User& u, const std::string& device,
                  int64_t since, int64_t upto, const SyncOptions& opt,
                  const std::set<std::string>& ignored, bool& empty) {
  std::vector<size_t> range;
  bool members_changed = since < 0;
  for (size_t i = 0; i < room.events.size(); ++i) {
    const StoredEvent& ev = room.events[i];
    // The window excludes since and includes upto, so consecutive syncs neither repeat nor skip an
    // event.
    if (ev.pos <= since || ev.pos > upto) continue;
    bool is_state = ev.event.contains("state_key");
    // State events from ignored senders stay in, since dropping them would leave the client with
    // wrong room state.
    if (!is_state && ignored.count(ev.event.value("sender", ""))) continue;
    if (is_state && ev.event.value("type", "") == "m.room.member") members_changed = true;
    range.push_back(i);
  }
  size_t limit = static_cast<size_t>(std::max(1, opt.limit));
  bool limited = range.size() > limit;
  // Keeps the newest events. With 25 in range and a limit of 10 the last 10 remain and limited is
  // true; with 3 in range, min gives 3, so the iterator does not move before the beginning.
  std::vector<size_t> timeline(range.end() - std::min(range.size(), limit), range.end());
  std::set<size_t> in_timeline(timeline.begin(), timeline.end());

  json state_events = json::array();
  // Without a gap the timeline already carries each state change, so this list is needed only from
  // the start or when older events were cut off.
  if (since < 0 || limited) {
    for (const auto& [key, index] : room.state) {
      const StoredEvent& ev = room.events[index];
      if (ev.pos > upto || in_timeline.count(index)) continue;
      // After a gap only state changed since the token is sent; the client has the rest.
      if (since >= 0 && ev.pos <= since) continue;
      state_events.push_back(client_event(room, ev, device));
    }
  }
  json events = json::array();
  for (size_t i : timeline) events.push_back(client_event(room, room.events[i], device));
  // Points just before the oldest timeline event: if that one is at 16, prev is 15. The floor of 0
  // matters when since is -1, because parse_token refuses negative positions.
  int64_t prev = timeline.empty() ? std::max<int64_t>(since, 0) : room.events[timeline[0]].pos - 1;

  json ephemeral = receipts_since(room, u.id, since);
  json account = json::array();
  auto rad = u.room_account_data.find(room.id);
  if (rad != u.room_account_data.end())
    for (const auto& [type, entry] : rad->second)
      if (entry.pos > since) account.push_back({{"type", type}, {"content", entry.content}});

  // A section built from the start is never empty, so a newly joined room or a full_state request
  // is reported even with nothing in it.
  empty =
      since >= 0 && events.empty() && state_events.empty() && ephemeral.empty() && account.empty();
  json out = {
      {"timeline", {{"events", events}, {"limited", limited}, {"prev_batch", make_token(prev, 0)}}},
      {"state", {{"events", state_events}}},
      {"ephemeral", {{"events", ephemeral}}},
      {"account_data", {{"events", account}}},
      {"unread_notifications",
       {{"notification_count", unread_count(room, u.id)}, {"highlight_count", 0}}}};
  if (members_changed) out["summary"] = summary(room, u.id);
  (void)state;
  return out;
}

json build_sync(State& state, User& u, Device& d, std::optional<StreamToken> since,
                const SyncOptions& opt, bool& empty, bool consume) {
  // With -1 for a first sync, the "newer than s" tests below need no separate case for positions
  // from 0 up.
  int64_t s = since ? since->pos : -1;
  std::set<std::string> ignored = ignored_users(u);
  json join = json::object(), invite = json::object(), leave = json::object();
  for (const auto& [id, room] : state.rooms) {
    std::string m = membership(room, u.id);
    if (m.empty()) continue;
    const StoredEvent* mev = state_event(room, "m.room.member", u.id);
    int64_t mpos = mev ? mev->pos : 0;
    if (m == "invite") {
      // An invite is sent only while its member event is newer than since, and not at all if the
      // inviter is ignored.
      if ((s < 0 || mpos > s) && !ignored.count(mev->event.value("sender", "")))
        invite[id] = {{"invite_state", {{"events", stripped_state(room, u.id)}}}};
    } else if (m == "leave" || m == "ban") {
      bool own_leave_seen = s >= 0 && mpos > s;
      if (own_leave_seen || (s < 0 && opt.include_leave)) {
        bool unused = false;
        // Passing mpos as the upper bound ends the timeline at the user's own leave or ban, so
        // later events stay hidden from them.
        leave[id] = room_section(state, room, u, d.id, s, mpos, opt, ignored, unused);
      }
    } else if (m == "join") {
      // A profile change re-sends the own join; only a real join starts over.
      bool full = s < 0 || opt.full_state || (mpos > s && membership_at(room, u.id, s) != "join");
      bool room_empty = false;
      json section =
          room_section(state, room, u, d.id, full ? -1 : s, state.pos, opt, ignored, room_empty);
      if (!room_empty) join[id] = section;
    }
  }
  json account = json::array();
  for (const auto& [type, entry] : u.account_data)
    if (entry.pos > s) account.push_back({{"type", type}, {"content", entry.content}});

  // To-device: a later since acknowledges what the earlier answer carried.
  if (since && consume)
    while (!d.inbox.empty() && d.inbox.front().pos <= since->to_device) d.inbox.pop_front();
  json to_device = json::array();
  // If the whole inbox fits, the token covers everything up to now, and using it as since clears
  // the queue.
  int64_t td = state.pos;
  size_t n = 0;
  for (const auto& msg : d.inbox) {
    // The check runs on the 101st message. With 130 queued, 100 are sent and td becomes the
    // position of the 100th, so the next since drops those and delivers the other 30. This relies
    // on the inbox being in position order.
    if (n == 100) {
      td = d.inbox[n - 1].pos;
      break;
    }
    to_device.push_back(msg.event);
    ++n;
  }

  json device_lists = {{"changed", json::array()}, {"left", json::array()}};
  if (s >= 0) {
    DeviceListChanges changes = device_list_changes(state, u.id, s);
    device_lists["changed"] = changes.changed;
    device_lists["left"] = changes.left;
  }
  // Starting at 0 tells a client that its keys have run out, where a missing entry would not.
  json counts = {{"signed_curve25519", 0}};
  for (const auto& [key, value] : d.one_time_keys) {
    std::string alg = key.substr(0, key.find(':'));
    counts[alg] = counts.value(alg, 0) + 1;
  }
  json unused = json::array();
  for (const auto& [key, value] : d.fallback_keys) {
    std::string alg = key.substr(0, key.find(':'));
    if (!d.used_fallback.count(alg)) unused.push_back(alg);
  }
  // Key counts and fallback types are not considered, so a change in those alone does not end a
  // long poll.
  empty = join.empty() && invite.empty() && leave.empty() && account.empty() && to_device.empty() &&
          device_lists["changed"].empty() && device_lists["left"].empty();
  return {
      {"next_batch", make_token(state.pos, td)},
      {"rooms", {{"join", join}, {"invite", invite}, {"leave", leave}, {"knock", json::object()}}},
      {"account_data", {{"events", account}}},
      {"presence", {{"events", json::array()}}},
      {"to_device", {{"events", to_device}}},
      {"device_lists", device_lists},
      {"device_one_time_keys_count", counts},
      {"device_unused_fallback_key_types", unused},
      {"org.matrix.msc2732.device_unused_fallback_key_types", unused}};
}

SyncOptions options_from(Call& c, User& u) {
  SyncOptions opt;
  opt.full_state = c.query("full_state") == "true";
  if (!c.has_query("filter")) return opt;
  std::string f = c.query("filter");
  json filter;
  if (!f.empty() && f[0] == '{') {
    // Unparsable JSON becomes null and fails the same object check as a valid non-object.
    filter = read_json(f).value_or(nullptr);
    if (!filter.is_object()) fail(400, "M_NOT_JSON", "Bad filter");
  } else {
    size_t index = 0;
    try {
      index = std::stoul(f);
    } catch (...) {
      fail(400, "M_INVALID_PARAM", "Unknown filter");
    }
    if (index >= u.filters.size()) fail(400, "M_INVALID_PARAM", "Unknown filter");
    filter = u.filters[index];
  }
  json room = filter.value("room", json::object());
  if (room.is_object()) {
    json tl = room.value("timeline", json::object());
    // Values of the wrong type are ignored and the defaults kept, while integers are clamped: 0
    // becomes 1 and 500 becomes 100.
    if (tl.is_object() && tl.contains("limit") && tl["limit"].is_number_integer())
      opt.limit = std::clamp(tl["limit"].get<int>(), 1, 100);
    if (room.contains("include_leave") && room["include_leave"].is_boolean())
      opt.include_leave = room["include_leave"].get<bool>();
  }
  return opt;
}

// Long poll: a first sync is answered at once, while one with since rebuilds after each stream
// change until there is something to report, the deadline passes or the server shuts down. The
// code relies on fail not returning.
Reply do_sync(Call& c) {
  c.auth();
  std::string user_id = c.user_id, device_id = c.device_id;
  std::optional<StreamToken> since;
  if (c.has_query("since")) {
    since = parse_token(c.query("since"));
    if (!since) fail(400, "M_INVALID_PARAM", "Invalid since token");
  }
  int64_t timeout = 0;
  if (c.has_query("timeout")) {
    try {
      timeout = std::clamp<int64_t>(std::stoll(c.query("timeout")), 0, 300000);
    } catch (...) {
      fail(400, "M_INVALID_PARAM", "Invalid timeout");
    }
  }
  SyncOptions opt = options_from(c, c.user());
  const std::string cache_key =
      c.req.get_header_value("Authorization") + "\n" + c.query("since") + "\n" + c.query("filter");
  if (since && timeout == 0)
    if (auto cached = cached_empty_sync(c, cache_key)) return Reply{200, *cached};
  // Fixed once before the loop, so wake-ups for unrelated changes do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  // Only the first pass may drop acknowledged to-device messages; one that arrives during the wait
  // is therefore not removed before it is sent.
  bool consumed = false;
  while (true) {
    // Looked up again on each pass, because the wait releases the lock and the user or device may
    // be gone by then.
    User* u = c.state.find_user(user_id);
    if (!u || !u->devices.count(device_id)) fail(401, "M_UNKNOWN_TOKEN", "Unknown access token");
    bool empty = false;
    json out = build_sync(c.state, *u, u->devices[device_id], since, opt, empty, !consumed);
    consumed = true;
    // With timeout 0 the deadline has already passed here, so the first pass always answers, even
    // when empty.
    if (!since || !empty || c.state.shutting_down || std::chrono::steady_clock::now() >= deadline) {
      if (since && empty && timeout == 0) remember_empty_sync(c, cache_key, out);
      wait_for_sync_build(c, out);
      return Reply{200, out};
    }
    // Read under the same lock as the build, so no change can slip in between building and
    // waiting. The predicate ignores spurious wake-ups; on a timeout the loop builds once more and
    // returns that answer.
    int64_t seen = c.state.pos;
    c.state.changed.wait_until(c.lock, deadline,
                               [&] { return c.state.shutting_down || c.state.pos != seen; });
  }
}

}  // namespace

void register_sync(Router& r) {
  r.add("GET", kClient + "/sync", do_sync);
  r.add("GET", kClient + "/keys/changes", [](Call& c) {
    c.auth();
    auto from = parse_token(c.query("from"));
    if (!from) fail(400, "M_INVALID_PARAM", "Invalid from token");
    // Only the stream half of the token is used, and the inbox is not touched, so this call
    // acknowledges nothing.
    DeviceListChanges changes = device_list_changes(c.state, c.user_id, from->pos);
    return Reply{200, {{"changed", changes.changed}, {"left", changes.left}}};
  });
}

}  // namespace kiv::testserver
