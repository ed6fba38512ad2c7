// The passes of one sync over its to-device events and new timeline events.
#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "rooms/introductions.hpp"
#include "servers/room_helpers.hpp"
#include "servers/room_kinds.hpp"
#include "sync/sync_chats.hpp"
#include "util/identifiers.hpp"
#include "util/unicode.hpp"

#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

namespace kiv::worker {
namespace {

using matrix::client::Arrival;
using matrix::client::TimelineEvent;

std::uint64_t timestamp_or_zero(const json& event) {
  return as_uint64(path(event, {"origin_server_ts"})).value_or(0);
}

std::string cut(std::string_view text, std::size_t chars) {
  if (!matrix::util::is_valid_utf8(text)) {
    return std::string();
  }
  return std::string(matrix::util::prefix_scalars(text, chars));
}

// Who may send call signals and clear markers into a one-to-one room: the own
// user and the one partner joined with them.
std::set<std::string> direct_senders(matrix::client::Client& client, std::string_view room_id,
                                     const std::string& own) {
  std::set<std::string> allowed{own};
  std::vector<std::string> others;
  for (const auto& m : client.members(room_id)) {
    if (m.membership == "join" && m.user_id != own) {
      others.push_back(m.user_id);
    }
  }
  if (others.size() == 1) {
    allowed.insert(others.front());
  }
  return allowed;
}

struct Aggregate {
  std::uint64_t count = 0, latest = 0, first = 0, mentions = 0, first_mention = 0;
  json event = nullptr, author = nullptr, text = nullptr;
};

}  // namespace

void store_received_introductions(WorkerSession& session,
                                  const matrix::client::SyncResult& result) {
  auto& client = *session.client;
  for (const json& event : result.to_device) {
    // Only what the crypto machine decrypted carries its Olm record; its
    // "sender" is then the sender the machine verified.
    const json& olm = path(event, {"kiv_olm"});
    if (!olm.is_object() || !string_member(olm, "sender_key")) {
      continue;
    }
    const std::string* type = string_member(event, "type");
    const std::string* sender = string_member(event, "sender");
    const std::string* room = string_member(path(event, {"content"}), "room");
    const std::string* body = string_member(path(event, {"content"}), "body");
    if (!type || *type != "com.kivchat.introduction" || !sender || !room || !body ||
        !valid_introduction_text(*body) || !matrix::util::RoomId::try_parse(*room) ||
        !client.room(*room)) {
      continue;
    }
    const auto inviter = client.inviter(*room);
    if (!inviter || inviter->user_id != *sender) {
      continue;
    }
    store_introduction(session.directory, *room, Introduction{*sender, *body}, /*bounded=*/true);
  }
}

void event_pass(WorkerSession& session, const matrix::client::SyncResult& result,
                SyncDelta& delta) {
  auto& client = *session.client;
  const std::string own = client.user_id().value_or("");
  std::set<std::pair<std::string, std::string>> deleted_seen;
  for (const auto& room : result.joined) {
    const bool direct = client.room(room.room_id) && !is_group_room(client, room.room_id);
    std::optional<std::set<std::string>> allowed;
    for (const TimelineEvent& te : room.timeline) {
      const json& event = te.event;
      if (!event.is_object()) {
        continue;
      }
      const bool decrypted = te.arrival == Arrival::decrypted;
      const json& content = path(event, {"content"});
      const std::string* sender = string_member(event, "sender");
      const auto from_partner = [&] {
        if (!allowed) {
          allowed = direct_senders(client, room.room_id, own);
        }
        return sender && allowed->count(*sender) > 0;
      };
      if (direct && decrypted) {
        const std::string* msgtype = string_member(content, "msgtype");
        const std::string* recipient = string_member(content, "recipient");
        const std::string* call = string_member(content, "call");
        if (msgtype && *msgtype == "app.kiv.call" && recipient && !own.empty() &&
            *recipient == own && call && is_call_key(*call) && from_partner()) {
          json item = json::object();
          item["action"] = path(content, {"action"});
          item["call"] = *call;
          item["kind"] = path(content, {"kind"});
          item["room"] = room.room_id;
          item["sender"] = path(event, {"sender"});
          item["timestamp"] = path(event, {"origin_server_ts"});
          delta.calls.push_back(std::move(item));
        }
      }
      if (const auto target = redaction_target(event);
          target && deleted_seen.insert({room.room_id, *target}).second) {
        delta.deleted.push_back(json{{"event", *target}, {"room", room.room_id}});
      }
      if (direct && decrypted) {
        if (auto marker = clear_marker(event); marker && from_partner()) {
          (*marker)["room"] = room.room_id;
          delta.cleared.push_back(std::move(*marker));
        }
      }
    }
  }
}

void incoming_pass(WorkerSession& session, const matrix::client::SyncResult& result,
                   SyncDelta& delta) {
  auto& client = *session.client;
  const auto own_id = client.user_id();
  if (!own_id) {
    fail("missing account");
  }
  const std::string& own = *own_id;
  for (const auto& room : result.joined) {
    if (!client.room(room.room_id) ||
        client.encryption_state(room.room_id) != matrix::client::EncryptionState::on) {
      continue;
    }
    // Keyed by channel (none first, then ids in byte order), then routeKnown.
    std::map<std::pair<std::optional<std::string>, bool>, Aggregate> table;
    for (const TimelineEvent& te : room.timeline) {
      const json& event = te.event;
      const bool decrypted = te.arrival == Arrival::decrypted;
      if (!event.is_object() || !counts_as_incoming(event, own, decrypted)) {
        continue;
      }
      const std::string* channel_text = string_member(path(event, {"content"}), "app.kiv.channel");
      std::optional<std::string> channel;
      if (channel_text && is_text_channel_id(*channel_text)) {
        channel = *channel_text;
      }
      const std::string* type = string_member(event, "type");
      const bool route_known = !(type && *type == "m.room.encrypted");
      Aggregate& agg = table[{channel, route_known}];
      agg.count += 1;
      const std::uint64_t ts = timestamp_or_zero(event);
      if (mentions_you(event, own)) {
        agg.mentions += 1;
        if (agg.first_mention == 0 || (ts != 0 && ts < agg.first_mention)) {
          agg.first_mention = ts;
        }
      }
      if (ts >= agg.latest) {
        agg.latest = ts;
        agg.event =
            path(event, {"event_id"}).is_string() ? path(event, {"event_id"}) : json(nullptr);
        const std::string* sender = string_member(event, "sender");
        agg.author = decrypted && sender ? json(*sender) : json(nullptr);
        const std::string* body = string_member(path(event, {"content"}), "body");
        agg.text = !agg.author.is_null() && is_text_message(event) && body ? json(cut(*body, 120))
                                                                           : json(nullptr);
      }
      if (agg.first == 0 || (ts != 0 && ts < agg.first)) {
        agg.first = ts;
      }
    }
    if (const auto extra = delta.uncounted.find(room.room_id); extra != delta.uncounted.end()) {
      // Messages the back-fill could not reach: counted, with nothing to show.
      table[{std::nullopt, true}].count += static_cast<std::uint64_t>(extra->second);
    }
    for (auto& [key, agg] : table) {
      json item = json::object();
      item["channel"] = key.first ? json(*key.first) : json(nullptr);
      item["count"] = agg.count;
      item["event"] = std::move(agg.event);
      item["first"] = agg.first;
      item["firstMention"] = agg.first_mention;
      item["latest"] = agg.latest;
      item["mentions"] = agg.mentions;
      item["previewAuthor"] = std::move(agg.author);
      item["previewText"] = std::move(agg.text);
      item["room"] = room.room_id;
      item["routeKnown"] = key.second;
      delta.incoming.push_back(std::move(item));
    }
  }
}

std::string preview_text(const json& event) {
  const json& content = path(event, {"content"});
  const std::string* msgtype = string_member(content, "msgtype");
  if (msgtype) {
    if (*msgtype == "m.file") return "Файл";
    if (*msgtype == "m.image") return "Фото";
    if (*msgtype == "m.video") return "Видео";
    if (*msgtype == "m.audio") return "Аудио";
  }
  if (path(content, {"app.kiv.klipy_gif"}).is_object()) return "GIF";
  if (const std::string* body = string_member(content, "body")) return *body;
  return "Сообщение";
}

void activity_pass(const matrix::client::SyncResult& result, SyncDelta& delta) {
  for (const auto& room : result.joined) {
    std::uint64_t activity = 0;
    json preview = nullptr;
    for (const TimelineEvent& te : room.timeline) {
      const json& event = te.event;
      if (!event.is_object()) {
        continue;
      }
      const auto ts = as_uint64(path(event, {"origin_server_ts"}));
      if (!ts) {
        continue;
      }
      const std::string* rel = string_member(path(event, {"content", "m.relates_to"}), "rel_type");
      if ((rel && *rel == "m.replace") ||
          !path(event, {"unsigned", "redacted_because"}).is_null()) {
        continue;
      }
      const bool candidate = attachment_content(event) != nullptr || is_text_message(event);
      const std::string* type = string_member(event, "type");
      const bool undecrypted_message =
          type && *type == "m.room.encrypted" && path(event, {"content", "m.relates_to"}).is_null();
      if (candidate || undecrypted_message) {
        activity = std::max(activity, *ts);
      }
      const std::string* id = string_member(event, "event_id");
      if (candidate && te.arrival == Arrival::decrypted && id &&
          (preview.is_null() || *ts >= preview["time"].get<std::uint64_t>())) {
        preview = json{{"id", *id}, {"text", cut(preview_text(event), 160)}, {"time", *ts}};
      }
    }
    if (activity != 0) {
      delta.activity[room.room_id] = activity;
    }
    if (!preview.is_null()) {
      delta.previews[room.room_id] = std::move(preview);
    }
  }
  // Messages whose key came later give the preview they could not give then;
  // the app keeps a newer one it has.
  for (const auto& [room_id, te] : result.decrypted_later) {
    const json& event = te.event;
    const auto ts = as_uint64(path(event, {"origin_server_ts"}));
    const std::string* id = string_member(event, "event_id");
    const std::string* rel = string_member(path(event, {"content", "m.relates_to"}), "rel_type");
    if (!ts || !id || (rel && *rel == "m.replace") ||
        !path(event, {"unsigned", "redacted_because"}).is_null() ||
        !(attachment_content(event) != nullptr || is_text_message(event))) {
      continue;
    }
    const auto known = delta.previews.find(room_id);
    if (known == delta.previews.end() || *ts >= (*known)["time"].get<std::uint64_t>()) {
      delta.previews[room_id] =
          json{{"id", *id}, {"text", cut(preview_text(event), 160)}, {"time", *ts}};
    }
  }
}

namespace {

void add_categories(WorkerSession& session, const std::vector<const json*>& rooms, json& incoming) {
  if (incoming.empty()) {
    return;
  }
  auto& client = *session.client;
  std::unordered_map<std::string_view, const json*> by_id;
  by_id.reserve(rooms.size());
  for (const json* r : rooms) {
    by_id.emplace((*r)["id"].get_ref<const std::string&>(), r);  // the first entry of an id wins
  }
  for (json& item : incoming) {
    const auto found = by_id.find(item["room"].get_ref<const std::string&>());
    if (found == by_id.end()) {
      continue;
    }
    const json* entry = found->second;
    json server;
    json channel;
    if ((*entry)["server"].get<bool>()) {
      server = (*entry)["id"];
      channel = item["channel"].is_string() ? item["channel"] : json("general");
    } else {
      server = (*entry)["parent"];
      channel = (*entry)["serverChannel"];
    }
    if (!server.is_string() || !channel.is_string()) {
      continue;
    }
    const std::string& server_id = server.get_ref<const std::string&>();
    if (!matrix::util::RoomId::try_parse(server_id) || !client.room(server_id)) {
      continue;
    }
    try {
      const auto stored =
          client.state_event(server_id, "app.kiv.text_channel", channel.get<std::string>());
      if (!stored) {
        continue;
      }
      const json& content = path(stored->event, {"content"});
      if (!content.is_object()) {
        continue;
      }
      if (!is_live_entry(&content)) {
        continue;
      }
      item["category"] = path(content, {"category"});
    } catch (const std::exception&) {
      // A failed read leaves the item as it is.
    }
  }
}

}  // namespace

void add_categories(WorkerSession& session, const RoomEntryList& rooms, json& incoming) {
  std::vector<const json*> list;
  list.reserve(rooms.size());
  for (const auto& r : rooms) list.push_back(r.get());
  add_categories(session, list, incoming);
}

void add_categories(WorkerSession& session, const json& rooms, json& incoming) {
  std::vector<const json*> list;
  list.reserve(rooms.size());
  for (const json& r : rooms) list.push_back(&r);
  add_categories(session, list, incoming);
}

}  // namespace kiv::worker
