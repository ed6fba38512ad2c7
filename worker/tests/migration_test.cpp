// "migrate": the legacy client's room keys through the real worker, on
// legacy databases written here, with Megolm sessions made by libolm.
#include "workerharness/worker_harness.hpp"

#include "account/megolm_pickle.hpp"
#include "crypto/olm.hpp"
#include "util/base64.hpp"
#include "worker_test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

namespace {

using json = nlohmann::json;
using kiv::testing::WorkerHarness;
using namespace kiv::worker::testing;
namespace fs = std::filesystem;
namespace crypto = kiv::matrix::crypto;

const std::string kAnna = "@anna:localhost";
// Used both in the stored rows and in the sent events, so the two name the same sender key.
const std::string kSenderKey = "3C5BFWi2Y8MaVvjM8M22DBmh24PmgR0nPvJOIArzgyI";

// A Megolm session as the legacy client held it, and its pickles.
struct Session {
  // Member order matters: first_key is initialised from outbound, and before anything is
  // encrypted. It therefore holds the ratchet at index 0, and a key made from it can read every
  // message the session sends later.
  crypto::GroupOutbound outbound = crypto::GroupOutbound::create();
  std::string first_key = outbound.session_key();
  std::string id() const { return outbound.id(); }
  // Built anew from first_key on each call, so pickles taken after messages were sent still start
  // at index 0.
  crypto::GroupInbound inbound() const { return crypto::GroupInbound::from_session_key(first_key); }
  std::string legacy_pickle(const std::string& user) const {
    // The older form is keyed with the raw bytes of the user id, so only the same spelling of the
    // id opens it.
    return inbound().pickle(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(user.data()), user.size()));
  }
  // The newer library's encrypted pickle, from the session's export fields.
  std::string current_pickle(const std::string& user) const {
    const auto exported = kiv::matrix::util::base64_decode(inbound().export_at(0));
    std::array<std::uint8_t, 128> ratchet{};
    std::array<std::uint8_t, 32> signing{};
    // The Megolm export starts with one version byte and a four-byte index, so the ratchet begins
    // at 5 and the 32-byte signing key at 5 + 128 = 133.
    std::copy_n(exported.begin() + 5, 128, ratchet.begin());
    std::copy_n(exported.begin() + 133, 32, signing.begin());
    return kiv::worker::seal_current_pickle(0, ratchet, signing,
                                            kiv::worker::current_pickle_key(user));
  }
};

// One stored session row. "content" and "sender_claimed_keys" are JSON texts inside the JSON,
// hence the inner dump() calls. The pickle is passed separately so that a test can store a damaged
// one under a real session id.
json row(const std::string& room, const Session& s, const std::string& pickle) {
  return {{"pickle", pickle},
          {"content", json({{"forwarding_curve25519_key_chain", json::array()}}).dump()},
          {"sender_claimed_keys", json({{"ed25519", "claimed"}}).dump()},
          {"room_id", room},
          {"sender_key", kSenderKey},
          {"session_id", s.id()}};
}

// A legacy database of `user` with these room key rows (JSON texts).
void write_legacy(const fs::path& file, const std::string& user,
                  const std::vector<std::string>& rows) {
  // Tests write the same path several times; starting from no file keeps CREATE TABLE from failing
  // and old rows from lingering.
  fs::remove(file);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  auto exec = [&](const std::string& sql, const std::vector<std::string>& args) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    for (std::size_t i = 0; i < args.size(); ++i) {
      // SQLite numbers parameters from 1, so args[0] binds to ?1. SQLITE_TRANSIENT makes it take
      // its own copy of the text.
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    // None of these statements returns rows, so SQLITE_DONE is the one successful result.
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  };
  exec("CREATE TABLE box_client (k TEXT PRIMARY KEY, v TEXT)", {});
  exec("CREATE TABLE box_inbound_group_session (k TEXT PRIMARY KEY, v TEXT)", {});
  // The owner written here is compared with the signed-in account, and a mismatch makes the
  // migration fail.
  exec("INSERT INTO box_client VALUES ('user_id', ?1)", {user});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Numbered keys k0, k1 and so on keep the primary key unique even when two rows hold the same
    // session.
    exec("INSERT INTO box_inbound_group_session VALUES (?1, ?2)",
         {"k" + std::to_string(i), rows[i]});
  }
  sqlite3_close(db);
}

class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    add_user(harness, "anna");
    add_user(harness, "bob");
    ASSERT_TRUE(sign_in(harness, account_dir(harness), "anna").contains("value"));
    temp = harness.data_dir() / "app";
    // The export folder has to exist beforehand; migrating into a missing one is an error, as the
    // last case below checks.
    fs::create_directories(temp);
    legacy = harness.data_dir() / "matrix.sqlite";
    room = make_room(harness, "@bob:localhost", {{"initial_state", encrypted_state()}}, {kAnna});
    // Lets the worker learn of the room before any test asks for its history.
    op({{"op", "sync"}});
  }

  json op(json line) { return harness.request(std::move(line)); }
  json migrate() {
    return op({{"op", "migrate"}, {"file", legacy.string()}, {"directory", temp.string()}});
  }
  // A message of bob's encrypted with the session, as another client sent it.
  void send_with(Session& s, const std::string& body) {
    const json plain = {{"type", "m.room.message"},
                        {"room_id", room},
                        {"content", {{"msgtype", "m.text"}, {"body", body}}}};
    // Posted through the test server's control interface as bob, so the worker under test never
    // receives the session key by the normal route and can only get it from the migration.
    harness.control("POST", "rooms/" + room + "/events",
                    {{"sender", "@bob:localhost"},
                     {"type", "m.room.encrypted"},
                     {"content",
                      {{"algorithm", "m.megolm.v1.aes-sha2"},
                       {"sender_key", kSenderKey},
                       {"ciphertext", s.outbound.encrypt(plain.dump())},
                       {"session_id", s.id()},
                       {"device_id", "BOBOLD"}}}});
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    const json line = {{"op", "history"}, {"room", room}};
    const json page = value_of(line, op(line));
    for (const auto& e : page["events"]) {
      if (e["body"].is_string()) out.push_back(e["body"]);
    }
    // Sorted so that comparisons do not depend on the order of the history page.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t temp_files() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(temp), {}));
  }

  WorkerHarness harness;
  fs::path temp;
  fs::path legacy;
  std::string room;
};

