// Faults seen against standard homeservers and real networks, through the
// real worker and the homeserver double's fault injection: sign-in that
// never loses the old store, a session the server has ended, rate limits,
// the sync request's shape and limited timelines, and the diagnostics line.
#include "workerharness/worker_harness.hpp"

#include "worker_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kiv::testing::WorkerHarness;
using namespace kiv::worker::testing;
using namespace std::chrono_literals;

// Signs anna in through the worker, makes the homeserver double misbehave, and checks both what
// the worker answers and which requests reached the double. Requests go through op(); value() and
// error() unwrap its answer, while fault() and the harness control calls change the server between
// two operations. Each test signs in before its first sync, because the later operations need that
// session and the rooms the sync brings. The account folder in dir outlives a closed session, so a
// test can restore it or sign in over it.
class RealFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    add_user(harness, "anna");
    add_user(harness, "bob");
    dir = account_dir(harness);
  }
  // Gives back the whole answer, so a test can look for "value" itself; value() and error() are
  // built on it.
  json op(json line) { return harness.request(std::move(line)); }
  json value(const json& line) { return value_of(line, op(line)); }
  std::string error(const json& line) { return error_of(line, op(line)); }
  // Asserts nothing, so the caller must check the answer for "value".
  json login(const std::string& password) {
    return op({{"op", "login"},
               {"directory", dir},
               {"server", harness.server_url()},
               {"username", "anna"},
               {"password", password}});
  }
  // "path" is a pattern matched against the request path. A fault without "count" is spent by one
  // request: the rate limit test syncs successfully after the delay without clearing anything.
  void fault(json body) { harness.control("POST", "faults", body); }

  // Every file below the account folder with its bytes.
  std::map<std::string, std::string> files() {
    // Keyed by relative path, so two snapshots compare with == whatever order the folder is walked
    // in, and an added, removed or changed file makes them differ.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      // Folders are left out, so an empty folder appearing or vanishing does not show.
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      out[fs::relative(e.path(), dir).string()] = bytes.str();
    }
    return out;
  }
  static unsigned mode_of(const fs::path& p) {
    // Starts zeroed, so a path that cannot be read gives mode 0, which matches neither 0700 nor
    // 0600.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits: a folder's 040700 becomes 0700.
    return st.st_mode & 0777;
  }
  // Counts from the last clearing of the request log; an unchanged count before and after an
  // operation proves that nothing was sent.
  std::size_t seen(const std::string& path) { return harness.requests_seen(path).size(); }

  WorkerHarness harness;
  std::string dir;
};

TEST_F(RealFaults, ARefusedProfileIsReplacedOnlyByASuccessfulSignInThatKeepsItsKeys) {
  // A folder that was there before, too open.
  fs::create_directories(fs::path(dir) / "store");
  ::chmod(dir.c_str(), 0755);
  ::chmod((fs::path(dir) / "store").c_str(), 0755);
  ASSERT_TRUE(login("pw-anna").contains("value"));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(fs::path(dir) / "store"), 0700u);
  // Looks only at the direct entries of the store, not below them.
  for (const auto& e : fs::directory_iterator(fs::path(dir) / "store")) {
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
  }
  value({{"op", "sync"}});
  const std::string saved = value({{"op", "savedRoom"}}).get<std::string>();
  // The encrypted past for the end of the test: a note that only the first device's room key can
  // read.
  value({{"op", "send"}, {"room", saved}, {"body", "старая заметка"}, {"txn", "kiv-1"}});
  value({{"op", "close"}});

  // The server no longer knows the saved token.
  fault({{"path", "/account/whoami$"},
         {"count", 10},
         {"status", 401},
         {"body", {{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "gone"}}}});
  // Taken after "close", so no open session can still write to the store between the two
  // snapshots.
  const auto before = files();
  const json wrong = {{"op", "login"},
                      {"directory", dir},
                      {"server", harness.server_url()},
                      {"username", "anna"},
                      {"password", "wrong"}};
  EXPECT_EQ(error(wrong), "invalid login");
  // Compares names as well as bytes, so a leftover half-built store fails here too.
  EXPECT_EQ(files(), before) << "a failed sign-in changed the profile";

  // The whoami fault has not been cleared, so this must work by signing in anew rather than by
  // relying on the old token.
  ASSERT_TRUE(login("pw-anna").contains("value"));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "store.new"));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "store.old"));
  value({{"op", "sync"}});
  // The same room id must come back; a second saved room made by the new device would hide the old
  // notes.
  EXPECT_EQ(value({{"op", "savedRoom"}}), saved);
  // The new device reads what the old one wrote, with the carried room key.
  const json page = value({{"op", "history"}, {"room", saved}});
  ASSERT_EQ(page["events"].size(), 1u) << page;
  EXPECT_EQ(page["events"][0]["body"], "старая заметка");
}

