/*
 * Sends reactions and call steps as room messages with custom msgtypes, which history_record later
 * turns back into records. Both requests resolve the room and await send_room_event first, then
 * check their parameters, and call send_message last, so a bad value means that no such message
 * goes out. The body stays empty and the meaning sits in separate keys.
 */
#include "messages/reactions.hpp"

#include "messages/records.hpp"
#include "messages/room_send.hpp"
#include "protocol/failure.hpp"
#include "rooms/direct_peer.hpp"
#include "router/session_router.hpp"
#include "servers/channel_ids.hpp"
#include "servers/room_kinds.hpp"
#include "servers/send_rules.hpp"
#include "session/params.hpp"
#include "util/identifiers.hpp"

#include <algorithm>
#include <array>

namespace kiv::worker {
namespace {

// Compared byte for byte: the heart carries its variation selector.
constexpr std::array<std::string_view, 6> kReactions = {
    "\xF0\x9F\x91\x8D",          // thumbs up
    "\xE2\x9D\xA4\xEF\xB8\x8F",  // red heart with U+FE0F
    "\xF0\x9F\x98\x82",          // tears of joy
    "\xF0\x9F\x94\xA5",          // fire
    "\xF0\x9F\x98\xAE",          // open mouth
    "\xF0\x9F\x98\xA2",          // crying
};

constexpr std::array<std::string_view, 5> kCallActions = {"ring", "accept", "end", "decline",
                                                          "missed"};

// A tag that is not a string counts as none.
std::optional<std::string> channel_of(const json& event) {
  const json& channel = path(event, {"content", "app.kiv.channel"});
  return channel.is_string() ? std::optional<std::string>(channel.get<std::string>())
                             : std::nullopt;
}

}  // namespace

bool is_reaction_emoji(std::string_view text) {
  return std::find(kReactions.begin(), kReactions.end(), text) != kReactions.end();
}

std::optional<std::string> call_kind(const std::optional<std::string>& text) {
  return either_of(text, "audio", "video");
}

asio::awaitable<json> react_to_message(WorkerSession& session, const json& request) {
  auto& client = *session.client;
  const std::string room_id = room_param(session, request);
  co_await send_room_event(session, room_id);
  const std::optional<std::string> channel = co_await text_channel_param(session, room_id, request);
  const std::string target_id = matrix::util::EventId::parse(str_param(request, "event")).str();
  const std::string& emoji = str_param(request, "emoji");
  if (!is_reaction_emoji(emoji)) {
    fail("invalid message");
  }
  const matrix::client::TimelineEvent target = co_await client.event(room_id, target_id);
  // Comparing the optionals covers the untagged case too: two empty ones are equal, a tag against
  // none is not.
  if (target.arrival != matrix::client::Arrival::decrypted || channel_of(target.event) != channel) {
    fail("invalid message");
  }
  // history_record reads `target`, `emoji` and `active` back under these names, so they have to
  // change together.
  json content = {{"msgtype", "app.kiv.reaction"},
                  {"body", ""},
                  {"target", target_id},
                  {"emoji", emoji},
                  {"active", true_member(request, "active")}};
  if (channel) {
    content["app.kiv.channel"] = *channel;
  }
  co_await client.send_message(room_id, "m.room.message", std::move(content));
  co_return nullptr;
}

asio::awaitable<json> send_call_signal(WorkerSession& session, const json& request) {
  auto& client = *session.client;
  const std::string room_id = room_param(session, request);
  if (is_group_room(client, room_id)) {
    fail("group permission");  // calls are signalled in one-to-one chats only
  }
  co_await send_room_event(session, room_id);
  const std::string partner = joined_direct_peer(session, room_id);
  const std::string& call = str_param(request, "call");
  if (!is_call_key(call)) {
    fail("voice unavailable");
  }
  const std::string& action = str_param(request, "action");
  // After this check the last branches below can mean nothing but "end".
  if (std::find(kCallActions.begin(), kCallActions.end(), action) == kCallActions.end()) {
    fail("voice unavailable");
  }
  // An unknown or missing kind counts as audio, in line with history_record, which reads
  // everything but "video" as audio.
  const std::string kind = call_kind(owned_text(string_member(request, "kind"))).value_or("audio");
  const std::optional<std::string> own = client.user_id();
  if (!own) {
    fail("missing session");
  }

  json content = {{"msgtype", "app.kiv.call"}, {"body", ""},   {"call", call},
                  {"action", action},          {"kind", kind}, {"recipient", partner}};
  // The initiator follows from the action: whoever rings or reports a missed call started it,
  // whoever accepts or declines was called. "end" can come from either side, so the request has to
  // name one of the two; another id leaves the key out.
  if (action == "ring" || action == "missed") {
    content["initiator"] = *own;
  } else if (action == "accept" || action == "decline") {
    content["initiator"] = partner;
  } else if (const auto initiator =
                 either_of(owned_text(string_member(request, "initiator")), *own, partner)) {
    content["initiator"] = *initiator;
  }
  if (action == "end") {
    const auto it = request.find("duration");
    if (it != request.end()) {
      if (const auto seconds = as_uint64(*it)) {
        // Capped, not refused: 90000 becomes 86400. history_record turns a larger duration into
        // null, so an uncapped one would be lost to the reader.
        content["duration"] = std::min<std::uint64_t>(*seconds, kMaxCallSeconds);
      }
    }
  }
  co_await client.send_message(room_id, "m.room.message", std::move(content));
  co_return nullptr;
}

}  // namespace kiv::worker
