// The room list of a "sync" answer: whole, or only what changed since the
// answer the app last applied, so an unchanged pass sends next to nothing.
#include "sync/sync_chats.hpp"

#include <algorithm>
#include <random>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kiv::worker {
namespace {

const std::string& id_of(const json& entry) { return entry["id"].get_ref<const std::string&>(); }

std::string random_prefix() {
  std::random_device device;
  const std::uint64_t value = (std::uint64_t{device()} << 32) ^ device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

json changes_since(const RoomEntryList& before, const RoomEntryList& now, const std::string& from) {
  // Kept entries are the same objects. A list with the same rooms in the
  // same order (every pass that joins or leaves nothing) is compared place
  // by place, without hashing a single id; only the entries built again
  // are compared by content.
  const auto same_room = [](const auto& a, const auto& b) {
    return a.get() == b.get() || id_of(*a) == id_of(*b);
  };
  if (std::equal(before.begin(), before.end(), now.begin(), now.end(), same_room)) {
    json changed = json::array();
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (before[i].get() != now[i].get() && *before[i] != *now[i]) {
        changed.push_back(*now[i]);
      }
    }
    json out = json::object();
    out["changed"] = std::move(changed);
    out["from"] = from;
    out["order"] = nullptr;
    out["removed"] = json::array();
    return out;
  }
  std::unordered_map<std::string_view, const json*> old;
  old.reserve(before.size());
  for (const auto& entry : before) old.emplace(id_of(*entry), entry.get());
  std::unordered_set<std::string_view> listed;
  listed.reserve(now.size());
  bool same_order = before.size() == now.size();
  json changed = json::array();
  for (std::size_t i = 0; i < now.size(); ++i) {
    const json& entry = *now[i];
    const std::string& id = id_of(entry);
    listed.insert(id);
    if (same_order && id_of(*before[i]) != id) {
      same_order = false;
    }
    // A kept entry is the same object; one built again may still be equal.
    const auto found = old.find(id);
    if (found == old.end() || (found->second != &entry && *found->second != entry)) {
      changed.push_back(entry);
    }
  }
  json removed = json::array();
  for (const auto& entry : before) {
    if (listed.count(id_of(*entry)) == 0) removed.push_back(id_of(*entry));
  }
  json order = nullptr;
  if (!same_order) {
    order = json::array();
    for (const auto& entry : now) order.push_back(id_of(*entry));
  }
  json out = json::object();
  out["changed"] = std::move(changed);
  out["from"] = from;
  out["order"] = std::move(order);
  out["removed"] = std::move(removed);
  return out;
}

}  // namespace

void answer_rooms(WorkerSession& session, RoomEntryList rooms, const json& from, json& snapshot) {
  auto& cache = session.room_entry_cache;
  if (cache.version_prefix.empty()) {
    cache.version_prefix = random_prefix();
  }
  if (from.is_string() && !cache.answered_version.empty() &&
      from.get_ref<const std::string&>() == cache.answered_version) {
    snapshot["roomChanges"] = changes_since(cache.answered, rooms, cache.answered_version);
  } else {
    json list = json::array();
    for (const auto& entry : rooms) list.push_back(*entry);
    snapshot["rooms"] = std::move(list);
  }
  cache.answered_version = cache.version_prefix + "." + std::to_string(++cache.answers);
  cache.answered = std::move(rooms);
  snapshot["roomsVersion"] = cache.answered_version;
}

}  // namespace kiv::worker
