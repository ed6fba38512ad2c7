/*
 * Writes timed mutes into a server room's state and assembles the moderation log from several
 * sources. server_mute checks rank and duration, then stores an end time under a key made from the
 * member's ID. server_moderation_log reads one page of room events, replays the power levels from
 * oldest to newest to judge each sender, and turns the accepted events into entries. It then adds
 * deletions, private channel deletions and the service's voice entries, sorts the whole by time
 * and cuts it to a limit. A failure in the channel list, a private channel or the service leaves
 * out that part and keeps the rest.
 */
#include "servers/moderation.hpp"

#include "protocol/failure.hpp"
#include "servers/channel_ids.hpp"
#include "servers/community_service.hpp"
#include "servers/group_member.hpp"
#include "servers/roles.hpp"
#include "servers/room_kinds.hpp"
#include "servers/server_channels.hpp"
#include "session/params.hpp"

#include "util/identifiers.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kiv::worker {
namespace {

using matrix::client::Membership;
using matrix::client::PowerLevels;

constexpr const char* kMuteType = "app.kiv.server_mute";
constexpr const char* kRolesType = "app.kiv.server_roles";
// Matrix reserves state keys that begin with "@" for the user they name. With this prefix a
// moderator can write a mute for someone else, and moderation_entry strips it again to get the
// target.
constexpr const char* kMutePrefix = "user:";
constexpr const char* kChannelTagPrefix = "app.kiv.channel:";
constexpr const char* kUnknownChannel = "Канал неизвестен";
constexpr int kServerPageLimit = 50;
constexpr int kChannelPageLimit = 20;
constexpr std::size_t kMaxEntries = 100;
constexpr std::uint64_t kMinuteMillis = 60'000;

bool is_text(const json& event, const char* key) { return path(event, {key}).is_string(); }

// Needs is_text to hold for the same key first: get_ref throws when the value is not a string. The
// reference points into the event, which must outlive it.
const std::string& text(const json& event, const char* key) {
  return path(event, {key}).get_ref<const std::string&>();
}

// Returns a pointer into the event, or null when the earlier content is absent or not an object.
// Callers use null to mean there is nothing to compare with.
const json* prev_content(const json& event) {
  const json& prev = path(event, {"unsigned", "prev_content"});
  return prev.is_object() ? &prev : nullptr;
}

bool is_type(const json& event, std::string_view type) {
  const json& t = path(event, {"type"});
  return t.is_string() && t.get_ref<const std::string&>() == type;
}

// Whether the sender of a moderation event held the right to send it under
// the levels in force before it. Events the homeserver should have refused
// (a member's forged mute or kick) are left out of the log.
bool sender_had_right(const json& event, const PowerLevels& levels) {
  const std::string& sender = text(event, "sender");
  const std::string& type = text(event, "type");
  // Bans are judged by the ban right and other membership changes by the kick right. A join or a
  // member's own departure is judged that way too, without effect on the log, since
  // moderation_entry drops both.
  if (type == "m.room.member") {
    const json& membership = path(event, {"content", "membership"});
    if (membership == "ban") {
      return levels.can_ban(sender);
    }
    return levels.can_kick(sender);
  }
  return levels.can_send_state(sender, type);
}

// Gives at most one entry per event, and nothing for kinds it does not know or fields it cannot
// read. Role changes and deletions are left to the other helpers.
std::optional<json> moderation_entry(const json& event) {
  if (!is_text(event, "sender") || !is_text(event, "state_key") || !is_text(event, "type")) {
    return std::nullopt;
  }
  const std::string& sender = text(event, "sender");
  std::string target = text(event, "state_key");
  if (target.starts_with(kMutePrefix)) {
    target.erase(0, std::string_view(kMutePrefix).size());
  }
  const std::string& type = text(event, "type");
  std::string kind;
  if (type == kMuteType) {
    const auto until = as_uint64(path(event, {"content", "until"}));
    if (!until) {
      return std::nullopt;
    }
    // Lifting a mute is the same event type with an end time of 0, so the value alone tells the
    // two kinds apart.
    kind = *until == 0 ? "unmute" : "mute";
  } else if (type == "m.room.member") {
    // Someone acting on their own membership, such as leaving, is not moderation.
    if (target == sender) {
      return std::nullopt;
    }
    const json& membership = path(event, {"content", "membership"});
    if (membership == "ban") {
      kind = "ban";
    } else if (membership == "leave") {
      kind = "remove";
    } else {
      return std::nullopt;
    }
  } else if (type == "m.room.power_levels") {
    // The room's first power levels replace nothing, so they are not logged as a change.
    if (!prev_content(event)) {
      return std::nullopt;
    }
    kind = "permissions";
  } else {
    return std::nullopt;
  }
  const auto time = as_uint64(path(event, {"origin_server_ts"}));
  if (!time) {
    return std::nullopt;
  }
  json entry = json::object();
  entry["actor"] = sender;
  entry["kind"] = kind;
  // A levels change concerns the whole room, so it names no target; append_level_changes adds the
  // affected members one by one.
  entry["target"] = type == "m.room.power_levels" ? std::string() : target;
  entry["time"] = *time;
  entry["until"] = path(event, {"content", "until"});
  return entry;
}

// Falls back from the user's own level to users_default and then to 0, so a user missing from the
// list still has a comparable level.
std::int64_t listed_level(const json& content, const std::string& user) {
  if (const auto level = as_int64(path(content, {"users", user}))) {
    return *level;
  }
  if (const auto fallback = as_int64(path(content, {"users_default"}))) {
    return *fallback;
  }
  return 0;
}

// The event must have previous content, which is dereferenced unchecked; the log tests for it
// before calling.
void append_level_changes(const json& event, std::uint64_t time, json& entries) {
  const json& after_content = path(event, {"content"});
  const json& before_content = *prev_content(event);
  std::set<std::string> users;
  // Names are gathered from both sides so that a user dropped from the list is noticed. Someone at
  // 50 before and unlisted after, with users_default at 0, is logged as going from 50 to 0.
  for (const json* side : {&after_content, &before_content}) {
    const json& listed = path(*side, {"users"});
    if (listed.is_object()) {
      for (auto it = listed.begin(); it != listed.end(); ++it) {
        users.insert(it.key());
      }
    }
  }
  for (const std::string& user : users) {
    const std::int64_t before = listed_level(before_content, user);
    const std::int64_t after = listed_level(after_content, user);
    if (before != after) {
      entries.push_back({{"actor", text(event, "sender")},
                         {"after", after},
                         {"before", before},
                         {"kind", "roleLevel"},
                         {"target", user},
                         {"time", time}});
    }
  }
}

void append_role_entries(const json& event, std::uint64_t time, const char* kind,
                         const std::map<std::string, std::string>& from,
                         const std::map<std::string, std::string>& without, json& entries) {
  // Only keys are compared, so a role whose name changed while its key stayed gives no entry.
  for (const auto& [key, name] : from) {
    if (without.contains(key)) {
      continue;
    }
    // The last colon is the separator because a user ID contains a colon itself: the key "U:S:r"
    // gives the target "U:S". Keys without a colon are skipped.
    const auto colon = key.rfind(':');
    if (colon == std::string::npos) {
      continue;
    }
    entries.push_back({{"actor", text(event, "sender")},
                       {"kind", kind},
                       {"role", name},
                       {"target", key.substr(0, colon)},
                       {"time", time}});
  }
}

void append_role_changes(const json& event, std::uint64_t time, json& entries) {
  const std::map<std::string, std::string> now = role_member_map(path(event, {"content"}));
  const json* prev = prev_content(event);
  const std::map<std::string, std::string> old =
      prev ? role_member_map(*prev) : std::map<std::string, std::string>{};
  // The same helper runs twice with the maps swapped: keys found only now were added, keys found
  // only before were removed. Without previous content the old map is empty and every usable key
  // counts as added.
  append_role_entries(event, time, "roleAdded", now, old, entries);
  append_role_entries(event, time, "roleRemoved", old, now, entries);
}

// Also requires a string sender, because the entries built after this check read it with text,
// which would throw otherwise.
std::optional<std::uint64_t> usable_time(const json& event) {
  if (!is_text(event, "sender")) {
    return std::nullopt;
  }
  return as_uint64(path(event, {"origin_server_ts"}));
}

json deletion_entry(const json& event, std::string channel, std::uint64_t time) {
  json entry = json::object();
  entry["actor"] = text(event, "sender");
  entry["channel"] = std::move(channel);
  entry["kind"] = "messageDeleted";
  entry["time"] = time;
  return entry;
}

// The redaction carries the channel's ID in its reason, behind a fixed prefix. Any other reason,
// an ID that is not listed or a channel without a string name gives the placeholder name.
std::string redacted_channel_name(const json& event, const json& texts) {
  const json& reason = path(event, {"content", "reason"});
  if (!reason.is_string() || !reason.get_ref<const std::string&>().starts_with(kChannelTagPrefix)) {
    return kUnknownChannel;
  }
  const std::string id =
      reason.get_ref<const std::string&>().substr(std::string_view(kChannelTagPrefix).size());
  for (const json& channel : texts) {
    const json& channel_id = path(channel, {"id"});
    // Channels with a room of their own are passed over here; append_private_redactions reads
    // their deletions from those rooms.
    if (!channel_id.is_string() || channel_id.get_ref<const std::string&>() != id ||
        !path(channel, {"childRoom"}).is_null()) {
      continue;
    }
    const json& name = path(channel, {"name"});
    return name.is_string() ? name.get<std::string>() : std::string(kUnknownChannel);
  }
  return kUnknownChannel;
}

// The private channel room of a listed text channel, when it is what the
// server says it is and the user is in it.
std::optional<std::string> private_channel_room(matrix::client::Client& client,
                                                const std::string& server_id, const json& channel) {
  // The caller must have checked that childRoom is a string. An ID that does not parse, or a room
  // that is not joined or not a private text channel, gives no result.
  const auto room = matrix::util::RoomId::try_parse(text(channel, "childRoom"));
  if (!room || !client.room(room->str()) || client.membership(room->str()) != Membership::joined ||
      !is_private_text_channel(client, room->str())) {
    return std::nullopt;
  }
  const std::optional<json> create = room_create_content(client, room->str());
  // The link must hold from both ends: the room's create content has to name this server and this
  // channel ID. Otherwise a listing could point at an unrelated room and its deletions would
  // appear in this log.
  if (!create || path(*create, {"app.kiv.parent"}) != server_id ||
      path(*create, {"app.kiv.channel"}) != path(channel, {"id"})) {
    return std::nullopt;
  }
  return room->str();
}

asio::awaitable<void> append_private_redactions(WorkerSession& session, const std::string& room_id,
                                                const json& texts, json& entries) {
  matrix::client::Client& client = *session.client;
  for (const json& channel : texts) {
    if (!is_text(channel, "childRoom") || !is_text(channel, "name")) {
      continue;
    }
    // The try block sits inside the loop so that one failing channel does not stop the ones after
    // it.
    try {
      const std::optional<std::string> child = private_channel_room(client, room_id, channel);
      if (!child) {
        continue;
      }
      std::vector<std::string> types{"m.room.redaction"};
      const matrix::client::MessagesPage page =
          co_await client.messages(*child, std::nullopt, kChannelPageLimit, std::move(types));
      for (const auto& item : page.chunk) {
        const json& event = item.event;
        const auto time = usable_time(event);
        if (!is_type(event, "m.room.redaction") || !time) {
          continue;
        }
        entries.push_back(deletion_entry(event, text(channel, "name"), *time));
      }
    } catch (const std::exception&) {
      // A channel that cannot be read leaves its entries out.
    }
  }
}

}  // namespace

