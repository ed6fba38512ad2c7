#pragma once
// Rooms: event storage, state, membership and power levels, shared by the
// client endpoints, the control API and the service endpoints.
#include "state.hpp"

namespace kiv::testserver {

std::string new_event_id(State& state);
Room& require_room(State& state, const std::string& room_id);

// Appends an event (with "type", "sender", "content" and maybe "state_key"),
// fills in ids and time, updates the room's state and wakes long polls.
StoredEvent& append_event(State& state, Room& room, json event, const std::string& txn_id = "",
                          const std::string& txn_device = "");

std::string membership(const Room& room, const std::string& user_id);
const StoredEvent* state_event(const Room& room, const std::string& type,
                               const std::string& key = "");
json state_content(const Room& room, const std::string& type, const std::string& key = "");
bool is_creator(const Room& room, const std::string& user_id);
// A creator of a version 12 room stands above every level.
int64_t power_level(const Room& room, const std::string& user_id);
int64_t level_for(const Room& room, const std::string& field, int64_t fallback);
int64_t required_level(const Room& room, const std::string& type, bool is_state);
void check_can_send(const Room& room, const std::string& user_id, const std::string& type,
                    bool is_state);
void check_joined(const Room& room, const std::string& user_id);
// Membership ever held: joined now, or left or banned later (may read history).
bool may_read(const Room& room, const std::string& user_id);

// Client format: the event with its "unsigned" block for this viewer.
json client_event(const Room& room, const StoredEvent& stored, const std::string& viewer_device);
json stripped_state(const Room& room, const std::string& invitee);

Room& create_room(State& state, User& creator, const json& body);
StoredEvent& set_membership(State& state, Room& room, const std::string& sender,
                            const std::string& target, const std::string& membership,
                            const json& extra = json::object());
void join_room(State& state, Room& room, const std::string& user_id);
void invite_user(State& state, Room& room, const std::string& sender, const std::string& target,
                 const std::string& reason);
void kick_or_ban(State& state, Room& room, const std::string& sender, const std::string& target,
                 const std::string& membership, const std::string& reason);
StoredEvent& redact_event(State& state, Room& room, const std::string& sender,
                          const std::string& event_id, const json& reason,
                          const std::string& txn_id, const std::string& txn_device);
std::vector<std::string> rooms_of(const State& state, const std::string& user_id,
                                  const std::string& membership_wanted = "join");

}  // namespace kiv::testserver

namespace kiv::testserver {
// Queues to-device messages {user: {device|"*": content}} for delivery by sync.
void queue_to_device(State& state, const std::string& sender, const std::string& type,
                     const json& messages);
}  // namespace kiv::testserver
