#pragma once

#include <string>
#include <string_view>

namespace kiv::matrix::client {
class Client;
}

namespace kiv::worker {

// The event id of the room's stored m.room.create event; "group unavailable"
// when only the stripped copy of an invitation is known, or none at all.
std::string room_create_event_id(matrix::client::Client& client, std::string_view room_id);

}  // namespace kiv::worker
