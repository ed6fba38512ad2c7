/*
 * Keeps rooms as append-only event lists and derives the rest from them: room.state maps a type
 * and state key to the index of the latest such event, and by_id maps event ids to indexes.
 * Writers such as join_room and redact_event check membership and power levels first and then go
 * through append_event, which makes no permission check itself. Readers look up the current state
 * event through state_event, and the permission helpers read its content through state_content, so
 * a redacted event counts with its reduced content. A redaction leaves the stored content as it
 * was and sets redacted_because, which state_content and client_event apply when they read.
 */
#include "rooms_core.hpp"

#include <algorithm>
#include <climits>

namespace kiv::testserver {

namespace {

// Room versions that create_room accepts. Code below compares with "10" and "12" directly, so a
// version added here takes the other branch in each of those places unless they are extended too.
const std::set<std::string> kVersions = {"10", "11", "12"};

// Content of the first m.room.power_levels event, before create_room applies the preset and the
// client's override. In version 12 the creator gets no entry in "users", because power_level ranks
// creators without reading this event. The tombstone level of 150 there means that a user raised
// to 100 still can't send one, while a creator can.
json default_power_levels(const std::string& creator, const std::string& version) {
  // Starts as an object so that "users" is {} and not null when version 12 leaves it empty.
  json users = json::object();
  if (version != "12") users[creator] = 100;
  return {{"users", users},
          {"users_default", 0},
          {"events",
           {{"m.room.name", 50},
            {"m.room.power_levels", 100},
            {"m.room.history_visibility", 100},
            {"m.room.canonical_alias", 50},
            {"m.room.avatar", 50},
            {"m.room.tombstone", version == "12" ? 150 : 100},
            {"m.room.server_acl", 100},
            {"m.room.encryption", 100}}},
          {"events_default", 0},
          {"state_default", 50},
          {"ban", 50},
          {"kick", 50},
          {"redact", 50},
          {"invite", 0},
          {"historical", 100},
          {"notifications", {{"room", 50}}}};
}

// Reduces content to the keys that survive redaction. A type outside the table, or content that
// isn't an object, gives {}. For example, {"membership": "join", "displayname": "Al"} of an
// m.room.member event becomes {"membership": "join"}, so redacting a member event doesn't take the
// user out of the room.
json redacted_content(const std::string& type, const json& content) {
  static const std::map<std::string, std::vector<std::string>> keep = {
      {"m.room.member", {"membership", "join_authorised_via_users_server"}},
      {"m.room.join_rules", {"join_rule", "allow"}},
      {"m.room.power_levels",
       {"ban", "events", "events_default", "invite", "kick", "redact", "state_default", "users",
        "users_default"}},
      {"m.room.history_visibility", {"history_visibility"}},
      {"m.room.redaction", {"redacts"}},
  };
  // The create event keeps all its content, so is_creator can still read additional_creators after
  // a redaction.
  if (type == "m.room.create") return content;
  json out = json::object();
  auto it = keep.find(type);
  if (it == keep.end() || !content.is_object()) return out;
  for (const auto& k : it->second)
    if (content.contains(k)) out[k] = content[k];
  return out;
}

}  // namespace

std::string new_event_id(State& state) { return "$" + state.random_id(43); }

// Returns a reference into state.rooms, so changes made through it are changes to the stored room.
// The dereference below relies on fail not returning.
Room& require_room(State& state, const std::string& room_id) {
  auto it = state.rooms.find(room_id);
  if (it == state.rooms.end()) fail(404, "M_NOT_FOUND", "Unknown room");
  return it->second;
}

StoredEvent& append_event(State& state, Room& room, json event, const std::string& txn_id,
                          const std::string& txn_device) {
  // An id already in the event is kept; create_room uses this for version 12, where the create
  // event shares its random part with the room id. room_id and origin_server_ts are overwritten in
  // any case.
  if (!event.contains("event_id")) event["event_id"] = new_event_id(state);
  event["room_id"] = room.id;
  // Events keep the order of their times, as one server's clock gives
  // them, also when two arrive within a millisecond.
  event["origin_server_ts"] = state.next_event_ts();
  // Guarantees that stored content is an object, which lets readers index event["content"] without
  // checking it again.
  if (!event.contains("content") || !event["content"].is_object())
    event["content"] = json::object();
  StoredEvent stored;
  stored.event = std::move(event);
  stored.pos = state.next_pos();
  stored.txn_id = txn_id;
  stored.txn_device = txn_device;
  const json& ev = stored.event;
  // A string state_key, even an empty one, is what makes this a state event. Other events go into
  // the list and by_id without touching room.state.
  if (ev.contains("state_key") && ev["state_key"].is_string()) {
    auto key = std::make_pair(ev["type"].get<std::string>(), ev["state_key"].get<std::string>());
    auto prev = room.state.find(key);
    // Must run before room.state[key] is overwritten, as that entry is the only link to the event
    // being replaced. The copied values reach clients through client_event, which builds
    // "unsigned" from unsigned_extra.
    if (prev != room.state.end()) {
      const StoredEvent& old = room.events[prev->second];
      stored.unsigned_extra["prev_content"] = old.event["content"];
      stored.unsigned_extra["replaces_state"] = old.event["event_id"];
      stored.unsigned_extra["prev_sender"] = old.event["sender"];
    }
    // The size before push_back is the index the new event will get: with 5 events stored, indexes
    // 0 to 4 are taken and this one becomes 5. Both map entries have to be written before the
    // push, and before stored is moved from.
    room.state[key] = room.events.size();
  }
  room.by_id[stored.event["event_id"].get<std::string>()] = room.events.size();
  room.events.push_back(std::move(stored));
  state.notify();
  return room.events.back();
}

// Returns the latest event for this type and key, or nullptr when none was ever set. The pointer
// leads into room.events, and the content behind it is unredacted; use state_content where
// redaction has to count.
const StoredEvent* state_event(const Room& room, const std::string& type, const std::string& key) {
  auto it = room.state.find({type, key});
  return it == room.state.end() ? nullptr : &room.events[it->second];
}

// Returns a null json when there is no such event, so callers test is_object() before reading
// fields.
json state_content(const Room& room, const std::string& type, const std::string& key) {
  const StoredEvent* ev = state_event(room, type, key);
  if (!ev) return json();
  // A redacted state event keeps only the keys redaction preserves.
  if (!ev->redacted_because.is_null()) return redacted_content(type, ev->event["content"]);
  return ev->event["content"];
}

// Gives "" for a user with no member event, which callers treat as neither joined, invited nor
// banned.
std::string membership(const Room& room, const std::string& user_id) {
  json content = state_content(room, "m.room.member", user_id);
  if (!content.is_object()) return "";
  return content.value("membership", "");
}

// Goes by the sender of the create event, not by a "creator" key in its content, since create_room
// writes that key for version 10 alone. Version 12 also counts the users listed in
// additional_creators.
bool is_creator(const Room& room, const std::string& user_id) {
  const StoredEvent* create = state_event(room, "m.room.create");
  if (!create) return false;
  if (create->event.value("sender", "") == user_id) return true;
  if (room.version == "12") {
    const json& extra = create->event["content"].value("additional_creators", json::array());
    if (extra.is_array())
      for (const auto& c : extra)
        if (c == user_id) return true;
  }
  return false;
}

// Reads one top-level integer of the power levels. A missing event, a missing field and a value
// that isn't an integer, such as "50" as a string, all give the fallback.
int64_t level_for(const Room& room, const std::string& field, int64_t fallback) {
  json pl = state_content(room, "m.room.power_levels");
  if (!pl.is_object() || !pl.contains(field) || !pl[field].is_number_integer()) return fallback;
  return pl[field].get<int64_t>();
}

// Resolves in order: version 12 creator, room without power levels (creator 100, others 0), the
// user's own entry, then users_default. Since a version 12 creator gets INT64_MAX, two creators
// compare as equal, and kick_or_ban lets neither remove the other.
int64_t power_level(const Room& room, const std::string& user_id) {
  if (room.version == "12" && is_creator(room, user_id)) return INT64_MAX;
  json pl = state_content(room, "m.room.power_levels");
  if (!pl.is_object()) return is_creator(room, user_id) ? 100 : 0;
  if (pl.contains("users") && pl["users"].is_object() && pl["users"].contains(user_id) &&
      pl["users"][user_id].is_number_integer())
    return pl["users"][user_id].get<int64_t>();
  return level_for(room, "users_default", 0);
}

int64_t required_level(const Room& room, const std::string& type, bool is_state) {
  json pl = state_content(room, "m.room.power_levels");
  if (!pl.is_object()) return is_state ? 50 : 0;
  if (pl.contains("events") && pl["events"].is_object() && pl["events"].contains(type) &&
      pl["events"][type].is_number_integer())
    return pl["events"][type].get<int64_t>();
  return is_state ? level_for(room, "state_default", 50) : level_for(room, "events_default", 0);
}

void check_joined(const Room& room, const std::string& user_id) {
  if (membership(room, user_id) != "join")
    fail(403, "M_FORBIDDEN", "User " + user_id + " not in room " + room.id);
}

// An invite alone doesn't give access to history, nor does having no member event.
bool may_read(const Room& room, const std::string& user_id) {
  std::string m = membership(room, user_id);
  return m == "join" || m == "leave" || m == "ban";
}

// Membership is checked first, so a user outside the room is refused whatever level the power
// levels give them.
void check_can_send(const Room& room, const std::string& user_id, const std::string& type,
                    bool is_state) {
  check_joined(room, user_id);
  if (power_level(room, user_id) < required_level(room, type, is_state))
    fail(403, "M_FORBIDDEN", "You don't have permission to post that to the room.");
}

// Works on copies, so the stored event keeps its full content and its unsigned_extra.
json client_event(const Room& room, const StoredEvent& stored, const std::string& viewer_device) {
  (void)room;
  json ev = stored.event;
  json uns = stored.unsigned_extra;
  // Clamped at 0 so that a timestamp ahead of now_ms() doesn't produce a negative age.
  uns["age"] = std::max<int64_t>(0, now_ms() - ev.value("origin_server_ts", int64_t{0}));
  // The transaction id goes back only to the device that sent the event, which can then match it
  // to its local echo.
  if (!stored.txn_id.empty() && stored.txn_device == viewer_device)
    uns["transaction_id"] = stored.txn_id;
  if (!stored.redacted_because.is_null()) {
    ev["content"] = redacted_content(ev.value("type", ""), ev["content"]);
    uns["redacted_because"] = stored.redacted_because;
    // The previous content would otherwise still be delivered along with an event whose own
    // content has been cut down.
    uns.erase("prev_content");
  }
  ev["unsigned"] = uns;
  return ev;
}

// Builds the state an invited user sees before joining. Types the room hasn't set are skipped, and
// the entries are cut down to type, state key, sender and content.
json stripped_state(const Room& room, const std::string& invitee) {
  json out = json::array();
  for (const char* type : {"m.room.create", "m.room.join_rules", "m.room.name", "m.room.avatar",
                           "m.room.encryption", "m.room.canonical_alias", "m.room.topic"}) {
    if (const StoredEvent* ev = state_event(room, type)) {
      out.push_back({{"type", type},
                     {"state_key", ""},
                     {"sender", ev->event["sender"]},
                     {"content", ev->event["content"]}});
    }
  }
  // The invite's sender is the inviter, so their member event is added to let the client show a
  // name and avatar for them. The invitee's own event follows in full, with its id and timestamp.
  if (const StoredEvent* me = state_event(room, "m.room.member", invitee)) {
    std::string inviter = me->event.value("sender", "");
    if (const StoredEvent* iv = state_event(room, "m.room.member", inviter)) {
      out.push_back({{"type", "m.room.member"},
                     {"state_key", inviter},
                     {"sender", inviter},
                     {"content", iv->event["content"]}});
    }
    json own = me->event;
    out.push_back(own);
  }
  return out;
}

// Writes the member event without checking whether the change is allowed; join_room, invite_user
// and kick_or_ban do that before calling. For a join or invite, the target's current profile
// replaces any displayname or avatar_url passed in extra, while empty profile fields leave extra's
// values alone.
StoredEvent& set_membership(State& state, Room& room, const std::string& sender,
                            const std::string& target, const std::string& m, const json& extra) {
  json content = extra.is_object() ? extra : json::object();
  content["membership"] = m;
  if (m == "join" || m == "invite") {
    if (User* u = state.find_user(target)) {
      if (!u->display_name.empty()) content["displayname"] = u->display_name;
      if (!u->avatar_url.empty()) content["avatar_url"] = u->avatar_url;
    }
  }
  return append_event(
      state, room,
      {{"type", "m.room.member"}, {"state_key", target}, {"sender", sender}, {"content", content}});
}

// Joining twice is a no-op and adds no second event. An invite admits the user under any join
// rule; without one the rule has to be "public". A room with no join rules counts as "invite", so
// every rule other than "public" refuses an uninvited user.
void join_room(State& state, Room& room, const std::string& user_id) {
  std::string m = membership(room, user_id);
  if (m == "join") return;
  if (m == "ban") fail(403, "M_FORBIDDEN", "You are banned from this room");
  json rules = state_content(room, "m.room.join_rules");
  std::string rule = rules.is_object() ? rules.value("join_rule", "invite") : "invite";
  if (m != "invite" && rule != "public")
    fail(403, "M_FORBIDDEN", "You are not invited to this room.");
  set_membership(state, room, user_id, user_id, "join");
}

// Inviting someone who is already invited passes these checks and appends a fresh invite event.
void invite_user(State& state, Room& room, const std::string& sender, const std::string& target,
                 const std::string& reason) {
  check_joined(room, sender);
  if (!state.find_user(target)) fail(404, "M_NOT_FOUND", "Unknown user " + target);
  if (power_level(room, sender) < level_for(room, "invite", 0))
    fail(403, "M_FORBIDDEN", "You don't have permission to invite users");
  std::string m = membership(room, target);
  if (m == "join") fail(403, "M_FORBIDDEN", target + " is already in the room.");
  if (m == "ban") fail(403, "M_FORBIDDEN", target + " is banned from the room");
  json extra = json::object();
  if (!reason.empty()) extra["reason"] = reason;
  set_membership(state, room, sender, target, "invite", extra);
}

// The action follows from m and the target's current membership: m "ban" is a ban, any other m on
// a banned target is an unban, and the rest is a kick, which needs a target who is joined or
// invited.
void kick_or_ban(State& state, Room& room, const std::string& sender, const std::string& target,
                 const std::string& m, const std::string& reason) {
  check_joined(room, sender);
  std::string current = membership(room, target);
  int64_t own = power_level(room, sender);
  if (m == "ban") {
    // The sender must reach the ban level and also outrank the target, strictly: a 50 can't ban
    // another 50, but a 100 can. The ranking is skipped when senders ban themselves, as nobody
    // outranks their own level.
    if (own < level_for(room, "ban", 50) || (target != sender && own <= power_level(room, target)))
      fail(403, "M_FORBIDDEN", "You don't have permission to ban");
  } else if (current == "ban") {  // unban
    if (own < level_for(room, "ban", 50))
      fail(403, "M_FORBIDDEN", "You don't have permission to unban");
  } else {
    if (current != "join" && current != "invite")
      fail(403, "M_FORBIDDEN", "The target user is not in the room");
    // Here the ranking has no exception for the sender, so kicking oneself is refused.
    if (own < level_for(room, "kick", 50) || own <= power_level(room, target))
      fail(403, "M_FORBIDDEN", "You don't have permission to kick");
  }
  json extra = json::object();
  if (!reason.empty()) extra["reason"] = reason;
  set_membership(state, room, sender, target, m, extra);
}

// Appends the m.room.redaction event and marks its target. The sender needs the level for sending
// a redaction, and for someone else's event also the "redact" level. With the defaults a user at
// level 0 can redact their own message but needs 50 for another user's.
StoredEvent& redact_event(State& state, Room& room, const std::string& sender,
                          const std::string& event_id, const json& reason,
                          const std::string& txn_id, const std::string& txn_device) {
  check_joined(room, sender);
  auto it = room.by_id.find(event_id);
  if (it == room.by_id.end()) fail(404, "M_NOT_FOUND", "Event not found");
  std::string target_sender = room.events[it->second].event.value("sender", "");
  int64_t own = power_level(room, sender);
  if (own < required_level(room, "m.room.redaction", false) ||
      (target_sender != sender && own < level_for(room, "redact", 50)))
    fail(403, "M_FORBIDDEN", "You don't have permission to redact events");
  json content = json::object();
  if (reason.is_string()) content["reason"] = reason;
  // The target id is written into the content and at the top level, because version 11 and later
  // carry "redacts" in the content while version 10 has it at the top level.
  content["redacts"] = event_id;
  json ev = {{"type", "m.room.redaction"},
             {"sender", sender},
             {"content", content},
             {"redacts", event_id}};
  // Taken before append_event adds to by_id and events, so that the target is found again by
  // position and not through an iterator or reference held across the append.
  size_t index = it->second;
  StoredEvent& red = append_event(state, room, ev, txn_id, txn_device);
  json because = red.event;
  because["unsigned"] = json::object();
  // A non-null redacted_because is the mark that state_content and client_event test. It holds a
  // copy of the redaction event, so later changes to that event don't show here.
  room.events[index].redacted_because = because;
  return room.events.back();
}

// Builds a room by appending its initial events in a fixed order, create event and creator's join
// first. Because a later event with the same type and state key replaces an earlier one in
// room.state, initial_state can override the preset's join rules or history visibility, and "name"
// and "topic" win over initial_state. The events are appended without power checks, so an override
// that lowers the creator doesn't block the ones that follow.
Room& create_room(State& state, User& creator, const json& body) {
  std::string version = body.value("room_version", std::string("10"));
  if (!kVersions.count(version))
    fail(400, "M_UNSUPPORTED_ROOM_VERSION", "Your homeserver does not support this room version");
  std::string preset = body.value("preset", std::string());
  std::string visibility = body.value("visibility", std::string("private"));
  if (preset.empty()) preset = visibility == "public" ? "public_chat" : "private_chat";
  if (preset != "public_chat" && preset != "private_chat" && preset != "trusted_private_chat")
    fail(400, "M_INVALID_PARAM", "Unknown preset");

  std::string opaque = state.random_id(43);
  // In version 12 the room id is "!" plus the whole random string with no server name, and the
  // create event below gets "$" plus the same string. Older versions use its first 18 characters
  // and the server name.
  std::string room_id =
      version == "12" ? "!" + opaque : "!" + opaque.substr(0, 18) + ":" + state.server_name;
  Room& room = state.rooms[room_id];
  room.id = room_id;
  room.version = version;
  room.visibility = visibility;

  // The client's creation_content is the base, and room_version is set on top of it, so a value
  // sent there can't disagree with room.version. "creator" is likewise set or removed by version.
  json create = body.contains("creation_content") && body["creation_content"].is_object()
                    ? body["creation_content"]
                    : json::object();
  create["room_version"] = version;
  if (version == "10")
    create["creator"] = creator.id;
  else
    create.erase("creator");
  json create_ev = {
      {"type", "m.room.create"}, {"state_key", ""}, {"sender", creator.id}, {"content", create}};
  if (version == "12") create_ev["event_id"] = "$" + opaque;
  append_event(state, room, create_ev);
  set_membership(state, room, creator.id, creator.id, "join");

  json pl = default_power_levels(creator.id, version);
  // This preset puts every invited user at 100 in "users", level with a version 10 or 11 creator,
  // though still below a version 12 creator.
  if (preset == "trusted_private_chat" && body.contains("invite") && body["invite"].is_array())
    for (const auto& inv : body["invite"])
      if (inv.is_string()) pl["users"][inv.get<std::string>()] = 100;
  if (preset == "public_chat") pl["invite"] = 0;
  if (body.contains("power_level_content_override")) {
    const json& over = body["power_level_content_override"];
    if (!over.is_object())
      fail(400, "M_BAD_JSON", "power_level_content_override must be an object");
    // Replaces whole top-level keys and doesn't merge inside them: an override of {"users":
    // {"@a:x": 50}} drops the creator's default entry, while keys it leaves out, such as "ban",
    // keep their defaults.
    for (auto it = over.begin(); it != over.end(); ++it) pl[it.key()] = it.value();
  }
  append_event(state, room,
               {{"type", "m.room.power_levels"},
                {"state_key", ""},
                {"sender", creator.id},
                {"content", pl}});
  if (body.contains("room_alias_name") && body["room_alias_name"].is_string()) {
    std::string alias = "#" + body["room_alias_name"].get<std::string>() + ":" + state.server_name;
    if (state.aliases.count(alias)) fail(400, "M_ROOM_IN_USE", "Room alias already taken");
    state.aliases[alias] = room_id;
    append_event(state, room,
                 {{"type", "m.room.canonical_alias"},
                  {"state_key", ""},
                  {"sender", creator.id},
                  {"content", {{"alias", alias}}}});
  }
  append_event(state, room,
               {{"type", "m.room.join_rules"},
                {"state_key", ""},
                {"sender", creator.id},
                {"content", {{"join_rule", preset == "public_chat" ? "public" : "invite"}}}});
  append_event(state, room,
               {{"type", "m.room.history_visibility"},
                {"state_key", ""},
                {"sender", creator.id},
                {"content", {{"history_visibility", "shared"}}}});
  if (preset != "public_chat")
    append_event(state, room,
                 {{"type", "m.room.guest_access"},
                  {"state_key", ""},
                  {"sender", creator.id},
                  {"content", {{"guest_access", "can_join"}}}});
  if (body.contains("initial_state")) {
    if (!body["initial_state"].is_array()) fail(400, "M_BAD_JSON", "initial_state must be a list");
    for (const auto& ev : body["initial_state"]) {
      if (!ev.is_object() || !ev.contains("type") || !ev["type"].is_string())
        fail(400, "M_BAD_JSON", "initial_state entries need a type");
      // A missing state_key becomes "", so every entry is stored as state.
      append_event(state, room,
                   {{"type", ev["type"]},
                    {"state_key", ev.value("state_key", std::string())},
                    {"sender", creator.id},
                    {"content", ev.value("content", json::object())}});
    }
  }
  if (body.contains("name") && body["name"].is_string())
    append_event(state, room,
                 {{"type", "m.room.name"},
                  {"state_key", ""},
                  {"sender", creator.id},
                  {"content", {{"name", body["name"]}}}});
  if (body.contains("topic") && body["topic"].is_string())
    append_event(state, room,
                 {{"type", "m.room.topic"},
                  {"state_key", ""},
                  {"sender", creator.id},
                  {"content", {{"topic", body["topic"]}}}});
  if (body.contains("invite") && body["invite"].is_array()) {
    for (const auto& inv : body["invite"]) {
      if (!inv.is_string()) fail(400, "M_BAD_JSON", "invite must list user ids");
      std::string target = inv.get<std::string>();
      if (!state.find_user(target)) fail(400, "M_INVALID_PARAM", "Unknown user " + target);
      json extra = json::object();
      // Placed in the invite's member content, where the invited user's client can see that the
      // room is meant as a direct chat.
      if (body.value("is_direct", false)) extra["is_direct"] = true;
      set_membership(state, room, creator.id, target, "invite", extra);
    }
  }
  return room;
}

// Checks every room through its member event, so the cost grows with the number of rooms on the
// server. The ids come in the iteration order of state.rooms.
std::vector<std::string> rooms_of(const State& state, const std::string& user_id,
                                  const std::string& wanted) {
  std::vector<std::string> out;
  for (const auto& [id, room] : state.rooms)
    if (membership(room, user_id) == wanted) out.push_back(id);
  return out;
}

}  // namespace kiv::testserver
