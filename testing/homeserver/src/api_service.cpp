// The service's own endpoints beside the homeserver: sign-in e-mails, the GIF
// catalogue, voice tokens, the directory, second factor and phone, and
// account invitations. Answers come from settings a test puts under
// "/_kiv_test/service/<area>", with the checks the real service makes.
#include "rooms_core.hpp"
#include "router.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

namespace kiv::testserver {

namespace {

// Gives the named part of s.service as an object, creating it if needed. Names without an
// underscore hold settings that a test provides. Those with a leading underscore, such as "_links"
// or "_phone", hold what these handlers record between requests.
json& area(State& s, const std::string& name) {
  json& a = s.service[name];
  if (!a.is_object()) a = json::object();
  return a;
}

// Returns a copy, so changing the result does not change the setting. The fallback applies only
// when the key is absent; a key set to null returns null.
json setting(State& s, const std::string& name, const std::string& key, json fallback) {
  const json& a = area(s, name);
  return a.contains(key) ? a[key] : fallback;
}

std::string digits(State& s, size_t n) {
  std::string raw = s.random_id(n), out;
  // Turns each random character into a digit by its code modulo 10: 'A' has code 65 and gives '5'.
  for (char ch : raw) out += static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
  return out;
}

[[noreturn]] void service_error(int status, const std::string& errcode, const std::string& msg) {
  fail(status, errcode, msg);
}

// ---- directory ----

json& directory_entry(State& s, const std::string& user_id) {
  json& d = area(s, "_directory")[user_id];
  // Creates both sub-objects on first use, so callers can update "profile" and "privacy" without
  // testing for them.
  if (!d.is_object()) d = {{"profile", json::object()}, {"privacy", json::object()}};
  return d;
}

// Builds the profile in three layers, each overriding the one before: the account's fields, the
// profile a test set for this user, and what the user saved by PUT. If a test sets the display
// name "A" and the user then saves "B", the answer says "B".
json public_profile(State& s, const User& u) {
  json p = {{"matrix_id", u.id},
            {"username", u.localpart},
            {"display_name", u.display_name.empty() ? json() : json(u.display_name)},
            {"avatar_url", u.avatar_url.empty() ? json() : json(u.avatar_url)}};
  json canned = setting(s, "directory", "profiles", json::object());
  if (canned.contains(u.id) && canned[u.id].is_object()) p.update(canned[u.id]);
  p.update(directory_entry(s, u.id)["profile"]);
  return p;
}

Reply directory(Call& c, const std::string& endpoint) {
  c.auth();
  State& s = c.state;
  // Only "profile" accepts a PUT, and the body is read only in that case. The other two endpoints
  // reach the 405 further down.
  bool put = c.req.method == "PUT";
  json body = put ? c.body() : json::object();
  if (endpoint == "profile") {
    json& entry = directory_entry(s, c.user_id);
    if (c.query("privacy") == "1") {
      // Merges into the saved privacy settings, so keys the client does not send keep their
      // values.
      if (put) entry["privacy"].update(body);
      return Reply{200, entry["privacy"]};
    }
    if (c.query("presence") == "1") {
      // Kept beside "profile" and not inside it, so the time does not show up in public_profile().
      if (put) entry["last_seen_ts"] = now_ms();
      return Reply{200, {{"presence", "online"}}};
    }
    if (put) {
      if (body.contains("display_name")) {
        const json& name = body["display_name"];
        // The type is tested first because get() throws on a value that is not a string. The limit
        // counts bytes, so a name in a non-Latin script reaches 256 with fewer characters.
        if (!name.is_string() || name.get<std::string>().empty() ||
            name.get<std::string>().size() > 256)
          fail(400, "M_INVALID_PARAM", "Bad display name");
        // The name goes into the account here and into the saved profile in the loop below. Both
        // are needed, as public_profile() lets the saved profile override the account.
        c.user().display_name = name.get<std::string>();
      }
      // The two identity fields are skipped because saved values win in public_profile(), where
      // they would otherwise replace the real id and username.
      for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "matrix_id" && it.key() != "username")
          entry["profile"][it.key()] = it.value();
    }
    return Reply{200, public_profile(s, c.user())};
  }
  if (put) fail(405, "M_UNRECOGNIZED", "Read-only endpoint");
  if (endpoint == "people") {
    std::string name = lower_ascii(c.query("username"));
    User* u = s.find_user(s.user_id_for(name));
    // An empty name, an unknown user and a deactivated one all get the same 404.
    if (name.empty() || !u || u->deactivated) fail(404, "M_NOT_FOUND", "No such person");
    return Reply{200, public_profile(s, *u)};
  }
  // contact
  std::string room_id = c.query("room");
  auto it = s.rooms.find(room_id);
  // An unknown room and one the caller has not joined answer alike.
  if (it == s.rooms.end() || membership(it->second, c.user_id) != "join")
    fail(403, "M_FORBIDDEN", "Not a member of this room");
  Room& room = it->second;
  // Collects the joined members other than the caller. Invited and departed members do not count.
  std::vector<std::string> others;
  for (const auto& [key, index] : room.state)
    if (key.first == "m.room.member" && key.second != c.user_id &&
        room.events[index].event["content"].value("membership", "") == "join")
      others.push_back(key.second);
  // Answered before the test for a single contact, so it works for a room of any size. A member
  // without an avatar, or without an account here, is listed with null.
  if (c.query("avatars") == "1") {
    json members = json::object();
    for (const auto& id : others) {
      User* u = s.find_user(id);
      members[id] = u && !u->avatar_url.empty() ? json(u->avatar_url) : json();
    }
    return Reply{200, {{"members", members}}};
  }
  // A room has a contact only when exactly one other person is joined. An empty room and a group
  // of three both end in the 404.
  if (others.size() != 1) fail(404, "M_NOT_FOUND", "No contact in this room");
  User* peer = s.find_user(others[0]);
  if (!peer) fail(404, "M_NOT_FOUND", "No contact in this room");
  json out = public_profile(s, *peer);
  json prot = setting(s, "directory", "protected", json::object());
  // Comparing with true makes any other value, such as 1 or "yes", count as not protected.
  out["protected"] = prot.contains(room_id) && prot[room_id] == true;
  return Reply{200, out};
}

// ---- voice ----

std::string voice_level(const Room& room, const std::string& user_id) {
  // A creator is the owner whatever the power level says. For others the border is 50: level 50 is
  // staff, 49 a member.
  if (is_creator(room, user_id)) return "owner";
  return power_level(room, user_id) >= 50 ? "staff" : "member";
}

// A missing value, or one that is not a string, sets no limit. "staff" admits staff and the owner,
// and "owner" the owner alone. A word that matches none of the levels admits nobody.
bool policy_allows(const json& value, const std::string& level) {
  if (!value.is_string()) return true;
  std::string v = value.get<std::string>();
  return v == "all" || v == level || (v == "staff" && level == "owner");
}

std::string default_voice_url(const State& s) {
  std::string host = s.base_url.substr(s.base_url.find("://") + 3);
  host = host.substr(0, host.rfind(':'));
  return "wss://" + host + ":7880/";
}

std::string base64url(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing NUL, which
  // is the extra 1. For a 32-byte signature that is 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // Cuts off the NUL before the padding is removed. The 32-byte case goes from 44 characters to
  // 43, as it ends in a single '='.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // JWTs use the URL-safe alphabet, where '-' and '_' stand in for '+' and '/'.
  for (char& ch : out) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return out;
}

// A LiveKit access token (an HS256 JWT) for the user in the room's channel,
// as the media server of the test set with "api_key" and "api_secret" checks it.
std::string livekit_token(State& s, const std::string& key, const std::string& secret,
                          const std::string& user_id, const std::string& livekit_room) {
  // JWT times count in seconds, while now_ms() used elsewhere here counts in milliseconds.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const User* user = s.find_user(user_id);
  const std::string name = user && !user->display_name.empty() ? user->display_name : user_id;
  const json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  // "nbf" lies ten seconds back, so a media server whose clock runs slightly behind still accepts
  // a fresh token. It expires an hour after it is made.
  const json claims = {
      {"iss", key},        {"sub", user_id},
      {"name", name},      {"nbf", now - 10},
      {"exp", now + 3600}, {"video", {{"room", livekit_room}, {"roomJoin", true}}}};
  // The signature covers exactly this text, so the same string is signed and returned. Any change
  // to the header or claims after this point would make the token invalid.
  const std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  // The signature is raw binary and may contain zero bytes, so the string is built with the size
  // HMAC reported.
  return input + "." + base64url(std::string(reinterpret_cast<const char*>(mac), size));
}

// Checks run in a fixed order: membership, channel, block, then the join policy. Only a caller who
// passes them all gets a token, and the settings of a test change just the answer, not these
// checks.
Reply voice_token(Call& c) {
  c.auth();
  json body = c.body();
  State& s = c.state;
  std::string room_id = need_string(body, "community");
  std::string channel = need_string(body, "channel");
  auto it = s.rooms.find(room_id);
  if (it == s.rooms.end() || membership(it->second, c.user_id) != "join")
    fail(403, "M_FORBIDDEN", "Not a member of this community");
  Room& room = it->second;
  // A channel starting with "v-" must have a state event in the room that is not marked deleted.
  // "general" and names starting with "call-" need no event, and any other name is a 400.
  if (channel.rfind("v-", 0) == 0) {
    json entry = state_content(room, "app.kiv.voice_channel", channel);
    if (!entry.is_object() || entry.value("deleted", false) == true)
      fail(404, "M_NOT_FOUND", "No such voice channel");
  } else if (channel != "general" && channel.rfind("call-", 0) != 0) {
    fail(400, "M_INVALID_PARAM", "Bad channel");
  }
  json blocks = area(s, "_blocks");
  // The key must have the same form as the one "blockVoice" writes in community(): room, channel
  // and user, joined with '|'.
  std::string block_key = room_id + "|" + channel + "|" + c.user_id;
  // The stored value is the end of the block in milliseconds. An expired entry stays in place but
  // no longer stops anyone.
  if (blocks.contains(block_key) && blocks[block_key].get<int64_t>() > now_ms())
    fail(403, "M_FORBIDDEN", "Blocked from this voice channel");
  json policy = state_content(room, "app.kiv.voice_policy", channel);
  std::string level = voice_level(room, c.user_id);
  if (policy.is_object() && !policy_allows(policy.value("join", json()), level))
    fail(403, "M_FORBIDDEN", "Not allowed to join this voice channel");
  // A refusal to share does not stop the join and is only reported as "can_share". Without a
  // policy, sharing is allowed.
  bool share = !policy.is_object() || policy_allows(policy.value("share", json()), level);
  // With the media server's key the token is one it accepts: the call or
  // channel is its own LiveKit room, the user its identity.
  const json key = setting(s, "voice", "api_key", json());
  const json secret = setting(s, "voice", "api_secret", json());
  // The fallback when a test sets no key and secret. Both must be strings for a signed token to
  // replace it.
  std::string token = "lk_" + s.random_id(32);
  if (key.is_string() && secret.is_string())
    token = livekit_token(s, key.get<std::string>(), secret.get<std::string>(), c.user_id,
                          room_id + "/" + channel);
  // Each field can be overridden by a setting of the same name. A "participant_token" from the
  // test wins even over a signed token.
  json out = {{"server_url", setting(s, "voice", "server_url", default_voice_url(s))},
              {"participant_token", setting(s, "voice", "participant_token", token)},
              {"can_share", setting(s, "voice", "can_share", share)}};
  return Reply{200, out};
}

// ---- community ----

std::string link_user(State& s) {
  // Creates the bot account on first use, with a random password. Later calls find it and return
  // the same id.
  std::string id = s.user_id_for("kiv-link-service-bot");
  if (!s.find_user(id)) s.create_user("kiv-link-service-bot", s.random_id(32));
  return id;
}

// Handles "redeem" before anything else, because its caller is usually not in the community yet.
// Every action after it requires the caller to be a joined member.
Reply community(Call& c) {
  c.auth();
  json body = c.body();
  State& s = c.state;
  std::string action = need_string(body, "action");
  // Links are stored under their id, which staff use to list and revoke them. The code that people
  // redeem is a field inside, so redeeming has to search through them.
  json& links = area(s, "_links");
  if (action == "redeem") {
    std::string code = need_string(body, "code");
    for (auto it = links.begin(); it != links.end(); ++it) {
      json& link = it.value();
      if (link["code"] != code) continue;
      // A null "expires" or "limit" means no bound. With a limit of 1, the first redemption sees 0
      // used and passes, and the second sees 1 and gets the 410.
      bool expired = !link["expires"].is_null() && link["expires"].get<int64_t>() < now_ms();
      bool used_up =
          !link["limit"].is_null() && link["used"].get<int64_t>() >= link["limit"].get<int64_t>();
      if (link.value("revoked", false) || expired || used_up)
        fail(410, "M_UNKNOWN", "Link expired");
      Room& room = require_room(s, link["community"].get<std::string>());
      std::string m = membership(room, c.user_id);
      if (m == "ban") fail(403, "M_FORBIDDEN", "Banned from this community");
      // A caller who is already a member gets the room back without a membership change, though
      // the use is still counted below.
      if (m != "join") {
        std::string bot = link_user(s);
        // When the bot is in the room, it invites the caller before the join, so the membership
        // passes through "invite". A caller already invited skips that step.
        if (membership(room, bot) == "join" && m != "invite")
          set_membership(s, room, bot, c.user_id, "invite");
        set_membership(s, room, c.user_id, c.user_id, "join");
      }
      link["used"] = link["used"].get<int64_t>() + 1;
      return Reply{200, {{"room", room.id}}};
    }
    fail(404, "M_NOT_FOUND", "Unknown link");
  }
  std::string room_id = need_string(body, "community");
  auto rit = s.rooms.find(room_id);
  if (rit == s.rooms.end() || membership(rit->second, c.user_id) != "join")
    fail(403, "M_FORBIDDEN", "Not a member of this community");
  Room& room = rit->second;
  // Worked out once for the request. Level 50 matches the border for staff in voice_level().
  bool staff = power_level(room, c.user_id) >= 50;
  auto need_staff = [&] {
    if (!staff) fail(403, "M_FORBIDDEN", "Not allowed");
  };
  // Tells a client which user to invite as the link bot. "create" then accepts that invite.
  if (action == "bridge") return Reply{200, {{"user", link_user(s)}}};
  if (action == "list") {
    need_staff();
    json out = json::array();
    for (auto it = links.begin(); it != links.end(); ++it)
      if (it.value()["community"] == room_id && !it.value().value("revoked", false))
        out.push_back({{"id", it.key()},
                       {"used", it.value()["used"]},
                       {"limit", it.value()["limit"]},
                       {"expires", it.value()["expires"]}});
    return Reply{200, {{"links", out}}};
  }
  if (action == "create") {
    // Creating a link takes the room's own invite level, 0 unless set, and not staff rank.
    // Ordinary members can therefore make links wherever they may invite.
    if (power_level(room, c.user_id) < level_for(room, "invite", 0))
      fail(403, "M_FORBIDDEN", "Not allowed");
    json hours = body.value("hours", json()), uses = body.value("uses", json());
    // Null means the link does not expire. Otherwise the range is 1 to 8760 hours, which is 365
    // days.
    if (!hours.is_null() &&
        (!hours.is_number_integer() || hours.get<int64_t>() < 1 || hours.get<int64_t>() > 8760))
      fail(400, "M_INVALID_PARAM", "Bad hours");
    if (!uses.is_null() && (!uses.is_number_integer() || uses.get<int64_t>() < 1))
      fail(400, "M_INVALID_PARAM", "Bad uses");
    std::string bot = link_user(s);
    // Accepts a waiting invite for the bot. Only once joined can it invite the people who redeem
    // the link.
    if (membership(room, bot) == "invite") set_membership(s, room, bot, bot, "join");
    std::string id = "l-" + s.random_id(12);
    // Hours become milliseconds: 24 hours add 86,400,000 to the current time.
    json expires = hours.is_null() ? json() : json(now_ms() + hours.get<int64_t>() * 3600000);
    links[id] = {{"community", room_id}, {"code", s.random_id(24)}, {"used", 0},
                 {"limit", uses},        {"expires", expires},      {"creator", c.user_id}};
    // The code is handed out here, while "list" leaves it out, so the client has to keep it.
    return Reply{200, {{"id", id}, {"code", links[id]["code"]}, {"expires", expires}}};
  }
  if (action == "revoke") {
    need_staff();
    std::string id = need_string(body, "link");
    // A link of another community answers like an unknown one, so staff of one community cannot
    // revoke or probe the links of another.
    if (!links.contains(id) || links[id]["community"] != room_id)
      fail(404, "M_NOT_FOUND", "Unknown link");
    // The link is marked and not erased, so redeeming its code still finds it and answers 410
    // instead of 404.
    links[id]["revoked"] = true;
    return Reply{};
  }
  json roster = setting(s, "community", "roster", json::object());
  if (action == "roster") {
    json channels = body.value("channels", json());
    if (!channels.is_array()) fail(400, "M_BAD_JSON", "'channels' must be a list");
    json out = json::object();
    // The roster setting is keyed by community and then by channel. Each channel asked for appears
    // in the answer, with an empty list where the test set nothing.
    json mine = roster.contains(room_id) ? roster[room_id] : json::object();
    for (const auto& ch : channels) {
      if (!ch.is_string()) fail(400, "M_BAD_JSON", "'channels' must list strings");
      out[ch.get<std::string>()] =
          mine.contains(ch.get<std::string>()) ? mine[ch.get<std::string>()] : json::array();
    }
    return Reply{200, {{"channels", out}}};
  }
  json& pending = area(s, "_pending");
  // Falls back to the channel id when the channel has no state event with a name, as can happen
  // with "general".
  auto channel_name = [&](const std::string& ch) {
    json content = state_content(room, "app.kiv.voice_channel", ch);
    return content.is_object() && content.contains("name") ? content["name"] : json(ch);
  };
  if (action == "movePending") {
    std::string channel = need_string(body, "channel");
    std::string key = room_id + "|" + c.user_id;
    // A move is delivered once: it is copied out, then erased, so the next call falls through to
    // the answer below, which repeats the channel the client named.
    if (pending.contains(key)) {
      json move = pending[key];
      pending.erase(key);
      return Reply{200, move};
    }
    return Reply{200, {{"channel", channel}, {"name", channel_name(channel)}}};
  }
  json& audit = area(s, "_audit")[room_id];
  if (!audit.is_array()) audit = json::array();
  // The three moderation actions share their checks and one log record, then add their own fields.
  if (action == "muteVoice" || action == "blockVoice" || action == "moveVoice") {
    need_staff();
    std::string channel = need_string(body, "channel");
    std::string participant = need_string(body, "participant");
    // The record as the moderation log shows it.
    const char* kind = action == "muteVoice"    ? "voiceMute"
                       : action == "blockVoice" ? "voiceBlock"
                                                : "voiceMove";
    // Built here but added to the log only at the end, so a request refused over bad minutes or a
    // missing destination leaves no entry.
    json entry = {{"kind", kind},
                  {"source", channel},
                  {"target", participant},
                  {"actor", c.user_id},
                  {"time", s.next_event_ts()}};
    json answer = json::object();
    if (action == "blockVoice") {
      json minutes = body.value("minutes", json());
      // Accepts 1 to 10080 minutes, which is seven days.
      if (!minutes.is_number_integer() || minutes.get<int64_t>() < 1 ||
          minutes.get<int64_t>() > 10080)
        fail(400, "M_INVALID_PARAM", "Bad minutes");
      entry["minutes"] = minutes;
      // voice_token() reads this entry by the same key. A new block replaces the old end time,
      // even with an earlier one: 30 minutes sets it 1,800,000 ms from now.
      area(s, "_blocks")[room_id + "|" + channel + "|" + participant] =
          now_ms() + minutes.get<int64_t>() * 60000;
      answer["removed"] = setting(s, "community", "removed", false);
    }
    if (action == "moveVoice") {
      std::string dest = need_string(body, "destination");
      entry["destination"] = dest;
      // The key has no source channel, so each person has one waiting move per community and a
      // newer one replaces it. The person's own "movePending" request collects it.
      pending[room_id + "|" + participant] = {{"channel", dest}, {"name", channel_name(dest)}};
    }
    audit.push_back(entry);
    return Reply{200, answer};
  }
  if (action == "voiceAudit") {
    need_staff();
    return Reply{200, {{"entries", audit}}};
  }
  fail(400, "M_INVALID_PARAM", "Unknown action");
}

// ---- second factor and phone ----

json fields_of(Call& c) {
  // An empty body is read as null. It then fails as "not an object" and not as broken JSON.
  auto body = read_json(c.req.body.empty() ? "null" : c.req.body);
  if (!body) fail(400, "M_NOT_JSON", "Content not JSON.");
  if (!body->is_object()) fail(400, "M_BAD_JSON", "Fields must be an object");
  return std::move(*body);
}

void check_password(Call& c, const json& fields) {
  // A missing password becomes null, which never equals a string, so it is refused like a wrong
  // one.
  if (fields.value("password", json()) != c.user().password)
    service_error(403, "KIV_PASSWORD", "Wrong password");
}

Reply mfa(Call& c) {
  c.auth();
  State& s = c.state;
  User& u = c.user();
  // The state lives in two places. u.factors holds the accepted codes, and the factor counts as on
  // while that list is not empty. This entry holds the recovery codes and the secret of a setup
  // under way.
  json& st = area(s, "_mfa")[u.id];
  if (!st.is_object()) st = {{"enabled", false}};
  // The expected code is a setting and is not computed from the secret that "setup" hands out, so
  // a test knows it in advance.
  std::string code = setting(s, "mfa", "code", "123456").get<std::string>();
  // Reads the current state each time it is called, so after a change it reports the new values.
  auto status = [&] {
    return json{{"enabled", !u.factors.empty()},
                {"recovery_codes_left", st.value("recovery_codes", json::array()).size()}};
  };
  if (c.req.method == "GET") return Reply{200, status()};
  json f = fields_of(c);
  std::string action = opt_string(f, "action");
  auto new_codes = [&] {
    // Replaces the whole set at once. Eight recovery codes plus the regular code make nine entries
    // in u.factors, and earlier recovery codes drop out of it.
    json codes = json::array();
    for (int i = 0; i < 8; ++i) codes.push_back(digits(s, 10));
    st["recovery_codes"] = codes;
    u.factors = {code};
    for (const auto& r : codes) u.factors.push_back(r.get<std::string>());
    return codes;
  };
  if (action == "setup") {
    std::string secret = s.random_id(16);
    st["pending_secret"] = secret;
    return Reply{200,
                 {{"secret", secret},
                  {"otpauth_uri",
                   "otpauth://totp/KIV:" + u.localpart + "?secret=" + secret + "&issuer=KIV"}}};
  }
  if (action == "enable") {
    check_password(c, f);
    // Both the password and the code must match before new_codes() runs, as filling u.factors is
    // what turns the factor on.
    if (f.value("code", json()) != code) service_error(400, "KIV_INVALID_CODE", "Wrong code");
    json codes = new_codes();
    return Reply{200, {{"enabled", true}, {"recovery_codes", codes}}};
  }
  if (action == "disable") {
    check_password(c, f);
    // Emptying the list is what turns the factor off, since status() looks only at that.
    u.factors.clear();
    st.erase("recovery_codes");
    return Reply{200, status()};
  }
  if (action == "recoveryCodes") {
    check_password(c, f);
    // Without this check, new_codes() would fill u.factors and so switch the second factor on for
    // someone who never enabled it.
    if (u.factors.empty()) fail(400, "M_INVALID_PARAM", "Second factor is off");
    return Reply{200, {{"recovery_codes", new_codes()}}};
  }
  fail(400, "M_INVALID_PARAM", "Unknown action");
}

Reply phone(Call& c) {
  c.auth();
  State& s = c.state;
  json& phones = area(s, "_phone");
  json& st = phones[c.user_id];
  if (!st.is_object()) st = {{"phone", nullptr}, {"verified", false}};
  // Shows only the bound number. A number still waiting for its code is kept under "pending" and
  // does not appear.
  auto status = [&] { return json{{"phone", st["phone"]}, {"verified", st["verified"]}}; };
  if (c.req.method == "GET") return Reply{200, status()};
  json f = fields_of(c);
  std::string action = opt_string(f, "action");
  if (action == "request") {
    if (setting(s, "phone", "sms_available", true) != true)
      service_error(503, "KIV_SMS_UNAVAILABLE", "SMS unavailable");
    std::string number = need_string(f, "phone");
    // Asks for '+' followed by 8 to 15 digits. The length test comes first, so number[0] is not
    // read from an empty string.
    bool ok = number.size() >= 9 && number.size() <= 16 && number[0] == '+' &&
              std::all_of(number.begin() + 1, number.end(),
                          [](char ch) { return ch >= '0' && ch <= '9'; });
    if (!ok) fail(400, "M_INVALID_PARAM", "Bad phone number");
    // Compares with the numbers bound to other accounts. The caller's own entry is skipped, so a
    // user may request a code for their present number again.
    for (auto it = phones.begin(); it != phones.end(); ++it)
      if (it.key() != c.user_id && it.value().value("phone", json()) == number)
        service_error(409, "KIV_PHONE_IN_USE", "Phone number in use");
    std::string code = digits(s, 6);
    // The bound number stays in force until the new one is verified. A second request overwrites
    // the first, whose code then no longer works.
    st["pending"] = {{"phone", number}, {"code", code}};
    // Text messages go into the same list as e-mails, told apart by "kind". A test reads the code
    // there, as the answer does not contain it.
    s.mails.push_back({{"to", number}, {"kind", "sms"}, {"code", code}});
    return Reply{200, {{"sent", true}}};
  }
  if (action == "verify") {
    // "pending" is tested first, so its code is read only if a request was made. A wrong code
    // leaves it in place and the user can try again.
    if (!st.contains("pending") || f.value("code", json()) != st["pending"]["code"])
      service_error(400, "KIV_INVALID_CODE", "Wrong code");
    // The number is copied before "pending" is erased, as erasing it would take the number along.
    st["phone"] = st["pending"]["phone"];
    st["verified"] = true;
    st.erase("pending");
    return Reply{200, status()};
  }
  if (action == "remove") {
    check_password(c, f);
    // Replaces the whole entry, which also drops a verification still under way.
    st = {{"phone", nullptr}, {"verified", false}};
    return Reply{200, status()};
  }
  fail(400, "M_INVALID_PARAM", "Unknown action");
}

// ---- invitations ----

Reply invitation(Call& c) {
  c.auth();
  State& s = c.state;
  // A GET reports this flag with a 200 even when invitations are off, so a client can hide the
  // feature. A POST gets a 403 instead.
  bool available = setting(s, "invitation", "available", true) == true;
  if (c.req.method == "GET") return Reply{200, {{"available", available}}};
  json body = c.body();
  std::string action = need_string(body, "action");
  if (!available) fail(403, "M_FORBIDDEN", "Invitations are not available");
  std::string email = need_string(body, "email");
  if (!valid_email(email)) fail(400, "M_INVALID_PARAM", "Invalid email address");
  json& pending = area(s, "_invitations");
  if (action == "requestCode") {
    // Applies only when the test turns the setting on. Any linked third-party identifier satisfies
    // it, since the kind is not looked at.
    if (setting(s, "invitation", "require_email", false) == true && c.user().threepids.empty())
      service_error(403, "KIV_EMAIL_REQUIRED", "Add an e-mail address first");
    std::string challenge = s.random_id(16), code = digits(s, 6);
    // First of two steps: the address, code and inviter are kept under a random challenge. The
    // client gets only the challenge, and the code goes out by mail.
    pending[challenge] = {{"email", email}, {"code", code}, {"inviter", c.user_id}};
    s.mails.push_back(
        {{"to", email}, {"kind", "invitation-code"}, {"code", code}, {"challenge", challenge}});
    return Reply{200, {{"challenge", challenge}}};
  }
  if (action == "send") {
    std::string challenge = need_string(body, "challenge");
    std::string code = need_string(body, "code");
    // The address must be repeated exactly as in "requestCode", since case is not evened out here.
    // Every mismatch gives the same error, so the reply does not tell which part was wrong.
    if (!pending.contains(challenge) || pending[challenge]["email"] != email ||
        pending[challenge]["code"] != code)
      service_error(400, "KIV_INVALID_CODE", "Wrong code");
    // Erased once used, so one confirmed code yields one registration token.
    pending.erase(challenge);
    std::string token = s.random_id(12);
    s.registration_tokens[token] = 1;
    s.mails.push_back(
        {{"to", email}, {"kind", "invitation"}, {"token", token}, {"inviter", c.user_id}});
    return Reply{200, {{"sent", true}}};
  }
  fail(400, "M_INVALID_PARAM", "Unknown action");
}

// ---- GIF catalogue ----

bool gifs_configured(State& s) {
  // Either returns true or ends the request through fail(), so callers need not look at the
  // result. Any setting other than true counts as not configured.
  if (setting(s, "gifs", "configured", true) != true) {
    // The worker looks for exactly this "error" text.
    fail(503, "M_UNKNOWN", "klipy_unconfigured");
  }
  return true;
}

Reply gif_by_slug(Call& c) {
  c.auth();
  gifs_configured(c.state);
  std::string slug = c.query("slug");
  if (slug.empty()) fail(400, "M_MISSING_PARAM", "Missing 'slug'");
  // Returns the first item with this slug. An item without one yields null, which does not match.
  for (const auto& item : setting(c.state, "gifs", "items", json::array()))
    if (item.value("slug", json()) == slug) return Reply{200, {{"result", item}}};
  fail(404, "M_NOT_FOUND", "No such GIF");
}

Reply gif_search(Call& c) {
  c.auth();
  gifs_configured(c.state);
  int page = 1;
  try {
    // std::stoi throws on text that is not a number and on one too large for int, and both end in
    // the same 400. The range test below then keeps the page between 1 and 10.
    page = std::stoi(c.query("page", "1"));
  } catch (...) {
    fail(400, "M_INVALID_PARAM", "Bad page");
  }
  if (page < 1 || page > 10) fail(400, "M_INVALID_PARAM", "Bad page");
  std::string q = lower_ascii(c.query("q"));
  size_t per_page = setting(c.state, "gifs", "per_page", 10).get<size_t>();
  std::vector<json> hits;
  for (const auto& item : setting(c.state, "gifs", "items", json::array())) {
    // Title and tags are joined into one lower-case text and searched as a whole. The title "Happy
    // Cat" with the tag "dance" gives "happy cat dance", so the query "cat da" matches too. An
    // empty query matches every item.
    std::string text = lower_ascii(item.value("title", std::string()));
    for (const auto& t : item.value("tags", json::array()))
      if (t.is_string()) text += " " + lower_ascii(t.get<std::string>());
    if (q.empty() || text.find(q) != std::string::npos) hits.push_back(item);
  }
  // Both ends are capped at the number of hits, so a page past the end is empty and not an error.
  // With 23 hits and 10 per page, page 3 covers 20 to 23 with no next page, and page 4 covers 23
  // to 23.
  size_t from = std::min(hits.size(), (page - 1) * per_page);
  size_t to = std::min(hits.size(), from + per_page);
  // "q" is echoed as the client sent it, not in the lower-case form used for the search.
  json out = {{"page", page},
              {"q", c.query("q")},
              {"results", json(std::vector<json>(hits.begin() + from, hits.begin() + to))},
              {"has_next", to < hits.size()}};
  if (c.has_query("locale")) out["locale"] = c.query("locale");
  return Reply{200, out};
}

// ---- sign-in e-mail ----

Reply email_login(Call& c) {
  // There is no c.auth() here, as the caller is only about to sign in.
  json body = c.body();
  std::string email = need_string(body, "email");
  if (!valid_email(email)) fail(400, "M_INVALID_PARAM", "Invalid email address");
  // Lower-cased here and again on each stored address below, so the lookup ignores case.
  email = lower_ascii(email);
  EmailLoginChallenge ch;
  ch.challenge = c.state.random_id(24);
  ch.email = email;
  ch.code = digits(c.state, 6);
  // Unknown addresses get a challenge too, so the answer tells nothing about accounts.
  bool known = false;
  for (const auto& [id, u] : c.state.users)
    for (const auto& t : u.threepids)
      if (t.medium == "email" && lower_ascii(t.address) == email) known = true;
  // Only a known address gets mail. The challenge is stored either way, and the code itself is not
  // part of the answer.
  if (known)
    c.state.mails.push_back(
        {{"to", email}, {"kind", "sign-in"}, {"code", ch.code}, {"challenge", ch.challenge}});
  c.state.email_logins[ch.challenge] = ch;
  return Reply{200, {{"challenge", ch.challenge}, {"expires_in_ms", 600000}}};
}

}  // namespace

