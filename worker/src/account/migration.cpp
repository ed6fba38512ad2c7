/*
 * Moves the inbound group sessions of an SQLite file into the session's encryption store. The
 * file's account is compared with the signed-in user first, because the same user id also unlocks
 * the pickles. Each row is then converted to an exported room key, and the whole list is sealed
 * under a random passphrase, written to a temporary file and read back into the machine's import.
 * A row that does not convert is counted and skipped, while a database, file or count error ends
 * the migration. Destructors wipe the plain keys and remove the file on the error paths too.
 */
#include "kiv/json.hpp"
#include "account/migration.hpp"

#include "account/megolm_pickle.hpp"
#include "protocol/failure.hpp"
#include "session/params.hpp"

#include "crypto/key_export.hpp"
#include "util/identifiers.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kiv::worker {
namespace {

void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

// Only session_key is secret in an exported key; the other fields stay readable.
void wipe_keys(json& keys) {
  for (json& key : keys) {
    if (key.is_object() && key.contains("session_key") && key["session_key"].is_string()) {
      wipe(key["session_key"].get_ref<std::string&>());
    }
  }
}

// Owns the connection, and is not copyable because two owners would close it twice. Statements
// must be finalized before it goes: sqlite3_close refuses while one is open.
class ReadOnlyDatabase {
 public:
  explicit ReadOnlyDatabase(const std::filesystem::path& file) {
    const int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite can hand back a handle even when opening fails. The message belongs to that handle,
      // so it is copied before the close, and the close happens here because a throwing
      // constructor runs no destructor.
      const std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      fail(text);
    }
  }
  ~ReadOnlyDatabase() { sqlite3_close(db_); }
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

  // The caller owns the statement and should put it straight into a Finalize.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      fail(sqlite3_errmsg(db_));
    }
    return stmt;
  }
  [[noreturn]] void fail_last() { fail(sqlite3_errmsg(db_)); }

 private:
  sqlite3* db_ = nullptr;
};

// Declared after the database in read_legacy_store, so it is destroyed first, as the close
// requires.
struct Finalize {
  sqlite3_stmt* stmt;
  ~Finalize() { sqlite3_finalize(stmt); }
};

// Reads column 0 of the current row. The byte count is asked for after the text, since fetching
// the text may convert the value; SQL NULL becomes an empty string.
std::string column_text(sqlite3_stmt* stmt) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)))
              : std::string();
}

// One row as an exported room key, or none when it does not convert.
std::optional<json> convert_row(const std::string& value, const CurrentPickleKey& key,
                                const std::string& user_id) {
  json row = json_util::try_parse_json(value).value_or(json());
  if (!row.is_object()) {
    return std::nullopt;
  }
  const json& pickle = row.contains("pickle") ? row["pickle"] : json();
  if (!pickle.is_string()) {
    return std::nullopt;  // missing room key pickle
  }
  // The newer format is tried first, and its MAC check turns away a pickle that does not belong to
  // it. Only then does the older format get its turn.
  std::optional<std::string> session_key =
      export_current_pickle(pickle.get_ref<const std::string&>(), key);
  if (!session_key) {
    session_key = export_legacy_pickle(pickle.get_ref<const std::string&>(), user_id);
  }
  wipe(row["pickle"].get_ref<std::string&>());
  if (!session_key) {
    return std::nullopt;  // legacy room key cannot be decrypted
  }
  // The content field is JSON text inside a JSON string, hence the second parse. A missing or
  // broken one becomes a discarded value, which rejects the row below.
  const json content = row.contains("content") && row["content"].is_string()
                           ? json_util::try_parse_json(row["content"].get<std::string>())
                                 .value_or(json(json::value_t::discarded))
                           : json(json::value_t::discarded);
  // Claimed keys may be absent, which leaves an empty object, but text that is present and does
  // not parse rejects the row.
  json claimed = json::object();
  if (row.contains("sender_claimed_keys") && row["sender_claimed_keys"].is_string()) {
    claimed = json_util::try_parse_json(row["sender_claimed_keys"].get<std::string>())
                  .value_or(json(json::value_t::discarded));
  }
  // A missing field becomes null here and then fails the string checks below.
  const json& room_id = row.contains("room_id") ? row["room_id"] : json();
  const json& sender_key = row.contains("sender_key") ? row["sender_key"] : json();
  const json& session_id = row.contains("session_id") ? row["session_id"] : json();
  const bool readable = !content.is_discarded() && !claimed.is_discarded() && room_id.is_string() &&
                        matrix::util::RoomId::try_parse(room_id.get<std::string>()) &&
                        sender_key.is_string() && session_id.is_string();
  if (!readable) {
    wipe(*session_key);
    return std::nullopt;
  }
  json exported = json::object();
  exported["algorithm"] = "m.megolm.v1.aes-sha2";
  exported["room_id"] = room_id;
  exported["sender_key"] = sender_key;
  exported["session_id"] = session_id;
  exported["session_key"] = *session_key;
  // The copy now inside exported is wiped later by the LegacyKeys destructor.
  wipe(*session_key);
  exported["sender_claimed_keys"] = claimed;
  const json chain = content.is_object() && content.contains("forwarding_curve25519_key_chain")
                         ? content["forwarding_curve25519_key_chain"]
                         : json();
  exported["forwarding_curve25519_key_chain"] = chain.is_array() ? chain : json::array();
  return exported;
}

