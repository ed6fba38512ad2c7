// Calls on rooms: encryption refresh, member fetch, join, leave, create,
// invite and kick.
#include "client/client.hpp"
#include "util/identifiers.hpp"

namespace kiv::matrix::client {
namespace {

// Turns room operations into homeserver calls and, where the outcome is known at once, writes it
// to the store ahead of the next sync. Arguments are checked first, then the request is awaited,
// and the store is written after the answer is in, so a request that throws before that leaves the
// local records alone. Invite and kick store nothing themselves. Events go in through
// put_full_state, membership changes through record_for_update followed by put_room, inside one
// transaction.
std::vector<std::string> room_path(const std::string& room_id,
                                   std::initializer_list<std::string> rest) {
  std::vector<std::string> p = {"_matrix", "client", "v3", "rooms", room_id};
  p.insert(p.end(), rest);
  return p;
}

void check_room_id(const std::string& room_id) {
  if (!util::RoomId::try_parse(room_id)) throw ClientError("invalid room id");
}

void check_user_id(const std::string& user_id) {
  if (!util::UserId::try_parse(user_id)) throw ClientError("invalid user id");
}

// The state a createRoom request makes, as far as the request itself says:
// the creation event, the creator's membership, the initial state, the name
// and the invitations. Without event ids; the homeserver's own copies
// replace them.
std::vector<Json> created_state(const Json& request, const std::string& own) {
  std::vector<Json> out;
  auto state = [&](std::string type, std::string key, Json content) {
    out.push_back(Json{{"type", std::move(type)},
                       {"state_key", std::move(key)},
                       {"sender", own},
                       {"content", std::move(content)}});
  };
  Json create = Json::object();
  // The caller's creation_content is the base and room_version is set on top of it, so the
  // request's own room_version wins if both name one.
  if (const Json* c = util::object_member(request, "creation_content")) create = *c;
  if (const std::string* v = util::string_member(request, "room_version"))
    create["room_version"] = *v;
  state("m.room.create", "", std::move(create));
  state("m.room.member", own, Json{{"membership", "join"}});
  if (const Json* initial = util::array_member(request, "initial_state")) {
    for (const Json& ev : *initial) {
      const std::string* type = util::string_member(ev, "type");
      const Json* content = util::object_member(ev, "content");
      // Creation and membership entries are passed over because they are made from other parts of
      // the request. An entry without a type or an object content is dropped too.
      if (!type || !content || *type == "m.room.create" || *type == "m.room.member") continue;
      const std::string* key = util::string_member(ev, "state_key");
      // A missing state_key counts as the empty key.
      state(*type, key ? *key : std::string(), *content);
    }
  }
  if (const std::string* name = util::string_member(request, "name"))
    state("m.room.name", "", Json{{"name", *name}});
  // The user's own id is passed over, since it already has a join entry above and must not get an
  // invite entry as well.
  if (const Json* invites = util::array_member(request, "invite"))
    for (const Json& u : *invites)
      if (u.is_string() && util::UserId::try_parse(u.get_ref<const std::string&>()) && u != own)
        state("m.room.member", u.get<std::string>(), Json{{"membership", "invite"}});
  return out;
}

}  // namespace

// Asks for the one encryption state event and files the outcome, so that encryption_state can
// answer on or off instead of unknown. The room must already have a record.
asio::awaitable<EncryptionState> Client::refresh_encryption_state(std::string room_id) {
  check_room_id(room_id);
  if (!record(room_id)) throw ClientError("unknown room");
  Call c;
  c.path = room_path(room_id, {"state", "m.room.encryption"});
  std::optional<Json> content;
  try {
    content = co_await call(std::move(c));
  } catch (const ApiError& e) {
    // A 404 is taken as the room having no such event, and content stays empty; other errors go to
    // the caller.
    if (e.status != 404) throw;
  }
  store_.transaction([&] {
    RoomRecord& rec = record_for_update(room_id);
    if (content) {
      // The endpoint answers with the bare content, so the event is rebuilt around it. It has no
      // event_id, and put_full_state stores it with an empty one.
      Json ev = {{"type", "m.room.encryption"}, {"state_key", ""}, {"content", *content}};
      put_full_state(room_id, ev);
    }
    // Set even when content is empty: encryption_state reports off only for a room whose state is
    // marked complete.
    rec.state_complete = true;
    room_store_.put_room(rec);
  });
  co_return encryption_state(room_id);
}

// Files the server's member events and returns the joined and invited members. Events with other
// memberships, such as leave or ban, are stored too but left out of the result.
asio::awaitable<std::vector<Member>> Client::fetch_members(std::string room_id,
                                                           std::chrono::milliseconds limit) {
  check_room_id(room_id);
  if (!record(room_id)) throw ClientError("unknown room");
  Call c;
  c.path = room_path(room_id, {"members"});
  c.timeout = limit;
  Json answer = co_await call(std::move(c));
  const Json* chunk = util::array_member(answer, "chunk");
  if (!chunk) throw ClientError("invalid homeserver answer");
  std::vector<Member> out;
  store_.transaction([&] {
    for (const auto& ev : *chunk) {
      const std::string* type = util::string_member(ev, "type");
      const std::string* key = util::string_member(ev, "state_key");
      if (!type || *type != "m.room.member" || !key || !util::object_member(ev, "content") ||
          !util::UserId::try_parse(*key))
        continue;
      put_full_state(room_id, ev);
    }
  });
  // Read back from the store and not from the answer, so the result also holds members that were
  // known before.
  for (auto& m : members(room_id))
    if (m.membership == "join" || m.membership == "invite") out.push_back(std::move(m));
  co_return out;
}

// Fetches the member list only when the store knows fewer members than the server's summary
// claims. With a summary of 3 joined and 1 invited, a store holding 2 joined and 1 invited
// fetches; one holding 3 and 1 returns at once. Without a record or a server summary there is
// nothing to compare with, so it does nothing.
asio::awaitable<void> Client::ensure_members(std::string room_id, std::chrono::milliseconds limit) {
  const RoomRecord* r = record(room_id);
  if (!r || !r->summary_from_server) co_return;
  std::int64_t joined = 0, invited = 0;
  for (const auto& m : members(room_id)) {
    if (m.membership == "join") ++joined;
    if (m.membership == "invite") ++invited;
  }
  // The store may know more members than the summary counts, hence >= and not equality.
  if (joined >= r->info.joined_member_count && invited >= r->info.invited_member_count) co_return;
  auto fetched = co_await fetch_members(std::move(room_id), limit);
  (void)fetched;
}

asio::awaitable<std::string> Client::join(std::string target, std::vector<std::string> via) {
  if (membership(target) == Membership::joined) throw ClientError("already joined");
  // The target is either a room id or an alias, and an alias is recognised by its leading # alone.
  if (!util::RoomId::try_parse(target) && (target.empty() || target[0] != '#'))
    throw ClientError("invalid room id");
  Call c;
  c.method = "POST";
  c.path = {"_matrix", "client", "v3", "join", target};
  // Names that are not valid server names are dropped without an error.
  for (auto& v : via)
    if (util::is_valid_server_name(v)) c.query.emplace_back("server_name", v);
  c.body = Json::object();
  Json answer = co_await call(std::move(c));
  const std::string* id = util::string_member(answer, "room_id");
  // The answer's id is what gets stored, since the target may have been an alias.
  if (!id || !util::RoomId::try_parse(*id)) throw ClientError("invalid homeserver answer");
  std::string room_id = *id;
  store_.transaction([&] {
    // The stripped state stays readable until the next sync brings the full one.
    RoomRecord& rec = record_for_update(room_id);
    // state_complete is left as it is. For a room that never had its full state it stays false,
    // and process_sync takes that as the sign to clear the stripped state.
    rec.info.membership = Membership::joined;
    room_store_.put_room(rec);
  });
  co_return room_id;
}

asio::awaitable<void> Client::leave(std::string room_id) {
  check_room_id(room_id);
  Call c;
  c.method = "POST";
  c.path = room_path(room_id, {"leave"});
  c.body = Json::object();
  co_await call(std::move(c));
  // record_for_update can bring a record into being, so an unknown room is left out here.
  if (record(room_id)) {
    store_.transaction([&] {
      RoomRecord& rec = record_for_update(room_id);
      // From here on state_ref looks at the full state first, even if the room was an invite
      // before.
      rec.info.membership = Membership::left;
      room_store_.put_room(rec);
    });
  }
}

asio::awaitable<std::string> Client::create_room(Json request) {
  if (!request.is_object()) throw ClientError("invalid request");
  // Throws before the request if there is no user, and keeps a copy of the id for use after the
  // await.
  const std::string own = require_user_id();
  Call c;
  c.method = "POST";
  c.path = {"_matrix", "client", "v3", "createRoom"};
  // Copied and not moved, because the request is read again below for the created state and the
  // direct chat list.
  c.body = request;
  Json answer = co_await call(std::move(c));
  const std::string* id = util::string_member(answer, "room_id");
  if (!id || !util::RoomId::try_parse(*id)) throw ClientError("invalid homeserver answer");
  std::string room_id = *id;
  // The answer was awaited, so a sync may have filed this room in the meantime; state found in the
  // store is therefore kept, and only the gaps are filled.
  store_.transaction([&] {
    RoomRecord& rec = record_for_update(room_id);
    rec.info.membership = Membership::joined;
    // What this request created is known at once; the next sync brings the
    // server's own events, which replace these by type and state key.
    for (const Json& ev : created_state(request, own))
      if (!state_ref(room_id, *util::string_member(ev, "type"),
                     *util::string_member(ev, "state_key")))
        put_full_state(room_id, ev);
    room_store_.put_room(rec);
  });

  if (util::bool_member(request, "is_direct").value_or(false)) {
    // A direct chat is listed under each invited user in m.direct.
    Json direct = account_data("m.direct").value_or(Json::object());
    // A stored value of the wrong shape is replaced by an empty object, as indexing it by user id
    // would throw.
    if (!direct.is_object()) direct = Json::object();
    bool changed = false;
    if (const Json* invites = util::array_member(request, "invite")) {
      for (const auto& u : *invites) {
        if (!u.is_string() || !util::UserId::try_parse(u.get_ref<const std::string&>())) continue;
        // operator[] adds a null for a user not listed yet, which the next line turns into an
        // array.
        Json& list = direct[u.get<std::string>()];
        if (!list.is_array()) list = Json::array();
        if (std::find(list.begin(), list.end(), Json(room_id)) == list.end()) {
          list.push_back(room_id);
          changed = true;
        }
      }
    }
    // The whole m.direct object is sent, with the entries of other users kept. Nothing is sent
    // when no valid user was invited. The room is already stored by now, so a throw here does not
    // undo it.
    if (changed) co_await set_account_data("m.direct", std::move(direct));
  }
  co_return room_id;
}

// The store is not changed here; the new membership arrives as an event in a later sync.
asio::awaitable<void> Client::invite(std::string room_id, std::string user_id) {
  check_room_id(room_id);
  check_user_id(user_id);
  Call c;
  c.method = "POST";
  c.path = room_path(room_id, {"invite"});
  c.body = Json{{"user_id", user_id}};
  co_await call(std::move(c));
}

asio::awaitable<void> Client::kick(std::string room_id, std::string user_id,
                                   std::optional<std::string> reason) {
  check_room_id(room_id);
  check_user_id(user_id);
  Call c;
  c.method = "POST";
  c.path = room_path(room_id, {"kick"});
  // The reason is left out of the body when there is none, and not sent as an empty text.
  Json body = {{"user_id", user_id}};
  if (reason) body["reason"] = *reason;
  c.body = std::move(body);
  co_await call(std::move(c));
}

}  // namespace kiv::matrix::client
