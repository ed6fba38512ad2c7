/*
 * Pins and unpins messages in a room and returns the content of a pinned one. Both operations
 * start from read_pins, which yields the pins still active and their expiry times. group_pin
 * changes that copy and writes the complete state back, while group_pinned_message only looks a
 * message up in it. resolve_pinned_event decides what may be pinned, so the same rule applies when
 * a pin is set and when it is shown.
 */
#include "servers/pins.hpp"

#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "servers/room_kinds.hpp"
#include "session/homeserver_request.hpp"
#include "session/params.hpp"

#include "util/identifiers.hpp"

#include <algorithm>
#include <array>

namespace kiv::worker {
namespace {

constexpr std::size_t kPinLimit = 20;
constexpr std::array<std::int64_t, 3> kPinMinutes = {60, 1440, 10080};
constexpr std::uint64_t kMillisPerMinute = 60'000;

struct Pins {
  std::vector<std::string> list;
  // May still hold times for events no longer in the list; group_pin filters them out before
  // writing.
  json expiry = json::object();
};

asio::awaitable<Pins> read_pins(WorkerSession& session, const std::string& room_id) {
  std::vector<std::string> segments{"state", "m.room.pinned_events"};
  const std::optional<json> stored = co_await fetch_room_resource(session, room_id, segments);
  Pins pins;
  if (!stored) {
    co_return pins;
  }
  try {
    pins.list = active_pinned_events(*stored, now_millis());
  } catch (const std::exception&) {
    // Content no client can read counts as no pins; the next pin replaces it.
    co_return Pins{};
  }
  const json& expiry = path(*stored, {"app.kiv.pin_expiry"});
  // Anything but an object is ignored, so expiry remains the empty object and group_pin can index
  // it by event ID.
  if (expiry.is_object()) {
    pins.expiry = expiry;
  }
  co_return pins;
}

std::string event_param(const json& request) {
  return matrix::util::EventId::parse(str_param(request, "event")).str();
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The unsigned test comes first, so a value too large for a signed integer is recognised without
// being converted to one.
bool is_non_negative_integer(const json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

asio::awaitable<json> resolve_pinned_event(WorkerSession& session, const std::string& room_id,
                                           const std::string& event_id) {
  const matrix::client::TimelineEvent fetched = co_await session.client->event(room_id, event_id);
  // An event that did not arrive decrypted cannot be pinned, and neither can an edit, which
  // replaces another message instead of standing alone.
  if (fetched.arrival != matrix::client::Arrival::decrypted) {
    fail("invalid pinned message");
  }
  const json& event = fetched.event;
  const json& rel = path(event, {"content", "m.relates_to", "rel_type"});
  if (rel.is_string() && rel == "m.replace") {
    fail("invalid pinned message");
  }
  // Text is tried before attachments, and a text record counts only if the event is a text message
  // as well. What fits neither is refused.
  if (auto record = text_message_record(event); record && is_text_message(event)) {
    co_return std::move(*record);
  }
  if (auto record = attachment_message_record(event)) {
    co_return std::move(*record);
  }
  fail("invalid pinned message");
}

}  // namespace

asio::awaitable<json> group_pin(WorkerSession& session, const std::string& room_id,
                                const std::string& own_user,
                                const matrix::client::PowerLevels& power_levels,
                                const json& request) {
  if (!power_levels.can_send_state(own_user, "m.room.pinned_events")) {
    fail("group permission");
  }
  const std::string event_id = event_param(request);
  Pins pins = co_await read_pins(session, room_id);
  const json& pinned = path(request, {"pinned"});
  if (pinned.is_boolean() && pinned.get<bool>()) {
    // Pinning a message that is already pinned leaves its place and its expiry as they were, even
    // if other minutes are given.
    if (!contains(pins.list, event_id)) {
      // Expired pins are already gone from the list and take up no room: with 19 active another
      // fits, with 20 it is refused.
      if (pins.list.size() >= kPinLimit) {
        fail("pin limit");
      }
      // The returned record is not needed here; the call is made because it fails for a message
      // that may not be pinned.
      co_await resolve_pinned_event(session, room_id, event_id);
      const json& minutes = path(request, {"minutes"});
      // A non-negative integer must be one of the listed durations: 60 gives now plus 3,600,000
      // ms, while 0 or 61 is refused. A missing, negative or non-integer value pins without an
      // end.
      if (is_non_negative_integer(minutes)) {
        const auto value = matrix::util::as_int64(minutes);
        if (!value ||
            std::find(kPinMinutes.begin(), kPinMinutes.end(), *value) == kPinMinutes.end()) {
          fail("invalid request");
        }
        pins.expiry[event_id] =
            now_millis() + static_cast<std::uint64_t>(*value) * kMillisPerMinute;
      } else {
        // An earlier pin of this message that ran out may have left its time behind, and the new
        // pin would inherit it.
        pins.expiry.erase(event_id);
      }
      pins.list.push_back(event_id);
    }
  } else if (pinned.is_boolean()) {
    std::erase(pins.list, event_id);
  }
  // Rebuilt from the final list, so times of unpinned and expired messages are not written back.
  json expiry = json::object();
  for (auto it = pins.expiry.begin(); it != pins.expiry.end(); ++it) {
    if (contains(pins.list, it.key())) {
      expiry[it.key()] = it.value();
    }
  }
  json content = json::object();
  content["app.kiv.pin_expiry"] = std::move(expiry);
  content["pinned"] = pins.list;
  co_await session.client->send_state(room_id, "m.room.pinned_events", "", std::move(content));
  co_return json(nullptr);
}

asio::awaitable<json> group_pinned_message(WorkerSession& session, const std::string& room_id,
                                           const json& request) {
  const std::string event_id = event_param(request);
  const Pins pins = co_await read_pins(session, room_id);
  // Checked against the active pins, so this operation does not serve arbitrary events, nor a
  // message whose pin has run out.
  if (!contains(pins.list, event_id)) {
    fail("invalid pinned message");
  }
  co_return co_await resolve_pinned_event(session, room_id, event_id);
}

}  // namespace kiv::worker
