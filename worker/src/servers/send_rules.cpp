/*
 * Holds the decisions made before a message goes out: the channel it is meant for, the room whose
 * mutes apply, whether a mute still runs and whether a member list is covered by another.
 * text_channel_param asks the homeserver and fails on a channel that cannot take the message. The
 * rest work on the client's store or on their arguments, and answer with a value instead of
 * failing.
 */
#include "servers/send_rules.hpp"

#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "servers/channel_ids.hpp"
#include "servers/room_helpers.hpp"
#include "servers/room_kinds.hpp"
#include "session/homeserver_request.hpp"

namespace kiv::worker {

asio::awaitable<std::optional<std::string>> text_channel_param(WorkerSession& session,
                                                               std::string room_id,
                                                               const json& request) {
  const auto it = request.find("channel");
  if (it == request.end() || !it->is_string() || it->get_ref<const std::string&>() == "general") {
    co_return std::nullopt;
  }
  const std::string channel = it->get_ref<const std::string&>();
  // Both tests are local and run first, so a malformed id or a room that is no server costs no
  // request.
  if (!is_server_room(*session.client, room_id) || !is_text_channel_id(channel)) {
    fail("group unavailable");
  }
  // The homeserver's state, not the store: a channel removed on another
  // device must stop taking messages at once.
  std::vector<std::string> segments{"state", "app.kiv.text_channel", channel};
  const std::optional<json> content =
      co_await fetch_room_resource(session, room_id, std::move(segments));
  if (!content || !content->is_object()) {
    fail("group unavailable");
  }
  // An entry with "childRoom" stands for a private channel, which has a room of its own; its
  // messages do not belong in the server room.
  if (!path(*content, {"childRoom"}).is_null() || !is_live_entry(content)) {
    fail("group unavailable");
  }
  co_return channel;
}

std::optional<std::string> mute_room_of(matrix::client::Client& client,
                                        const std::string& room_id) {
  if (is_server_room(client, room_id)) {
    return room_id;
  }
  if (!is_private_text_channel(client, room_id)) {
    return std::nullopt;
  }
  const std::optional<json> create = room_create_content(client, room_id);
  if (!create) {
    return std::nullopt;
  }
  const json& parent = path(*create, {"app.kiv.parent"});
  // The parent is named by the child room's creation content, so it may be a room this client does
  // not have; then there are no mutes to look up.
  if (!parent.is_string() || !client.room(parent.get_ref<const std::string&>())) {
    return std::nullopt;
  }
  return parent.get<std::string>();
}

bool mute_is_running(const json& content, std::uint64_t now_ms) {
  // A mute without a readable end is not running. With "until" 5000 it holds at 4999 and is over
  // at 5000.
  const auto until = as_uint64(path(content, {"until"}));
  return until && now_ms < *until;
}

// The check goes one way: users in `joined` who are missing from `members` do not make it false,
// and an empty member list passes.
bool all_members_in_set(const std::vector<matrix::client::Member>& members, const json& joined) {
  if (!joined.is_object()) {
    return false;
  }
  for (const auto& m : members) {
    if (!joined.contains(m.user_id)) {
      return false;
    }
  }
  return true;
}

std::string localpart_of(const std::string& user_id) {
  if (user_id.empty() || user_id[0] != '@') {
    return {};
  }
  const auto colon = user_id.find(':');
  // For "@bob:host" the colon is at 4, so three characters are taken from index 1. Without a colon
  // the rest of the text is returned.
  return user_id.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
}

}  // namespace kiv::worker
