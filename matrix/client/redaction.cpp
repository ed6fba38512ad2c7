/*
 * Reduces a redacted event to the fields its room version preserves. redact_event builds a new
 * object from allow-lists instead of deleting from the old one, so an unknown field disappears by
 * default. The version number picks the lists for the top level and for each event type's content,
 * and the redaction itself is attached at the end.
 */
#include "client/redaction.hpp"

#include <charconv>
#include <initializer_list>
#include <string>

namespace kiv::matrix::client {
namespace {

using util::Json;

// Numbered versions compare as numbers; others follow the newest rules.
int version_number(std::string_view v) {
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Names that are not wholly numeric, and numbers too large for int, give 1000, which passes each
  // "v >=" test below and fails the upper bounds.
  return ec == std::errc() && p == v.data() + v.size() ? n : 1000;
}

// Absent keys are not added as null, and calls can be stacked because each only adds to the
// target.
void keep(const Json& from, Json& to, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = from.find(k);
    if (it != from.end()) to[k] = *it;
  }
}

}  // namespace

Json redact_event(const Json& event, std::string_view room_version, const Json& because) {
  // A non-object comes back unchanged, without "redacted_because".
  if (!event.is_object()) return event;
  const int v = version_number(room_version);
  Json out = Json::object();
  keep(event, out,
       {"event_id", "type", "room_id", "sender", "state_key", "hashes", "signatures", "depth",
        "prev_events", "auth_events", "origin_server_ts"});
  if (v < 11) keep(event, out, {"prev_state", "membership", "origin"});

  const Json* content = util::object_member(event, "content");
  Json kept = Json::object();
  const std::string* type = util::string_member(event, "type");
  if (content && type) {
    const std::string& t = *type;
    if (t == "m.room.member") {
      keep(*content, kept, {"membership"});
      if (v >= 9) keep(*content, kept, {"join_authorised_via_users_server"});
      // Only "signed" survives from the invite; its other members, such as a display name, are
      // dropped.
      if (v >= 11)
        if (const Json* tpi = util::object_member(*content, "third_party_invite"))
          if (const Json* signed_part = util::member(*tpi, "signed"))
            kept["third_party_invite"] = Json{{"signed", *signed_part}};
    } else if (t == "m.room.create") {
      if (v >= 11)
        kept = *content;
      else
        keep(*content, kept, {"creator"});
    } else if (t == "m.room.join_rules") {
      keep(*content, kept, {"join_rule"});
      if (v >= 8) keep(*content, kept, {"allow"});
    } else if (t == "m.room.power_levels") {
      keep(*content, kept,
           {"ban", "events", "events_default", "kick", "redact", "state_default", "users",
            "users_default"});
      if (v >= 11) keep(*content, kept, {"invite"});
    } else if (t == "m.room.history_visibility") {
      keep(*content, kept, {"history_visibility"});
    } else if (t == "m.room.aliases" && v <= 5) {
      keep(*content, kept, {"aliases"});
    } else if (t == "m.room.redaction" && v >= 11) {
      keep(*content, kept, {"redacts"});
    }
  }
  // Set even when nothing was kept: a message with {"body":"hi"} ends up with an empty content
  // object.
  out["content"] = std::move(kept);
  // Built afresh, so whatever the event carried in "unsigned" before is gone.
  out["unsigned"] = Json{{"redacted_because", because}};
  return out;
}

}  // namespace kiv::matrix::client