TEST_F(RealFaults, HistoryListsADeletedMessageOnce) {
  ASSERT_TRUE(login("pw-anna").contains("value"));
  value({{"op", "sync"}});
  const std::string saved = value({{"op", "savedRoom"}}).get<std::string>();
  // The answer to "send" is the event id, which "deleteMessage" takes as its target.
  const std::string note =
      value({{"op", "send"}, {"room", saved}, {"body", "удалить"}, {"txn", "kiv-2"}});
  value({{"op", "deleteMessage"}, {"room", saved}, {"event", note}});
  // The page holds the redacted event and its redaction: one entry.
  const json page = value({{"op", "history"}, {"room", saved}});
  // Comparing the whole array catches a duplicate: listing both the redacted event and its
  // redaction would give two entries.
  EXPECT_EQ(page["deleted"], json::array({note})) << page;
}

TEST_F(RealFaults, ASessionEndedOnTheServerIsClosedWithItsOwnCode) {
  ASSERT_TRUE(login("pw-anna").contains("value"));
  value({{"op", "sync"}});
  struct Case {
    json body;
    std::string code;
  };
  // Only "soft_logout": true means expired; absent and false both mean ended.
  const Case cases[] = {
      {{{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "x"}}, "session ended"},
      {{{"errcode", "M_UNKNOWN_TOKEN"}, {"soft_logout", false}}, "session ended"},
      {{{"errcode", "M_UNKNOWN_TOKEN"}, {"soft_logout", true}}, "session expired"},
  };
  for (const auto& c : cases) {
    // Each round restores from the same folder, so closing the session in the round before must
    // have left the saved profile usable.
    ASSERT_TRUE(op({{"op", "restore"}, {"directory", dir}}).contains("value"));
    fault({{"path", "/sync$"}, {"status", 401}, {"body", c.body}});
    EXPECT_EQ(error({{"op", "sync"}}), c.code) << c.body;
    // The session is closed: nothing more goes to the server with it.
    const std::size_t syncs = seen("/sync$");
    EXPECT_EQ(error({{"op", "sync"}}), "unavailable");
    // The second "sync" was refused locally: the server's count has not moved.
    EXPECT_EQ(seen("/sync$"), syncs);
  }
  // Its diagnostics line names the call and the refusal, never the token.
  const std::string log = harness.worker().stderr_text();
  EXPECT_NE(log.find("op=sync code=\"session ended\" step=\"GET /_matrix/client/v3/sync\" "
                     "status=401 errcode=M_UNKNOWN_TOKEN"),
            std::string::npos)
      << log;
  const auto saved = harness.requests_seen("/sync$");
  EXPECT_EQ(log.find("syt_"), std::string::npos);
  EXPECT_EQ(log.find("Bearer"), std::string::npos);
}

TEST_F(RealFaults, RateLimitsAnswerRateLimitedAndTheirDelayIsHonoured) {
  ASSERT_TRUE(login("pw-anna").contains("value"));
  value({{"op", "sync"}});
  // The header alone, with an empty body.
  fault({{"path", "/sync$"}, {"status", 429}, {"body", ""}, {"headers", {{"Retry-After", "2"}}}});
  EXPECT_EQ(error({{"op", "sync"}}), "rate limited");
  // Counted after the first 429, so the next two refusals must come from the remembered delay and
  // not from the server.
  const std::size_t syncs = seen("/sync$");
  EXPECT_EQ(error({{"op", "sync"}}), "rate limited");
  // The fault named only /sync, yet "send" is held back as well: the delay covers the session, not
  // one path.
  EXPECT_EQ(error({{"op", "send"}, {"room", "!x:localhost"}, {"body", "x"}, {"txn", "t"}}),
            "rate limited");
  EXPECT_EQ(seen("/sync$"), syncs) << "asked again before the delay";
  // The 2 s of Retry-After plus 100 ms of margin.
  std::this_thread::sleep_for(2100ms);
  value({{"op", "sync"}});
  // "retry_after_ms" in the body (the double's default 429 carries 1000).
  fault({{"path", "/sync$"}, {"status", 429}});
  EXPECT_EQ(error({{"op", "sync"}}), "rate limited");
  // 1000 ms from the body plus the same margin.
  std::this_thread::sleep_for(1100ms);
  value({{"op", "sync"}});
}

