// The real worker against the homeserver double behaving as a standard
// Matrix homeserver: no service endpoints, no authenticated media. What needs
// only the client-server API works; the service's features answer at once
// with their usual failures.
#include "attachments_fixture.hpp"

#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace kiv::worker::testing {
namespace {

namespace fs = std::filesystem;

// Shared by the fixture and by the registration test, which does not use the fixture, so that both
// meet the same kind of server.
const json kStandard = {{"service_endpoints", false}, {"authenticated_media", false}};

std::string b64(const std::string& bytes) {
  return matrix::util::base64_encode(bytes, matrix::util::Base64Alphabet::standard,
                                     matrix::util::Base64Padding::required);
}

// Repeatable test bytes. The step of 37 alone would repeat every 256 bytes, so i >> 9 adds one
// more for each block of 512: with seed 3, byte 0 is 3 and byte 512 is 4. Blocks that are swapped
// or lost therefore change the data.
std::string pattern(std::size_t n, int seed) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 37 + seed + (i >> 9));
  return data;
}

class StandardServer : public WorkerWithPeer {
 protected:
  void SetUp() override {
    // The mode is set before the base class does its setup, so whatever that setup asks of the
    // server already meets the standard behaviour.
    harness.control("PUT", "server_mode", kStandard);
    WorkerWithPeer::SetUp();
  }
};

TEST_F(StandardServer, SignInSyncAndEncryptedTextsBothWays) {
  const std::string room = shared_room();
  const std::string sent =
      value({{"op", "send"}, {"room", room}, {"body", "Привет"}, {"txn", "t1"}});
  const json got = bob->event_by_id(room, sent);
  // The peer has to see both the readable text and the encrypted mark; the text alone would also
  // arrive from a message sent in the clear.
  EXPECT_EQ(got["content"]["body"], "Привет");
  EXPECT_TRUE(got["encrypted"].get<bool>());

  const std::string reply =
      bob->call({{"op", "send"},
                 {"room", room},
                 {"content", {{"msgtype", "m.text"}, {"body", "И тебе"}}}})["event_id"];
  json bodies = json::array();
  json page;
  // The reply arrives in its own time, so the history is read again after each sync, up to 60
  // times with a quarter of a second between rounds: about 15 seconds plus the calls. The list is
  // rebuilt every round so that it holds only the latest page.
  for (int i = 0; i < 60; ++i) {
    value({{"op", "sync"}});
    page = value({{"op", "history"}, {"room", room}});
    bodies = json::array();
    for (const auto& m : page.value("events", json::array())) bodies.push_back(m.value("body", ""));
    if (std::find(bodies.begin(), bodies.end(), "И тебе") != bodies.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Repeats the search because the loop also ends when its rounds run out. The start of the page
  // is printed to show what came instead.
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), "И тебе"), bodies.end())
      << page.dump().substr(0, 600) << " " << reply;
  // Nothing the worker asked for failed on the server's side.
  for (const auto& r : harness.requests_seen(".*")) EXPECT_LT(r["status"], 500) << r;
}