asio::awaitable<json> server_mute(WorkerSession& session, const GroupCaller& caller,
                                  const json& request) {
  // The checks run from the caller's right, through the peer's membership, to rank and duration,
  // and the state is sent only after all of them. fail ends the operation at the first that does
  // not hold.
  if (!caller.can_moderate) {
    fail("group permission");
  }
  const std::string peer = peer_user_id(caller.own_user, str_param(request, "peer"));
  co_await require_group_member(session, caller.room_id, peer);
  if (member_role(caller.creators, caller.power_levels, peer) == "owner") {
    fail("group permission");
  }
  // The owner is exempt from the rank test. Others must be strictly higher: 50 against 50 is
  // refused, 50 against 0 passes.
  if (!caller.is_owner &&
      caller.power_levels.user_level(caller.own_user) <= caller.power_levels.user_level(peer)) {
    fail("group permission");
  }
  const auto minutes = as_uint64(path(request, {"minutes"}));
  if (!minutes || (*minutes != 0 && *minutes != 10 && *minutes != 60 && *minutes != 1440)) {
    fail("invalid mute duration");
  }
  // The stored value is a moment, not a length: 10 minutes adds 600,000 ms to the present time.
  // Zero is kept as it is and marks the mute as lifted.
  const std::uint64_t until = *minutes == 0 ? 0 : now_millis() + *minutes * kMinuteMillis;
  json content = json::object();
  content["until"] = until;
  // The state key is per member, so a new mute replaces the former one and a lift overwrites it.
  co_await session.client->send_state(caller.room_id, kMuteType, kMutePrefix + peer,
                                      std::move(content));
  co_return json(nullptr);
}

