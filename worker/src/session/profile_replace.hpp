#pragma once
// Replacing a saved profile that can no longer sign in (unreadable, another
// server, or a token the homeserver refuses) by a new sign-in, without ever
// losing what the old store holds: the new sign-in runs on a store of its
// own beside the old one, and only once it has succeeded are the old store's
// room keys and partner trust records carried over and the stores swapped.

#include "session/saved_account.hpp"
#include "session/worker_session.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>

namespace kiv::worker {

// The store folder a replacing sign-in builds its client on.
inline constexpr const char* kStagedStoreFolder = "store.new";
// Where an old store whose contents could not be carried is kept (one generation).
inline constexpr const char* kKeptStoreFolder = "store.previous";

// Whether the saved account in the directory can no longer sign in.
asio::awaitable<bool> saved_account_unusable(const std::filesystem::path& directory,
                                             const asio::any_io_executor& ex);

// Removes the staged store when the sign-in that made it does not commit.
class StagedStore {
 public:
  explicit StagedStore(std::filesystem::path directory);
  ~StagedStore();
  StagedStore(const StagedStore&) = delete;
  StagedStore& operator=(const StagedStore&) = delete;
  void commit() { committed_ = true; }

 private:
  std::filesystem::path folder_;
  bool committed_ = false;
};

// Copies the inbound room keys and the partner trust records of the old
// store in "store" into the fresh session's store. False when the old store
// could not be read (it is then kept aside rather than removed).
bool carry_old_store(const std::filesystem::path& directory, const std::string& passphrase,
                     WorkerSession& fresh);

// Puts the staged store in place of the old one, then writes the new saved
// account; the old store is removed when `carried`, else kept aside. On a
// failure the directory is put back as it was and the failure rethrown.
void swap_in_staged_store(const std::filesystem::path& directory, const SavedAccount& account,
                          bool carried);

}  // namespace kiv::worker
