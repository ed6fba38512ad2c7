/*
 * Lists, creates, edits and removes the voice channels, text channels and categories that a room
 * keeps as state events, one event per id, and manages who may enter private text channels.
 * handle_voice_op and handle_server_channel_op are the two entries: each checks the room and the
 * caller's membership, then passes the request to one coroutine. Changes are read from and written
 * to the homeserver, while room kind, membership and creators come from the client's store. A
 * private channel is a separate room linked both ways with its server. list_server_channels also
 * serves create_channel, which counts its result against the limit.
 */
#include "servers/voice.hpp"
#include "servers/server_channels.hpp"

#include "device_trust/key_query.hpp"
#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "rooms/direct_peer.hpp"
#include "router/session_router.hpp"
#include "servers/channel_ids.hpp"
#include "servers/group_member.hpp"
#include "servers/room_helpers.hpp"
#include "servers/room_kinds.hpp"
#include "session/homeserver_request.hpp"
#include "session/params.hpp"

#include "util/identifiers.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

#include <algorithm>
#include <exception>

namespace kiv::worker {
namespace {

using matrix::client::EncryptionState;
using matrix::client::Membership;

constexpr const char* kVoiceChannelType = "app.kiv.voice_channel";
constexpr const char* kTextChannelType = "app.kiv.text_channel";
constexpr const char* kCategoryType = "app.kiv.channel_category";
constexpr const char* kVoicePolicyType = "app.kiv.voice_policy";
// Applies to voice and text channels separately and includes "general", which leaves room for 11
// created ones of each.
constexpr std::size_t kChannelLimit = 12;
// One above the largest order that can be stored, so entries without an order sort behind those
// with one.
constexpr std::int64_t kUnorderedKey = 100001;
constexpr std::int64_t kMaxStoredOrder = 100000;
// Matches "events_default" in private_room_request: the lowest level that may post in a private
// channel. Change the two together.
constexpr std::int64_t kWriteLevel = 10;

std::optional<std::int64_t> integer_at(const json& value) {
  if (!value.is_number_integer()) {
    return std::nullopt;
  }
  return matrix::util::as_int64(value);
}

// Keeps stored orders below kUnorderedKey: -5 becomes 0 and 250000 becomes 100000.
std::int64_t clamp_order(std::int64_t order) {
  return std::clamp<std::int64_t>(order, 0, kMaxStoredOrder);
}

bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

json named_entry(const char* id, const char* name) {
  json entry = json::object();
  entry["id"] = id;
  entry["name"] = name;
  return entry;
}

const json* first_of_type(const json& events, std::string_view type) {
  for (const json& ev : events) {
    const json& t = path(ev, {"type"});
    if (t.is_string() && t.get_ref<const std::string&>() == type) {
      return &ev;
    }
  }
  return nullptr;
}

// An event with a missing, empty or overlong name is left out of the list instead of failing it.
bool has_listable_name(const json& content) {
  const json& name = path(content, {"name"});
  if (!name.is_string()) {
    return false;
  }
  const auto count = matrix::util::scalar_count(name.get_ref<const std::string&>());
  return count && *count >= 1 && *count <= 40;
}

// The level that posting in the room's channels needs.
std::int64_t post_level(const json& levels) {
  const json& events = path(levels, {"events"});
  if (events.is_object()) {
    // Messages in an encrypted room are sent as "m.room.encrypted", so a level set for that type
    // overrides the general "events_default".
    const auto it = events.find("m.room.encrypted");
    if (it != events.end()) {
      if (const auto level = integer_at(*it)) {
        return *level;
      }
    }
  }
  return integer_at(path(levels, {"events_default"})).value_or(0);
}

// Stable, so entries that compare equal keep the order they had in the room state. The list must
// be an array; get_ref throws for another type.
void sort_entries(json& list) {
  auto& entries = list.get_ref<json::array_t&>();
  std::stable_sort(entries.begin(), entries.end(), compare_channel_order);
}

// Sends one state event; a 403 from the homeserver becomes "group permission".
asio::awaitable<void> send_refusable_state(WorkerSession& session, const std::string& room_id,
                                           const char* type, const std::string& key, json content) {
  bool refused = false;
  try {
    co_await session.client->send_state(room_id, type, key, std::move(content));
  } catch (const matrix::client::ApiError& error) {
    // Only the refusal is translated; other API errors go on to the caller as they are.
    if (error.status != 403) {
      throw;
    }
    refused = true;
  }
  if (refused) {
    fail("group permission");
  }
}

asio::awaitable<std::optional<json>> fetch_state(WorkerSession& session, const std::string& room_id,
                                                 const char* type, const std::string& key) {
  std::vector<std::string> segments{"state", type, key};
  co_return co_await fetch_room_resource(session, room_id, std::move(segments));
}

// Builds the room behind a private channel: encrypted from its first event, closed to other
// homeservers, and with history shown only from the time a member joined. It starts without
// guests; members are added later through private_channel_member.
json private_room_request(const std::string& server_room, const std::string& channel,
                          const std::string& name) {
  json initial = json::array();
  initial.push_back({{"type", "m.room.encryption"},
                     {"state_key", ""},
                     {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}});
  initial.push_back({{"type", "m.room.history_visibility"},
                     {"state_key", ""},
                     {"content", {{"history_visibility", "joined"}}}});
  json creation = json::object();
  creation["m.federate"] = false;
  creation["type"] = kPrivateTextRoomType;
  // Creation content cannot be changed later, so these two fields tie the room to its server and
  // channel for good. private_channel_room relies on them.
  creation["app.kiv.parent"] = server_room;
  creation["app.kiv.channel"] = channel;
  return json{{"name", name},
              {"preset", "private_chat"},
              {"visibility", "private"},
              {"creation_content", std::move(creation)},
              {"initial_state", std::move(initial)},
              {"power_level_content_override",
               {{"invite", 100},
                {"kick", 100},
                {"ban", 100},
                {"redact", 100},
                {"events_default", 10},
                {"state_default", 100}}},
              {"invite", json::array()}};
}

asio::awaitable<json> create_private_text_channel(WorkerSession& session,
                                                  const std::string& room_id, const std::string& id,
                                                  const std::string& name) {
  matrix::client::Client& client = *session.client;
  const auto own = client.user_id();
  if (!own) {
    fail("missing account");
  }
  // Being a creator is required here, whatever power level the caller has.
  if (!contains(client.creators(room_id), *own)) {
    fail("group permission");
  }
  // The room has to exist before the server's entry can name it, so a failure of the second step
  // leaves a room to clean up.
  const std::string child = co_await client.create_room(private_room_request(room_id, id, name));
  json link = json::object();
  link["name"] = name;
  link["childRoom"] = child;
  std::exception_ptr failed;
  try {
    co_await client.send_state(room_id, kTextChannelType, id, std::move(link));
  } catch (const std::exception&) {
    // A coroutine cannot await inside a catch block, so the exception is kept and the room is left
    // after the handler has ended.
    failed = std::current_exception();
  }
  if (failed) {
    // An unlinked room would be seen by no one: give it up again.
    try {
      // A failure to leave is swallowed, so that the caller gets the error that stopped the
      // channel's creation.
      co_await client.leave(child);
    } catch (const std::exception&) {
    }
    std::rethrow_exception(failed);
  }
  co_return json(id);
}

asio::awaitable<json> create_channel(WorkerSession& session, const std::string& room_id,
                                     const json& request, bool voice) {
  // Voice channels may also be made in groups; text channels exist only in servers.
  if (!voice && !is_server_room(*session.client, room_id)) {
    fail("group unavailable");
  }
  const std::string name = channel_name_param(request);
  const json list = co_await list_server_channels(session, room_id);
  const json& existing = path(list, {voice ? "channels" : "textChannels"});
  // "general" is always in the list, so with 11 other channels the size is 12 and a further one is
  // refused. Private channels the caller is not in are not listed and do not count.
  if (!existing.is_array() || existing.size() >= kChannelLimit) {
    fail("voice channel limit");
  }
  const std::string id = new_channel_id(voice ? "v-" : "t-");
  // The "private" wish is read for text channels only; a voice channel ignores it.
  if (!voice && is_true(path(request, {"private"}))) {
    co_return co_await create_private_text_channel(session, room_id, id, name);
  }
  json content = json::object();
  content["name"] = name;
  co_await send_refusable_state(session, room_id, voice ? kVoiceChannelType : kTextChannelType, id,
                                std::move(content));
  co_return json(id);
}

asio::awaitable<json> remove_voice_channel(WorkerSession& session, const std::string& room_id,
                                           const json& request) {
  const std::string& channel = str_param(request, "channel");
  // "general" exists without a state event of its own, so it cannot be removed.
  if (!is_voice_channel_id(channel) || channel == kGeneralChannel) {
    fail("invalid voice channel");
  }
  json content = json::object();
  // Room state has no way to delete a key, so the entry is overwritten with a mark that makes
  // readers skip it. The old name is not kept.
  content["deleted"] = true;
  co_await session.client->send_state(room_id, kVoiceChannelType, channel, std::move(content));
  co_return json(nullptr);
}

// The caller's standing in a server, after the entry checks of the editing
// operations.
struct ServerCaller {
  std::string room_id;
  std::string own_user;
  matrix::client::PowerLevels power_levels;
  // Whether the own user is among the room's creators. Voice policies and private channels ask for
  // this instead of a power level.
  bool creator = false;
};

// Runs before each editing operation and uses only the client's store, so a wrong room or a
// deleted community is refused without a request. The later functions take joined membership and a
// filled own_user for granted.
ServerCaller server_entry(WorkerSession& session, const json& request) {
  matrix::client::Client& client = *session.client;
  ServerCaller caller;
  caller.room_id = room_param(session, request);
  if (!is_server_room(client, caller.room_id) ||
      client.membership(caller.room_id) != Membership::joined) {
    fail("group unavailable");
  }
  if (community_deleted(client, caller.room_id)) {
    fail("group unavailable");
  }
  const auto own = client.user_id();
  if (!own) {
    fail("missing account");
  }
  caller.own_user = *own;
  caller.power_levels = client.power_levels(caller.room_id);
  caller.creator = contains(client.creators(caller.room_id), caller.own_user);
  return caller;
}

asio::awaitable<json> server_category(WorkerSession& session, const ServerCaller& caller,
                                      const json& request) {
  if (!caller.power_levels.can_send_state(caller.own_user, kCategoryType)) {
    fail("group permission");
  }
  // A given id edits that category, or creates it if nothing is stored under it; without one a new
  // id is made.
  const json& given = path(request, {"category"});
  std::string id;
  if (given.is_string()) {
    if (!is_channel_id(given.get_ref<const std::string&>(), "c-")) {
      fail("invalid voice channel");
    }
    id = given.get<std::string>();
  } else {
    id = new_channel_id("c-");
  }
  // Starts from the stored content, so fields this code does not know survive the edit.
  json content =
      (co_await fetch_state(session, caller.room_id, kCategoryType, id)).value_or(json::object());
  if (!content.is_object()) {
    content = json::object();
  }
  if (is_true(path(request, {"deleted"}))) {
    // Only the mark is set; name and order stay in the event, unlike with a removed voice channel.
    content["deleted"] = true;
  } else {
    content["name"] = channel_name_param(request);
    const json& order = path(request, {"order"});
    // A request without an integer order stores 0 and so moves the category to the front. The
    // caller has to send the order along with each rename.
    std::int64_t stored = 0;
    if (order.is_number_integer()) {
      // An integer beyond the signed range is stored as 0.
      stored = clamp_order(matrix::util::as_int64(order).value_or(0));
    }
    content["order"] = stored;
    // Written explicitly, so that editing a category marked as deleted brings it back.
    content["deleted"] = false;
  }
  co_await session.client->send_state(caller.room_id, kCategoryType, id, std::move(content));
  co_return json(id);
}

bool is_policy_value(const std::string& text) {
  return text == "all" || text == "staff" || text == "owner" || text == "none";
}

// Changes only the fields the request carries and keeps the rest of the stored content. Every
// check, including those of the voice policy, comes before the first write, so a refused edit
// changes nothing.
asio::awaitable<json> server_channel_edit(WorkerSession& session, const ServerCaller& caller,
                                          const json& request) {
  const bool voice = is_true(path(request, {"voice"}));
  const char* type = voice ? kVoiceChannelType : kTextChannelType;
  if (!caller.power_levels.can_send_state(caller.own_user, type)) {
    fail("group permission");
  }
  const std::string& channel = str_param(request, "channel");
  if (channel != kGeneralChannel && !is_channel_id(channel, voice ? "v-" : "t-")) {
    fail("invalid voice channel");
  }
  // "general" may have no event yet; it then starts from its implicit name, and the write at the
  // end stores it for the first time.
  std::optional<json> content = channel_content_or_general(
      co_await fetch_state(session, caller.room_id, type, channel), channel, voice);
  if (!content || !content->is_object() || !is_live_entry(content)) {
    fail("invalid voice channel");
  }
  if (path(request, {"name"}).is_string()) {
    (*content)["name"] = channel_name_param(request);
  }
  const json& category = path(request, {"category"});
  if (category.is_string()) {
    const std::string& id = category.get_ref<const std::string&>();
    // An empty id takes the channel out of its category, while leaving the field out of the
    // request keeps the category as it is.
    if (id.empty()) {
      (*content)["category"] = nullptr;
    } else {
      // The category must exist on the homeserver and be live, so a channel cannot be put under a
      // removed one.
      if (!is_channel_id(id, "c-") ||
          !is_live_entry(co_await fetch_state(session, caller.room_id, kCategoryType, id))) {
        fail("invalid voice channel");
      }
      (*content)["category"] = id;
    }
  }
  // Unlike in server_category, a missing order leaves the stored one alone.
  if (const auto order = integer_at(path(request, {"order"}))) {
    (*content)["order"] = clamp_order(*order);
  }
  const json& join = path(request, {"join"});
  const json& share = path(request, {"share"});
  // The level checked above allows editing a channel, but who may join or share in it is for a
  // creator to decide.
  if (voice && (join.is_string() || share.is_string())) {
    if (!caller.creator) {
      fail("group permission");
    }
    // The new values are merged into the stored policy, so a request with only "join" keeps the
    // present "share".
    json policy = (co_await fetch_state(session, caller.room_id, kVoicePolicyType, channel))
                      .value_or(json::object());
    if (!policy.is_object()) {
      policy = json::object();
    }
    for (const auto& [key, value] : {std::pair{"join", &join}, std::pair{"share", &share}}) {
      if (!value->is_string()) {
        continue;
      }
      if (!is_policy_value(value->get_ref<const std::string&>())) {
        fail("group permission");
      }
      policy[key] = *value;
    }
    // The policy is an event of its own with the channel id as key; list_server_channels matches
    // the two by that id.
    co_await session.client->send_state(caller.room_id, kVoicePolicyType, channel,
                                        std::move(policy));
  }
  co_await session.client->send_state(caller.room_id, type, channel, std::move(*content));
  co_return json(nullptr);
}

// A private channel of the server, checked both ways: the server's entry
// names the room, and the room's creation names the server and the channel.
asio::awaitable<std::string> private_channel_room(WorkerSession& session,
                                                  const ServerCaller& caller, const json& request) {
  matrix::client::Client& client = *session.client;
  // The one creator check for both private channel operations, which take its result as the child
  // room.
  if (!caller.creator) {
    fail("group permission");
  }
  const std::string& channel = str_param(request, "channel");
  if (!is_text_channel_id(channel)) {
    fail("invalid voice channel");
  }
  const std::optional<json> entry =
      co_await fetch_state(session, caller.room_id, kTextChannelType, channel);
  if (!entry) {
    fail("group unavailable");
  }
  const json& child = path(*entry, {"childRoom"});
  if (!child.is_string()) {
    fail("invalid request");
  }
  const std::string child_room =
      matrix::util::RoomId::parse(child.get_ref<const std::string&>()).str();
  // The own user must be joined there, since the steps that follow read and change the child room
  // as that user.
  if (!client.room(child_room) || !is_private_text_channel(client, child_room) ||
      client.membership(child_room) != Membership::joined) {
    fail("group unavailable");
  }
  const std::optional<json> create = room_create_content(client, child_room);
  if (!create) {
    fail("group unavailable");
  }
  const json& parent = path(*create, {"app.kiv.parent"});
  const json& named = path(*create, {"app.kiv.channel"});
  // If a server's entry names a room made for another server or another channel, the creation
  // content disagrees and the room is refused. This keeps a wrong link from changing rights in an
  // unrelated room.
  if (!parent.is_string() || parent != caller.room_id || !named.is_string() || named != channel) {
    fail("group unavailable");
  }
  co_return child_room;
}

asio::awaitable<json> private_channel_access(WorkerSession& session, const ServerCaller& caller,
                                             const std::string& child) {
  std::vector<std::string> segments{"state"};
  // Levels and members come from one fetch of the whole state, so they describe the same moment.
  const std::optional<json> state = co_await fetch_room_resource(session, child, segments);
  if (!state || !state->is_array()) {
    fail("group unavailable");
  }
  const json* levels_event = find_power_levels_event(*state);
  if (!levels_event) {
    fail("group unavailable");
  }
  const json& levels = path(*levels_event, {"content"});
  // In a room as private_room_request makes it this is 10: a member at level 0 is listed with
  // "read", one at 10 with "write".
  const std::int64_t needed = post_level(levels);
  json access = json::object();
  for (const json& ev : *state) {
    const json& type = path(ev, {"type"});
    const json& key = path(ev, {"state_key"});
    if (!type.is_string() || type != "m.room.member" || !key.is_string()) {
      continue;
    }
    const json* content = matrix::util::member(ev, "content");
    if (!is_joined_or_invited(content)) {
      continue;
    }
    const std::string& user = key.get_ref<const std::string&>();
    // The own user counts as a writer even without an entry in the level list.
    const bool writes = user == caller.own_user || own_power_level(levels, user) >= needed;
    access[user] = writes ? "write" : "read";
  }
  co_return access;
}

asio::awaitable<json> private_channel_member(WorkerSession& session, const ServerCaller& caller,
                                             const std::string& child, const json& request) {
  matrix::client::Client& client = *session.client;
  const std::string peer = peer_user_id(caller.own_user, str_param(request, "peer"));
  // The caller cannot change the own access here, which also rules out removing oneself from the
  // room.
  if (peer == caller.own_user) {
    fail("invalid peer");
  }
  const std::string& access = str_param(request, "access");
  if (access != "none" && access != "read" && access != "write") {
    fail("group permission");
  }
  // Giving access needs membership in the server; taking it away does not, so someone who has
  // already left the server can still be removed from the channel.
  if (access != "none") {
    co_await require_group_member(session, caller.room_id, peer);
  }
  std::vector<std::string> segments{"state", "m.room.power_levels"};
  std::optional<json> levels = co_await fetch_room_resource(session, child, segments);
  if (!levels || !path(*levels, {"users"}).is_object()) {
    fail("group unavailable");
  }
  json& users = (*levels)["users"];
  if (access == "write") {
    // "write" stores level 10. "read" and "none" both drop the entry, after which the room's
    // default level applies.
    users[peer] = kWriteLevel;
  } else {
    users.erase(peer);
  }
  // Levels are written before the membership changes: an invited writer can post from the moment
  // of joining, and a removed one has lost the right before the kick.
  co_await client.send_state(child, "m.room.power_levels", "", std::move(*levels));
  // Membership is read anew from the homeserver, so repeating a request neither invites a present
  // member again nor kicks an absent one.
  const std::optional<json> member = co_await fetch_state(session, child, "m.room.member", peer);
  const bool in_room = is_joined_or_invited(member ? &*member : nullptr);
  if (access == "none" && in_room) {
    // This also reaches someone who is only invited: kicking withdraws the invitation.
    co_await client.kick(child, peer);
    // The next message starts a group session the removed member never gets.
    session_machine(session).discard_outbound_session(child);
  } else if (access != "none" && !in_room) {
    co_await client.invite(child, peer);
  }
  co_return json(nullptr);
}

}  // namespace

// Orders by "order" first and by name among equals. Order 5 "a" comes before order 5 "b", and both
// before an entry without an order, which counts as 100001.
bool compare_channel_order(const json& a, const json& b) {
  const auto key = [](const json& x) {
    return integer_at(path(x, {"order"})).value_or(kUnorderedKey);
  };
  const std::int64_t ka = key(a);
  const std::int64_t kb = key(b);
  if (ka != kb) {
    return ka < kb;
  }
  const json& na = path(a, {"name"});
  const json& nb = path(b, {"name"});
  if (!na.is_string()) {
    // An entry without a text name goes before one that has it; two such entries compare as equal,
    // as sorting requires.
    return nb.is_string();
  }
  if (!nb.is_string()) {
    return false;
  }
  // Byte order of the UTF-8 texts.
  return na.get_ref<const std::string&>() < nb.get_ref<const std::string&>();
}

// Builds the whole channel list from a single fetch of the room's state. The first pass collects
// the entries, the second adds voice policies, and only then are they sorted. The caller's rights
// are worked out from the same state.
asio::awaitable<json> list_server_channels(WorkerSession& session, std::string room_id) {
  matrix::client::Client& client = *session.client;
  std::vector<std::string> segments{"state"};
  const std::optional<json> state = co_await fetch_room_resource(session, room_id, segments);
  if (!state || !state->is_array()) {
    fail("group unavailable");
  }
  // Index 0 is held for "general" during collection, so that a stored event for it replaces the
  // implicit entry instead of adding a second one.
  json channels = json::array({named_entry(kGeneralChannel, kGeneralVoiceName)});
  json text_channels = json::array({named_entry(kGeneralChannel, kGeneralTextName)});
  json categories = json::array();
  const auto own = client.user_id();
  if (!own) {
    fail("missing account");
  }
  const json* create = first_of_type(*state, "m.room.create");
  if (!create) {
    fail("group unavailable");
  }
  const json& sender = path(*create, {"sender"});
  // Ownership is judged here by the sender of the create event.
  const bool owner = sender.is_string() && sender == *own;
  const json* levels_event = find_power_levels_event(*state);
  if (!levels_event) {
    fail("group unavailable");
  }
  const json& levels = path(*levels_event, {"content"});
  const std::int64_t own_level = own_power_level(levels, *own);
  const bool server = is_server_room(client, room_id);

  for (const json& ev : *state) {
    const json& content = path(ev, {"content"});
    // If the event for "general" is marked as deleted it is skipped as well, and the implicit
    // entry stays in the list.
    if (is_true(path(content, {"deleted"}))) {
      continue;
    }
    const json& key = path(ev, {"state_key"});
    const json& type = path(ev, {"type"});
    if (!key.is_string() || !type.is_string() || !has_listable_name(content)) {
      continue;
    }
    const std::string& id = key.get_ref<const std::string&>();
    json entry = content;
    // Set after copying the content, so the state key wins over an "id" field the content may
    // carry.
    entry["id"] = id;
    if (type == kCategoryType && is_channel_id(id, "c-")) {
      categories.push_back(std::move(entry));
    } else if (type == kVoiceChannelType && is_voice_channel_id(id)) {
      if (id == kGeneralChannel) {
        channels[0] = std::move(entry);
      } else {
        channels.push_back(std::move(entry));
      }
    } else if (type == kTextChannelType && server &&
               (id == kGeneralChannel || is_text_channel_id(id))) {
      const json& child = path(content, {"childRoom"});
      if (child.is_string()) {
        // A private channel shows only to those in its room.
        const auto child_id = matrix::util::RoomId::try_parse(child.get_ref<const std::string&>());
        // An invited user sees the channel too and so can find it before joining.
        if (!child_id || !is_room_joined_or_invited(client, child_id->str())) {
          continue;
        }
      }
      if (id == kGeneralChannel) {
        text_channels[0] = std::move(entry);
      } else {
        text_channels.push_back(std::move(entry));
      }
    }
  }

  // A separate pass, because a policy event may come before its channel in the state list.
  // Channels without a policy event get neither "join" nor "share".
  for (json& entry : channels) {
    for (const json& ev : *state) {
      const json& type = path(ev, {"type"});
      if (type.is_string() && type == kVoicePolicyType && path(ev, {"state_key"}) == entry["id"]) {
        const json& policy = path(ev, {"content"});
        entry["join"] = path(policy, {"join"});
        entry["share"] = path(policy, {"share"});
        break;
      }
    }
  }
  // Sorting has to wait until the entries are complete: afterwards "general" may no longer be at
  // index 0.
  sort_entries(channels);
  sort_entries(text_channels);
  sort_entries(categories);

  const std::int64_t posting = post_level(levels);
  json answer = json::object();
  answer["canManage"] = can_send_state(owner, own_level, levels, kVoiceChannelType);
  answer["canManageCategories"] = can_send_state(owner, own_level, levels, kCategoryType);
  answer["canManageText"] = can_send_state(owner, own_level, levels, kTextChannelType);
  answer["categories"] = std::move(categories);
  answer["channels"] = std::move(channels);
  answer["owner"] = owner;
  answer["textChannels"] = std::move(text_channels);
  // Tells which groups of users reach the posting level, taking 0 for members and 50 for staff. At
  // level 50 members are out and staff may write; at 100 only the owner may.
  answer["writePolicy"] = {{"member", posting <= 0}, {"owner", true}, {"staff", posting <= 50}};
  co_return answer;
}

asio::awaitable<json> handle_voice_op(const std::string& op, WorkerSession& session,
                                      const json& request) {
  matrix::client::Client& client = *session.client;
  const std::string room_id = room_param(session, request);
  if (client.membership(room_id) != Membership::joined) {
    fail("group unavailable");
  }
  if (!is_group_room(client, room_id)) {
    // Outside groups only joining a call is possible, and only in an encrypted room.
    if (op != "joinVoiceChannel" || client.encryption_state(room_id) != EncryptionState::on) {
      fail("voice unavailable");
    }
    bool partner = true;
    try {
      // Called only to see whether it throws: without a joined direct partner there is no one to
      // call.
      joined_direct_peer(session, room_id);
    } catch (const std::exception&) {
      partner = false;
    }
    if (!partner) {
      fail("voice unavailable");
    }
  }
  if (community_deleted(client, room_id)) {
    fail("group unavailable");
  }
  // In a plain group the mere presence of the "app.kiv.chat_only" event turns voice off, whatever
  // it contains. Servers and rooms outside groups skip this test. Private text channels count as
  // groups and are tested too.
  if (is_group_room(client, room_id) && !is_server_room(client, room_id) &&
      client.state_event(room_id, "app.kiv.chat_only", "")) {
    fail("voice unavailable");
  }
  if (op == "voiceChannels") {
    co_return co_await list_server_channels(session, room_id);
  }
  if (op == "createVoiceChannel" || op == "createTextChannel") {
    co_return co_await create_channel(session, room_id, request, op == "createVoiceChannel");
  }
  if (op == "removeVoiceChannel") {
    co_return co_await remove_voice_channel(session, room_id, request);
  }
  // Reached by "joinVoiceChannel" and by an op that matched nothing above, so the caller must
  // route only voice operations here.
  co_return co_await join_voice_channel(session, room_id, request);
}

asio::awaitable<json> handle_server_channel_op(const std::string& op, WorkerSession& session,
                                               const json& request) {
  // Must stay first: the functions below rely on its checks and do not repeat them.
  const ServerCaller caller = server_entry(session, request);
  if (op == "serverCategory") {
    co_return co_await server_category(session, caller, request);
  }
  if (op == "privateChannelMember" || op == "privateChannelAccess") {
    // Both private operations work on the child room, so the link is verified once here before
    // either of them touches it.
    const std::string child = co_await private_channel_room(session, caller, request);
    if (op == "privateChannelAccess") {
      co_return co_await private_channel_access(session, caller, child);
    }
    co_return co_await private_channel_member(session, caller, child, request);
  }
  // An op with none of the names above is treated as a channel edit.
  co_return co_await server_channel_edit(session, caller, request);
}

}  // namespace kiv::worker
