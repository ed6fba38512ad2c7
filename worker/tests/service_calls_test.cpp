// GIF search and the service directory through the real worker against the
// homeserver double's service endpoints.
#include "workerharness/worker_harness.hpp"

#include "worker_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;
using kiv::testing::WorkerHarness;
using namespace kiv::worker::testing;

// Every test starts with a worker signed in as anna and a second user, bob, known to the server.
// Tests talk to the worker through op and steer the double through harness.control and fault.
class ServiceCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both users are created before the sign-in, which needs anna to exist. A failed sign-in is a
    // fatal failure here, so the test body does not run against a worker without an account.
    dir = account_dir(harness);
    add_user(harness, "anna");
    add_user(harness, "bob", {{"displayname", "Bob B"}});
    const json signed_in = sign_in(harness, dir, "anna");
    ASSERT_TRUE(signed_in.contains("value")) << signed_in;
  }

  json op(json line) { return harness.request(std::move(line)); }
  // The query of the last request the double saw on this path.
  json last_query(const std::string& path) {
    const json seen = harness.requests_seen(path);
    // With no request on the path the result is null, which equals none of the expected queries,
    // so a call that never went out fails the comparison.
    return seen.empty() ? json() : seen.back()["query"];
  }
  // A string body is sent as raw text, which lets a test answer with something that is not JSON;
  // other values are sent as JSON.
  void fault(const std::string& path, int status, json body = nullptr) {
    harness.control("POST", "faults",
                    {{"path", path}, {"status", status}, {"body", std::move(body)}});
  }

  WorkerHarness harness;
  std::string dir;
};

TEST_F(ServiceCalls, GifSearchQueriesAndAnswers) {
  harness.control("PUT", "service/gifs",
                  {{"items", json::array({{{"slug", "cat-1"}, {"title", "Cat"}, {"tags", {"кот"}}},
                                          {{"slug", "dog-1"}, {"title", "Dog"}}})}});
  struct Case {
    json request;
    const char* path;
    json query;
  };
  // The page is kept within 1 to 10: 0 and -3 become 1, 25 becomes 10, and 2.5 counts as no page
  // and gives 1. A query that is not a string, such as 7, becomes empty, while such a locale is
  // dropped. A slug switches to the single-item path, and the query and page are then left out.
  const std::vector<Case> cases = {
      {{{"query", "cat"}}, "^/kiv/v1/gifs$", {{"page", "1"}, {"q", "cat"}}},
      {{{"page", 0}}, "^/kiv/v1/gifs$", {{"page", "1"}, {"q", ""}}},
      {{{"page", 25}, {"query", 7}}, "^/kiv/v1/gifs$", {{"page", "10"}, {"q", ""}}},
      {{{"page", 2.5}}, "^/kiv/v1/gifs$", {{"page", "1"}, {"q", ""}}},
      {{{"page", -3}, {"locale", "ru"}},
       "^/kiv/v1/gifs$",
       {{"page", "1"}, {"q", ""}, {"locale", "ru"}}},
      {{{"page", 3}, {"locale", 5}}, "^/kiv/v1/gifs$", {{"page", "3"}, {"q", ""}}},
      {{{"slug", "cat-1"}, {"query", "dog"}, {"page", 4}}, "^/kiv/v1/gif$", {{"slug", "cat-1"}}},
  };
  for (const auto& c : cases) {
    json line = c.request;
    line["op"] = "klipy";
    const json answer = op(line);
    EXPECT_TRUE(answer.contains("value")) << line << " -> " << answer;
    EXPECT_EQ(last_query(c.path), c.query) << line;
  }
  // The service's answer comes back as it is, whatever its shape.
  EXPECT_EQ(op({{"op", "klipy"}, {"slug", "cat-1"}})["value"]["result"]["title"], "Cat");
  // The word stands only in the tags of cat-1, not in its title or slug, so this also shows that
  // text outside ASCII survives the trip through the query string.
  EXPECT_EQ(op({{"op", "klipy"}, {"query", "кот"}})["value"]["results"][0]["slug"], "cat-1");
  fault("^/kiv/v1/gifs$", 200, json::array({1, "two"}));
  EXPECT_EQ(op({{"op", "klipy"}})["value"], json::array({1, "two"}));
  // The inner quotes belong to the body, so the service answers with a JSON string and the worker
  // hands on its decoded text.
  fault("^/kiv/v1/gifs$", 200, "\"plain\"");
  EXPECT_EQ(op({{"op", "klipy"}})["value"], "plain");

  struct Failure {
    int status;
    json body;
    const char* code;
  };
  // Status 429 decides by itself, even with a body that cannot be parsed. For the rest the body
  // matters: 503 with an unknown errcode gives "klipy unavailable", but 503 with text that is not
  // JSON gives "unavailable", as does a 200 with HTML.
  const std::vector<Failure> failures = {
      {429, nullptr, "rate limited"},
      {429, "not json", "rate limited"},
      {503, {{"errcode", "M_UNKNOWN"}, {"error", "something else"}}, "klipy unavailable"},
      {503, "not json", "unavailable"},
      {500, nullptr, "klipy unavailable"},
      {200, "<html>", "unavailable"},
  };
  for (const auto& f : failures) {
    fault("^/kiv/v1/gifs$", f.status, f.body);
    EXPECT_EQ(op({{"op", "klipy"}})["error"], f.code) << f.status << " " << f.body;
  }
  // The service's own refusal when it has no catalogue key.
  harness.control("PUT", "service/gifs", {{"configured", false}});
  // Search and single item use different paths, so the refusal is checked on each.
  EXPECT_EQ(op({{"op", "klipy"}, {"query", "cat"}})["error"], "klipy unconfigured");
  EXPECT_EQ(op({{"op", "klipy"}, {"slug", "cat-1"}})["error"], "klipy unconfigured");
}

