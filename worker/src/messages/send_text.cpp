/*
 * Turns one request into a text message, an edit or a reply, and sends it. The room gate runs
 * first, then the channel and the body are checked, and the content is built up in steps: base or
 * relation, mentions, channel, GIF. Earlier steps must stay earlier, because an edit replaces the
 * whole content object. After sending, the event id is used to verify the encryption and is then
 * returned.
 */
#include "messages/send_text.hpp"

#include "messages/after_send.hpp"
#include "messages/mentions.hpp"
#include "messages/records.hpp"
#include "messages/room_send.hpp"
#include "protocol/failure.hpp"
#include "router/session_router.hpp"
#include "servers/room_kinds.hpp"
#include "servers/send_rules.hpp"
#include "session/homeserver_request.hpp"
#include "session/params.hpp"
#include "util/identifiers.hpp"
#include "util/unicode.hpp"

namespace kiv::worker {
namespace {

using matrix::client::Arrival;
using matrix::client::TimelineEvent;

// The text channel a message names; none for the room's own stream.
std::optional<std::string> channel_of(const json& event) {
  // A channel value that is not a string counts as no channel.
  const json& channel = path(event, {"content", "app.kiv.channel"});
  return channel.is_string() ? std::optional<std::string>(channel.get<std::string>())
                             : std::nullopt;
}

bool is_replacement(const json& event) {
  const json& rel = path(event, {"content", "m.relates_to", "rel_type"});
  return rel.is_string() && rel == "m.replace";
}

// An edit cannot itself be edited; the request must name the original message. Two absent channels
// compare as equal, so messages in the room's own stream qualify, while an unknown own id makes
// every target uneditable.
bool is_editable(const TimelineEvent& target, const std::optional<std::string>& own,
                 const std::optional<std::string>& channel) {
  const json& event = target.event;
  const json& sender = path(event, {"sender"});
  return target.arrival == Arrival::decrypted && own && sender.is_string() && sender == *own &&
         is_text_message(event) && channel_of(event) == channel &&
         path(event, {"content", "body"}).is_string() && !is_replacement(event);
}

std::vector<matrix::client::Member> joined_members(matrix::client::Client& client,
                                                   const std::string& room_id) {
  std::vector<matrix::client::Member> joined;
  for (auto& m : client.members(room_id)) {
    if (m.membership == "join") {
      joined.push_back(std::move(m));
    }
  }
  return joined;
}

// Members of the roles the body names, when the sender may mention roles.
asio::awaitable<std::set<std::string>> role_members(WorkerSession& session, std::string room_id,
                                                    std::string body, std::string own) {
  std::set<std::string> members;
  auto& client = *session.client;
  // The tests that need no request come first, so the roles are fetched only for a server room and
  // a body that names a role.
  if (!is_server_room(client, room_id) || !has_role_mention(body)) {
    co_return members;
  }
  const matrix::client::PowerLevels levels = client.power_levels(room_id);
  const auto required = levels.events.find("app.kiv.role_mention");
  // Without an entry for role mentions level 100 is needed: a sender at 50 is then ignored, but
  // passes if the entry says 50.
  const std::int64_t needed = required == levels.events.end() ? 100 : required->second;
  if (levels.user_level(own) < needed) {
    co_return members;  // role mentions are dropped, the message still goes out
  }
  std::vector<std::string> segments{"state", "app.kiv.server_roles"};
  const std::optional<json> roles =
      co_await fetch_room_resource(session, room_id, std::move(segments));
  if (roles) {
    members = collect_role_members(*roles, role_mention_slugs(body));
  }
  co_return members;
}

}  // namespace

// The request is a reference still read after several waits, so the caller must keep it alive
// until this has finished.
asio::awaitable<json> send_message(WorkerSession& session, const json& request) {
  auto& client = *session.client;
  const std::string room_id = room_param(session, request);
  co_await send_room_event(session, room_id);
  const std::optional<std::string> channel = co_await text_channel_param(session, room_id, request);

  const std::string& body = str_param(request, "body");
  // The limit counts Unicode characters, not bytes: é is two bytes in UTF-8 but counts as one.
  // Exactly kMaxBodyCharacters still passes.
  const std::optional<std::size_t> length = matrix::util::scalar_count(body);
  if (!length || *length == 0 || *length > kMaxBodyCharacters) {
    fail("invalid message");
  }
  const std::string& txn = str_param(request, "txn");

  json content = {{"msgtype", "m.text"}, {"body", body}};
  const std::string* edit_of = string_member(request, "editOf");
  // When a request holds both editOf and replyTo, the edit wins and replyTo is ignored.
  if (edit_of) {
    const auto target_id = matrix::util::EventId::try_parse(*edit_of);
    if (!target_id) {
      fail("invalid edit target");
    }
    const TimelineEvent target = co_await client.event(room_id, target_id->str());
    if (!is_editable(target, client.user_id(), channel)) {
      fail("invalid edit target");
    }
    // For the body "hi" the outer text is "* hi", shown by apps that do not understand edits,
    // while m.new_content holds the plain "hi".
    content = {{"msgtype", "m.text"},
               {"body", "* " + body},
               {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}},
               {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target_id->str()}}}};
  } else if (const std::string* reply_to = string_member(request, "replyTo")) {
    const auto target_id = matrix::util::EventId::try_parse(*reply_to);
    if (!target_id) {
      fail("invalid message");
    }
    // In other rooms the target is not fetched; only the form of its id is checked.
    if (is_server_room(client, room_id)) {
      // In a server the answered message must be of the same channel.
      const TimelineEvent target = co_await client.event(room_id, target_id->str());
      // An unreadable target is refused because its channel cannot be compared.
      if (target.arrival != Arrival::decrypted || channel_of(target.event) != channel) {
        fail("invalid message");
      }
    }
    content["m.relates_to"] = {{"m.in_reply_to", {{"event_id", target_id->str()}}}};
  }

  // A body without an at sign gets no m.mentions member at all.
  if (contains_at_sign(body)) {
    const std::vector<matrix::client::Member> joined = joined_members(client, room_id);
    const std::optional<std::string> own = client.user_id();
    if (!own) {
      fail("missing account");
    }
    const std::set<std::string> by_role = co_await role_members(session, room_id, body, *own);
    const json mentions = {{"user_ids", collect_mentioned_members(body, joined, *own, by_role)}};
    // An edit carries its mentions next to the new body they were read from.
    if (edit_of) {
      content["m.new_content"]["m.mentions"] = mentions;
    } else {
      content["m.mentions"] = mentions;
    }
  }

  const auto gif_it = request.find("gif");
  // A gif value that is no object, or that gif_record rejects, is dropped and the text still goes
  // out. Only an accepted GIF makes an edit fail.
  const std::optional<json> gif =
      gif_it != request.end() && gif_it->is_object() ? gif_record(*gif_it) : std::nullopt;
  // Edits are marked too, at the top level of the content, where channel_of looks.
  if (channel) {
    content["app.kiv.channel"] = *channel;
  }
  if (gif) {
    if (edit_of) {
      fail("invalid message");
    }
    content["app.kiv.klipy_gif"] = *gif;
  }

  const std::string event_id =
      co_await client.send_message(room_id, "m.room.message", std::move(content), txn);
  // This needs the id of the sent event, so a failure here is reported after the message has
  // already gone out.
  co_await verify_sent_encrypted(session, room_id, event_id);
  co_return json(event_id);
}

}  // namespace kiv::worker