void register_service(Router& r) {
  r.add("POST", "/kiv/v1/account/email-login", email_login);
  r.add("GET", "/kiv/v1/gif", gif_by_slug);
  r.add("GET", "/kiv/v1/gifs", gif_search);
  r.add("POST", "/kiv/v1/voice/token", voice_token);
  r.add("POST", "/kiv/v1/community", community);
  for (const char* e : {"profile", "people", "contact"}) {
    // Each handler needs its own copy of the name, as it runs after the loop has ended.
    std::string name = e;
    r.add("GET", "/kiv/v1/" + name, [name](Call& c) { return directory(c, name); });
    // Registered for all three names, though only "profile" can be written. For the others,
    // directory() checks the caller's sign-in and then answers 405.
    r.add("PUT", "/kiv/v1/" + name, [name](Call& c) { return directory(c, name); });
  }
  // From here on, one function serves both methods: GET reports the status and POST carries an
  // "action" to perform.
  r.add("GET", "/kiv/v1/account/mfa", mfa);
  r.add("POST", "/kiv/v1/account/mfa", mfa);
  r.add("GET", "/kiv/v1/account/phone", phone);
  r.add("POST", "/kiv/v1/account/phone", phone);
  r.add("GET", "/_matrix/client/unstable/chat.kiv.account/invitation", invitation);
  r.add("POST", "/_matrix/client/unstable/chat.kiv.account/invitation", invitation);
}

}  // namespace kiv::testserver
