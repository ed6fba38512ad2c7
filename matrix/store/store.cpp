/*
 * Keeps values in SQLite under hashed keys and in sealed form, so the table holds neither the
 * original keys nor the plain values. Opening runs in a fixed order: lock, database, passphrase
 * check, migrations, then a new store key if none was read. Each access hashes the key, and that
 * hash serves both as the lookup key and as part of the context that binds the sealed value to its
 * row. The get and set statements are prepared on first use and kept for the life of the store.
 */
#include "store/store.hpp"

#include <algorithm>

namespace kiv::matrix::store {
namespace {

constexpr std::string_view kCustomTable = "custom_values";

// Joins the table name, a zero byte and the hashed key. For custom_values that is 13 + 1 + 32 = 46
// bytes. Reading and writing must build it identically, or stored values stop opening.
std::vector<std::uint8_t> row_context(std::string_view table,
                                      std::span<const std::uint8_t> hashed) {
  std::vector<std::uint8_t> ctx(table.begin(), table.end());
  ctx.push_back(0);
  ctx.insert(ctx.end(), hashed.begin(), hashed.end());
  return ctx;
}

// Versions must run 1, 2, 3 and so on across the base list and then the extra list, so a caller's
// first migration follows the last base one. Adding a base migration therefore shifts the numbers
// that extras must use.
void migrate(Database& db, const std::vector<Migration>& extra) {
  std::vector<const Migration*> all;
  for (const auto& m : base_migrations()) all.push_back(&m);
  for (const auto& m : extra) all.push_back(&m);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i]->version != static_cast<std::int64_t>(i + 1))
      throw StoreError("store migrations out of order");

  std::int64_t current = db.user_version();
  if (current > static_cast<std::int64_t>(all.size()))
    throw StoreError("store schema is newer than this program");
  // With a stored version of 1 and three migrations, this runs indexes 1 and 2, that is versions 2
  // and 3. Each step commits its schema change together with its version number, so an interrupted
  // upgrade resumes at the first unfinished step.
  for (std::size_t i = static_cast<std::size_t>(current); i < all.size(); ++i) {
    Transaction tx(db);
    all[i]->run(db);
    db.set_user_version(all[i]->version);
    tx.commit();
  }
}

}  // namespace

const std::vector<Migration>& base_migrations() {
  static const std::vector<Migration> migrations = {
      {1,
       [](Database& db) {
         db.exec(
             "CREATE TABLE kiv_meta (name TEXT PRIMARY KEY, value BLOB NOT NULL);"
             "CREATE TABLE custom_values (key BLOB PRIMARY KEY, value BLOB NOT NULL);");
       }},
  };
  return migrations;
}

Store::Store(LockFile lock, Database db, StoreCipher cipher)
    : lock_(std::move(lock)), db_(std::move(db)), cipher_(std::move(cipher)) {}

Store::Store(Store&& other) noexcept
    : lock_(std::move(other.lock_)),
      db_(std::move(other.db_)),
      cipher_(std::move(other.cipher_)),
      get_stmt_(std::move(other.get_stmt_)),
      set_stmt_(std::move(other.set_stmt_)) {}

Store::~Store() {
  // The cached statements are finalised before db_ closes the connection they belong to.
  get_stmt_.reset();
  set_stmt_.reset();
}

Store Store::open(const std::filesystem::path& file, std::string_view passphrase,
                  StoreOptions options) {
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) throw StoreError("store folder unavailable");
  }
  // Taken before the database is opened, so a second opener fails without touching it. For
  // store.db the lock file is store.db.lock.
  LockFile lock(file.string() + ".lock");
  Database db = Database::open(file);
  // WAL with NORMAL sync: a commit survives a crash of the process; after a
  // power loss the store is consistent but may miss its newest commits.
  // The page size only takes effect in a new file. The page cache stays
  // small: the system's file cache holds the rest, and a large account's
  // store would otherwise keep tens of MiB of pages in the worker.
  db.exec(
      "PRAGMA page_size = 8192; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
      "PRAGMA foreign_keys = ON; PRAGMA cache_size = -2048;");
  // The passphrase is checked before any migration touches an existing store.
  std::optional<StoreCipher> cipher;
  // A new file has version 0 and no kiv_meta table yet, so preparing this query would fail there.
  if (db.user_version() >= 1) {
    Statement read = db.prepare("SELECT value FROM kiv_meta WHERE name = 'store_key'");
    if (read.step()) cipher = StoreCipher::unwrap(read.column_text(0), passphrase);
  }
  migrate(db, options.migrations);
  // True for a new store, and also when an earlier run stopped after the migrations but before the
  // key row was committed.
  if (!cipher) {
    Transaction tx(db);
    cipher = StoreCipher::generate();
    db.prepare("INSERT INTO kiv_meta (name, value) VALUES ('store_key', ?1)")
        .bind_text(1, cipher->wrap(passphrase, options.kdf))
        .run();
    tx.commit();
  }
  return Store(std::move(lock), std::move(db), std::move(*cipher));
}

std::optional<std::vector<std::uint8_t>> Store::get_custom_value(std::string_view key) {
  if (!get_stmt_) get_stmt_.emplace(db_.prepare("SELECT value FROM custom_values WHERE key = ?1"));
  auto hashed = cipher_.hash_key(kCustomTable, key);
  // Bound without a copy, so hashed must outlive the reset on both the normal and the failing
  // path.
  get_stmt_->bind_blob_ref(1, hashed);
  std::optional<std::vector<std::uint8_t>> out;
  try {
    // The blob view points into SQLite's memory, so it is decrypted before the reset. A missing
    // key gives nullopt, while a stored empty value gives an empty vector.
    if (get_stmt_->step())
      out = cipher_.open(get_stmt_->column_blob_view(0), row_context(kCustomTable, hashed));
  } catch (...) {
    get_stmt_->reset();
    throw;
  }
  get_stmt_->reset();
  return out;
}

void Store::set_custom_value(std::string_view key, std::span<const std::uint8_t> value) {
  if (!set_stmt_)
    set_stmt_.emplace(
        db_.prepare("INSERT INTO custom_values (key, value) VALUES (?1, ?2) "
                    "ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
  // Both buffers are locals bound by reference. run() resets the statement on success; after a
  // failure the handler must do it, so that no pointer to them remains bound.
  auto hashed = cipher_.hash_key(kCustomTable, key);
  auto sealed = cipher_.seal(value, row_context(kCustomTable, hashed));
  set_stmt_->bind_blob_ref(1, hashed).bind_blob_ref(2, sealed);
  try {
    set_stmt_->run();
  } catch (...) {
    set_stmt_->reset();
    throw;
  }
}

bool Store::remove_custom_value(std::string_view key) {
  auto hashed = cipher_.hash_key(kCustomTable, key);
  Statement s = db_.prepare("DELETE FROM custom_values WHERE key = ?1");
  s.bind_blob(1, hashed).run();
  // The count belongs to the DELETE just run: true means the key existed, false that there was
  // nothing to remove.
  return db_.changes() > 0;
}

// An inner call joins the open transaction, so its writes are kept or undone with the outer one.
// If fn throws in the outermost call, commit is skipped and the destructor of tx rolls back.
void Store::transaction(const std::function<void()>& fn) {
  if (db_.in_transaction()) {
    fn();  // already inside the caller's change
    return;
  }
  Transaction tx(db_);
  fn();
  tx.commit();
}

}  // namespace kiv::matrix::store
