// Discovery, capabilities, push rules, filters, account data, profiles,
// presence and the user directory.
#include "rooms_core.hpp"
#include "router.hpp"

namespace kiv::testserver {

namespace {

// Answers the account-side requests of the Matrix client API from the shared State that each Call
// carries. The small helpers build the default push rules and the profile object, keep users to
// their own data and republish member events, while register_client binds one lambda to each
// method and path pattern. Handlers for signed-in users run c.auth() first, then compare the user
// id in the path with the caller, then read or change the User record. A failed check leaves
// through fail(), which does not return, so the lines after it may rely on the check.
json default_push_rules(const std::string& user_id) {
  // Cuts the part between the leading sigil and the first colon: for "@alice:example.org" the
  // colon is at 6, so substr(1, 5) gives "alice".
  std::string localpart = user_id.substr(1, user_id.find(':') - 1);
  // An action list mixes a plain string with a tweak object. Only the user-name rule takes this
  // one; the underride rules notify without a sound.
  json notify = json::array({"notify", {{"set_tweak", "sound"}, {"value", "default"}}});
  // The JSON library turns a brace list of pairs that each start with a string into an object.
  // Lists are therefore spelled json::array, or a list of such pairs could come out as an object.
  return {{"global",
           {{"override", json::array({{{"rule_id", ".m.rule.master"},
                                       {"default", true},
                                       {"enabled", false},
                                       {"conditions", json::array()},
                                       {"actions", json::array()}},
                                      {{"rule_id", ".m.rule.suppress_notices"},
                                       {"default", true},
                                       {"enabled", true},
                                       {"conditions", json::array({{{"kind", "event_match"},
                                                                    {"key", "content.msgtype"},
                                                                    {"pattern", "m.notice"}}})},
                                       {"actions", json::array()}}})},
            {"content", json::array({{{"rule_id", ".m.rule.contains_user_name"},
                                      {"default", true},
                                      {"enabled", true},
                                      {"pattern", localpart},
                                      {"actions", notify}}})},
            {"room", json::array()},
            {"sender", json::array()},
            {"underride",
             json::array({{{"rule_id", ".m.rule.message"},
                           {"default", true},
                           {"enabled", true},
                           {"conditions", json::array({{{"kind", "event_match"},
                                                        {"key", "type"},
                                                        {"pattern", "m.room.message"}}})},
                           {"actions", json::array({"notify"})}},
                          {{"rule_id", ".m.rule.encrypted"},
                           {"default", true},
                           {"enabled", true},
                           {"conditions", json::array({{{"kind", "event_match"},
                                                        {"key", "type"},
                                                        {"pattern", "m.room.encrypted"}}})},
                           {"actions", json::array({"notify"})}}})}}}};
}

// Compares with c.user_id, so the handlers call it after c.auth(). Routes that may look at other
// users, such as reading presence, leave it out.
void own_user_only(Call& c, const std::string& user_id) {
  if (user_id != c.user_id) fail(403, "M_FORBIDDEN", "Cannot act for other users");
}

// An empty string counts as "not set" and its key is left out. The single-field route relies on
// that to answer 404 for an unset field.
json profile_of(const User& u) {
  json out = json::object();
  if (!u.display_name.empty()) out["displayname"] = u.display_name;
  if (!u.avatar_url.empty()) out["avatar_url"] = u.avatar_url;
  return out;
}

// A new profile reaches every joined room as a fresh member event.
void refresh_member_events(State& state, const User& u) {
  for (const std::string& id : rooms_of(state, u.id)) {
    Room& room = state.rooms[id];
    // Sender and target are the same id, so the event reads as the user's own join. The new
    // profile is not passed along, which is why the caller must store it in the User first.
    set_membership(state, room, u.id, u.id, "join");
  }
}

}  // namespace

// Paths are regular expressions, and their groups reach the handler as c.arg(1), c.arg(2) and so
// on. Adding a group in front of another shifts the numbers the handler uses.
void register_client(Router& r) {
  // Needs no c.auth(), since a client asks for the versions before it signs in.
  r.add("GET", "/_matrix/client/versions", [](Call&) {
    return Reply{
        200,
        {{"versions", json::array({"r0.6.1", "v1.1", "v1.2", "v1.3", "v1.4", "v1.5", "v1.6", "v1.7",
                                   "v1.8", "v1.9", "v1.10", "v1.11", "v1.12"})},
         {"unstable_features", {{"org.matrix.msc3882", false}}}}};
  });
  r.add("GET", "/.well-known/matrix/client", [](Call& c) {
    return Reply{200, {{"m.homeserver", {{"base_url", c.state.base_url}}}}};
  });
  r.add("GET", kClient + "/capabilities", [](Call& c) {
    c.auth();
    return Reply{200,
                 {{"capabilities",
                   {{"m.change_password", {{"enabled", true}}},
                    {"m.set_displayname", {{"enabled", true}}},
                    {"m.set_avatar_url", {{"enabled", true}}},
                    {"m.3pid_changes", {{"enabled", true}}},
                    {"m.room_versions",
                     {{"default", "10"},
                      {"available", {{"10", "stable"}, {"11", "stable"}, {"12", "stable"}}}}}}}}};
  });
  r.add("GET", kClient + "/pushrules/?", [](Call& c) {
    c.auth();
    User& u = c.user();
    auto it = u.account_data.find("m.push_rules");
    // Stored account data of type "m.push_rules" replaces the defaults as a whole; the two are not
    // merged. Without it the rules are built afresh on each request.
    return Reply{200, it != u.account_data.end() ? it->second.content : default_push_rules(u.id)};
  });
  r.add("PUT", kClient + "/pushrules/.*", [](Call& c) {
    c.auth();
    c.body();
    return Reply{};
  });
  r.add("DELETE", kClient + "/pushrules/.*", [](Call& c) {
    c.auth();
    return Reply{};
  });
  r.add("GET", kClient + "/voip/turnServer", [](Call& c) {
    c.auth();
    return Reply{200, json::object()};
  });

  r.add("POST", kClient + "/user/([^/]+)/filter", [](Call& c) {
    c.auth();
    own_user_only(c, c.arg(1));
    json body = c.body();
    User& u = c.user();
    u.filters.push_back(body);
    // A filter's id is its position in the list: the first one makes the size 1 and gets "0".
    // Removing an entry would therefore shift the ids that clients already hold.
    return Reply{200, {{"filter_id", std::to_string(u.filters.size() - 1)}}};
  });
  r.add("GET", kClient + "/user/([^/]+)/filter/([^/]+)", [](Call& c) {
    c.auth();
    own_user_only(c, c.arg(1));
    User& u = c.user();
    size_t index = 0;
    // std::stoul throws both for text that is no number and for one too large, and either is
    // simply an unknown filter. "-1" does not throw but wraps to a huge value, which the range
    // check below turns away.
    try {
      index = std::stoul(c.arg(2));
    } catch (...) {
      fail(404, "M_NOT_FOUND", "No such filter");
    }
    if (index >= u.filters.size()) fail(404, "M_NOT_FOUND", "No such filter");
    return Reply{200, u.filters[index]};
  });

  // Account data, global and per room.
  r.add("PUT", kClient + "/user/([^/]+)/account_data/([^/]+)", [](Call& c) {
    c.auth();
    own_user_only(c, c.arg(1));
    c.state.set_account_data(c.user(), "", c.arg(2), c.body());
    return Reply{};
  });
  r.add("GET", kClient + "/user/([^/]+)/account_data/([^/]+)", [](Call& c) {
    c.auth();
    own_user_only(c, c.arg(1));
    User& u = c.user();
    auto it = u.account_data.find(c.arg(2));
    if (it == u.account_data.end()) fail(404, "M_NOT_FOUND", "Account data not found");
    return Reply{200, it->second.content};
  });
  r.add("PUT", kClient + "/user/([^/]+)/rooms/([^/]+)/account_data/([^/]+)", [](Call& c) {
    c.auth();
    own_user_only(c, c.arg(1));
    c.state.set_account_data(c.user(), c.arg(2), c.arg(3), c.body());
    return Reply{};
  });
  r.add("GET", kClient + "/user/([^/]+)/rooms/([^/]+)/account_data/([^/]+)", [](Call& c) {
    c.auth();
    own_user_only(c, c.arg(1));
    User& u = c.user();
    auto room = u.room_account_data.find(c.arg(2));
    // Both levels are checked before the lookup, because operator[] on the inner map would add an
    // empty entry for an unknown type.
    if (room == u.room_account_data.end() || !room->second.count(c.arg(3)))
      fail(404, "M_NOT_FOUND", "Account data not found");
    return Reply{200, room->second[c.arg(3)].content};
  });

  // Profiles.
  r.add("GET", kClient + "/profile/([^/]+)", [](Call& c) {
    User* u = c.state.find_user(c.arg(1));
    if (!u) fail(404, "M_NOT_FOUND", "Profile was not found");
    return Reply{200, profile_of(*u)};
  });
  r.add("GET", kClient + "/profile/([^/]+)/(displayname|avatar_url)", [](Call& c) {
    User* u = c.state.find_user(c.arg(1));
    if (!u) fail(404, "M_NOT_FOUND", "Profile was not found");
    // Reads the field through profile_of, so a user who exists but has an empty name gets a 404
    // and not an empty string.
    json p = profile_of(*u);
    if (!p.contains(c.arg(2))) fail(404, "M_NOT_FOUND", "Profile field not set");
    return Reply{200, {{c.arg(2), p[c.arg(2)]}}};
  });
  r.add("PUT", kClient + "/profile/([^/]+)/(displayname|avatar_url)", [](Call& c) {
    c.auth();
    own_user_only(c, c.arg(1));
    json body = c.body();
    User& u = c.user();
    // The path segment is also the key in the body: a PUT to ".../displayname" must carry
    // "displayname". The route pattern lets through just the two field names, so the else branch
    // below can only mean the avatar.
    std::string value = need_string(body, c.arg(2));
    if (c.arg(2) == "displayname")
      u.display_name = value;
    else
      u.avatar_url = value;
    // Must follow the assignment above, or the rooms would be sent the old profile. Setting an
    // empty string takes this path too and clears the field.
    refresh_member_events(c.state, u);
    return Reply{};
  });

  // Presence.
  r.add("PUT", kClient + "/presence/([^/]+)/status", [](Call& c) {
    c.auth();
    own_user_only(c, c.arg(1));
    json body = c.body();
    std::string presence = need_string(body, "presence");
    // Checked before anything is stored, so a refused value leaves the earlier presence as it was.
    if (presence != "online" && presence != "offline" && presence != "unavailable")
      fail(400, "M_INVALID_PARAM", "Unknown presence");
    User& u = c.user();
    // Replaces the whole object. A status message from an earlier request is gone unless this
    // request sends one again.
    u.presence = {{"presence", presence}, {"last_active_ts", now_ms()}};
    if (body.contains("status_msg")) u.presence["status_msg"] = body["status_msg"];
    return Reply{};
  });
  r.add("GET", kClient + "/presence/([^/]+)/status", [](Call& c) {
    c.auth();
    // Any signed-in user may ask about another one here; only setting presence is limited to the
    // caller.
    User& u = c.state.require_user(c.arg(1));
    json out = {{"presence", u.presence.value("presence", "offline")}};
    if (u.presence.contains("last_active_ts")) {
      // The age is worked out at read time from the stored timestamp. A user set online 45000 ms
      // ago is currently active; at 60000 ms the flag turns false, although the presence still
      // says "online".
      int64_t ago = now_ms() - u.presence["last_active_ts"].get<int64_t>();
      out["last_active_ago"] = ago;
      out["currently_active"] = out["presence"] == "online" && ago < 60000;
    }
    if (u.presence.contains("status_msg")) out["status_msg"] = u.presence["status_msg"];
    return Reply{200, out};
  });

  // User directory: every local user whose id or name contains the term.
  r.add("POST", kClient + "/user_directory/search", [](Call& c) {
    c.auth();
    json body = c.body();
    // The term, the ids and the names go through the same lowering, so case does not matter for
    // ASCII letters. An empty term is found at position 0 of any string and so matches each active
    // user.
    std::string term = lower_ascii(need_string(body, "search_term"));
    size_t limit = body.value("limit", 10);
    json results = json::array();
    bool limited = false;
    for (const auto& [id, u] : c.state.users) {
      if (u.deactivated) continue;
      if (lower_ascii(id).find(term) == std::string::npos &&
          lower_ascii(u.display_name).find(term) == std::string::npos)
        continue;
      // Tested only once a further match has turned up, so "limited" means something was really
      // left out. With a limit of 2, two matches answer false and a third makes it true.
      if (results.size() >= limit) {
        limited = true;
        break;
      }
      json entry = {{"user_id", id}};
      if (!u.display_name.empty()) entry["display_name"] = u.display_name;
      if (!u.avatar_url.empty()) entry["avatar_url"] = u.avatar_url;
      results.push_back(entry);
    }
    return Reply{200, {{"results", results}, {"limited", limited}}};
  });

  // Room aliases.
  r.add("GET", kClient + "/directory/room/([^/]+)", [](Call& c) {
    auto it = c.state.aliases.find(c.arg(1));
    if (it == c.state.aliases.end()) fail(404, "M_NOT_FOUND", "Room alias not found");
    return Reply{200, {{"room_id", it->second}, {"servers", json::array({c.state.server_name})}}};
  });
  r.add("PUT", kClient + "/directory/room/([^/]+)", [](Call& c) {
    c.auth();
    json body = c.body();
    std::string room_id = need_string(body, "room_id");
    // The room must exist and the caller must be in it before the alias itself is looked at.
    check_joined(require_room(c.state, room_id), c.user_id);
    // An alias already in use is refused even when it points to the same room, so this route
    // cannot move an alias.
    if (c.state.aliases.count(c.arg(1))) fail(409, "M_UNKNOWN", "Room alias already exists");
    c.state.aliases[c.arg(1)] = room_id;
    return Reply{};
  });
}

}  // namespace kiv::testserver
