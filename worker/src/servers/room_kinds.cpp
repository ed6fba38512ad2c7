/*
 * Tells what kind of room an id stands for and reads a few facts from its state, from the client's
 * store and without network requests. The kind comes from the room's type; creation content and
 * the deletion mark come from stored state events. active_pinned_events instead works on a content
 * handed in by the caller, together with a time in milliseconds such as now_millis gives.
 */
#include "servers/room_kinds.hpp"

#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "session/homeserver_request.hpp"
#include "util/identifiers.hpp"
#include "util/json.hpp"

#include <chrono>

namespace kiv::worker {
namespace {

bool type_is(matrix::client::Client& client, std::string_view room_id, std::string_view type) {
  const auto t = client.room_type(room_id);
  // A room whose type is not known matches no kind.
  return t && *t == type;
}

}  // namespace

// Servers and private text channels count as groups too. A caller that means a plain group must
// also rule out the narrower kinds.
bool is_group_room(matrix::client::Client& client, std::string_view room_id) {
  const auto t = client.room_type(room_id);
  return t && (*t == kGroupRoomType || *t == kServerRoomType || *t == kPrivateTextRoomType);
}

bool is_server_room(matrix::client::Client& client, std::string_view room_id) {
  return type_is(client, room_id, kServerRoomType);
}

bool is_private_text_channel(matrix::client::Client& client, std::string_view room_id) {
  return type_is(client, room_id, kPrivateTextRoomType);
}

std::optional<json> room_create_content(matrix::client::Client& client, std::string_view room_id) {
  const auto stored = client.state_event(room_id, "m.room.create", "");
  if (!stored) {
    return std::nullopt;
  }
  const json* content = matrix::util::member(stored->event, "content");
  // None means that no create event is stored; JSON null means there is one without "content".
  // Callers that test only for none go on with null, in which their field checks find no text.
  if (!content) {
    return json(nullptr);
  }
  return *content;
}

bool community_deleted(matrix::client::Client& client, std::string_view room_id) {
  const auto stored = client.state_event(room_id, "app.kiv.community_deleted", "");
  // A stripped event, as sent along with an invitation, is not taken as proof of deletion; only a
  // full one counts.
  if (!stored || stored->stripped) {
    return false;
  }
  const json& deleted = path(stored->event, {"content", "deleted"});
  return deleted.is_boolean() && deleted.get<bool>();
}

// The ids are all checked before the first is used, so one malformed pin fails the whole content
// and the second loop can read each id as text.
std::vector<std::string> active_pinned_events(const json& content, std::uint64_t now_ms) {
  const json* pinned = matrix::util::array_member(content, "pinned");
  if (!pinned) {
    fail("invalid pinned events");
  }
  std::vector<std::string> ids;
  for (const json& id : *pinned) {
    if (!id.is_string() || !matrix::util::EventId::try_parse(id.get_ref<const std::string&>())) {
      fail("invalid pinned events");
    }
  }
  const json& expiry = path(content, {"app.kiv.pin_expiry"});
  for (const json& id : *pinned) {
    const auto& text = id.get_ref<const std::string&>();
    // A pin without a usable expiry, be it missing, not an integer or out of range, stays in force
    // for good.
    if (expiry.is_object()) {
      const auto it = expiry.find(text);
      if (it != expiry.end() && it->is_number_integer()) {
        const auto until = matrix::util::as_int64(*it);
        // A negative value is no expiry at all.
        if (until && *until >= 0 && static_cast<std::uint64_t>(*until) <= now_ms) {
          continue;
        }
      }
    }
    ids.push_back(text);
  }
  return ids;
}

// Uses the wall clock, because the times it is compared with are stored in the room and must mean
// the same on other devices. A clock set before 1970 gives 0 instead of wrapping round.
std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kiv::worker