asio::awaitable<json> server_moderation_log(WorkerSession& session, const GroupCaller& caller) {
  if (!caller.is_staff) {
    fail("group permission");
  }
  matrix::client::Client& client = *session.client;
  std::vector<std::string> types{kMuteType, kRolesType, "m.room.member", "m.room.power_levels",
                                 "m.room.redaction"};
  const matrix::client::MessagesPage page =
      co_await client.messages(caller.room_id, std::nullopt, kServerPageLimit, std::move(types));
  // These pointers refer to events inside page, so page must stay alive and unchanged until the
  // log is finished. The page runs from newest to oldest.
  std::vector<const json*> events;
  for (const auto& item : page.chunk) {
    events.push_back(&item.event);
  }

  // The levels in force before each event of the page, oldest first: those
  // before the oldest level change it holds, else the room's current ones.
  const auto create = client.state_event(caller.room_id, "m.room.create", "");
  const json* create_event = create ? &create->event : nullptr;
  PowerLevels levels = caller.power_levels;
  // Walking backwards meets the oldest levels change first, and its previous content is what
  // applied at the start of the page.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (is_type(**it, "m.room.power_levels")) {
      levels = PowerLevels::from_state(create_event, prev_content(**it));
      break;
    }
  }
  // Indexes match those of events, so the later passes can look up the verdict by position.
  std::vector<bool> authorised(events.size(), false);
  // Counts down from the oldest event to index 0; testing before the decrement keeps the unsigned
  // index from wrapping and makes an empty page run zero times.
  for (std::size_t i = events.size(); i-- > 0;) {
    const json& event = *events[i];
    if (!is_text(event, "sender") || !is_text(event, "type")) {
      continue;
    }
    authorised[i] = sender_had_right(event, levels);
    // Levels move on only after a change whose sender had the right to make it, so a refused
    // change cannot justify later events. With a kick, then a levels change, then a mute, the kick
    // is judged by the old levels and the mute by the new ones.
    if (authorised[i] && is_type(event, "m.room.power_levels") &&
        path(event, {"state_key"}) == "") {
      levels = PowerLevels::from_state(create_event, &path(event, {"content"}));
    }
  }

  json entries = json::array();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!authorised[i]) {
      continue;
    }
    if (std::optional<json> entry = moderation_entry(*events[i])) {
      entries.push_back(std::move(*entry));
    }
  }
  // A second pass adds the details a single entry cannot hold. One levels change thus yields a
  // "permissions" entry and a "roleLevel" entry for each user whose level differs.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json& event = *events[i];
    const auto time = usable_time(event);
    if (!authorised[i] || !time) {
      continue;
    }
    if (is_type(event, "m.room.power_levels") && prev_content(event)) {
      append_level_changes(event, *time, entries);
    } else if (is_type(event, kRolesType)) {
      append_role_changes(event, *time, entries);
    }
  }

  // No value means the list could not be read, and deletions are left out. An empty array is
  // different: deletions are still listed, under the placeholder name.
  std::optional<json> texts;
  try {
    const json channels = co_await list_server_channels(session, caller.room_id);
    const json& listed = path(channels, {"textChannels"});
    texts = listed.is_array() ? listed : json::array();
  } catch (const std::exception&) {
    // Without the channel list no deletion can be named: none are shown.
  }
  if (texts) {
    // Deletions are listed unjudged: whether the sender removed their own
    // event would need the removed event, which the log does not read.
    for (const json* event : events) {
      const auto time = usable_time(*event);
      if (!is_type(*event, "m.room.redaction") || !time) {
        continue;
      }
      entries.push_back(deletion_entry(*event, redacted_channel_name(*event, *texts), *time));
    }
    co_await append_private_redactions(session, caller.room_id, *texts, entries);
  }

  try {
    json body = json::object();
    body["action"] = "voiceAudit";
    body["community"] = caller.room_id;
    const json audit = co_await community_request(session, kCommunityEndpoint, std::move(body));
    const json& listed = path(audit, {"entries"});
    if (listed.is_array()) {
      for (const json& entry : listed) {
        entries.push_back(entry);
      }
    }
  } catch (const std::exception&) {
    // The room's own entries are shown while the service is away.
  }

  // Entries without a readable time count as 0 and sort to the end, where the limit cuts first.
  const auto key = [](const json& entry) { return as_uint64(path(entry, {"time"})).value_or(0); };
  // The sort is stable, so entries with equal times keep the order they were added in, such as
  // "permissions" ahead of its "roleLevel" details.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const json& a, const json& b) { return key(a) > key(b); });
  // Cutting after the sort drops the oldest: of 130 entries, the last 30 go.
  if (entries.size() > kMaxEntries) {
    entries.erase(entries.begin() + kMaxEntries, entries.end());
  }
  co_return entries;
}

}  // namespace kiv::worker
