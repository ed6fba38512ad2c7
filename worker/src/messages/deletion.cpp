/*
 * Deletes single messages by redaction, and clears a direct chat by sending a marker event instead
 * of redacting its messages. The marker refers to the room's create event, and the lookup finds it
 * again by paging through the references to that same event. Both sides turn the event into the
 * answer with clear_marker, so relation type, anchor and content have to stay in step between
 * them.
 */
#include "messages/deletion.hpp"

#include "messages/records.hpp"
#include "messages/room_send.hpp"
#include "protocol/failure.hpp"
#include "rooms/create_event.hpp"
#include "router/session_router.hpp"
#include "servers/channel_ids.hpp"
#include "servers/room_kinds.hpp"
#include "servers/send_rules.hpp"
#include "session/params.hpp"
#include "util/identifiers.hpp"

namespace kiv::worker {
namespace {

using matrix::client::Arrival;
using matrix::client::EncryptionState;
using matrix::client::Membership;

// The channel of a server message: a text channel id, else none ("general").
std::optional<std::string> message_channel(const json& event) {
  const json& channel = path(event, {"content", "app.kiv.channel"});
  if (channel.is_string() && is_text_channel_id(channel.get_ref<const std::string&>())) {
    return channel.get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// Builds the redaction's reason. Untagged gives no reason at all, while tagged without a channel
// gives "app.kiv.channel:general".
std::optional<std::string> channel_tag(bool tagged, const std::optional<std::string>& channel) {
  if (!tagged) {
    return std::nullopt;
  }
  return "app.kiv.channel:" + channel.value_or("general");
}

asio::awaitable<json> delete_message(WorkerSession& session, const json& request) {
  auto& client = *session.client;
  const std::string room_id = room_param(session, request);
  if (client.membership(room_id) != Membership::joined ||
      client.encryption_state(room_id) != EncryptionState::on) {
    fail("unencrypted");
  }
  const std::string target_id = matrix::util::EventId::parse(str_param(request, "event")).str();
  std::optional<std::string> reason;
  // Only in a server room is the message fetched before the redaction, as its channel is needed
  // there; elsewhere the redaction goes out without a reason.
  if (is_server_room(client, room_id)) {
    const matrix::client::TimelineEvent target = co_await client.event(room_id, target_id);
    const std::optional<std::string> target_channel = message_channel(target.event);
    const auto it = request.find("channel");
    if (it != request.end() && it->is_string()) {
      const std::optional<std::string> asked =
          co_await text_channel_param(session, room_id, request);
      // The request's channel is optional, but when given it must be the one the message carries.
      // Two empty optionals compare equal, so a message without a channel matches a request that
      // resolves to none.
      if (asked != target_channel) {
        fail("invalid message");
      }
    }
    // The channel is only known from decrypted content. Tagging an undecrypted message would label
    // it "general" without evidence, so it gets no reason.
    reason = channel_tag(target.arrival == Arrival::decrypted, target_channel);
  }
  co_await client.redact(room_id, target_id, reason);
  co_return nullptr;
}

asio::awaitable<json> clear_direct_history(WorkerSession& session, const json& request) {
  auto& client = *session.client;
  const std::string room_id = room_param(session, request);
  if (is_group_room(client, room_id)) {
    fail("group permission");
  }
  co_await send_room_event(session, room_id);
  // A Matrix room has exactly one create event, which makes it a fixed anchor: the marker can be
  // found later without storing its id anywhere.
  const std::string create_id = room_create_event_id(client, room_id);
  const auto hide = request.find("hide");
  json content = {{"msgtype", "app.kiv.clear_history"},
                  {"body", ""},
                  {"hide", hide != request.end() && hide->is_boolean() && hide->get<bool>()},
                  {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", create_id}}}};
  const std::string marker_id =
      co_await client.send_message(room_id, "m.room.message", std::move(content));
  // The answer carries the server's time of the marker, so read it back.
  const matrix::client::TimelineEvent sent = co_await client.event(room_id, marker_id);
  // By now the marker is in the room, so a failure here or below reports a problem with reading it
  // back, not that nothing was sent.
  if (sent.arrival != Arrival::decrypted) {
    fail("unencrypted");
  }
  std::optional<json> marker = clear_marker(sent.event);
  if (!marker) {
    fail("invalid message");
  }
  co_return std::move(*marker);
}

asio::awaitable<json> latest_clear_marker(WorkerSession& session, const json& request) {
  auto& client = *session.client;
  const std::string room_id = room_param(session, request);
  if (is_group_room(client, room_id) || client.membership(room_id) != Membership::joined) {
    fail("group unavailable");
  }
  const std::string create_id = room_create_event_id(client, room_id);
  std::optional<std::string> from;
  // Walks the pages until a marker turns up and answers the first one met, so getting the latest
  // depends on relations listing newer events first.
  for (;;) {
    const matrix::client::RelationsPage page =
        co_await client.relations(room_id, create_id, "m.reference", from, kClearMarkerPageSize);
    for (const auto& te : page.chunk) {
      // Events that did not arrive decrypted cannot act as a marker and are passed over.
      if (te.arrival != Arrival::decrypted) {
        continue;
      }
      if (std::optional<json> marker = clear_marker(te.event)) {
        co_return std::move(*marker);
      }
    }
    // Without a next token the references are exhausted; null then means that no marker was found.
    if (!page.next_batch) {
      co_return nullptr;
    }
    from = page.next_batch;
  }
}

}  // namespace kiv::worker
