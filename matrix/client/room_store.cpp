/*
 * Keeps room data in database rows that are found by hashes and hold sealed JSON text. A put
 * hashes its keys, seals the value with those hashes as context and runs a prepared upsert; a read
 * builds the same context again to open the row. State lookups by type pass through a memory
 * cache, from which state writes drop what they change and which a rollback empties. Writes of a
 * room's rows also move that room to the newest revision. The tables of migrations() must exist
 * before a RoomStore is built, since its constructor prepares the statements.
 */
#include "client/room_store.hpp"

namespace kiv::matrix::client {
namespace {

using store::Statement;

constexpr std::string_view kValues = "client_values";
constexpr std::string_view kRooms = "client_rooms";
constexpr std::string_view kState = "client_state";
// A label for hashing and not a table, like client_state.key and client_state_ids: types, state
// keys and event ids are each hashed under their own label.
constexpr std::string_view kStateType = "client_state.type";
constexpr std::string_view kStateKey = "client_state.key";
constexpr std::string_view kAccountData = "client_account_data";
constexpr std::string_view kReceipts = "client_receipts";
constexpr std::string_view kStateIds = "client_state_ids";

// Resets a cached statement however the use ends.
struct Use {
  explicit Use(Statement& s) : s(s) {}
  // SQLite keeps a read open until its statement is reset, so early returns and exceptions need
  // the reset too. While a Use lives, nothing else may start the same statement.
  ~Use() { s.reset(); }
  Statement& s;
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The member names must match those record_from reads: after a rename, rows already stored would
// load with defaults. An unset prev_batch is left out and so loads as unset again.
Json record_json(const RoomRecord& r) {
  const RoomInfo& i = r.info;
  Json j = {{"room_id", i.room_id},
            {"membership", membership_name(i.membership)},
            {"joined", i.joined_member_count},
            {"invited", i.invited_member_count},
            {"heroes", i.heroes},
            {"notifications", i.notification_count},
            {"highlights", i.highlight_count},
            {"state_complete", r.state_complete},
            {"summary", r.summary_from_server}};
  if (i.prev_batch) j["prev_batch"] = *i.prev_batch;
  return j;
}

// Tolerates gaps: a missing count becomes 0, a missing flag false, and an unknown membership keeps
// the default, joined. A missing room id stays empty, which makes load_rooms skip the row.
RoomRecord record_from(const Json& j) {
  RoomRecord r;
  if (const auto* s = util::string_member(j, "room_id")) r.info.room_id = *s;
  if (const auto* m = util::string_member(j, "membership")) {
    for (Membership v : {Membership::joined, Membership::invited, Membership::left,
                         Membership::knocked, Membership::banned})
      if (*m == membership_name(v)) r.info.membership = v;
  }
  r.info.joined_member_count = util::int_member(j, "joined").value_or(0);
  r.info.invited_member_count = util::int_member(j, "invited").value_or(0);
  if (const Json* h = util::array_member(j, "heroes"))
    for (const auto& x : *h)
      if (x.is_string()) r.info.heroes.push_back(x.get<std::string>());
  r.info.notification_count = util::int_member(j, "notifications").value_or(0);
  r.info.highlight_count = util::int_member(j, "highlights").value_or(0);
  if (const auto* p = util::string_member(j, "prev_batch")) r.info.prev_batch = *p;
  r.state_complete = util::bool_member(j, "state_complete").value_or(false);
  r.summary_from_server = util::bool_member(j, "summary").value_or(false);
  return r;
}

}  // namespace

// Holds two independent views of each room's state: single entries by type and state key, and
// whole lists by type. Either can be filled without the other, so a write has to drop from both.
struct RoomStore::StateCache {
  template <class V>
  using ByName = std::map<std::string, V, std::less<>>;
  struct Room {
    // A null reference is an answer, the entry is known to be absent, while a missing slot means
    // it was not looked up yet.
    ByName<ByName<StateRef>> single[2];  // [stripped][type][state key]; null for none
    ByName<StateList> of_type[2];        // [stripped][type]
  };
  // Bounds the memory the cache holds: counted in plain value bytes.
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

