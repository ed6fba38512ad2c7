// Behaviours of production homeservers that tests switch on: initial syncs
// that take time in proportion to the rooms they carry, and empty answers to
// sync with timeout=0 that are served again from a cache for a while.
#include "router.hpp"

#include <algorithm>

namespace kiv::testserver {

std::optional<json> cached_empty_sync(Call& c, const std::string& key) {
  auto& b = c.state.behaviour;
  if (b.empty_sync_cache_ms <= 0) return std::nullopt;
  auto it = b.empty_syncs.find(key);
  if (it == b.empty_syncs.end()) return std::nullopt;
  if (std::chrono::steady_clock::now() >= it->second.until) {
    b.empty_syncs.erase(it);
    return std::nullopt;
  }
  return it->second.answer;
}

void remember_empty_sync(Call& c, const std::string& key, const json& answer) {
  auto& b = c.state.behaviour;
  if (b.empty_sync_cache_ms <= 0) return;
  b.empty_syncs[key] = {
      answer, std::chrono::steady_clock::now() + std::chrono::milliseconds(b.empty_sync_cache_ms)};
}

void wait_for_sync_build(Call& c, const json& answer) {
  const int per_room = c.state.behaviour.sync_ms_per_room;
  if (per_room <= 0) return;
  std::size_t rooms = 0;
  if (answer.contains("rooms") && answer["rooms"].contains("join"))
    rooms = answer["rooms"]["join"].size();
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int64_t>(per_room) * rooms);
  c.state.changed.wait_until(c.lock, until, [&] { return c.state.shutting_down; });
}

void register_server_behaviour(Router& r) {
  // {"sync_ms_per_room"?, "empty_sync_cache_ms"?}: absent keys are left as they are.
  r.add("PUT", "/_kiv_test/server_behaviour", [](Call& c) {
    json body = c.body();
    auto& b = c.state.behaviour;
    if (body.contains("sync_ms_per_room"))
      b.sync_ms_per_room = std::clamp(body.value("sync_ms_per_room", 0), 0, 1000);
    if (body.contains("empty_sync_cache_ms")) {
      b.empty_sync_cache_ms = std::clamp(body.value("empty_sync_cache_ms", 0), 0, 600000);
      b.empty_syncs.clear();
    }
    return Reply{
        200,
        {{"sync_ms_per_room", b.sync_ms_per_room}, {"empty_sync_cache_ms", b.empty_sync_cache_ms}}};
  });
}

}  // namespace kiv::testserver