TEST_F(Migration, BothPickleFormsDecryptOldHistoryAndADamagedRowIsSkipped) {
  Session current;
  Session older;
  // Both messages arrive before any key is imported, which makes the empty list below the proof
  // that the worker could not read them yet.
  send_with(current, "из новой версии");
  send_with(older, "из старой версии");
  EXPECT_EQ(bodies(), std::vector<std::string>{});

  json damaged = row(room, older, "not a pickle");
  // This row holds a pickle that opens, so it is left out only because its content is missing.
  json no_content = row(room, older, older.legacy_pickle(kAnna));
  no_content.erase("content");
  // Missing claimed keys are tolerated. This is the single usable row for the older session, so
  // its message becomes readable only if the row is accepted.
  json no_claims = row(room, older, older.legacy_pickle(kAnna));
  no_claims.erase("sender_claimed_keys");
  // Five rows: the current pickle and the one without claims import, giving 2, while the damaged
  // pickle, the row without content and the broken JSON make up the 3 skipped.
  write_legacy(legacy, kAnna,
               {row(room, current, current.current_pickle(kAnna)).dump(), damaged.dump(),
                no_content.dump(), "{not json", no_claims.dump()});
  const json first = migrate();
  EXPECT_EQ(first.value("value", json()), 2) << first;
  // The rows left out are counted in the worker's log.
  EXPECT_NE(harness.worker().stderr_text().find("skipped 3 room keys"), std::string::npos)
      << harness.worker().stderr_text();
  // No export file stays behind in the folder after a successful run.
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"из новой версии", "из старой версии"}));
  // Again: the keys are there already.
  EXPECT_EQ(migrate().value("value", json()), 0);
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(Migration, OtherAccountsMissingFilesAndEmptyStoresImportNothing) {
  Session s;
  // The pickle is valid for anna, so the owner recorded in the database is the only reason for the
  // refusals below.
  const std::vector<std::string> rows = {row(room, s, s.legacy_pickle(kAnna)).dump()};
  struct Case {
    const char* name;
    std::string owner;
    json expected;
  };
  // The second owner differs from the account by one capital letter, which shows that ids are
  // compared with their case.
  for (const Case& c : std::vector<Case>{{"another account", "@bob:localhost", "history migration"},
                                         {"letter case", "@Anna:localhost", "history migration"}}) {
    write_legacy(legacy, c.owner, rows);
    EXPECT_EQ(migrate().value("error", json()), c.expected) << c.name;
  }
  // A key sealed with another user's id does not open.
  write_legacy(legacy, kAnna, {row(room, s, s.current_pickle("@bob:localhost")).dump()});
  // A key that does not open is skipped, so the answer is 0 and not an error.
  EXPECT_EQ(migrate().value("value", json()), 0);
  write_legacy(legacy, kAnna, {});
  EXPECT_EQ(migrate().value("value", json()), 0);
  EXPECT_EQ(temp_files(), 0u);

  // No legacy database: 0 without reading "directory".
  for (const fs::path& file : {harness.data_dir() / "none.sqlite", temp}) {
    EXPECT_EQ(op({{"op", "migrate"}, {"file", file.string()}}).value("value", json()), 0) << file;
  }
  // Here the database does exist, so the missing "directory" now matters and the request is
  // refused.
  EXPECT_EQ(op({{"op", "migrate"}, {"file", legacy.string()}}).value("error", json()),
            "unavailable");
  EXPECT_EQ(op({{"op", "migrate"}}).value("error", json()), "unavailable");
  // A folder that cannot take the export fails and leaves nothing behind.
  write_legacy(legacy, kAnna, rows);
  EXPECT_EQ(
      op({{"op", "migrate"}, {"file", legacy.string()}, {"directory", (temp / "none").string()}})
          .value("error", json()),
      "history migration");
}

TEST(CurrentPickleKey, TakesTheLowBytesOfTheFirst32Utf16Units) {
  using kiv::worker::current_pickle_key;
  // Expected bytes are padded with zeros to 32, so short ids need only their leading bytes spelled
  // out.
  auto expect = [](const std::string& id, std::vector<std::uint8_t> bytes) {
    bytes.resize(32, 0);
    const auto key = current_pickle_key(id);
    EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()), bytes) << id;
  };
  expect("@a:b", {'@', 'a', ':', 'b'});
  // "ж" is U+0436; "😀" is U+1F600, the pair D83D DE00.
  expect("@ж😀", {'@', 0x36, 0x3D, 0x00});
  const std::string long_id = "@" + std::string(40, 'x') + ":localhost";
  // The id is longer than the key: "@" and the first 31 x's fill the 32 bytes, and the rest,
  // server name included, has no effect.
  std::vector<std::uint8_t> first(long_id.begin(), long_id.begin() + 32);
  expect(long_id, first);
}

}  // namespace
