/*
 * Finds, verifies and if need be creates the encrypted room an account keeps for itself, and
 * records its id in account data. find_saved_room follows an existing record; without one it tries
 * the room remembered in the session, then rooms bearing the saved name, and finally creates one.
 * Whatever the source, the id must pass check_saved_room, which judges state fetched from the
 * homeserver, before it is remembered, recorded or returned.
 */
#include "rooms/saved_room.hpp"

#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "session/homeserver_request.hpp"
#include "sync/sync_chats.hpp"
#include "util/identifiers.hpp"

namespace kiv::worker {
namespace {

constexpr const char* kSavedType = "app.kiv.saved_messages";
constexpr const char* kSavedName = "Избранное";

bool text_is(const json& value, std::initializer_list<std::string_view> keys,
             std::string_view expected) {
  const json& v = path(value, keys);
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

const std::string& access_token(WorkerSession& session) {
  const auto& stored = session.client->session();
  if (!stored || stored->access_token.empty()) {
    fail("missing session");
  }
  return stored->access_token;
}

void add_header(matrix::http::Request& r, std::string name, std::string value) {
  r.headers.emplace_back(std::move(name), std::move(value));
}

// Encryption, the invite join rule and the app.kiv.saved_messages event are what
// saved_room_rule_holds later demands, so both must change together or a new room fails its own
// check. Inviting needs level 101 while the creator of a version 11 room holds 100 by default, so
// even the owner cannot invite anyone; m.federate false keeps out users of other servers.
json creation_request(const std::string& own) {
  const auto state = [](const char* type, json content) {
    return json{{"type", type}, {"state_key", ""}, {"content", std::move(content)}};
  };
  return json{
      {"name", kSavedName},
      {"visibility", "private"},
      {"room_version", "11"},
      {"is_direct", false},
      {"creation_content", {{"m.federate", false}}},
      {"power_level_content_override",
       {{"invite", 101}, {"events_default", 0}, {"state_default", 100}}},
      {"initial_state",
       json::array({state("m.room.encryption", {{"algorithm", "m.megolm.v1.aes-sha2"}}),
                    state("m.room.join_rules", {{"join_rule", "invite"}}),
                    state("m.room.history_visibility", {{"history_visibility", "joined"}}),
                    state(kSavedType, {{"owner", own}})})},
  };
}

std::vector<std::string> state_segments() { return {"state"}; }

// Scans the state once, in whatever order it comes, and collects five findings that must all fit.
// Other people count while joined, invited or knocking; a former member at "leave" does not, so
// such a room still passes.
bool saved_room_rule_holds(const json& state, const std::string& own) {
  bool owned = false, joined = false, others = false, encrypted = false, invite_only = false;
  for (const json& ev : state) {
    const json& type = path(ev, {"type"});
    if (!type.is_string()) {
      continue;
    }
    const std::string& t = type.get_ref<const std::string&>();
    // Ownership rests on who sent the event; the owner field in its content is not consulted.
    if (t == kSavedType && text_is(ev, {"sender"}, own)) {
      owned = true;
    } else if (t == "m.room.member") {
      const bool own_key = text_is(ev, {"state_key"}, own);
      const json& m = path(ev, {"content", "membership"});
      const std::string membership = m.is_string() ? m.get<std::string>() : "";
      if (own_key && membership == "join") {
        joined = true;
      }
      if (!own_key && (membership == "join" || membership == "invite" || membership == "knock")) {
        others = true;
      }
    } else if (t == "m.room.encryption" &&
               text_is(ev, {"content", "algorithm"}, "m.megolm.v1.aes-sha2")) {
      encrypted = true;
    } else if (t == "m.room.join_rules" && text_is(ev, {"content", "join_rule"}, "invite")) {
      invite_only = true;
    }
  }
  return owned && joined && !others && encrypted && invite_only;
}

json saved_record(const std::string& room_id) { return json{{"room", room_id}}; }

bool named_saved(const matrix::client::StoredState& name) {
  return text_is(name.event, {"content", "name"}, kSavedName);
}

const json& record_room(const json& record) { return path(record, {"room"}); }

}  // namespace

std::string account_data_url(WorkerSession& session, std::string_view type) {
  const auto own = session.client->user_id();
  if (!own) {
    fail("missing account");
  }
  matrix::util::Url url = session.homeserver.join("_matrix/client/v3/user/");
  // The joined path ends in a slash, which leaves an empty last segment; kept, it would put
  // "user//" into the address.
  url.pop_if_empty();
  for (std::string_view segment :
       {std::string_view(*own), std::string_view("account_data"), type}) {
    // Dot segments would be read as path navigation, so they are left out.
    if (segment != "." && segment != "..") {
      url.push_segment(segment);
    }
  }
  return url.href();
}

asio::awaitable<void> check_saved_room(WorkerSession& session, std::string room_id) {
  const auto own_id = session.client->user_id();
  if (!own_id) {
    fail("missing account");
  }
  const std::string& own = *own_id;
  const auto state = co_await fetch_room_resource(session, room_id, state_segments());
  if (!state || !state->is_array()) {
    fail("saved room unavailable");
  }
  if (!saved_room_rule_holds(*state, own)) {
    fail("saved room unavailable");
  }
}

asio::awaitable<std::string> find_saved_room(WorkerSession& session) {
  auto& client = *session.client;
  const std::string token = access_token(session);
  const auto own_id = client.user_id();
  if (!own_id) {
    fail("missing account");
  }
  const std::string url = account_data_url(session, kSavedType);
  matrix::http::Request get;
  get.url = url;
  add_header(get, "Authorization", "Bearer " + token);
  matrix::http::Response answer = co_await session.http->send(std::move(get));

  if (answer.is_success()) {
    const json record = answer.json();
    const json& room = record_room(record);
    if (!room.is_string()) {
      fail("invalid request");
    }
    const std::string room_id = matrix::util::RoomId::parse(room.get<std::string>()).str();
    // The record may name a room this client has not synced yet. One sync may bring it in; after
    // that the call fails and does not create a second room.
    if (!client.room(room_id)) {
      // Its delta stays for the app's next "sync".
      co_await sync_keeping_delta(session);
      if (!client.room(room_id)) {
        fail("saved room unavailable");
      }
    }
    co_await check_saved_room(session, room_id);
    session.saved_room_id = room_id;
    co_return room_id;
  }
  // Only 404 means that no record exists. Taking another failure for that could end in a second
  // saved room and an overwritten record.
  if (answer.status != 404) {
    fail("saved room unavailable");
  }

  co_await sync_keeping_delta(session);
  std::optional<std::string> candidate;
  // The id is remembered before the PUT below, so if that PUT failed, a retry reuses the room and
  // does not create another.
  if (session.saved_room_id && client.room(*session.saved_room_id)) {
    candidate = session.saved_room_id;
  } else {
    for (const auto& info : client.rooms()) {
      // The name is a local filter: just the rooms that pass it cost a state request.
      const auto name = client.state_event(info.room_id, "m.room.name", "");
      if (!name || !named_saved(*name)) {
        continue;
      }
      try {
        co_await check_saved_room(session, info.room_id);
        candidate = info.room_id;
        break;
      } catch (const std::exception&) {
        // Not this one.
      }
    }
  }
  if (!candidate) {
    candidate = co_await client.create_room(creation_request(*own_id));
  }
  // Applies to a room created a moment ago too, so no id is recorded that the homeserver's state
  // does not bear out.
  co_await check_saved_room(session, *candidate);
  session.saved_room_id = candidate;

  matrix::http::Request put;
  put.method = "PUT";
  put.url = url;
  add_header(put, "Authorization", "Bearer " + token);
  add_header(put, "Content-Type", "application/json");
  put.body = saved_record(*candidate).dump();
  matrix::http::require_success(co_await session.http->send(std::move(put)));
  co_return *candidate;
}

}  // namespace kiv::worker