  ByName<Room> rooms;
  // Grows with each insertion and falls only when the whole cache is cleared; entries dropped by a
  // write stay counted.
  std::size_t bytes = 0;
  // The database's rollback count at the time the cache was last known to agree with it.
  std::uint64_t rollbacks = 0;

  // Before an entry of `added` bytes goes in.
  void make_room(std::size_t added) {
    // Empties the cache instead of choosing entries: at 33554000 bytes, 500 more would pass the
    // limit of 33554432, so the count restarts at 500. Clearing destroys the Room objects, so a
    // Room pointer or reference must be fetched after this call. Values already handed out live on
    // through their shared pointers.
    if (bytes + added > kMaxBytes) {
      rooms.clear();
      bytes = 0;
    }
    bytes += added;
  }
  Room* find(std::string_view room_id) {
    auto it = rooms.find(room_id);
    return it == rooms.end() ? nullptr : &it->second;
  }
  Room& at(std::string_view room_id) {
    auto it = rooms.find(room_id);
    if (it == rooms.end()) it = rooms.emplace(std::string(room_id), Room{}).first;
    return it->second;
  }
};

// The puts are upserts, so a key has one row and a later write replaces its value. The state
// upsert replaces the event column as well, which is why the id of a superseded state event no
// longer finds anything.
struct RoomStore::Statements {
  explicit Statements(store::Database& db)
      : get_value(db.prepare("SELECT value FROM client_values WHERE name = ?1")),
        set_value(db.prepare("INSERT INTO client_values (name, value) VALUES (?1, ?2) "
                             "ON CONFLICT (name) DO UPDATE SET value = excluded.value")),
        all_rooms(db.prepare("SELECT room, value FROM client_rooms")),
        put_room(db.prepare("INSERT INTO client_rooms (room, value) VALUES (?1, ?2) "
                            "ON CONFLICT (room) DO UPDATE SET value = excluded.value")),
        put_state(
            db.prepare("INSERT INTO client_state (room, stripped, type, skey, event, value) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (room, stripped, type, skey) "
                       "DO UPDATE SET event = excluded.event, value = excluded.value")),
        get_state(db.prepare("SELECT value FROM client_state WHERE room = ?1 AND stripped = ?2 AND "
                             "type = ?3 AND skey = ?4")),
        state_of_type(db.prepare("SELECT skey, value FROM client_state WHERE room = ?1 AND "
                                 "stripped = ?2 AND type = ?3")),
        clear_state(db.prepare("DELETE FROM client_state WHERE room = ?1 AND stripped = ?2")),
        put_account_data(
            db.prepare("INSERT INTO client_account_data (room, type, value) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT (room, type) DO UPDATE SET value = excluded.value")),
        get_account_data(
            db.prepare("SELECT value FROM client_account_data WHERE room = ?1 AND type = ?2")),
        put_receipt(db.prepare(
            "INSERT INTO client_receipts (room, rtype, user, value) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT (room, rtype, user) DO UPDATE SET value = excluded.value")),
        get_receipt(db.prepare(
            "SELECT value FROM client_receipts WHERE room = ?1 AND rtype = ?2 AND user = ?3")),
        get_state_id(db.prepare(
            "SELECT type, skey, value FROM client_state WHERE room = ?1 AND stripped = 0 "
            "AND event = ?2")) {}
  Statement get_value, set_value, all_rooms, put_room, put_state, get_state, state_of_type,
      clear_state, put_account_data, get_account_data, put_receipt, get_receipt, get_state_id;
};

std::vector<store::Migration> RoomStore::migrations() {
  return {
      {2, [](store::Database& db) {
         // The key of client_state begins with room, stripped and type, so the rows that
         // state_of_type and clear_state want lie together under a key prefix. The index is
         // partial: entries with a null event, stripped ones among them, take no place in it.
         db.exec(
             "CREATE TABLE client_values (name BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT "
             "ROWID;"
             "CREATE TABLE client_rooms (room BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
             "CREATE TABLE client_state (room BLOB NOT NULL, stripped INTEGER NOT NULL, type BLOB "
             "NOT NULL,"
             " skey BLOB NOT NULL, event BLOB, value BLOB NOT NULL, PRIMARY KEY (room, stripped, "
             "type, skey))"
             " WITHOUT ROWID;"
             "CREATE TABLE client_account_data (room BLOB NOT NULL, type BLOB NOT NULL, value BLOB "
             "NOT NULL,"
             " PRIMARY KEY (room, type)) WITHOUT ROWID;"
             "CREATE TABLE client_receipts (room BLOB NOT NULL, rtype BLOB NOT NULL, user BLOB NOT "
             "NULL,"
             " value BLOB NOT NULL, PRIMARY KEY (room, rtype, user)) WITHOUT ROWID;"
             "CREATE INDEX client_state_event ON client_state (room, event) WHERE event IS NOT "
             "NULL;");
       }}};
}

RoomStore::RoomStore(store::Store& store)
    : store_(store),
      state_cache_(std::make_unique<StateCache>()),
      st_(std::make_unique<Statements>(store.database())) {
  // Earlier rollbacks cannot concern a cache that is still empty, so counting starts at the
  // present value.
  state_cache_->rollbacks = store_.database().rollbacks();
}

// The way to the cache for reads and writes alike. An entry read inside a transaction may describe
// rows that a rollback then took back; comparing the counter on each access catches this before
// such an entry is used.
RoomStore::StateCache& RoomStore::state_cache() {
  StateCache& c = *state_cache_;
  const std::uint64_t now = store_.database().rollbacks();
  if (c.rollbacks != now) {
    c.rooms.clear();
    c.bytes = 0;
    c.rollbacks = now;
  }
  return c;
}
// Defined here because the unique_ptr members need StateCache and Statements as complete types to
// delete them.
RoomStore::~RoomStore() = default;

// Gives the room the next revision and moves its single entry there. Writes to A, B and A again
// take revisions 1, 2 and 3; the entry at 1 is erased, which leaves {2: B, 3: A}.
void RoomStore::touched(std::string_view room_id) {
  ++revision_;
  auto it = room_revisions_.find(room_id);
  if (it == room_revisions_.end()) {
    it = room_revisions_.emplace(std::string(room_id), revision_).first;
  } else {
    rooms_by_revision_.erase(it->second);
    it->second = revision_;
  }
  // The new revision is the largest key, so the end is the right hint. The pointer to the key
  // stays valid because map nodes do not move and no room is ever erased from room_revisions_.
  rooms_by_revision_.emplace_hint(rooms_by_revision_.end(), revision_, &it->first);
}

void RoomStore::for_each_room_written_since(
    std::uint64_t revision, const std::function<void(const std::string&)>& visit) const {
  // upper_bound leaves out `revision` itself: with {2: B, 3: A}, a reader at 2 is shown only A.
  // `visit` must not write room rows, since touched() could erase the entry the loop stands on.
  for (auto it = rooms_by_revision_.upper_bound(revision); it != rooms_by_revision_.end(); ++it) {
    visit(*it->second);
  }
}

std::uint64_t RoomStore::room_revision(std::string_view room_id) const {
  auto it = room_revisions_.find(room_id);
  return it == room_revisions_.end() ? 0 : it->second;
}

RoomStore::Hash RoomStore::hash(std::string_view table, std::string_view key) const {
  return store_.cipher().hash_key(table, key);
}

// The context is the table name, then each part with a zero byte before it. For a state row that
// is 12 bytes of name, three 32-byte hashes, one byte for stripped or full and 4 separators, 113
// in all. open_json must build the same bytes, so both sides have to pass the same parts in the
// same order.
std::vector<std::uint8_t> RoomStore::seal(std::string_view raw,
                                          std::initializer_list<std::span<const std::uint8_t>> ctx,
                                          std::string_view table) const {
  std::vector<std::uint8_t> context(table.begin(), table.end());
  for (auto part : ctx) {
    context.push_back(0);
    context.insert(context.end(), part.begin(), part.end());
  }
  return store_.cipher().seal(bytes_of(raw), context);
}

Json RoomStore::open_json(std::span<const std::uint8_t> sealed,
                          std::initializer_list<std::span<const std::uint8_t>> ctx,
                          std::string_view table) const {
  std::vector<std::uint8_t> context(table.begin(), table.end());
  for (auto part : ctx) {
    context.push_back(0);
    context.insert(context.end(), part.begin(), part.end());
  }
  auto plain = store_.cipher().open(sealed, context);
  auto parsed = util::try_parse_json(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  // A value that opens but does not parse is damage and not absence, so readers get an exception
  // where a missing row would give nullopt.
  if (!parsed) throw store::StoreError("damaged store value");
  return std::move(*parsed);
}

// The reference lasts only until a later call clears the map. Callers that need a room's hash and
// a type's hash together therefore copy each one.
const RoomStore::Hash& RoomStore::cached_hash(std::string_view table, std::string_view key) {
  std::string name;
  name.reserve(table.size() + 1 + key.size());
  name.append(table).push_back('\0');
  name.append(key);
  auto it = hash_cache_.find(name);
  if (it != hash_cache_.end()) return it->second;
  // Dropping everything at 8192 entries bounds the memory. It costs only hashing again, as the
  // same table and key give the same hash.
  if (hash_cache_.size() >= 8192) hash_cache_.clear();
  return hash_cache_.emplace(std::move(name), hash(table, key)).first->second;
}

std::optional<std::string> RoomStore::get_value(std::string_view name) {
  auto h = hash(kValues, name);
  Use u(st_->get_value);
  u.s.bind_blob(1, h);
  if (!u.s.step()) return std::nullopt;
  Json v = open_json(u.s.column_blob_view(0), {h}, kValues);
  // set_value stores the text as a JSON string so that it can pass through open_json like the
  // other values; JSON of another kind counts as damage.
  if (!v.is_string()) throw store::StoreError("damaged store value");
  return v.get<std::string>();
}

void RoomStore::set_value(std::string_view name, std::string_view value) {
  auto h = hash(kValues, name);
  auto sealed = seal(util::dump_json(Json(std::string(value))), {h}, kValues);
  Use u(st_->set_value);
  u.s.bind_blob(1, h).bind_blob(2, sealed);
  u.s.run();
}

std::map<std::string, RoomRecord> RoomStore::load_rooms() {
  std::map<std::string, RoomRecord> out;
  Use u(st_->all_rooms);
  while (u.s.step()) {
    // A hash cannot be turned back into a room id, so the row's key serves only as context and the
    // id comes from the opened record.
    auto h = u.s.column_blob(0);
    RoomRecord r = record_from(open_json(u.s.column_blob_view(1), {h}, kRooms));
    if (!r.info.room_id.empty()) out.emplace(r.info.room_id, std::move(r));
  }
  return out;
}

void RoomStore::put_room(const RoomRecord& record) {
  touched(record.info.room_id);
  auto h = hash(kRooms, record.info.room_id);
  auto sealed = seal(util::dump_json(record_json(record)), {h}, kRooms);
  Use u(st_->put_room);
  u.s.bind_blob(1, h).bind_blob(2, sealed);
  u.s.run();
}

void RoomStore::put_state(std::string_view room_id, bool stripped, std::string_view type,
                          std::string_view state_key, std::string_view raw,
                          std::string_view event_id) {
  touched(room_id);
  const std::uint8_t kind = stripped ? 1 : 0;
  if (StateCache::Room* cached = state_cache().find(room_id)) {
    // The type's whole list goes, as the entry written belongs in it, while single entries under
    // other state keys stay. A cached "absent" for this key goes too, so the next read finds the
    // new row.
    cached->of_type[kind].erase(std::string(type));
    if (auto it = cached->single[kind].find(type); it != cached->single[kind].end())
      it->second.erase(std::string(state_key));
  }
  const Hash r = cached_hash(kRooms, room_id);
  const Hash t = cached_hash(kStateType, type);
  auto k = hash(kStateKey, state_key);
  auto sealed = seal(raw, {r, std::span(&kind, 1), t, k}, kState);
  Use u(st_->put_state);
  u.s.bind_blob(1, r)
      .bind(2, std::int64_t{kind})
      .bind_blob(3, t)
      .bind_blob(4, k)
      .bind_blob(6, sealed);
  // Stripped entries get a null event, so they cannot be found by event id. When a full entry is
  // overwritten without an id, the null also removes the id of the event before it.
  if (!stripped && !event_id.empty()) {
    auto e = hash(kStateIds, event_id);
    u.s.bind_blob(5, e);
  } else {
    u.s.bind_null(5);
  }
  u.s.run();
}

// Answers from the cache if it can, else opens the row and caches the outcome. The context parts
// must be room, kind, type and state key, in the order put_state sealed them.
RoomStore::StateRef RoomStore::state_ref(std::string_view room_id, bool stripped,
                                         std::string_view type, std::string_view state_key) {
  const std::uint8_t kind = stripped ? 1 : 0;
  if (StateCache::Room* cached = state_cache().find(room_id)) {
    if (auto by_type = cached->single[kind].find(type); by_type != cached->single[kind].end())
      if (auto hit = by_type->second.find(state_key); hit != by_type->second.end())
        return hit->second;
  }
  const Hash r = cached_hash(kRooms, room_id);
  const Hash t = cached_hash(kStateType, type);
  auto k = hash(kStateKey, state_key);
  // Stays null when there is no row. The null is cached like a found entry, so asking again costs
  // no query until a write drops it.
  StateRef found;
  std::size_t bytes = 0;
  {
    Use u(st_->get_state);
    u.s.bind_blob(1, r).bind(2, std::int64_t{kind}).bind_blob(3, t).bind_blob(4, k);
    if (u.s.step()) {
      const auto sealed = u.s.column_blob_view(0);
      bytes = sealed.size();
      found =
          std::make_shared<const Json>(open_json(sealed, {r, std::span(&kind, 1), t, k}, kState));
    }
  }
  StateCache& c = state_cache();
  // Absent entries have a weight too: m.room.topic with an empty state key counts 0 + 12 + 0 + 64
  // = 76. This comes before c.at(), because it may clear the rooms and would leave that reference
  // dangling.
  c.make_room(bytes + type.size() + state_key.size() + 64);
  auto& by_type = c.at(room_id).single[kind];
  auto slot = by_type.find(type);
  if (slot == by_type.end())
    slot = by_type.emplace(std::string(type), StateCache::ByName<StateRef>{}).first;
  slot->second.insert_or_assign(std::string(state_key), found);
  return found;
}

std::optional<Json> RoomStore::get_state(std::string_view room_id, bool stripped,
                                         std::string_view type, std::string_view state_key) {
  StateRef found = state_ref(room_id, stripped, type, state_key);
  if (!found) return std::nullopt;
  // Hands out a copy, so a caller can change it without altering the shared cached value.
  return *found;
}

// Caches the list apart from the single entries: reading a list does not fill the slots state_ref
// looks at, nor the other way round.
RoomStore::StateList RoomStore::state_list(std::string_view room_id, bool stripped,
                                           std::string_view type) {
  const std::uint8_t kind = stripped ? 1 : 0;
  if (StateCache::Room* cached = state_cache().find(room_id)) {
    if (auto hit = cached->of_type[kind].find(type); hit != cached->of_type[kind].end())
      return hit->second;
  }
  const Hash r = cached_hash(kRooms, room_id);
  const Hash t = cached_hash(kStateType, type);
  // Without rows this becomes an empty list, which is cached and returned as such; the result is
  // never null.
  std::vector<Json> out;
  std::size_t bytes = 0;
  {
    Use u(st_->state_of_type);
    u.s.bind_blob(1, r).bind(2, std::int64_t{kind}).bind_blob(3, t);
    while (u.s.step()) {
      // The caller names only the type, so the state key's hash, needed for each entry's context,
      // comes from the row. The query has no ORDER BY, so the order of the list is not to be
      // relied on.
      auto k = u.s.column_blob(0);
      const auto sealed = u.s.column_blob_view(1);
      bytes += sealed.size() + 64;
      out.push_back(open_json(sealed, {r, std::span(&kind, 1), t, k}, kState));
    }
  }
  auto list = std::make_shared<const std::vector<Json>>(std::move(out));
  StateCache& c = state_cache();
  c.make_room(bytes + type.size() + 64);
  c.at(room_id).of_type[kind].insert_or_assign(std::string(type), list);
  return list;
}

std::vector<Json> RoomStore::state_of_type(std::string_view room_id, bool stripped,
                                           std::string_view type) {
  // Copies every event of the list; state_list gives the same events without the copy.
  return *state_list(room_id, stripped, type);
}

void RoomStore::clear_state(std::string_view room_id, bool stripped) {
  touched(room_id);
  if (StateCache::Room* cached = state_cache().find(room_id)) {
    // Only the kind being cleared is dropped, so clearing a room's stripped state leaves its
    // cached full state in place.
    cached->single[stripped ? 1 : 0].clear();
    cached->of_type[stripped ? 1 : 0].clear();
  }
  auto r = hash(kRooms, room_id);
  Use u(st_->clear_state);
  u.s.bind_blob(1, r).bind(2, std::int64_t{stripped ? 1 : 0});
  u.s.run();
}

// Finds an event only while it is the current one for its type and state key, since put_state
// overwrites the event column. It reads the row directly, past the cache.
std::optional<Json> RoomStore::state_by_event_id(std::string_view room_id,
                                                 std::string_view event_id) {
  const Hash r = cached_hash(kRooms, room_id);
  auto e = hash(kStateIds, event_id);
  const std::uint8_t kind = 0;
  Use u(st_->get_state_id);
  u.s.bind_blob(1, r).bind_blob(2, e);
  if (!u.s.step()) return std::nullopt;
  // Only the event id is known here, so the type and state key hashes for the context are taken
  // from the row. The kind is fixed at 0, as the query admits full state only.
  auto t = u.s.column_blob(0);
  auto k = u.s.column_blob(1);
  return open_json(u.s.column_blob_view(2), {r, std::span(&kind, 1), t, k}, kState);
}

void RoomStore::put_account_data(std::string_view room_id, std::string_view type,
                                 std::string_view raw) {
  // Global account data is counted under the empty room id like a room of its own, so
  // for_each_room_written_since can visit an empty string.
  touched(room_id);
  auto r = hash(kRooms, room_id);
  auto t = hash(kAccountData, type);
  auto sealed = seal(raw, {r, t}, kAccountData);
  Use u(st_->put_account_data);
  u.s.bind_blob(1, r).bind_blob(2, t).bind_blob(3, sealed);
  u.s.run();
}

std::optional<Json> RoomStore::get_account_data(std::string_view room_id, std::string_view type) {
  auto r = hash(kRooms, room_id);
  auto t = hash(kAccountData, type);
  Use u(st_->get_account_data);
  u.s.bind_blob(1, r).bind_blob(2, t);
  if (!u.s.step()) return std::nullopt;
  return open_json(u.s.column_blob_view(0), {r, t}, kAccountData);
}

namespace {
// Puts user and thread into one hashed key, which gives a user a separate row for each thread.
// "@u:h" without a thread becomes "@u:h" and a zero byte; with thread "$t" the same bytes are
// followed by "$t". Writer and reader must both build the key here or they miss each other's rows.
std::string receipt_user_key(std::string_view user_id, std::string_view thread_id) {
  std::string key(user_id);
  key.push_back('\0');
  key.append(thread_id);
  return key;
}
}  // namespace

void RoomStore::put_receipt(std::string_view room_id, std::string_view type,
                            std::string_view user_id, std::string_view thread_id,
                            std::string_view raw) {
  touched(room_id);
  auto r = hash(kRooms, room_id);
  auto t = hash(kReceipts, type);
  auto usr = hash(kReceipts, receipt_user_key(user_id, thread_id));
  auto sealed = seal(raw, {r, t, usr}, kReceipts);
  Use u(st_->put_receipt);
  u.s.bind_blob(1, r).bind_blob(2, t).bind_blob(3, usr).bind_blob(4, sealed);
  u.s.run();
}

// Matches the thread exactly: asking for a thread that has no receipt gives nullopt, even if the
// user has one without a thread.
std::optional<Json> RoomStore::get_receipt(std::string_view room_id, std::string_view type,
                                           std::string_view user_id, std::string_view thread_id) {
  auto r = hash(kRooms, room_id);
  auto t = hash(kReceipts, type);
  auto usr = hash(kReceipts, receipt_user_key(user_id, thread_id));
  Use u(st_->get_receipt);
  u.s.bind_blob(1, r).bind_blob(2, t).bind_blob(3, usr);
  if (!u.s.step()) return std::nullopt;
  return open_json(u.s.column_blob_view(0), {r, t, usr}, kReceipts);
}

}  // namespace kiv::matrix::client
