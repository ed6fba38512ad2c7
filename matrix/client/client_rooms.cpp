// Rooms as the store knows them: membership, type, creators, encryption,
// history visibility, members, power levels, pins, receipts and names.
#include <algorithm>
#include <set>

#include "client/client.hpp"
#include "client/room_names.hpp"
#include "util/identifiers.hpp"

namespace kiv::matrix::client {
namespace {

// Answers questions about rooms from the records in rooms_ and the state events in room_store_,
// without asking the server. Most lookups go through state_ref for one type and key or state_view
// for a whole type; both choose between the full and the stripped state by the user's membership.
// Member counts and the display name prefer the server's summary when the record has one and
// otherwise count the stored members. Missing rooms, events or fields give an empty or default
// answer and not an error.
const Json* content_of(const Json& ev) { return util::object_member(ev, "content"); }

// The event must have a text state_key, which is read without a check; state_view and keyed
// lookups provide that. Other fields that are missing or not text keep the defaults of Member.
Member member_from(const Json& ev) {
  Member m;
  m.user_id = *util::string_member(ev, "state_key");
  if (const Json* c = content_of(ev)) {
    if (const std::string* s = util::string_member(*c, "membership")) m.membership = *s;
    if (const std::string* s = util::string_member(*c, "displayname")) m.display_name = *s;
    if (const std::string* s = util::string_member(*c, "avatar_url")) m.avatar_url = *s;
  }
  return m;
}

}  // namespace

std::vector<RoomInfo> Client::rooms() const {
  std::vector<RoomInfo> out;
  out.reserve(rooms_.size());
  for (const auto& [id, rec] : rooms_) out.push_back(rec.info);
  return out;
}

// Passes references into rooms_ while iterating it, so the visitor must not add or remove rooms,
// nor keep a reference past the call without a copy.
void Client::for_each_room(const std::function<void(const RoomInfo&)>& visit) const {
  for (const auto& [id, rec] : rooms_) visit(rec.info);
}

std::optional<RoomInfo> Client::room(std::string_view room_id) const {
  const RoomRecord* r = record(room_id);
  if (!r) return std::nullopt;
  return r->info;
}

std::optional<Membership> Client::membership(std::string_view room_id) const {
  const RoomRecord* r = record(room_id);
  if (!r) return std::nullopt;
  return r->info.membership;
}

// Finds one state event, trying two sets in turn. For an invited or knocked room the stripped
// state comes first, since any full state may date from an earlier stay; for other rooms the full
// state comes first. The second set fills gaps: a joined room whose name is only in the stripped
// state still has a name.
RoomStore::StateRef Client::state_ref(std::string_view room_id, std::string_view type,
                                      std::string_view state_key, bool* stripped_out) {
  const RoomRecord* r = record(room_id);
  if (!r) return nullptr;
  bool prefer_stripped =
      r->info.membership == Membership::invited || r->info.membership == Membership::knocked;
  for (bool stripped : {prefer_stripped, !prefer_stripped}) {
    if (auto ev = room_store_.state_ref(room_id, stripped, type, state_key)) {
      // Written only on a hit, so on a null result the caller's variable keeps its old value.
      if (stripped_out) *stripped_out = stripped;
      return ev;
    }
  }
  return nullptr;
}

std::optional<StoredState> Client::state_event(std::string_view room_id, std::string_view type,
                                               std::string_view state_key) {
  bool stripped = false;
  auto ev = state_ref(room_id, type, state_key, &stripped);
  if (!ev) return std::nullopt;
  return StoredState{*ev, stripped};
}

// Does for a whole type what state_ref does for one key: both sets are merged, and the preferred
// one wins where a key is in both. If the full state has members A and B and the stripped state
// has B and C, a joined room gives A and B from the full state and C from the stripped one.
Client::StateView Client::state_view(std::string_view room_id, std::string_view type) {
  StateView view;
  const RoomRecord* r = record(room_id);
  if (!r) return view;
  bool prefer_stripped =
      r->info.membership == Membership::invited || r->info.membership == Membership::knocked;
  std::set<std::string_view> seen;
  int slot = 0;
  for (bool stripped : {prefer_stripped, !prefer_stripped}) {
    // The view keeps the list itself, because events holds raw pointers into it and seen holds
    // views of its keys.
    view.lists[slot] = room_store_.state_list(room_id, stripped, type);
    for (const auto& ev : *view.lists[slot]) {
      const std::string* key = util::string_member(ev, "state_key");
      // insert fails for a key already taken from the preferred set, which drops the second copy.
      if (!key || !seen.insert(*key).second) continue;
      view.events.emplace_back(&ev, stripped);
    }
    ++slot;
  }
  // Merging two lists loses the order by key, so it is restored here. The keys can be read
  // unchecked, as events without one were left out above.
  std::sort(view.events.begin(), view.events.end(), [](const auto& a, const auto& b) {
    return *util::string_member(*a.first, "state_key") <
           *util::string_member(*b.first, "state_key");
  });
  return view;
}

// Copies the events out of the view, so the result does not depend on it.
std::vector<StoredState> Client::state_events(std::string_view room_id, std::string_view type) {
  std::vector<StoredState> out;
  StateView view = state_view(room_id, type);
  out.reserve(view.events.size());
  for (const auto& [ev, stripped] : view.events) out.push_back({*ev, stripped});
  return out;
}

std::optional<Json> Client::create_content(std::string_view room_id) {
  auto ev = state_ref(room_id, "m.room.create");
  if (!ev) return std::nullopt;
  const Json* c = content_of(*ev);
  if (!c) return std::nullopt;
  return *c;
}

std::optional<std::string> Client::room_type(std::string_view room_id) {
  auto ev = state_ref(room_id, "m.room.create");
  // c points into the event, so ev has to stay in scope until the text has been copied.
  const Json* c = ev ? content_of(*ev) : nullptr;
  if (!c) return std::nullopt;
  const std::string* t = util::string_member(*c, "type");
  if (!t) return std::nullopt;
  return *t;
}

std::vector<std::string> Client::creators(std::string_view room_id) {
  auto ev = state_ref(room_id, "m.room.create");
  if (!ev) return {};
  return creators_of(*ev);
}

std::string Client::room_version(std::string_view room_id) {
  auto ev = state_ref(room_id, "m.room.create");
  // room_version_of also takes a null content, for a room without a creation event.
  return room_version_of(ev ? content_of(*ev) : nullptr);
}

// Tells off from unknown: a missing encryption event means off only once the full state has
// arrived. An encryption event without an algorithm text does not count as on.
EncryptionState Client::encryption_state(std::string_view room_id) {
  const RoomRecord* r = record(room_id);
  if (!r) return EncryptionState::unknown;
  if (auto ev = state_ref(room_id, "m.room.encryption")) {
    const Json* c = content_of(*ev);
    if (c && util::string_member(*c, "algorithm")) return EncryptionState::on;
  }
  return r->state_complete ? EncryptionState::off : EncryptionState::unknown;
}

std::string Client::history_visibility(std::string_view room_id) {
  if (auto ev = state_ref(room_id, "m.room.history_visibility"))
    if (const Json* c = content_of(*ev))
      if (const std::string* v = util::string_member(*c, "history_visibility"); v && !v->empty())
        return *v;
  // The default the Matrix specification gives for a room without this event, used here for an
  // empty or malformed value too.
  return "shared";
}

// Entries whose state key is not a valid user id are left out. The result is copied, so the view
// may be a temporary.
std::vector<Member> Client::members_of(const StateView& view) const {
  std::vector<Member> out;
  out.reserve(view.events.size());
  for (const auto& [ev, stripped] : view.events)
    if (util::UserId::try_parse(*util::string_member(*ev, "state_key")))
      out.push_back(member_from(*ev));
  return out;
}

std::vector<Member> Client::members(std::string_view room_id) {
  return members_of(state_view(room_id, "m.room.member"));
}

std::optional<Member> Client::member(std::string_view room_id, std::string_view user_id) {
  auto ev = state_ref(room_id, "m.room.member", user_id);
  if (!ev) return std::nullopt;
  return member_from(*ev);
}

// Uses the server's summary if there is one, as the store may hold only some of the members;
// otherwise counts the given list. Taking the list as an argument spares display_name a second
// read.
std::int64_t Client::count_members(const RoomRecord* r, const std::vector<Member>& list,
                                   bool joined) const {
  if (!r) return 0;
  if (r->summary_from_server)
    return joined ? r->info.joined_member_count : r->info.invited_member_count;
  const char* wanted = joined ? "join" : "invite";
  return std::count_if(list.begin(), list.end(),
                       [&](const Member& m) { return m.membership == wanted; });
}

std::int64_t Client::joined_member_count(std::string_view room_id) {
  const RoomRecord* r = record(room_id);
  if (!r) return 0;
  // Answered before members is called, which would read the whole member list for nothing.
  if (r->summary_from_server) return r->info.joined_member_count;
  return count_members(r, members(room_id), true);
}

std::int64_t Client::invited_member_count(std::string_view room_id) {
  const RoomRecord* r = record(room_id);
  if (!r) return 0;
  if (r->summary_from_server) return r->info.invited_member_count;
  return count_members(r, members(room_id), false);
}

// Only for a room the user is invited to now. The inviter is the sender of the user's own
// membership event.
std::optional<Member> Client::inviter(std::string_view room_id) {
  if (membership(room_id) != Membership::invited || !session_) return std::nullopt;
  auto mine = state_ref(room_id, "m.room.member", session_->user_id);
  if (!mine) return std::nullopt;
  const std::string* sender = util::string_member(*mine, "sender");
  if (!sender || !util::UserId::try_parse(*sender)) return std::nullopt;
  if (auto m = member(room_id, *sender)) return m;
  // The stripped state need not hold the inviter's own membership, so a bare member with only the
  // id is made up and taken as joined.
  Member m;
  m.user_id = *sender;
  m.membership = "join";
  return m;
}

PowerLevels Client::power_levels(std::string_view room_id) {
  auto create = state_ref(room_id, "m.room.create");
  auto pl = state_ref(room_id, "m.room.power_levels");
  const Json* pl_content = pl ? content_of(*pl) : nullptr;
  // Either event may be missing. The whole creation event is passed on, but only the content of
  // the power levels event.
  return PowerLevels::from_state(create ? create.get() : nullptr, pl_content);
}

std::vector<std::string> Client::pinned_events(std::string_view room_id) {
  std::vector<std::string> out;
  auto ev = state_ref(room_id, "m.room.pinned_events");
  if (!ev) return out;
  const Json* c = content_of(*ev);
  const Json* pinned = c ? util::array_member(*c, "pinned") : nullptr;
  if (!pinned) return out;
  // Entries that are not valid event ids are dropped, and the order of the rest is kept.
  for (const auto& p : *pinned)
    if (p.is_string() && util::EventId::try_parse(p.get_ref<const std::string&>()))
      out.push_back(p.get<std::string>());
  return out;
}

std::optional<Receipt> Client::read_receipt(std::string_view room_id, std::string_view user_id,
                                            ReceiptType type) {
  // The empty last argument asks for the receipt outside any thread, where process_sync also files
  // those for the thread "main".
  auto rec = room_store_.get_receipt(
      room_id, type == ReceiptType::read ? "m.read" : "m.read.private", user_id, "");
  if (!rec) return std::nullopt;
  const std::string* id = util::string_member(*rec, "event_id");
  if (!id) return std::nullopt;
  // A receipt stored by send_receipt has no ts until a sync brings the server's version.
  return Receipt{*id, util::int_member(*rec, "ts")};
}

// Gathers what compute_room_name needs: the name, the canonical alias, the names of a few members
// and the counts. The server's heroes are used if the summary had any; otherwise up to five other
// members are picked from the store in order of user id.
std::string Client::display_name(std::string_view room_id) {
  RoomNameInput in;
  if (auto ev = state_ref(room_id, "m.room.name"))
    if (const Json* c = content_of(*ev))
      if (const std::string* n = util::string_member(*c, "name")) in.name = *n;
  if (auto ev = state_ref(room_id, "m.room.canonical_alias"))
    if (const Json* c = content_of(*ev))
      if (const std::string* a = util::string_member(*c, "alias")) in.canonical_alias = *a;
  const RoomRecord* r = record(room_id);
  std::string own = session_ ? session_->user_id : std::string();
  auto list = members(room_id);
  std::map<std::string, const Member*> by_id;
  // Points into list, which must not change or go away while by_id is in use.
  for (const auto& m : list) by_id[m.user_id] = &m;

  std::vector<std::string> heroes;
  if (r && !r->info.heroes.empty()) {
    heroes = r->info.heroes;
  } else {
    // No summary: the other joined and invited members, then former ones.
    for (const auto& m : list)
      if (m.user_id != own && (m.membership == "join" || m.membership == "invite") &&
          heroes.size() < 5)
        heroes.push_back(m.user_id);
    // Former members are used only when no joined or invited one was found, so a room the others
    // have left still gets their names.
    if (heroes.empty())
      for (const auto& m : list)
        if (m.user_id != own && (m.membership == "leave" || m.membership == "ban") &&
            heroes.size() < 5)
          heroes.push_back(m.user_id);
  }
  for (const auto& h : heroes) {
    // The server's list is not filtered above, so the user's own id is taken out here.
    if (h == own) continue;
    auto it = by_id.find(h);
    // A hero whose membership is not in the store appears by plain user id.
    in.hero_names.push_back(it != by_id.end() ? it->second->name() : h);
  }
  // The same list the counts would read again.
  in.joined = count_members(r, list, true);
  in.invited = count_members(r, list, false);
  return compute_room_name(in);
}

}  // namespace kiv::matrix::client
