// Rooms: creation, membership, state, sending, history, relations,
// redactions, receipts and read markers.
#include "rooms_core.hpp"
#include "router.hpp"
#include "sync_core.hpp"

#include <algorithm>

namespace kiv::testserver {

namespace {

// Capture group 1 is the room, so a route built on this prefix finds its own groups from c.arg(2)
// on.
const std::string kRoom = kClient + "/rooms/([^/]+)";

// Answers a repeated transaction with the first answer, per device and path.
template <typename F>
Reply idempotent(Call& c, F&& make) {
  // The path holds the room and the transaction id, and on /send the event type as well. The same
  // id under another type or room is therefore a new request.
  std::string key = c.req.method + " " + c.req.path;
  Device& d = c.device();
  auto it = d.txns.find(key);
  // A repeat returns before make() runs, so no second event is appended.
  if (it != d.txns.end()) return Reply{200, it->second};
  // If make() fails, nothing has been stored yet, and a retry with the same transaction id runs in
  // full.
  json out = make();
  // Looks the device up again, so the write does not depend on the reference d after make() has
  // changed the state.
  c.device().txns[key] = out;
  return Reply{200, out};
}

// Resolves an alias, marked by a leading '#', to its room id. Anything else passes through
// unchanged, and whether the room exists is left to require_room() or the caller.
std::string room_arg(Call& c, size_t n = 1) {
  std::string id = c.arg(n);
  if (!id.empty() && id[0] == '#') {
    auto it = c.state.aliases.find(id);
    if (it == c.state.aliases.end()) fail(404, "M_NOT_FOUND", "Room alias not found");
    return it->second;
  }
  return id;
}

json event_filter(Call& c) {
  if (!c.has_query("filter")) return json::object();
  // Unreadable JSON becomes null, so it meets the same 400 as valid JSON that is not an object.
  // With no filter at all, the empty object returned above lets every event through.
  json f = read_json(c.query("filter")).value_or(nullptr);
  if (!f.is_object()) fail(400, "M_NOT_JSON", "Bad filter");
  return f;
}

// All the lists present must agree. A missing list, or one that is not an array, sets no limit,
// while an empty "types" or "senders" array matches nothing and so lets no event through.
bool filter_allows(const json& f, const json& ev) {
  std::string type = ev.value("type", "");
  if (f.contains("types") && f["types"].is_array()) {
    bool any = false;
    for (const auto& t : f["types"])
      if (t.is_string()) {
        // A trailing '*' makes the entry a prefix: "m.room.*" is compared as "m.room." at position
        // 0 and so matches "m.room.message". A lone "*" leaves an empty prefix, which matches
        // every type.
        std::string p = t.get<std::string>();
        if (p == type ||
            (!p.empty() && p.back() == '*' && type.rfind(p.substr(0, p.size() - 1), 0) == 0))
          any = true;
      }
    if (!any) return false;
  }
  // Runs after "types", so an exclusion wins over a match there. Entries are compared whole,
  // without the '*' form.
  if (f.contains("not_types") && f["not_types"].is_array())
    for (const auto& t : f["not_types"])
      if (t == type) return false;
  if (f.contains("senders") && f["senders"].is_array()) {
    bool any = false;
    for (const auto& s : f["senders"])
      if (s == ev.value("sender", "")) any = true;
    if (!any) return false;
  }
  return true;
}

int64_t read_limit(Call& c, int64_t fallback) {
  if (!c.has_query("limit")) return fallback;
  try {
    // Numbers outside the range are pulled in rather than refused: 0 becomes 1 and 5000 becomes
    // 1000. Only text that std::stoll cannot read, or a number too big for it, ends in the 400.
    return std::clamp<int64_t>(std::stoll(c.query("limit")), 1, 1000);
  } catch (...) {
    fail(400, "M_INVALID_PARAM", "Invalid limit");
  }
}

// The last position the viewer may read: now, or when it left.
int64_t visible_until(const Room& room, const std::string& user_id) {
  // Someone who left or was banned may read up to and including their own member event, since
  // callers drop only positions greater than the result. An invited or knocking user, or a
  // stranger, gets the 403.
  std::string m = membership(room, user_id);
  if (m == "join") return INT64_MAX;
  if (m == "leave" || m == "ban") return state_event(room, "m.room.member", user_id)->pos;
  fail(403, "M_FORBIDDEN", "User " + user_id + " not in room " + room.id);
}

// A page of events by stream position, from a token, in either direction.
json page(Call& c, const Room& room, const std::function<bool(const StoredEvent&)>& wanted,
          int64_t limit, bool chunk_only_key_next) {
  int64_t until = visible_until(room, c.user_id);
  // Backward is the default, and any value other than "b" means forward.
  bool backward = c.query("dir", "b") == "b";
  std::optional<StreamToken> from;
  if (c.has_query("from")) {
    from = parse_token(c.query("from"));
    if (!from) fail(400, "M_INVALID_PARAM", "Invalid from token");
  }
  std::optional<StreamToken> to;
  if (c.has_query("to")) to = parse_token(c.query("to"));
  // Without a token, a backward page starts at the current stream position and a forward page at
  // 0, before the oldest event.
  int64_t start = from ? from->pos : (backward ? c.state.pos : 0);
  json chunk = json::array();
  int64_t last = start;
  bool more = false;
  // Returns false to end the walk. Events that are hidden or unwanted are passed over without
  // counting. The limit is tested only when a further wanted event turns up, so "more" means that
  // one really exists. With limit 2 and backward matches at 9, 7 and 4, the chunk gets 9 and 7,
  // and 4 merely sets "more".
  auto consider = [&](const StoredEvent& ev) {
    if (ev.pos > until || !wanted(ev)) return true;
    if (static_cast<int64_t>(chunk.size()) >= limit) {
      more = true;
      return false;
    }
    chunk.push_back(client_event(room, ev, c.device_id));
    // The two directions read a token differently: backward takes positions up to and including
    // it, forward only those above it. After event 7 the next token is therefore 6 going back and
    // 7 going forward, so no event is repeated or lost between pages.
    last = backward ? ev.pos - 1 : ev.pos;
    return true;
  };
  if (backward) {
    for (auto it = room.events.rbegin(); it != room.events.rend(); ++it) {
      if (it->pos > start) continue;
      // Breaking off here, rather than skipping, relies on room.events being in rising order of
      // position. An event exactly at "to" is left out going backward but included going forward.
      if (to && it->pos <= to->pos) break;
      if (!consider(*it)) break;
    }
  } else {
    for (const auto& ev : room.events) {
      if (ev.pos <= start) continue;
      if (to && ev.pos > to->pos) break;
      if (!consider(ev)) break;
    }
  }
  json out = {{"chunk", chunk}};
  std::string next = make_token(last, 0);
  // /relations names its token "next_batch", while /messages uses "start" and "end". In both, the
  // next token is left out when no wanted event remains, which tells the client to stop paging.
  if (chunk_only_key_next) {
    if (more) out["next_batch"] = next;
  } else {
    out["start"] = make_token(start, 0);
    if (more) out["end"] = next;
    out["state"] = json::array();
  }
  return out;
}

}  // namespace

// Each handler calls c.auth() before it uses c.user_id or c.user(). Those that change a room look
// it up and check membership or power before they write, because fail() ends the request on the
// spot and undoes nothing.
void register_rooms(Router& r) {
  r.add("POST", kClient + "/createRoom", [](Call& c) {
    c.auth();
    json body = c.body();
    Room& room = create_room(c.state, c.user(), body);
    return Reply{200, {{"room_id", room.id}}};
  });
  r.add("GET", kClient + "/joined_rooms", [](Call& c) {
    c.auth();
    return Reply{200, {{"joined_rooms", rooms_of(c.state, c.user_id)}}};
  });
  // Serves both join routes, as each captures the room as group 1. The answer carries the resolved
  // id, even when the client asked with an alias.
  auto join = [](Call& c) {
    c.auth();
    c.body();
    std::string id = room_arg(c);
    join_room(c.state, require_room(c.state, id), c.user_id);
    return Reply{200, {{"room_id", id}}};
  };
  r.add("POST", kClient + "/join/([^/]+)", join);
  r.add("POST", kRoom + "/join", join);
  r.add("POST", kRoom + "/leave", [](Call& c) {
    c.auth();
    json body = c.body();
    Room& room = require_room(c.state, room_arg(c));
    std::string m = membership(room, c.user_id);
    // Leaving also declines an invite and withdraws a knock. Anyone with no such tie to the room,
    // or already banned, is refused, so this route cannot turn a ban into a plain leave.
    if (m != "join" && m != "invite" && m != "knock")
      fail(403, "M_FORBIDDEN", "User " + c.user_id + " not in room " + room.id);
    json extra = json::object();
    if (body.contains("reason")) extra["reason"] = need_string(body, "reason");
    set_membership(c.state, room, c.user_id, c.user_id, "leave", extra);
    return Reply{};
  });
  r.add("POST", kRoom + "/forget", [](Call& c) {
    c.auth();
    return Reply{};
  });
  r.add("POST", kRoom + "/invite", [](Call& c) {
    c.auth();
    json body = c.body();
    invite_user(c.state, require_room(c.state, room_arg(c)), c.user_id,
                need_string(body, "user_id"), opt_string(body, "reason"));
    return Reply{};
  });
  for (const char* action : {"kick", "ban", "unban"}) {
    // Each handler keeps its own copy, as it runs long after this loop has ended. Being a
    // std::string, it also makes == compare the text and not pointers.
    std::string a = action;
    r.add("POST", kRoom + "/" + a, [a](Call& c) {
      c.auth();
      json body = c.body();
      Room& room = require_room(c.state, room_arg(c));
      std::string target = need_string(body, "user_id");
      // Kick and unban both end in "leave". Without this check, an unban aimed at a joined member
      // would act as a kick.
      if (a == "unban" && membership(room, target) != "ban")
        fail(403, "M_FORBIDDEN", "The target user is not banned");
      kick_or_ban(c.state, room, c.user_id, target, a == "ban" ? "ban" : "leave",
                  opt_string(body, "reason"));
      return Reply{};
    });
  }
  r.add("GET", kRoom + "/members", [](Call& c) {
    c.auth();
    Room& room = require_room(c.state, room_arg(c));
    // Called only for its 403, and the position is not used. Former members may therefore list
    // members too, unlike /joined_members, which asks for a current join.
    visible_until(room, c.user_id);
    std::string only = c.query("membership"), not_m = c.query("not_membership");
    json chunk = json::array();
    // room.state maps a pair of event type and state key to an index into room.events. For member
    // events, the state key is the user id.
    for (const auto& [key, index] : room.state) {
      if (key.first != "m.room.member") continue;
      const StoredEvent& ev = room.events[index];
      std::string m = ev.event["content"].value("membership", "");
      // An empty parameter sets no limit, and when both are given an event must pass both.
      if ((!only.empty() && m != only) || (!not_m.empty() && m == not_m)) continue;
      chunk.push_back(client_event(room, ev, c.device_id));
    }
    return Reply{200, {{"chunk", chunk}}};
  });
  r.add("GET", kRoom + "/joined_members", [](Call& c) {
    c.auth();
    Room& room = require_room(c.state, room_arg(c));
    check_joined(room, c.user_id);
    json joined = json::object();
    for (const auto& [key, index] : room.state) {
      if (key.first != "m.room.member") continue;
      const json& content = room.events[index].event["content"];
      if (content.value("membership", "") != "join") continue;
      // Member events spell the name "displayname", but this answer uses "display_name". A missing
      // value is sent as null, so both keys are present for each member.
      joined[key.second] = {{"display_name", content.value("displayname", json())},
                            {"avatar_url", content.value("avatar_url", json())}};
    }
    return Reply{200, {{"joined", joined}}};
  });

  // State.
  r.add("GET", kRoom + "/state", [](Call& c) {
    c.auth();
    Room& room = require_room(c.state, room_arg(c));
    check_joined(room, c.user_id);
    json out = json::array();
    for (const auto& [key, index] : room.state)
      out.push_back(client_event(room, room.events[index], c.device_id));
    return Reply{200, out};
  });
  // "/state/<type>" and "/state/<type>/<key>"; a missing key is the empty key.
  r.add("GET", kRoom + "/state/([^/]+)(?:/(.*))?", [](Call& c) {
    c.auth();
    Room& room = require_room(c.state, room_arg(c));
    check_joined(room, c.user_id);
    const StoredEvent* ev = state_event(room, c.arg(2), c.arg(3));
    if (!ev) fail(404, "M_NOT_FOUND", "Event not found.");
    json full = client_event(room, *ev, c.device_id);
    // For a redacted event, the content comes from the form client_event() builds and not from the
    // stored event, which is what other events return here.
    if (!ev->redacted_because.is_null() && c.query("format") != "event")
      return Reply{200, full["content"]};
    return Reply{200, c.query("format") == "event" ? full : ev->event["content"]};
  });
  r.add("PUT", kRoom + "/state/([^/]+)(?:/(.*))?", [](Call& c) {
    c.auth();
    json content = c.body();
    Room& room = require_room(c.state, room_arg(c));
    // The last group is (.*), so a state key may itself contain slashes.
    std::string type = c.arg(2), key = c.arg(3);
    if (type == "m.room.member") {
      std::string m = content.value("membership", "");
      // Members may rewrite their own join event, for example to change a display name, without
      // the power needed for other state. As check_joined() comes first, this route cannot serve
      // as a first join.
      if (key == c.user_id && (m == "join" || m == "leave")) {
        if (m == "join") check_joined(room, c.user_id);
      } else {
        check_can_send(room, c.user_id, type, true);
      }
    } else {
      check_can_send(room, c.user_id, type, true);
    }
    if (type == "m.room.power_levels") {
      // Nobody may raise anyone above their own level.
      int64_t own = power_level(room, c.user_id);
      if (content.contains("users") && content["users"].is_object())
        for (auto it = content["users"].begin(); it != content["users"].end(); ++it) {
          if (!it.value().is_number_integer())
            fail(400, "M_BAD_JSON", "Power levels must be integers");
          if (it.value().get<int64_t>() > own)
            fail(403, "M_FORBIDDEN", "Cannot raise a level above your own");
          if (room.version == "12" && is_creator(room, it.key()))
            fail(400, "M_BAD_JSON", "Creators cannot appear in power levels");
        }
    }
    // Makes the alias usable in room_arg() at once, and replaces any room it pointed to before.
    if (type == "m.room.canonical_alias" && content.contains("alias") &&
        content["alias"].is_string())
      c.state.aliases[content["alias"].get<std::string>()] = room.id;
    // A state event always carries "state_key", even when it is the empty string. The /send route
    // leaves the key out altogether.
    StoredEvent& ev = append_event(
        c.state, room,
        {{"type", type}, {"state_key", key}, {"sender", c.user_id}, {"content", content}});
    return Reply{200, {{"event_id", ev.event["event_id"]}}};
  });

  // Sending.
  r.add("PUT", kRoom + "/send/([^/]+)/([^/]+)", [](Call& c) {
    c.auth();
    json content = c.body();
    // The room and power checks sit inside the function passed in, so a repeated transaction gets
    // its first answer even if the sender has since left the room.
    return idempotent(c, [&] {
      Room& room = require_room(c.state, room_arg(c));
      std::string type = c.arg(2);
      // A redaction sent this way takes the same path as the /redact route, but names its target
      // in the content under "redacts" instead of in the path.
      if (type == "m.room.redaction") {
        json reason = content.value("reason", json());
        StoredEvent& ev = redact_event(c.state, room, c.user_id, need_string(content, "redacts"),
                                       reason, c.arg(3), c.device_id);
        return json{{"event_id", ev.event["event_id"]}};
      }
      check_can_send(room, c.user_id, type, false);
      StoredEvent& ev =
          append_event(c.state, room, {{"type", type}, {"sender", c.user_id}, {"content", content}},
                       c.arg(3), c.device_id);
      return json{{"event_id", ev.event["event_id"]}};
    });
  });
  r.add("PUT", kRoom + "/redact/([^/]+)/([^/]+)", [](Call& c) {
    c.auth();
    json body = c.body();
    // Here group 2 is the event to redact and group 3 the transaction id.
    return idempotent(c, [&] {
      Room& room = require_room(c.state, room_arg(c));
      StoredEvent& ev = redact_event(c.state, room, c.user_id, c.arg(2),
                                     body.value("reason", json()), c.arg(3), c.device_id);
      return json{{"event_id", ev.event["event_id"]}};
    });
  });
  r.add("GET", kRoom + "/event/([^/]+)", [](Call& c) {
    c.auth();
    Room& room = require_room(c.state, room_arg(c));
    int64_t until = visible_until(room, c.user_id);
    auto it = room.by_id.find(c.arg(2));
    // An event after the viewer's departure answers just like an unknown id, so the reply does not
    // reveal that it exists.
    if (it == room.by_id.end() || room.events[it->second].pos > until)
      fail(404, "M_NOT_FOUND", "Event not found.");
    return Reply{200, client_event(room, room.events[it->second], c.device_id)};
  });
  r.add("GET", kRoom + "/messages", [](Call& c) {
    c.auth();
    Room& room = require_room(c.state, room_arg(c));
    json f = event_filter(c);
    // The "limit" query parameter comes first, then the limit inside the filter, then 10.
    int64_t limit = read_limit(c, f.value("limit", 10));
    return Reply{
        200, page(
                 c, room, [&](const StoredEvent& ev) { return filter_allows(f, ev.event); }, limit,
                 false)};
  });
  r.add("GET", kClientV1 + "/rooms/([^/]+)/relations/([^/]+)(?:/([^/]+))?(?:/([^/]+))?",
        [](Call& c) {
          c.auth();
          Room& room = require_room(c.state, room_arg(c));
          // The relation type and the event type are optional path parts. When empty, they set no
          // limit in the test below.
          std::string target = c.arg(2), rel = c.arg(3), type = c.arg(4);
          if (!room.by_id.count(target)) fail(404, "M_NOT_FOUND", "Event not found.");
          int64_t limit = read_limit(c, 50);
          return Reply{200, page(
                                c, room,
                                [&](const StoredEvent& ev) {
                                  const json& content = ev.event["content"];
                                  if (!content.contains("m.relates_to") ||
                                      !content["m.relates_to"].is_object())
                                    return false;
                                  const json& rt = content["m.relates_to"];
                                  // The null default keeps a missing "event_id" from matching, and
                                  // comparing as JSON means a value that is not a string is simply
                                  // unequal and does not throw.
                                  if (rt.value("event_id", json()) != target) return false;
                                  if (!rel.empty() && rt.value("rel_type", json()) != rel)
                                    return false;
                                  if (!type.empty() && ev.event.value("type", "") != type)
                                    return false;
                                  return true;
                                },
                                limit, true)};
        });

  // Receipts and read markers.
  auto put_receipt = [](Call& c, Room& room, const std::string& type, const std::string& event_id,
                        const std::string& thread) {
    if (!room.by_id.count(event_id)) fail(404, "M_NOT_FOUND", "Event not found.");
    // The fully-read marker is private account data of the user for this room. It does not enter
    // room.receipts, so this branch returns before the receipt is built.
    if (type == "m.fully_read") {
      c.state.set_account_data(c.user(), room.id, "m.fully_read", {{"event_id", event_id}});
      return;
    }
    if (type != "m.read" && type != "m.read.private")
      fail(400, "M_INVALID_PARAM", "Unknown receipt type");
    // There is one receipt for each user and type, so a new one overwrites the last, including its
    // thread. Nothing compares the two events, so a receipt may also move back to an older one.
    Receipt& rec = room.receipts[{c.user_id, type}];
    rec.event_id = event_id;
    rec.ts = now_ms();
    rec.thread_id = thread;
    // The receipt gets a fresh stream position, and notify() comes last, when the record is
    // complete.
    rec.pos = c.state.next_pos();
    c.state.notify();
  };
  r.add("POST", kRoom + "/receipt/([^/]+)/([^/]+)", [put_receipt](Call& c) {
    c.auth();
    json body = c.body();
    Room& room = require_room(c.state, room_arg(c));
    check_joined(room, c.user_id);
    put_receipt(c, room, c.arg(2), c.arg(3), opt_string(body, "thread_id"));
    return Reply{};
  });
  r.add("POST", kRoom + "/read_markers", [put_receipt](Call& c) {
    c.auth();
    json body = c.body();
    Room& room = require_room(c.state, room_arg(c));
    check_joined(room, c.user_id);
    // Each marker is optional and handled in this order. An unknown event id ends the request
    // there, with the markers before it already stored.
    for (const char* type : {"m.fully_read", "m.read", "m.read.private"})
      if (body.contains(type)) put_receipt(c, room, type, need_string(body, type), "");
    return Reply{};
  });
  r.add("PUT", kRoom + "/typing/([^/]+)", [](Call& c) {
    c.auth();
    c.body();
    check_joined(require_room(c.state, room_arg(c)), c.user_id);
    return Reply{};
  });
}

}  // namespace kiv::testserver
