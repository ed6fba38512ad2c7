#pragma once

#include "client/client.hpp"
#include "e2ee/encryption.hpp"
#include "http/client.hpp"
#include "util/url.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::worker {

// The signed-in state the request loop owns and lends to one request at a time.
// Filled by "restore" and "login", emptied by "close".
struct InitialSyncFetch;
// Stops a first sync that is still on its way (sync/sync_fetch.cpp).
void abandon_initial_sync(InitialSyncFetch& fetch);

struct WorkerSession {
  WorkerSession() = default;
  WorkerSession(WorkerSession&&) = default;
  WorkerSession& operator=(WorkerSession&&) = default;
  ~WorkerSession() {
    if (initial_sync) {
      abandon_initial_sync(*initial_sync);
    }
    if (client) {
      client->set_crypto(nullptr);  // the machine goes first
    }
  }

  std::unique_ptr<matrix::client::Client> client;
  matrix::util::Url homeserver;
  std::filesystem::path directory;
  // The same HTTP client the Matrix client uses, for the worker's own calls.
  std::shared_ptr<matrix::http::Client> http;
  std::optional<std::string> since_token;    // the sync position
  std::optional<std::string> saved_room_id;  // the saved-messages room
  // The delta of a sync that another operation made, kept for the next
  // "sync" answer so the app still sees it.
  std::optional<nlohmann::json> pending_sync_delta = std::nullopt;
  // End-to-end encryption of the signed-in device, attached to the client.
  std::unique_ptr<matrix::crypto::Encryption> e2ee;
  // The store's first sync while it is on its way; its answer belongs to the
  // next "sync" operation.
  std::shared_ptr<InitialSyncFetch> initial_sync = nullptr;
  // The last snapshot's room entries, so an unchanged pass costs what changed:
  // an entry is kept while its room's stored rows are not written again and
  // the saved-messages room stays; entries that move with time or with files
  // beside the store are never kept.
  struct RoomEntryCache {
    // The last pass's entries in the order of the store, the store's
    // revision they were read at, and the rooms whose entries are built
    // again on every pass whether written or not.
    bool built = false;
    std::vector<std::shared_ptr<const nlohmann::json>> entries;
    std::uint64_t revision = 0;
    std::vector<std::string> rebuilt;
    std::optional<std::string> saved_room_id;
    // The room list of the last "sync" answer, for an answer that carries
    // only what changed since: its version, and its entries in order.
    // Versions are "<random>.<count>", so one from another session or an
    // earlier worker never matches.
    std::string answered_version;
    std::vector<std::shared_ptr<const nlohmann::json>> answered;
    std::string version_prefix;
    std::uint64_t answers = 0;
  } room_entry_cache;
};

using SessionSlot = std::optional<WorkerSession>;

}  // namespace kiv::worker