TEST_F(StandardServer, AttachmentsBothWaysOverTheOlderMediaEndpoints) {
  const std::string room = shared_room();
  // From the worker to the peer.
  const std::string bytes = pattern(40'000, 3);
  const fs::path file = harness.data_dir() / "notes.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  const json answer =
      op({{"op", "sendAttachment"}, {"room", room}, {"path", file.string()}, {"txn", "kiv-att-1"}});
  ASSERT_TRUE(answer.contains("value")) << answer;
  // The peer finds the message by sender and file name. Its content carries the "file" entry that
  // the peer then uses for the download.
  const json content = bob->call(
      {{"op", "waitEvent"}, {"room", room}, {"sender", kAnna}, {"body", "notes.bin"}})["content"];
  const std::string back =
      bob->call({{"op", "downloadFile"}, {"file", content["file"]}})["base64"].get<std::string>();
  // Comparing the base64 of both sides checks every byte of the 40,000 without putting binary data
  // into the test output.
  EXPECT_EQ(back, b64(bytes));

  // From the peer to the worker: the authenticated path is unknown, the older one serves.
  const std::string theirs = pattern(5'000, 9);
  // The upload only yields the "file" entry; the worker learns of the attachment from the message
  // that carries this entry, so the upload has to come first.
  const json uploaded = bob->call({{"op", "uploadFile"}, {"base64", b64(theirs)}})["file"];
  const std::string event = bob->call({{"op", "send"},
                                       {"room", room},
                                       {"content",
                                        {{"msgtype", "m.file"},
                                         {"body", "a.pdf"},
                                         {"file", uploaded},
                                         {"info", {{"size", theirs.size()}}}}}})["event_id"];
  const json line = {{"op", "downloadAttachment"}, {"room", room}, {"event", event}};
  const json got = after_sync(line);
  EXPECT_EQ(got.value("value", json()), b64(theirs)) << got.dump().substr(0, 200);
  // The bytes alone would not tell which path served them, so the request record is checked for
  // the older one.
  EXPECT_FALSE(harness.requests_seen("^/_matrix/media/v3/download/").empty());
}

TEST_F(StandardServer, ServiceFeaturesAnswerTheirUsualFailuresAtOnce) {
  struct Case {
    json line;
    // A set, because more than one text can be a right answer: the search may report itself as
    // unavailable or as not configured.
    std::set<std::string> codes;
  };
  const std::vector<Case> cases = {
      {{{"op", "klipy"}, {"query", "cat"}}, {"klipy unavailable", "klipy unconfigured"}},
      {{{"op", "directory"}, {"endpoint", "profile"}}, {"unavailable"}},
      {{{"op", "requestSignInEmail"}, {"server", harness.server_url()}, {"email", "a@kiv.test"}},
       {"email sign-in unavailable"}},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // The call may take 15 seconds, but the check below allows only 10. An answer that is merely
    // slow is thus reported as slow and not as a missing one.
    const json answer = op(c.line, std::chrono::seconds(15));
    EXPECT_TRUE(c.codes.count(answer.value("error", ""))) << c.line << " -> " << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.line;
  }
  // A person lookup the server does not know is "no such person".
  const json people = op({{"op", "directory"}, {"endpoint", "people"}, {"username", "bob"}});
  // Here null is the expected value, so the key is checked first; an error answer without "value"
  // does not pass for "nobody".
  EXPECT_TRUE(people.contains("value") && people["value"].is_null()) << people;
}

// Uses a harness of its own instead of the fixture, because the account must not exist yet: the
// login with an invite code creates it.
TEST(StandardServerRegistration, InviteCodeUsesTheStandardStagesThenSignsIn) {
  kiv::testing::WorkerHarness harness;
  harness.control("PUT", "server_mode", kStandard);
  // The server offers a single flow of two stages, in this order, and a code that is good for one
  // registration.
  harness.control(
      "PUT", "registration",
      {{"flows", json::array({json::array({"m.login.registration_token", "m.login.dummy"})})},
       {"tokens", {{"invite-1", 1}}}});
  const json line = {
      {"op", "login"},      {"directory", account_dir(harness)}, {"server", harness.server_url()},
      {"username", "vera"}, {"password", "long-password-1"},     {"code", "invite-1"}};
  const json answer = harness.request(line);
  ASSERT_TRUE(answer.contains("value")) << answer;
  std::vector<std::string> stages;
  for (const auto& r : harness.requests_seen("/register$")) {
    const json body = json::parse(r["body"].get<std::string>());
    // The first request carries no auth and is noted as an empty string. It is the one that asks
    // the server for its stages, so the expected list has three entries for a flow of two.
    stages.push_back(body.contains("auth") ? body["auth"].value("type", "") : "");
    if (body.contains("auth") && body["auth"]["type"] == "m.login.registration_token") {
      EXPECT_EQ(body["auth"]["token"], "invite-1");
    }
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"", "m.login.registration_token", "m.login.dummy"}));
  // One device means that registering and signing in left a single session behind, not one each.
  EXPECT_EQ(harness.control("GET", "users/@vera:localhost")["devices"].size(), 1u);

  // The code is used up: a second account with it is refused as an invite.
  harness.start_worker();
  json again = line;
  again["username"] = "vlad";
  again["directory"] = (harness.data_dir() / "second").string();
  EXPECT_EQ(harness.request(again).value("error", ""), "invite rejected");
}

}  // namespace
}  // namespace kiv::worker::testing
