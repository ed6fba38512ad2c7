#pragma once
// A small RAII wrapper over the SQLite C API. Values reach SQL only through
// bound parameters. A Database is used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_stmt;

namespace kiv::matrix::store {

struct SqliteError : Error {
  SqliteError(int code, const std::string& message) : Error(message), code(code) {}
  int code;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, as in SQL.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_blob(int index, std::span<const std::uint8_t> value);
  // Without a copy: the bytes must stay alive until the statement is reset.
  Statement& bind_blob_ref(int index, std::span<const std::uint8_t> value);
  Statement& bind_null(int index);

  // true while a row is available.
  bool step();
  // Runs to completion, expecting no rows.
  void run();
  void reset();

  bool is_null(int column) const;
  std::int64_t column_int(int column) const;
  std::string column_text(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;
  std::span<const std::uint8_t> column_blob_view(int column) const;  // valid until the next step

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Opens or creates the file. Fails with SqliteError.
  static Database open(const std::filesystem::path& file);
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Only for SQL written in the program, never for outside text.
  void exec(const char* sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  std::int64_t user_version();
  void set_user_version(std::int64_t version);
  bool in_transaction() const;
  int changes() const;  // rows changed by the last statement
  // Transactions rolled back on this connection so far: a reader that keeps
  // what it read drops it once this moves.
  std::uint64_t rollbacks() const { return *rollbacks_; }
  sqlite3* handle() const { return db_; }

  // BEGIN IMMEDIATE, COMMIT and ROLLBACK, prepared once per connection:
  // small writes run one transaction each, and parsing them again costs.
  enum class Control { begin_immediate, commit, rollback };
  void run(Control which);

 private:
  Database(sqlite3* db, std::unique_ptr<std::uint64_t> rollbacks)
      : db_(db), rollbacks_(std::move(rollbacks)) {}
  void finalize_controls();
  sqlite3* db_;
  sqlite3_stmt* controls_[3] = {nullptr, nullptr, nullptr};
  std::unique_ptr<std::uint64_t>
      rollbacks_;  // where the rollback hook counts; stays put across moves
};

// BEGIN IMMEDIATE on construction; rolled back unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database* db_;
  bool done_ = false;
};

}  // namespace kiv::matrix::store