// The export file: created new with owner-only access, removed whatever
// happens once it exists.
class TemporaryExport {
 public:
  explicit TemporaryExport(std::filesystem::path path) : path_(std::move(path)) {
    // O_EXCL refuses a name that already exists, links included. The constructor then throws, so
    // the destructor does not run and someone else's file is not removed.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      fail(std::string("cannot create the history export: ") + std::strerror(errno));
    }
  }
  ~TemporaryExport() {
    // The descriptor is still open here only when write_all did not finish.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TemporaryExport(const TemporaryExport&) = delete;
  TemporaryExport& operator=(const TemporaryExport&) = delete;

  // A write may take only part of the text, so the loop goes on with what is left. It closes the
  // file at the end and so can be used once, before read_back.
  void write_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // Zero counts as a failure as well, or the loop could spin without progress.
      if (n <= 0) {
        fail(std::string("cannot write the history export: ") + std::strerror(errno));
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing can report a write error that came late. The descriptor is given up even then,
    // because closing the same number again could hit an unrelated file.
    if (::close(fd_) != 0) {
      fd_ = -1;
      fail("cannot write the history export");
    }
    fd_ = -1;
  }
  std::string read_back() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      fail("cannot read the history export");
    }
    return text.str();
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

struct WipedText {
  std::string text;
  ~WipedText() { wipe(text); }
};

}  // namespace

LegacyKeys::~LegacyKeys() { wipe_keys(keys); }

LegacyKeys read_legacy_store(const std::filesystem::path& file, const std::string& user_id) {
  ReadOnlyDatabase db(file);
  {
    Finalize account{db.prepare("SELECT v FROM box_client WHERE k = 'user_id'")};
    const int rc = sqlite3_step(account.stmt);
    if (rc != SQLITE_ROW) {
      if (rc == SQLITE_DONE) {
        fail("legacy account missing");
      }
      db.fail_last();
    }
    // The type has to be read before column_text, whose conversion would make it unreliable.
    if (sqlite3_column_type(account.stmt, 0) != SQLITE_TEXT) {
      fail("legacy account is not text");
    }
    if (column_text(account.stmt) != user_id) {
      fail("wrong legacy account");
    }
  }
  CurrentPickleKey key = current_pickle_key(user_id);
  LegacyKeys out;
  Finalize rows{db.prepare("SELECT v FROM box_inbound_group_session ORDER BY k")};
  for (;;) {
    const int rc = sqlite3_step(rows.stmt);
    if (rc == SQLITE_DONE) {
      break;
    }
    if (rc != SQLITE_ROW) {
      // fail_last throws, so the key must be wiped before the call.
      OPENSSL_cleanse(key.data(), key.size());
      db.fail_last();
    }
    WipedText value{column_text(rows.stmt)};
    // One row that does not convert costs only its own room's old messages.
    if (auto exported = convert_row(value.text, key, user_id)) {
      out.keys.push_back(std::move(*exported));
    } else {
      ++out.skipped;
    }
  }
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

std::size_t migrate_legacy_store(WorkerSession& session, const std::filesystem::path& file,
                                 const std::filesystem::path& directory) {
  const std::optional<std::string> user_id = session.client->user_id();
  if (!user_id) {
    fail("missing account");
  }
  LegacyKeys legacy = read_legacy_store(file, *user_id);
  if (legacy.skipped > 0) {
    std::fprintf(stderr, "kiv-matrix: legacy history import skipped %zu room keys\n",
                 legacy.skipped);
  }
  // Nothing to import is a success, even for a session without encryption.
  if (legacy.keys.empty()) {
    return 0;
  }
  if (!session.e2ee) {
    fail("encryption unavailable");
  }
  const std::string name = "history-" + random_hex_secret().substr(0, 20) + ".tmp";
  WipedText passphrase{random_hex_secret()};
  // From here on, every way out of the function removes the file.
  TemporaryExport temporary(directory / name);
  {
    // The inner block ends the life of the unencrypted dump before the import starts.
    WipedText plain{legacy.keys.dump()};
    temporary.write_all(matrix::crypto::seal_key_export(plain.text, passphrase.text,
                                                        matrix::crypto::kExportRounds));
  }
  const auto result =
      session.e2ee->machine().import_key_file(temporary.read_back(), passphrase.text);
  // A total that differs from the number of sealed keys means the file did not come back whole.
  // The number imported is a separate figure and is not checked.
  if (result.total != legacy.keys.size()) {
    fail("invalid legacy export count");
  }
  return result.imported;
}

json handle_migrate(WorkerSession& session, const json& request) {
  const std::string& file = str_param(request, "file");
  // With an error code the file check does not throw; a path that cannot be examined counts as no
  // regular file.
  std::error_code error;
  // A link that leads to a regular file counts; anything else means no
  // legacy database.
  if (!std::filesystem::is_regular_file(file, error)) {
    return 0;
  }
  const std::string& directory = str_param(request, "directory");
  // Both parameters are read before the try, so a failure there keeps its own text.
  try {
    return migrate_legacy_store(session, file, directory);
  } catch (const std::exception&) {
    fail("history migration");
  }
}

}  // namespace kiv::worker
