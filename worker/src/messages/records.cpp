/*
 * Translates raw timeline events into the flat JSON records of the worker's answers.
 * history_record is the way in for decrypted events: it filters by channel and hands the event to
 * the branch for its msgtype, while undecryptable_record covers events whose content could not be
 * read. Content is written by other clients, so the small readers at the top check the type of
 * what they find; a bad value gives none for the whole record or null for one member. Nothing is
 * stored between calls.
 */
#include "messages/records.hpp"

#include "servers/channel_ids.hpp"
#include "settings.hpp"
#include "util/identifiers.hpp"
#include "util/unicode.hpp"
#include "util/url.hpp"

#include <unicode/uchar.h>

namespace kiv::worker {
namespace {

// The pointer leads into `value` and is valid as long as that document lives unchanged.
const std::string* text_at(const json& value, std::initializer_list<std::string_view> keys) {
  const json& v = path(value, keys);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

json text_or_null(const json& value, std::initializer_list<std::string_view> keys) {
  const std::string* t = text_at(value, keys);
  return t ? json(*t) : json(nullptr);
}

bool text_equals(const json& value, std::initializer_list<std::string_view> keys,
                 std::string_view expected) {
  const std::string* t = text_at(value, keys);
  return t && *t == expected;
}

// Takes the whole event, where the helper of the same name in forward.cpp takes the content.
bool is_edit(const json& event) {
  return text_equals(event, {"content", "m.relates_to", "rel_type"}, "m.replace");
}

// id, sender and timestamp of a record, or none when one is missing.
std::optional<json> record_head(const json& event) {
  const std::string* id = text_at(event, {"event_id"});
  const std::string* sender = text_at(event, {"sender"});
  const auto ts = as_uint64(path(event, {"origin_server_ts"}));
  if (!id || !sender || !ts) {
    return std::nullopt;
  }
  json record = json::object();
  record["id"] = *id;
  record["sender"] = *sender;
  record["timestamp"] = *ts;
  return record;
}

// Sets all three keys on each call, with null where the content has nothing usable, so a reader
// need not test for their presence.
void add_forward_members(json& record, const json& content) {
  record["forwardedAuthor"] = text_or_null(content, {"app.kiv.forwarded", "author"});
  const auto origin = forwarded_origin(path(content, {"app.kiv.forwarded", "origin"}));
  record["forwardedOrigin"] = origin ? *origin : json(nullptr);
  record["replyTo"] = text_or_null(content, {"m.relates_to", "m.in_reply_to", "event_id"});
}

bool is_alphabetic_or_numeric(char32_t cp) {
  // ASCII is decided without a table lookup. Beyond it the Unicode alphabetic property or a number
  // category decides, so Cyrillic letters and signs such as "½" belong to a word.
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  const auto c = static_cast<UChar32>(cp);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// Folds A to Z and leaves other bytes as they are: "@Anna" equals "@anna", while "Я" and "я"
// differ.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Null for "ring", "accept" and unknown actions; history_record makes no record of those, so a
// call shows by how it ended.
const char* call_text(std::string_view action) {
  if (action == "end") return "Звонок завершён";
  if (action == "decline") return "Отклонённый звонок";
  if (action == "missed") return "Пропущенный звонок";
  return nullptr;
}

}  // namespace

bool is_text_message(const json& event) {
  return text_equals(event, {"type"}, "m.room.message") &&
         text_equals(event, {"content", "msgtype"}, "m.text");
}

// The result points into `event`. Needed are a readable size up to kMaxAttachmentBytes, one of the
// four media types, and a `file` object, which is where Matrix puts an encrypted attachment; one
// with a plain `url` alone is refused. Callers read msgtype and size without repeating these
// checks.
const json* attachment_content(const json& event) {
  const auto size = as_uint64(path(event, {"content", "info", "size"}));
  if (!size || !text_equals(event, {"type"}, "m.room.message")) {
    return nullptr;
  }
  const std::string* msgtype = text_at(event, {"content", "msgtype"});
  if (!msgtype || (*msgtype != "m.file" && *msgtype != "m.image" && *msgtype != "m.video" &&
                   *msgtype != "m.audio")) {
    return nullptr;
  }
  if (!path(event, {"content", "file"}).is_object() || *size > kMaxAttachmentBytes) {
    return nullptr;
  }
  return &path(event, {"content"});
}

// `decrypted` matters for readable types alone: an event still of type m.room.encrypted counts by
// its algorithm, as its real type cannot be told yet.
bool counts_as_incoming(const json& event, std::string_view own_user_id, bool decrypted) {
  const std::string* sender = text_at(event, {"sender"});
  if (!sender || *sender == own_user_id || !text_at(event, {"event_id"})) {
    return false;
  }
  // State events carry a state_key, even if an empty one, and do not count as messages.
  if (event.is_object() && event.contains("state_key")) {
    return false;
  }
  if (text_equals(event, {"type"}, "m.room.encrypted")) {
    return text_equals(event, {"content", "algorithm"}, "m.megolm.v1.aes-sha2");
  }
  // An edit changes an earlier message and must not raise the count again.
  if (!decrypted || is_edit(event)) {
    return false;
  }
  return is_text_message(event) || attachment_content(event) != nullptr;
}

// The first rule that applies decides: own and forwarded messages do not mention, an edit is
// judged by its new content, and a `user_ids` array overrules the text. With an empty array and
// the body "@anna" the answer for anna is false; without the array the body is searched.
bool mentions_you(const json& event, std::string_view own_user_id) {
  const std::string* sender = text_at(event, {"sender"});
  if (sender && *sender == own_user_id) {
    return false;
  }
  if (path(event, {"content", "app.kiv.forwarded"}).is_object()) {
    return false;
  }
  const json& content =
      is_edit(event) ? path(event, {"content", "m.new_content"}) : path(event, {"content"});
  const json& ids = path(content, {"m.mentions", "user_ids"});
  if (ids.is_array()) {
    for (const json& id : ids) {
      if (id.is_string() && id.get_ref<const std::string&>() == own_user_id) {
        return true;
      }
    }
    return false;
  }
  const std::string* body = text_at(content, {"body"});
  return body && body_mentions_user(*body, own_user_id);
}

// Cuts the body into pieces of letters, digits and a few id signs and compares whole pieces, so
// "mail@anna" does not name "@anna:host". For that id the colon is at 5, and substr(1, 4) gives
// the short form "@anna".
bool body_mentions_user(std::string_view body, std::string_view user_id) {
  if (user_id.empty()) {
    return false;
  }
  const auto colon = user_id.find(':');
  const std::string short_needle =
      "@" + std::string(colon == std::string_view::npos ? user_id.substr(1)
                                                        : user_id.substr(1, colon - 1));
  const auto matches = [&](std::string_view piece) {
    if (piece.empty()) {
      return false;
    }
    // A closing full stop is part of the piece, so "@Anna." is also tried as "@Anna". The
    // unstripped piece is tried too, for names that themselves end in a dot.
    std::string_view stripped = piece;
    while (!stripped.empty() && stripped.back() == '.') {
      stripped.remove_suffix(1);
    }
    for (std::string_view p : {piece, stripped}) {
      if (equals_ignoring_ascii_case(p, short_needle) || equals_ignoring_ascii_case(p, user_id)) {
        return true;
      }
    }
    return false;
  };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t at = i;
    const char32_t cp = matrix::util::next_code_point(body, i);
    const bool keeps = is_alphabetic_or_numeric(cp) || cp == '-' || cp == '.' || cp == ':' ||
                       cp == '=' || cp == '@' || cp == '_';
    // `at` is where the separator starts and `i` is already past it, so the piece ends before it
    // and the next begins after it. Two separators in a row give an empty piece, which matches
    // nothing.
    if (!keeps) {
      if (matches(body.substr(start, at - start))) {
        return true;
      }
      start = i;
    }
  }
  // The last piece has no separator after it and is compared here.
  return matches(body.substr(start));
}

std::optional<std::string> redaction_target(const json& event) {
  if (text_equals(event, {"type"}, "m.room.redaction")) {
    // Room version 11 moved `redacts` into the content, older rooms keep it at the top level, so
    // both places are read.
    if (const std::string* t = text_at(event, {"content", "redacts"})) return *t;
    if (const std::string* t = text_at(event, {"redacts"})) return *t;
    return std::nullopt;
  }
  // A message served with its redaction attached names its own id; history_answer merges this with
  // the entry from the redaction event.
  if (!path(event, {"unsigned", "redacted_because"}).is_null()) {
    if (const std::string* id = text_at(event, {"event_id"})) return *id;
  }
  return std::nullopt;
}

std::optional<json> clear_marker(const json& event) {
  if (!text_equals(event, {"type"}, "m.room.message") ||
      !text_equals(event, {"content", "msgtype"}, "app.kiv.clear_history")) {
    return std::nullopt;
  }
  // The marker reaches up to the timestamp of its own event; no time is taken from the content.
  const auto through = as_uint64(path(event, {"origin_server_ts"}));
  if (!through) {
    return std::nullopt;
  }
  const json& hide = path(event, {"content", "hide"});
  return json{{"hide", hide.is_boolean() ? hide.get<bool>() : false}, {"through", *through}};
}

// A link passes when it is plain: https, a listed host, no user, password, port, query or
// fragment, and a path ending in lower-case ".gif". The limit of 1024 is in bytes and applies
// before parsing.
std::optional<json> gif_record(const json& value) {
  const std::string* media = text_at(value, {"media"});
  if (!media || media->size() > 1024) {
    return std::nullopt;
  }
  const auto url = matrix::util::Url::try_parse(*media);
  if (!url || url->scheme() != "https" || !url->username().empty() || !url->password().empty() ||
      url->port() || !url->host() || !is_gif_file_host(*url->host()) || url->query() ||
      url->fragment()) {
    return std::nullopt;
  }
  const std::string p = url->path();
  // The size test comes first because the subtraction would wrap on a path shorter than four
  // bytes.
  if (p.size() < 4 || p.compare(p.size() - 4, 4, ".gif") != 0) {
    return std::nullopt;
  }
  json record = json::object();
  // The parsed form is passed on, so the link answered is the one that was checked.
  record["media"] = url->href();
  const std::string* source = text_at(value, {"source"});
  const auto count = source ? matrix::util::scalar_count(*source) : std::nullopt;
  // A source text over 160 Unicode scalars costs the text, not the GIF.
  record["source"] = source && count && *count <= 160 ? json(*source) : json(nullptr);
  return record;
}

std::optional<json> album_ref(const json& value) {
  const std::string* id = text_at(value, {"id"});
  const auto index = as_uint64(path(value, {"index"}));
  // Index 19 passes and 20 does not; the id needs 1 to 80 characters from the set tested below.
  if (!id || id->empty() || id->size() > 80 || !index || *index >= 20) {
    return std::nullopt;
  }
  for (char c : *id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) {
      return std::nullopt;
    }
  }
  return json{{"id", *id}, {"index", *index}};
}

std::optional<json> forwarded_origin(const json& value) {
  const std::string* room = text_at(value, {"room"});
  const std::string* event = text_at(value, {"event"});
  // Room and event must both parse, or there is no origin; a channel over 64 bytes is replaced by
  // null and the rest kept.
  if (!room || !event || !matrix::util::RoomId::try_parse(*room) ||
      !matrix::util::EventId::try_parse(*event)) {
    return std::nullopt;
  }
  const std::string* channel = text_at(value, {"channel"});
  return json{{"channel", channel && channel->size() <= 64 ? json(*channel) : json(nullptr)},
              {"event", *event},
              {"room", *room}};
}

std::optional<json> text_message_record(const json& event) {
  auto record = record_head(event);
  if (!record) {
    return std::nullopt;
  }
  const json& content = path(event, {"content"});
  // An edit gives a shorter record, the new body and `editOf`, without GIF or forward members. Its
  // outer body, a fallback for clients that do not know edits, is ignored.
  if (is_edit(event)) {
    const std::string* body = text_at(content, {"m.new_content", "body"});
    const std::string* target = text_at(content, {"m.relates_to", "event_id"});
    if (!text_equals(content, {"m.new_content", "msgtype"}, "m.text") || !body || !target) {
      return std::nullopt;
    }
    (*record)["body"] = *body;
    (*record)["editOf"] = *target;
    return record;
  }
  const std::string* body = text_at(content, {"body"});
  if (!body) {
    return std::nullopt;
  }
  (*record)["body"] = *body;
  const auto gif = gif_record(path(content, {"app.kiv.klipy_gif"}));
  (*record)["gif"] = gif ? *gif : json(nullptr);
  add_forward_members(*record, content);
  return record;
}

std::optional<json> attachment_message_record(const json& event) {
  const json* content = attachment_content(event);
  if (!content) {
    return std::nullopt;
  }
  // `body` stands in for the name when `filename` is missing; with neither there is no record.
  const std::string* name = text_at(*content, {"filename"});
  if (!name) {
    name = text_at(*content, {"body"});
  }
  if (!name) {
    return std::nullopt;
  }
  auto record = record_head(event);
  if (!record) {
    return std::nullopt;
  }
  (*record)["body"] = *name;
  add_forward_members(*record, *content);
  const std::string* caption = text_at(*content, {"app.kiv.caption"});
  // A caption over 1000 scalars, or one that cannot be counted, becomes null while the attachment
  // stays.
  const auto caption_chars = caption ? matrix::util::scalar_count(*caption) : std::nullopt;
  (*record)["caption"] =
      caption && caption_chars && *caption_chars <= 1000 ? json(*caption) : json(nullptr);

  // attachment_content has already found msgtype to be a string and the size readable, so get_ref
  // does not throw and the dereferenced as_uint64 below holds a value.
  const std::string& msgtype = path(*content, {"msgtype"}).get_ref<const std::string&>();
  const json& info = path(*content, {"info"});
  const auto album = album_ref(path(*content, {"app.kiv.album"}));
  json attachment = json::object();
  attachment["album"] = album ? *album : json(nullptr);
  attachment["audio"] = msgtype == "m.audio";
  attachment["durationMs"] = path(info, {"duration"});
  attachment["hasPreview"] = path(info, {"thumbnail_file"}).is_object();
  attachment["height"] = path(info, {"h"});
  attachment["image"] = msgtype == "m.image";
  attachment["mime"] = path(info, {"mimetype"});
  attachment["size"] = *as_uint64(path(info, {"size"}));
  attachment["video"] = msgtype == "m.video";
  attachment["width"] = path(info, {"w"});
  (*record)["attachment"] = std::move(attachment);
  return record;
}

// A room without a type is no group, so history_record accepts call messages there.
bool is_group_room_type(const std::optional<std::string>& room_type) {
  return room_type && (*room_type == kGroupRoomType || *room_type == kServerRoomType ||
                       *room_type == kPrivateTextRoomType);
}

std::optional<json> history_record(const RecordContext& context,
                                   const matrix::client::TimelineEvent& timeline) {
  if (timeline.arrival != matrix::client::Arrival::decrypted) {
    return std::nullopt;
  }
  const json& event = timeline.event;
  if (!event.is_object()) {
    return std::nullopt;
  }
  const json& content = path(event, {"content"});
  // In a server the view and the message must agree: with channel "a" asked for, a message tagged
  // "a" stays and an untagged one goes; with no channel, just the untagged ones stay. Other rooms
  // are not filtered.
  if (context.room_type && *context.room_type == kServerRoomType) {
    const std::string* channel = text_at(content, {"app.kiv.channel"});
    const bool keep =
        channel ? (context.channel && *channel == *context.channel) : !context.channel;
    if (!keep) {
      return std::nullopt;
    }
  }
  const std::string* msgtype = text_at(content, {"msgtype"});
  if (!is_group_room_type(context.room_type) && msgtype && *msgtype == "app.kiv.call") {
    const std::string* key = text_at(content, {"call"});
    // A call message with a bad key falls through and still ends without a record, since its
    // msgtype fits no later branch.
    if (key && is_call_key(*key)) {
      const std::string* action = text_at(content, {"action"});
      const char* body = action ? call_text(*action) : nullptr;
      if (!body) {
        return std::nullopt;
      }
      const auto duration = as_uint64(path(content, {"duration"}));
      json record = json::object();
      record["body"] = body;
      record["callAction"] = *action;
      // Too long a duration becomes null here, while send_call_signal caps it at the same number
      // before sending.
      record["callDuration"] = duration && *duration <= 86'400 ? json(*duration) : json(nullptr);
      record["callInitiator"] = text_or_null(content, {"initiator"});
      record["callKey"] = *key;
      record["id"] = path(event, {"event_id"});
      record["missedCall"] = text_equals(content, {"kind"}, "video") ? "video" : "audio";
      record["sender"] = path(event, {"sender"});
      record["timestamp"] = path(event, {"origin_server_ts"});
      return record;
    }
  }
  if (msgtype && *msgtype == "app.kiv.reaction") {
    const std::string* emoji = text_at(content, {"emoji"});
    const std::string* target = text_at(content, {"target"});
    if (!emoji || !target) {
      return std::nullopt;
    }
    const json& active = path(content, {"active"});
    json record = json::object();
    record["body"] = *emoji;
    record["id"] = path(event, {"event_id"});
    // Anything but true, a missing flag included, reads as an inactive reaction.
    record["reactionActive"] = active.is_boolean() ? active.get<bool>() : false;
    record["reactionTo"] = *target;
    record["sender"] = path(event, {"sender"});
    record["timestamp"] = path(event, {"origin_server_ts"});
    return record;
  }
  if (is_text_message(event)) {
    auto record = text_message_record(event);
    // Without a known own id the key is left out, which a reader can tell from an answer of false.
    if (record && context.own_user_id) {
      (*record)["mentionsYou"] = mentions_you(event, *context.own_user_id);
    }
    return record;
  }
  // attachment_message_record refuses what is no attachment, so unknown msgtypes, clear markers
  // among them, end as none.
  return attachment_message_record(event);
}

std::optional<json> history_clear_marker(const matrix::client::TimelineEvent& timeline) {
  if (timeline.arrival != matrix::client::Arrival::decrypted || !timeline.event.is_object()) {
    return std::nullopt;
  }
  return clear_marker(timeline.event);
}

std::optional<json> undecryptable_record(const RecordContext& context,
                                         const matrix::client::TimelineEvent& timeline,
                                         const std::optional<std::string>& withheld) {
  if (timeline.arrival != matrix::client::Arrival::undecryptable) {
    return std::nullopt;
  }
  const json& event = timeline.event;
  // Server rooms are left out: the channel tag is in the content that could not be decrypted, so
  // the event cannot be assigned to a channel.
  if (!event.is_object() || event.contains("state_key") ||
      (context.room_type && *context.room_type == kServerRoomType)) {
    return std::nullopt;
  }
  const json& content = path(event, {"content"});
  const std::string* id = string_member(event, "event_id");
  const std::string* sender = string_member(event, "sender");
  if (!id || !sender || !string_member(content, "ciphertext") ||
      !path(event, {"unsigned", "redacted_because"}).is_null()) {
    return std::nullopt;
  }
  // Matrix keeps the relation outside the ciphertext, so reactions and edits can be recognised
  // unread and skipped; they would otherwise appear as lost messages of their own.
  const std::string* rel = string_member(path(content, {"m.relates_to"}), "rel_type");
  if (rel && (*rel == "m.annotation" || *rel == "m.replace")) {
    return std::nullopt;
  }
  json record = json::object();
  // `code` and `reason` go together: a withheld code comes with "withheld", and null comes with
  // "missing".
  record["code"] = withheld ? json(*withheld) : json(nullptr);
  record["id"] = *id;
  record["reason"] = withheld ? "withheld" : "missing";
  record["sender"] = *sender;
  record["timestamp"] = path(event, {"origin_server_ts"});
  return record;
}

// The setting is one comma-separated list, read anew on each call. Entries are compared exactly,
// with spaces and letter case as they stand.
bool is_gif_file_host(std::string_view host) {
  const std::string hosts = gif_file_hosts_setting();
  std::size_t start = 0;
  while (start <= hosts.size()) {
    const std::size_t comma = hosts.find(',', start);
    const std::size_t end = comma == std::string::npos ? hosts.size() : comma;
    // For "a,,b" the starts are 0, 2 and 3; the empty entry at 2 is skipped, so an empty host
    // matches nothing.
    if (end > start && std::string_view(hosts).substr(start, end - start) == host) {
      return true;
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return false;
}

}  // namespace kiv::worker
