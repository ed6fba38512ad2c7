// The control API under "/_kiv_test/": tests set up users, rooms, events,
// faults and the service's canned answers, and read what the double saw.
#include "rooms_core.hpp"
#include "router.hpp"

namespace kiv::testserver {

namespace {

json device_json(const User& user, const Device& device) {
  return {{"user_id", user.id}, {"device_id", device.id}, {"access_token", device.access_token}};
}

void push_to_device(State& state, const std::string& sender, const std::string& type,
                    const json& messages) {
  if (!messages.is_object()) fail(400, "M_BAD_JSON", "messages must be an object");
  for (auto u = messages.begin(); u != messages.end(); ++u) {
    User* target = state.find_user(u.key());
    if (!target || !u.value().is_object()) continue;
    for (auto d = u.value().begin(); d != u.value().end(); ++d) {
      auto deliver = [&](Device& dev) {
        dev.inbox.push_back(
            {state.next_pos(), {{"sender", sender}, {"type", type}, {"content", d.value()}}});
      };
      if (d.key() == "*") {
        for (auto& [id, dev] : target->devices) deliver(dev);
      } else {
        auto it = target->devices.find(d.key());
        if (it != target->devices.end()) deliver(it->second);
      }
    }
  }
  state.notify();
}

}  // namespace

void queue_to_device(State& state, const std::string& sender, const std::string& type,
                     const json& messages) {
  push_to_device(state, sender, type, messages);
}

void register_control(Router& r) {
  const std::string p = "/_kiv_test";

  // {"username", "password", "displayname"?, "email"?, "factors"?: [codes], "device_id"?}
  // Creates the user with one signed-in device and answers its access token.
  r.add("POST", p + "/users", [](Call& c) {
    json body = c.body();
    std::string localpart = need_string(body, "username");
    User& user = c.state.create_user(localpart, opt_string(body, "password", "password"));
    user.display_name = opt_string(body, "displayname", localpart);
    if (body.contains("email"))
      user.threepids.push_back({"email", lower_ascii(need_string(body, "email")), now_ms()});
    if (body.contains("factors")) user.factors = body["factors"].get<std::vector<std::string>>();
    Device& dev = c.state.add_device(user, opt_string(body, "device_id"),
                                     opt_string(body, "device_display_name", "test device"));
    return Reply{200, device_json(user, dev)};
  });
  // A further signed-in device for a user: {"device_id"?, "display_name"?}.
  r.add("POST", p + "/users/([^/]+)/devices", [](Call& c) {
    json body = c.body();
    User& user = c.state.require_user(c.arg(1));
    Device& dev = c.state.add_device(user, opt_string(body, "device_id"),
                                     opt_string(body, "display_name", "test device"));
    return Reply{200, device_json(user, dev)};
  });
  // Second-factor codes of a user: {"factors": [..]} (empty: none required).
  r.add("PUT", p + "/users/([^/]+)/factors", [](Call& c) {
    json body = c.body();
    c.state.require_user(c.arg(1)).factors = body.at("factors").get<std::vector<std::string>>();
    return Reply{};
  });
  // Injects an event into a room: {"sender", "type", "content", "state_key"?}.
  r.add("POST", p + "/rooms/([^/]+)/events", [](Call& c) {
    json body = c.body();
    Room& room = require_room(c.state, c.arg(1));
    json ev = {{"type", need_string(body, "type")},
               {"sender", need_string(body, "sender")},
               {"content", body.value("content", json::object())}};
    if (body.contains("state_key")) ev["state_key"] = need_string(body, "state_key");
    StoredEvent& stored = append_event(c.state, room, ev);
    return Reply{200, {{"event_id", stored.event["event_id"]}}};
  });
  // Membership changes made by the server: {"user_id", "membership", "sender"?}.
  r.add("POST", p + "/rooms/([^/]+)/membership", [](Call& c) {
    json body = c.body();
    Room& room = require_room(c.state, c.arg(1));
    std::string target = need_string(body, "user_id");
    StoredEvent& ev = set_membership(c.state, room, opt_string(body, "sender", target), target,
                                     need_string(body, "membership"));
    return Reply{200, {{"event_id", ev.event["event_id"]}}};
  });
  // Creates a room for a user as /createRoom does: {"creator", ...createRoom body}.
  r.add("POST", p + "/rooms", [](Call& c) {
    json body = c.body();
    User& creator = c.state.require_user(need_string(body, "creator"));
    Room& room = create_room(c.state, creator, body);
    return Reply{200, {{"room_id", room.id}}};
  });
  // To-device messages: {"sender", "type", "messages": {user: {device|"*": content}}}.
  r.add("POST", p + "/to_device", [](Call& c) {
    json body = c.body();
    push_to_device(c.state, need_string(body, "sender"), need_string(body, "type"),
                   need_object(body, "messages"));
    return Reply{};
  });
  // Global or room account data of a user: {"type", "content", "room_id"?}.
  r.add("POST", p + "/users/([^/]+)/account_data", [](Call& c) {
    json body = c.body();
    User& user = c.state.require_user(c.arg(1));
    c.state.set_account_data(user, opt_string(body, "room_id"), need_string(body, "type"),
                             body.value("content", json::object()));
    return Reply{};
  });
  // The next N requests whose path matches: {"path" (regex), "method"?, "count"?,
  // "status"?, "body"?, "delay_ms"?, "headers"?}. A status of 0 only delays.
  r.add("POST", p + "/faults", [](Call& c) {
    json body = c.body();
    Fault f;
    f.path_regex = need_string(body, "path");
    std::regex check(f.path_regex);  // a bad pattern is refused here, not on use
    f.method = opt_string(body, "method");
    f.remaining = body.value("count", 1);
    f.status = body.value("status", 0);
    f.body = body.value("body", json());
    f.delay_ms = std::min(body.value("delay_ms", 0), 600000);
    if (body.contains("headers") && body["headers"].is_object()) f.headers = body["headers"];
    c.state.faults.push_back(f);
    return Reply{};
  });
  // The faults still waiting for a request, with the hits they have left: a
  // fault gone from the list has met its last request (its delay may still run).
  r.add("GET", p + "/faults", [](Call& c) {
    json out = json::array();
    for (const auto& f : c.state.faults)
      out.push_back({{"path", f.path_regex}, {"method", f.method}, {"count", f.remaining}});
    return Reply{200, {{"faults", out}}};
  });
  r.add("DELETE", p + "/faults", [](Call& c) {
    c.state.faults.clear();
    return Reply{};
  });
  // Requests seen, oldest first; "?path=" keeps those whose path matches the regex.
  r.add("GET", p + "/requests", [](Call& c) {
    json out = json::array();
    std::optional<std::regex> filter;
    if (c.has_query("path")) filter.emplace(c.query("path"));
    for (const auto& req : c.state.requests) {
      if (filter && !std::regex_search(req.path, *filter)) continue;
      out.push_back({{"method", req.method},
                     {"path", req.path},
                     {"query", req.query},
                     {"body", req.body},
                     {"user_id", req.user_id},
                     {"status", req.status},
                     {"micros", req.micros}});
    }
    return Reply{200, {{"requests", out}}};
  });
  r.add("DELETE", p + "/requests", [](Call& c) {
    c.state.requests.clear();
    return Reply{};
  });
  // E-mails and codes the service sent: registration tokens, sign-in codes, ...
  r.add("GET", p + "/mails", [](Call& c) { return Reply{200, {{"mails", c.state.mails}}}; });
  // Marks an e-mail validation as done, as the link in the mail would: {"sid"}.
  r.add("POST", p + "/email/validate", [](Call& c) {
    json body = c.body();
    auto it = c.state.email_validations.find(need_string(body, "sid"));
    if (it == c.state.email_validations.end()) fail(404, "M_NOT_FOUND", "Unknown sid");
    it->second.validated = true;
    return Reply{};
  });
  // Registration: {"flows"?, "tokens"?: {token: uses (-1 unlimited)}, "min_password_length"?}.
  r.add("PUT", p + "/registration", [](Call& c) {
    json body = c.body();
    if (body.contains("flows")) c.state.registration_flows = body["flows"];
    if (body.contains("tokens"))
      for (auto it = body["tokens"].begin(); it != body["tokens"].end(); ++it)
        c.state.registration_tokens[it.key()] = it.value().get<int>();
    if (body.contains("min_password_length"))
      c.state.min_password_length = body["min_password_length"].get<size_t>();
    return Reply{};
  });
  // The service's canned answers by area ("gifs", "voice", "directory", "mfa",
  // "phone", "invitation", "community"); the body replaces that area's settings.
  r.add("PUT", p + "/service/([a-z_]+)", [](Call& c) {
    c.state.service[c.arg(1)] = c.body();
    return Reply{};
  });
  r.add("GET", p + "/service/([a-z_]+)", [](Call& c) {
    return Reply{200, c.state.service.value(c.arg(1), json::object())};
  });
  // Everything a room holds, as stored: events in order with their stream position.
  r.add("GET", p + "/rooms/([^/]+)", [](Call& c) {
    Room& room = require_room(c.state, c.arg(1));
    json events = json::array();
    for (const auto& ev : room.events) {
      json e = client_event(room, ev, "");
      e["unsigned"]["kiv_pos"] = ev.pos;
      events.push_back(e);
    }
    return Reply{200, {{"room_id", room.id}, {"room_version", room.version}, {"events", events}}};
  });
  // What the server keeps for a user: devices with their keys and key counts,
  // cross-signing keys, account data, 3PIDs.
  r.add("GET", p + "/users/([^/]+)", [](Call& c) {
    User& u = c.state.require_user(c.arg(1));
    json devices = json::object();
    for (const auto& [id, d] : u.devices) {
      json fallback = json::array();
      for (const auto& [key, value] : d.fallback_keys) fallback.push_back(key);
      devices[id] = {{"display_name", d.display_name},
                     {"keys", d.keys},
                     {"one_time_keys", d.one_time_keys.size()},
                     {"fallback_keys", fallback},
                     {"to_device_queued", d.inbox.size()}};
    }
    json account = json::object();
    for (const auto& [type, entry] : u.account_data) account[type] = entry.content;
    json threepids = json::array();
    for (const auto& t : u.threepids)
      threepids.push_back({{"medium", t.medium}, {"address", t.address}});
    return Reply{200,
                 {{"user_id", u.id},
                  {"display_name", u.display_name},
                  {"devices", devices},
                  {"master_key", u.master_key},
                  {"self_signing_key", u.self_signing_key},
                  {"user_signing_key", u.user_signing_key},
                  {"account_data", account},
                  {"threepids", threepids},
                  {"factors_required", !u.factors.empty()}}};
  });
  r.add("GET", p + "/info", [](Call& c) {
    return Reply{200, {{"server_name", c.state.server_name}, {"base_url", c.state.base_url}}};
  });
}

}  // namespace kiv::testserver