TEST_F(ServiceCalls, DirectoryRequestsAndAnswers) {
  const json bob =
      op({{"op", "directory"}, {"endpoint", "people"}, {"username", "bob"}, {"attribution", true}});
  EXPECT_EQ(bob["value"]["matrix_id"], "@bob:localhost") << bob;
  EXPECT_EQ(last_query("^/kiv/v1/people$"), json({{"attribution", "1"}, {"username", "bob"}}));
  // Only JSON true sets a flag.
  for (const json& not_true : {json("true"), json(1), json(false)}) {
    op({{"op", "directory"},
        {"endpoint", "profile"},
        {"privacy", not_true},
        {"presence", not_true},
        {"room", "!x:localhost"},
        {"avatars", true}});
    EXPECT_EQ(last_query("^/kiv/v1/profile$"), json::object()) << not_true;
  }
  // A person who does not exist is a null value, not an error, so a caller can tell "nobody" from
  // a failed lookup.
  EXPECT_EQ(op({{"op", "directory"}, {"endpoint", "people"}, {"username", "nobody"}})["value"],
            nullptr);

  // Starts the request record afresh, so the counts of display name updates below include nothing
  // from before this point.
  harness.control("DELETE", "requests");
  const json saved =
      op({{"op", "directory"}, {"endpoint", "profile"}, {"profile", {{"display_name", "Анна"}}}});
  EXPECT_EQ(saved["value"]["display_name"], "Анна") << saved;
  // Saving the profile also renames the Matrix user. The recorded body is text and has to be
  // parsed before its field can be read.
  const json puts = harness.requests_seen("^/_matrix/client/v3/profile/.*/displayname$");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["method"], "PUT");
  EXPECT_EQ(json::parse(puts[0]["body"].get<std::string>())["displayname"], "Анна");
  // Privacy settings are a PUT too, but never touch the Matrix name.
  op({{"op", "directory"},
      {"endpoint", "profile"},
      {"privacy", true},
      {"profile", {{"display_name", "X"}}}});
  // The count is still 1 from the earlier save, so the privacy request added no second update.
  EXPECT_EQ(harness.requests_seen("^/_matrix/client/v3/profile/.*/displayname$").size(), 1u);
  // "profile" that is not an object reads.
  op({{"op", "directory"}, {"endpoint", "profile"}, {"profile", "x"}});
  EXPECT_EQ(harness.requests_seen("^/kiv/v1/profile$").back()["method"], "GET");

  fault("^/kiv/v1/profile$", 404);
  EXPECT_EQ(op({{"op", "directory"}, {"endpoint", "profile"}})["error"], "unavailable");
  fault("^/kiv/v1/people$", 500);
  EXPECT_EQ(op({{"op", "directory"}, {"endpoint", "people"}, {"username", "bob"}})["error"],
            "unavailable");

  // The contact of a one-to-one chat needs a joined partner; photos need a group.
  const std::string lonely =
      harness
          .control(
              "POST", "rooms",
              {{"creator", "@anna:localhost"},
               {"initial_state",
                json::array({{{"type", "m.room.encryption"},
                              {"state_key", ""},
                              {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}})["room_id"]
          .get<std::string>();
  // The room was made on the server behind the worker's back; the sync lets the worker learn of it
  // before it is asked for its contact.
  op({{"op", "sync"}});
  struct Case {
    json request;
    const char* code;
  };
  // The same lonely room gives two texts: without "avatars" the worker looks for a partner, with
  // it for a group. Endpoint names are case-sensitive, so "Profile" is as unknown as the number 1.
  const std::vector<Case> refused = {
      {{{"endpoint", "contact"}, {"room", lonely}}, "wait for peer"},
      {{{"endpoint", "contact"}, {"room", lonely}, {"avatars", true}}, "group unavailable"},
      {{{"endpoint", "contact"}}, "unavailable"},
      {{{"endpoint", "contact"}, {"room", "!unknown:localhost"}}, "unavailable"},
      {{{"endpoint", "Profile"}}, "unavailable"},
      {{{"endpoint", 1}}, "unavailable"},
      {json::object(), "unavailable"},
  };
  for (const auto& r : refused) {
    json line = r.request;
    line["op"] = "directory";
    EXPECT_EQ(op(line)["error"], r.code) << line;
  }
}

}  // namespace

namespace {

// A homeserver that never finishes the Matrix name update holds the saved
// profile for 8 seconds, not longer.
TEST_F(ServiceCalls, ProfileSaveWaitsAtMostEightSecondsForTheMatrixName) {
  // The delay of 30 seconds is far longer than the limit under test, so the worker's own limit has
  // to end the wait. Only the PUT of the name is held up.
  harness.control("POST", "faults",
                  {{"path", "/profile/.*/displayname$"}, {"method", "PUT"}, {"delay_ms", 30000}});
  const auto started = std::chrono::steady_clock::now();
  const json saved =
      op({{"op", "directory"}, {"endpoint", "profile"}, {"profile", {{"display_name", "Анна"}}}});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(saved["value"]["display_name"], "Анна") << saved;
  // The lower bound sits a little under 8 seconds to allow for timer rounding, and the upper one
  // leaves 4 seconds for a slow machine while staying well below the 30 of the fault.
  EXPECT_GE(waited, std::chrono::milliseconds(7900));
  EXPECT_LT(waited, std::chrono::seconds(12));
}

}  // namespace
