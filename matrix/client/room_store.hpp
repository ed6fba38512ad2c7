#pragma once
// The client's tables in the encrypted store: rooms, room state (full and
// stripped apart), account data, read receipts and a few named values. Every
// lookup key is a keyed hash and every value is sealed, bound to its row.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/types.hpp"
#include "store/store.hpp"

namespace kiv::matrix::client {

// What the client keeps of a room beside its state.
struct RoomRecord {
  RoomInfo info;
  bool state_complete = false;       // a full state has been seen (join section or server read)
  bool summary_from_server = false;  // counts and heroes came from a sync summary
};

class RoomStore {
 public:
  explicit RoomStore(store::Store& store);
  ~RoomStore();
  RoomStore(const RoomStore&) = delete;
  RoomStore& operator=(const RoomStore&) = delete;

  // The client's schema, continuing the base migrations.
  static std::vector<store::Migration> migrations();

  store::Store& store() { return store_; }

  std::optional<std::string> get_value(std::string_view name);
  void set_value(std::string_view name, std::string_view value);

  std::map<std::string, RoomRecord> load_rooms();
  void put_room(const RoomRecord& record);

  // State events by (type, state key). `raw` is the event's JSON text.
  // `event_id` (full state only) lets a redaction find the entry.
  void put_state(std::string_view room_id, bool stripped, std::string_view type,
                 std::string_view state_key, std::string_view raw, std::string_view event_id = {});
  std::optional<Json> get_state(std::string_view room_id, bool stripped, std::string_view type,
                                std::string_view state_key);
  std::vector<Json> state_of_type(std::string_view room_id, bool stripped, std::string_view type);
  // The same answers shared instead of copied: null when there is none.
  using StateRef = std::shared_ptr<const Json>;
  using StateList = std::shared_ptr<const std::vector<Json>>;
  StateRef state_ref(std::string_view room_id, bool stripped, std::string_view type,
                     std::string_view state_key);
  StateList state_list(std::string_view room_id, bool stripped, std::string_view type);
  void clear_state(std::string_view room_id, bool stripped);
  // The full state entry that still is this event, for redactions.
  std::optional<Json> state_by_event_id(std::string_view room_id, std::string_view event_id);

  // Account data contents; an empty room id is the global account data.
  void put_account_data(std::string_view room_id, std::string_view type,
                        std::string_view raw_content);
  std::optional<Json> get_account_data(std::string_view room_id, std::string_view type);

  // Receipts by (type, user, thread id or empty); values {"event_id", "ts"?}.
  void put_receipt(std::string_view room_id, std::string_view type, std::string_view user_id,
                   std::string_view thread_id, std::string_view raw);
  std::optional<Json> get_receipt(std::string_view room_id, std::string_view type,
                                  std::string_view user_id, std::string_view thread_id);

  // Writes counted, so what a reader built from a room's rows can be kept
  // until the room is written again: `revision` grows with every write of a
  // room's rows, `room_revision` is the revision of that room's last write
  // (0 when it was not written since the store was opened). A rolled-back
  // write still counts.
  std::uint64_t revision() const { return revision_; }
  std::uint64_t room_revision(std::string_view room_id) const;
  // The rooms written after `revision`, each once, in the order of their
  // last write: what a reader that kept what it built at `revision` must
  // build again, without walking every room.
  void for_each_room_written_since(std::uint64_t revision,
                                   const std::function<void(const std::string&)>& visit) const;

 private:
  void touched(std::string_view room_id);
  using Hash = std::array<std::uint8_t, 32>;
  Hash hash(std::string_view table, std::string_view key) const;
  // Room ids and event types repeat across a sync; their hashes are kept.
  const Hash& cached_hash(std::string_view table, std::string_view key);
  std::vector<std::uint8_t> seal(std::string_view raw,
                                 std::initializer_list<std::span<const std::uint8_t>> ctx,
                                 std::string_view table) const;
  Json open_json(std::span<const std::uint8_t> sealed,
                 std::initializer_list<std::span<const std::uint8_t>> ctx,
                 std::string_view table) const;

  // What state reads found, absent entries included, so a snapshot over
  // every room does not open the same rows again. Writes drop what they
  // touch; a rolled-back transaction drops everything.
  struct StateCache;
  StateCache& state_cache();

  store::Store& store_;
  std::map<std::string, Hash, std::less<>> hash_cache_;  // table NUL key -> hash
  std::unique_ptr<StateCache> state_cache_;
  std::uint64_t revision_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> room_revisions_;
  // Each written room once, by the revision of its last write (the key
  // strings of `room_revisions_`, which stay put).
  std::map<std::uint64_t, const std::string*> rooms_by_revision_;
  struct Statements;
  std::unique_ptr<Statements> st_;
};

}  // namespace kiv::matrix::client
