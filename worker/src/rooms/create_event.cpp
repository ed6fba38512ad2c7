/*
 * Finds the room's create event in the client's stored state and passes its id through
 * EventId::parse; an event without a string id fails just like a missing event.
 */
#include "rooms/create_event.hpp"

#include "client/client.hpp"
#include "protocol/failure.hpp"
#include "util/identifiers.hpp"

namespace kiv::worker {

std::string room_create_event_id(matrix::client::Client& client, std::string_view room_id) {
  const auto stored = client.state_event(room_id, "m.room.create", "");
  if (!stored || stored->stripped) {
    fail("group unavailable");
  }
  const std::string* id = matrix::util::string_member(stored->event, "event_id");
  if (!id) {
    fail("group unavailable");
  }
  return matrix::util::EventId::parse(*id).str();
}

}  // namespace kiv::worker