TEST_F(RealFaults, TheSyncAsksWithAFilterAndA1msTimeoutSoACachedEmptyAnswerIsNeverReused) {
  ASSERT_TRUE(login("pw-anna").contains("value"));
  const std::string room =
      make_room(harness, "@bob:localhost", json::object(), {"@anna:localhost"});
  value({{"op", "sync"}});
  // Far longer than the test runs, so a reused empty answer would certainly hide the message
  // posted below.
  harness.control("PUT", "server_behaviour", {{"empty_sync_cache_ms", 60000}});
  value({{"op", "sync"}});  // empty: a timeout=0 answer would now be cached
  harness.control("POST", "rooms/" + room + "/events",
                  {{"sender", "@bob:localhost"},
                   {"type", "m.room.message"},
                   {"content", {{"msgtype", "m.text"}, {"body", "привет"}}}});
  const json snapshot = value({{"op", "sync"}});
  EXPECT_TRUE(snapshot["activity"].contains(room)) << snapshot["activity"];

  const json last = harness.requests_seen("/sync$").back();
  // Query values are recorded as text, hence "1" and not 1.
  EXPECT_EQ(last["query"]["timeout"], "1");
  // The filter travels inline as JSON text inside the query, so it needs a parse of its own.
  const json filter = json::parse(last["query"]["filter"].get<std::string>());
  EXPECT_EQ(filter["room"]["state"]["lazy_load_members"], true);
  EXPECT_EQ(filter["room"]["timeline"]["lazy_load_members"], true);
}

TEST_F(RealFaults, ABurstBeyondTheTimelineLimitIsCountedWhole) {
  ASSERT_TRUE(login("pw-anna").contains("value"));
  const std::string room = make_room(harness, "@bob:localhost",
                                     {{"initial_state", encrypted_state()}}, {"@anna:localhost"});
  // The room is taken in before the burst is posted, so all of the burst is new to the session.
  value({{"op", "sync"}});
  value({{"op", "sync"}});
  const int burst = 130;  // more than one limited timeline of 100
  for (int i = 0; i < burst; ++i) {
    // The ciphertexts are made up and no key opens them, so the count must not depend on
    // decrypting.
    harness.control("POST", "rooms/" + room + "/events",
                    {{"sender", "@bob:localhost"},
                     {"type", "m.room.encrypted"},
                     {"content",
                      {{"algorithm", "m.megolm.v1.aes-sha2"},
                       {"ciphertext", "AwgA" + std::to_string(i)},
                       {"sender_key", "k"},
                       {"session_id", "s"},
                       {"device_id", "BOBDEV"}}}});
  }
  const json snapshot = value({{"op", "sync"}});
  // Summed over the items, since one room may appear in more than one.
  std::uint64_t counted = 0;
  for (const auto& item : snapshot["incoming"]) {
    if (item["room"] == room) counted += item["count"].get<std::uint64_t>();
  }
  // 130 events against a timeline of 100 leave 30 that the sync answer alone does not carry;
  // losing them would give 100 here.
  EXPECT_EQ(counted, static_cast<std::uint64_t>(burst)) << snapshot["incoming"];
}

TEST_F(RealFaults, AFirstSyncSlowerThanOneOperationIsTakenByTheNextWithoutStartingOver) {
  ASSERT_TRUE(login("pw-anna").contains("value"));
  const int rooms = 1000;
  for (int i = 0; i < rooms; ++i) {
    make_room(harness, "@bob:localhost", {{"name", "r" + std::to_string(i)}}, {"@anna:localhost"});
  }
  // 37 s to build the answer: past the old 22 s HTTP limit and the 35 s of one "sync".
  harness.control("PUT", "server_behaviour", {{"sync_ms_per_room", 37}});
  // Forgets the requests made so far, so the count below holds only the syncs of this test's two
  // operations.
  harness.control("DELETE", "requests");
  // 1000 rooms at 37 ms each take 37 s, 2 s more than the operation may last. The HTTP request
  // must stay alive past this answer.
  EXPECT_EQ(error({{"op", "sync"}}), "timeout");
  // Picks up the request still running, with about 2 s left to wait.
  const json snapshot = value({{"op", "sync"}});
  EXPECT_EQ(snapshot["rooms"].size(), static_cast<std::size_t>(rooms));
  const json syncs = harness.requests_seen("/sync$");
  ASSERT_EQ(syncs.size(), 1u) << "the first sync was asked for again";
  // Without "since" it is the initial sync, the costly one that must not be repeated.
  EXPECT_FALSE(syncs[0]["query"].contains("since"));
}

}  // namespace
