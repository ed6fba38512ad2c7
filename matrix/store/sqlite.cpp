/*
 * Turns SQLite result codes into SqliteError and ties statements, connections and transactions to
 * object lifetimes. A Statement is prepared once, then bound, stepped and reset for each use; run
 * does the last two together. Database also keeps its own prepared BEGIN, COMMIT and ROLLBACK,
 * which Transaction drives. Moved-from objects hold null handles, which SQLite's finalize and
 * close accept as no-ops.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace kiv::matrix::store {
namespace {

// The message belongs to the connection's most recent failure, so call this before another SQLite
// call can replace it.
[[noreturn]] void raise(sqlite3* db, int code) {
  throw SqliteError(code,
                    std::string("store: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code)));
}

void check(sqlite3* db, int code) {
  if (code != SQLITE_OK) raise(db, code);
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), stmt_(nullptr) {
  // The length is passed explicitly, so the SQL text needs no terminating zero. Only the first
  // statement in it is compiled.
  check(db_, sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be finalised before its pointer is overwritten, or it would
    // leak.
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(db_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away right after
  // this call.
  check(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob is still a blob, not NULL.
  static const std::uint8_t kEmpty = 0;
  check(db_, sqlite3_bind_blob64(stmt_, index, value.empty() ? &kEmpty : value.data(), value.size(),
                                 SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_blob_ref(int index, std::span<const std::uint8_t> value) {
  static const std::uint8_t kEmpty = 0;
  check(db_, sqlite3_bind_blob64(stmt_, index, value.empty() ? &kEmpty : value.data(), value.size(),
                                 SQLITE_STATIC));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check(db_, sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Resetting lets the statement be used again after a failure; the bindings stay until reset() is
  // called. The error message survives sqlite3_reset, so raise can still report it.
  sqlite3_reset(stmt_);
  raise(db_, rc);
}

void Statement::run() {
  while (step()) {
  }
  reset();
}

// Clearing the bindings also drops pointers left by bind_blob_ref, so a later run cannot read
// freed memory through them.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) const {
  // The text is fetched before its length because fetching may convert the value and change its
  // byte count. NULL becomes an empty string; use is_null to tell them apart.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::span<const std::uint8_t> Statement::column_blob_view(int column) const {
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::span(p, static_cast<std::size_t>(n)) : std::span<const std::uint8_t>();
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  auto v = column_blob_view(column);
  return {v.begin(), v.end()};
}

Database Database::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX turns off the connection's own locking, which is why one thread at a time
  // must use it.
  int rc = sqlite3_open_v2(
      file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. The message is copied out first, then
    // the handle is closed.
    std::string message = std::string("store: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw SqliteError(rc, message);
  }
  // The hook keeps a raw pointer to this counter. Holding it on the heap keeps that address valid
  // when the Database object moves.
  auto rollbacks = std::make_unique<std::uint64_t>(0);
  sqlite3_rollback_hook(
      db, [](void* count) { ++*static_cast<std::uint64_t*>(count); }, rollbacks.get());
  Database out(db, std::move(rollbacks));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 2000);
  return out;
}

Database::~Database() {
  finalize_controls();
  sqlite3_close_v2(db_);
}

Database::Database(Database&& other) noexcept
    : db_(other.db_), rollbacks_(std::move(other.rollbacks_)) {
  other.db_ = nullptr;
  for (int i = 0; i < 3; ++i) std::swap(controls_[i], other.controls_[i]);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    finalize_controls();
    // Closing comes before the counter is replaced, since closing can roll back an open
    // transaction and call the hook on the old counter.
    sqlite3_close_v2(db_);
    db_ = other.db_;
    rollbacks_ = std::move(other.rollbacks_);
    other.db_ = nullptr;
    for (int i = 0; i < 3; ++i) std::swap(controls_[i], other.controls_[i]);
  }
  return *this;
}

void Database::finalize_controls() {
  for (auto*& s : controls_) {
    sqlite3_finalize(s);
    s = nullptr;
  }
}

// The enum value indexes both the SQL list and the statement cache, so their order must match:
// begin 0, commit 1, rollback 2.
void Database::run(Control which) {
  static constexpr const char* kSql[] = {"BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};
  const auto i = static_cast<std::size_t>(which);
  if (!controls_[i])
    check(db_,
          sqlite3_prepare_v3(db_, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &controls_[i], nullptr));
  const int rc = sqlite3_step(controls_[i]);
  // Reset on success and failure alike, so the cached statement does not stay active and can be
  // stepped again next time.
  sqlite3_reset(controls_[i]);
  if (rc != SQLITE_DONE) raise(db_, rc);
}

void Database::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = std::string("store: ") + (message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    throw SqliteError(rc, text);
  }
}

std::int64_t Database::user_version() {
  Statement s(db_, "PRAGMA user_version");
  s.step();
  return s.column_int(0);
}

void Database::set_user_version(std::int64_t version) {
  // PRAGMA takes no parameters; the value is a number the program chose.
  exec(("PRAGMA user_version = " + std::to_string(version)).c_str());
}

int Database::changes() const { return sqlite3_changes(db_); }

bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// BEGIN IMMEDIATE takes the write lock at once, so a conflict shows up here, after the two-second
// busy timeout, rather than midway through the work.
Transaction::Transaction(Database& db) : db_(&db) { db_->run(Database::Control::begin_immediate); }

Transaction::~Transaction() {
  if (!done_) {
    try {
      db_->run(Database::Control::rollback);
    } catch (const SqliteError&) {
      // The transaction may already be gone after an I/O error.
    }
  }
}

void Transaction::commit() {
  db_->run(Database::Control::commit);
  // Set only after COMMIT succeeds; if it throws, the destructor still attempts a rollback.
  done_ = true;
}

}  // namespace kiv::matrix::store
