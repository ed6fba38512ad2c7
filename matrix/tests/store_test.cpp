/*
 * Checks the encrypted SQLite store through its public calls and by damaging what lies beneath
 * them. Opening takes a passphrase, an exclusive lock and any pending migrations; values are then
 * sealed on set and verified on get. The tests alter rows through database(), overwrite file pages
 * or kill a child mid-transaction, then expect an error or the last committed state. A Store holds
 * its lock until destroyed, so inner scopes close one before the same file is opened again.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "store/store.hpp"
#include "test_dir.hpp"

using namespace kiv::matrix::store;
using kiv::matrix::testing::TempDir;

namespace {

// Minimal key-derivation cost, one pass over 8 MiB, so that tests which open many stores stay
// quick.
StoreOptions fast() {
  StoreOptions o;
  o.kdf = {.ops = 1, .mem_bytes = 8 << 20};
  return o;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Returns the exception's message, or "" when fn succeeds, so an unexpected success fails the
// comparison.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Runs fn in a child process and answers its exit code (or 128 + signal).
int in_child(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // 99 and 98 are kept for the harness: 98 means fn threw. Functions passed in should return
    // other codes.
    int code = 99;
    try {
      code = fn();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) is reported as 137, following the shell's convention.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(Store, CustomValuesPersistAndReopenNeedsThePassphrase) {
  TempDir dir;
  auto file = dir / "store/kiv.sqlite3";
  {
    // The real work factor once, so the default parameters stay exercised.
    Store store = Store::open(file, "right passphrase");
    EXPECT_EQ(store.schema_version(), 1);
    EXPECT_EQ(store.get_custom_value("kiv.chat-state.v1"), std::nullopt);
    store.set_custom_value("kiv.chat-state.v1", bytes("first"));
    store.set_custom_value("kiv.chat-state.v1", bytes("second"));  // set replaces
    store.set_custom_value("kiv.device-trust.v1:@bob:example.org", bytes("bob's keys"));
    store.set_custom_value("empty", {});
    EXPECT_EQ(store.get_custom_value("kiv.chat-state.v1"), bytes("second"));
    // A stored empty value is an empty vector, distinct from nullopt, which means that there is no
    // such key.
    EXPECT_EQ(store.get_custom_value("empty"), std::vector<std::uint8_t>{});
    EXPECT_TRUE(store.remove_custom_value("empty"));
    EXPECT_FALSE(store.remove_custom_value("empty"));
    EXPECT_EQ(store.get_custom_value("empty"), std::nullopt);
  }
  // The first store went out of scope above; were it still open, the lock error would come up
  // instead of the passphrase one.
  EXPECT_EQ(error_of([&] { Store::open(file, "wrong passphrase"); }), "wrong store passphrase");
  Store again = Store::open(file, "right passphrase");
  EXPECT_EQ(again.get_custom_value("kiv.chat-state.v1"), bytes("second"));
  EXPECT_EQ(again.get_custom_value("kiv.device-trust.v1:@bob:example.org"), bytes("bob's keys"));
  // Neither names nor values are readable in the files.
  std::string raw = file_bytes(file) + file_bytes(file.string() + "-wal");
  for (const char* needle :
       {"kiv.chat-state", "device-trust", "@bob", "second", "bob's keys", "right passphrase"})
    EXPECT_EQ(raw.find(needle), std::string::npos) << needle;
}

TEST(Store, TamperedOrSwappedValuesFail) {
  TempDir dir;
  auto file = dir / "s.sqlite3";
  Store store = Store::open(file, "p", fast());
  store.set_custom_value("a", bytes("value a"));
  store.set_custom_value("b", bytes("value b"));
  // Flip a byte of one sealed value.
  store.database().exec(
      "UPDATE custom_values SET value = substr(value, 1, 30) || x'00' || substr(value, 32)");
  EXPECT_EQ(error_of([&] { store.get_custom_value("a"); }), "damaged store value");
  // A sealed value moved to another row does not open there either.
  store.set_custom_value("a", bytes("value a"));
  // The UPDATE above had no WHERE and damaged both rows, so both are written afresh before the
  // swap.
  store.set_custom_value("b", bytes("value b"));
  // Copies the value of the row with the lowest stored key to the row with the highest. Key names
  // are not stored readably, so the test cannot know whether "a" or "b" is the target; it
  // therefore expects exactly one of them to fail.
  store.database().exec(
      "UPDATE custom_values SET value = (SELECT value FROM custom_values ORDER BY key LIMIT 1) "
      "WHERE key = (SELECT key FROM custom_values ORDER BY key DESC LIMIT 1)");
  int failures = 0;
  for (const char* k : {"a", "b"})
    failures += error_of([&] { store.get_custom_value(k); }) == "damaged store value";
  EXPECT_EQ(failures, 1);
  // One byte is too short to be a sealed value, and must be reported as damage rather than read
  // past its end.
  store.database().exec("UPDATE custom_values SET value = x'01'");
  EXPECT_EQ(error_of([&] { store.get_custom_value("a"); }), "damaged store value");
}

TEST(Store, DamagedFilesGiveErrorsNotCrashes) {
  TempDir dir;
  auto garbage = dir / "garbage.sqlite3";
  {
    std::ofstream out(garbage, std::ios::binary);
    // A fixed pattern rather than random bytes, so each run sees the same file, which has no
    // SQLite header.
    for (int i = 0; i < 8192; ++i) out.put(static_cast<char>(i * 7919 % 251));
  }
  EXPECT_THROW(Store::open(garbage, "p", fast()), SqliteError);

  auto file = dir / "s.sqlite3";
  {
    Store store = Store::open(file, "p", fast());
    // Still valid JSON, but with the other fields gone: the key parser must handle missing
    // members, not just broken syntax.
    store.database().exec("UPDATE kiv_meta SET value = '{\"v\":1}' WHERE name = 'store_key'");
  }
  EXPECT_EQ(error_of([&] { Store::open(file, "p", fast()); }), "damaged store key");
  {
    Store store = Store::open(dir / "t.sqlite3", "p", fast());
    // A work factor beyond the bound is refused instead of run.
    std::string wrapped = store.cipher().wrap("p", {.ops = 1, .mem_bytes = 8 << 20});
    auto pos = wrapped.find("\"ops\":1");
    // Guards the replacement below, which depends on this exact spelling in the wrapped text.
    ASSERT_NE(pos, std::string::npos);
    // The passphrase stays correct, so the work factor is the only reason to refuse.
    wrapped.replace(pos, 7, "\"ops\":4000000000");
    EXPECT_EQ(error_of([&] { StoreCipher::unwrap(wrapped, "p"); }), "damaged store key");
  }
}

TEST(Store, OverwrittenPagesNeverGiveWrongData) {
  TempDir dir;
  auto file = dir / "s.sqlite3";
  {
    Store store = Store::open(file, "p", fast());
    store.transaction([&] {
      for (int i = 0; i < 200; ++i)
        store.set_custom_value("key " + std::to_string(i), bytes(std::string(900, 'v')));
    });
    // Moves all pages from the log into the main file. Otherwise the damage below might hit stale
    // pages while intact copies survived in the log.
    store.database().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  auto size = std::filesystem::file_size(file);
  // More than 32768 bytes, so the middle lies beyond 16384 and 8192 bytes of garbage fit after it.
  ASSERT_GT(size, 8192u * 4);
  {
    // Garbage over the middle of the file, past the header page.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // Starting at the middle leaves the header page intact, so the file still looks like a
    // database.
    f.seekp(static_cast<std::streamoff>(size / 2));
    for (int i = 0; i < 8192; ++i) f.put(static_cast<char>(i * 131 % 256));
  }
  int good = 0, failed = 0;
  // Opening itself may fail, depending on which pages were hit; the outer handler counts that as
  // one failure, with `good` still 0.
  try {
    Store store = Store::open(file, "p", fast());
    for (int i = 0; i < 200; ++i) {
      try {
        auto v = store.get_custom_value("key " + std::to_string(i));
        // A missing key counts as neither good nor failed. What must not happen is a value that
        // reads back different from the one stored.
        if (v) {
          EXPECT_EQ(*v, bytes(std::string(900, 'v')));
          ++good;
        }
      } catch (const kiv::matrix::Error&) {
        ++failed;
      }
    }
  } catch (const kiv::matrix::Error&) {
    ++failed;
  }
  EXPECT_GT(failed, 0);  // the damage is noticed
  EXPECT_LT(good, 200);
}

TEST(Store, Migrations) {
  TempDir dir;
  auto file = dir / "s.sqlite3";
  int runs = 0;
  auto with_v2 = fast();
  // A new store is at version 1, so added migrations start at 2.
  with_v2.migrations.push_back(
      {2, [&](Database& db) {
         ++runs;
         db.exec("CREATE TABLE room_state (id INTEGER PRIMARY KEY, value BLOB)");
       }});
  { Store s = Store::open(file, "p", fast()); }
  {
    Store s = Store::open(file, "p", with_v2);
    EXPECT_EQ(s.schema_version(), 2);
  }
  { Store s = Store::open(file, "p", with_v2); }
  // Opened twice with the same list, but run once: the stored version tells which steps are done.
  EXPECT_EQ(runs, 1);
  // The file is at version 2 and these options know only version 1, so opening is refused.
  EXPECT_EQ(error_of([&] { Store::open(file, "p", fast()); }),
            "store schema is newer than this program");

  // A failing migration leaves the schema as it was.
  auto broken = with_v2;
  // The first statement succeeds and the second fails, so table `half` must disappear with the
  // rollback.
  broken.migrations.push_back({3, [](Database& db) {
                                 db.exec("CREATE TABLE half (x)");
                                 db.exec("THIS IS NOT SQL");
                               }});
  EXPECT_THROW(Store::open(file, "p", broken), SqliteError);
  // Also shows that the failed open released its lock.
  Store s = Store::open(file, "p", with_v2);
  EXPECT_EQ(s.schema_version(), 2);
  EXPECT_THROW(s.database().exec("SELECT * FROM half"), SqliteError);

  auto gap = fast();
  // Version 5 directly after 1 leaves a gap.
  gap.migrations.push_back({5, [](Database&) {}});
  EXPECT_EQ(error_of([&] { Store::open(dir / "g.sqlite3", "p", gap); }),
            "store migrations out of order");
}

TEST(Store, CrashMidTransactionKeepsLastCommittedState) {
  TempDir dir;
  auto file = dir / "s.sqlite3";
  { Store::open(file, "p", fast()); }
  // The child opens the store itself, so the lock and the connection belong to the process that
  // dies.
  int code = in_child([&] {
    Store store = Store::open(file, "p", fast());
    store.set_custom_value("k", bytes("committed"));
    store.transaction([&] {
      store.set_custom_value("k", bytes("half"));
      store.set_custom_value("other", bytes("half"));
      std::raise(SIGKILL);  // dies inside the open transaction
    });
    return 0;
  });
  // Confirms that the child died at the raise; a normal return would give 0 and the checks below
  // would prove nothing about a crash.
  EXPECT_EQ(code, 128 + SIGKILL);
  Store store = Store::open(file, "p", fast());  // the dead child's lock is gone
  EXPECT_EQ(store.get_custom_value("k"), bytes("committed"));
  EXPECT_EQ(store.get_custom_value("other"), std::nullopt);

  // An exception inside a change rolls all of it back.
  EXPECT_THROW(store.transaction([&] {
    store.set_custom_value("k", bytes("changed"));
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(store.get_custom_value("k"), bytes("committed"));
}

TEST(Store, OneProcessOwnsAStore) {
  TempDir dir;
  auto file = dir / "s.sqlite3";
  // 0 means opened, 3 refused because of the lock and 4 any other StoreError, so a refusal for the
  // wrong reason shows up.
  auto try_open = [&] {
    try {
      // The returned Store is a temporary destroyed at once, so a successful try leaves no lock
      // behind.
      Store::open(file, "p", fast());
      return 0;
    } catch (const StoreError& e) {
      return std::string(e.what()) == "store is in use by another process" ? 3 : 4;
    }
  };
  {
    Store owner = Store::open(file, "p", fast());
    EXPECT_EQ(in_child(try_open), 3);
    EXPECT_EQ(try_open(), 3);  // a second open in this process is refused too
  }
  // The owner has been destroyed, so another process can now open the file.
  EXPECT_EQ(in_child(try_open), 0);
}
