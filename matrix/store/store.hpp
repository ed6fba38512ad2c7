#pragma once
// An encrypted SQLite store opened with a passphrase: the schema comes from
// numbered migrations on PRAGMA user_version, the store key from the wrapped
// record in the meta table, and a lock file keeps other processes out.
// Higher layers add their tables as further migrations.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "store/cipher.hpp"
#include "store/lock_file.hpp"
#include "store/sqlite.hpp"

namespace kiv::matrix::store {

struct Migration {
  std::int64_t version;                // 1, 2, 3, ... in order
  std::function<void(Database&)> run;  // runs inside the migration's transaction
};

// The library's own schema: meta and custom values.
const std::vector<Migration>& base_migrations();

struct StoreOptions {
  KdfParams kdf;                      // for a new store only; an existing one keeps its own
  std::vector<Migration> migrations;  // after the base ones, versions continuing theirs
};

class Store {
 public:
  // Opens or creates the store file. Fails with StoreError: "wrong store
  // passphrase", "store is in use by another process", "store schema is newer
  // than this program", "damaged store key", or SqliteError for a file that
  // is not a database.
  static Store open(const std::filesystem::path& file, std::string_view passphrase,
                    StoreOptions options = {});

  Store(Store&&) noexcept;
  Store& operator=(Store&&) = delete;
  ~Store();

  // Custom values: get answers the bytes, or none when the key was never set
  // or was removed; a value that does not open fails with
  // StoreError("damaged store value"). Set replaces.
  std::optional<std::vector<std::uint8_t>> get_custom_value(std::string_view key);
  void set_custom_value(std::string_view key, std::span<const std::uint8_t> value);
  bool remove_custom_value(std::string_view key);

  // One logical change: fn runs in one transaction, committed when it returns.
  void transaction(const std::function<void()>& fn);

  Database& database() { return db_; }
  const StoreCipher& cipher() const { return cipher_; }
  std::int64_t schema_version() { return db_.user_version(); }

 private:
  Store(LockFile lock, Database db, StoreCipher cipher);
  LockFile lock_;
  Database db_;
  StoreCipher cipher_;
  std::optional<Statement> get_stmt_;
  std::optional<Statement> set_stmt_;
};

}  // namespace kiv::matrix::store
