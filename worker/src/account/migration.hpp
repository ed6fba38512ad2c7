#pragma once
// "migrate": the room keys of the older desktop client's database carried
// into the current encryption store once, so that old history decrypts.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <filesystem>
#include <string>

namespace kiv::worker {

struct LegacyKeys {
  json keys = json::array();  // exported room keys, in row order
  std::size_t skipped = 0;    // rows that did not convert
  ~LegacyKeys();
};

// Reads the legacy database read-only; fails with "wrong legacy account"
// when it belongs to another user, or with SQLite's text.
LegacyKeys read_legacy_store(const std::filesystem::path& file, const std::string& user_id);

// The number of room keys the import added.
std::size_t migrate_legacy_store(WorkerSession& session, const std::filesystem::path& file,
                                 const std::filesystem::path& directory);

// The router's "migrate": 0 when "file" is no regular file; every failure of
// the import becomes "history migration".
json handle_migrate(WorkerSession& session, const json& request);

}  // namespace kiv::worker
