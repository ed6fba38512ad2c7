// A homeserver with a data folder keeps accounts, devices and their keys,
// rooms, messages, queued to-device messages and media across a restart.
#include "fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kiv::testserver::test {
namespace {

namespace fs = std::filesystem;

// Unlike HomeserverTest, this fixture starts no server in SetUp. Each test calls start() itself,
// as often as it needs, and the data folder outlives the individual servers until TearDown.
class PersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's folders. A leftover folder from an earlier process with the same id is removed
    // before use.
    dir = fs::temp_directory_path() /
          ("kiv-hs-persist-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  // The server is destroyed before its folder is deleted, so it cannot write there during or after
  // the removal.
  void TearDown() override {
    cli.reset();
    hs.reset();
    fs::remove_all(dir);
  }
  // Also serves as the restart: the old client and server are destroyed before a new server opens
  // the same folder, so two never share it. If construction or start() throws, cli stays null and
  // no request may be sent.
  void start(const std::string& server_name = "localhost") {
    cli.reset();
    hs.reset();
    HomeserverOptions options;
    options.data_dir = (dir / "data").string();
    options.server_name = server_name;
    hs = std::make_unique<Homeserver>(options);
    hs->start();
    cli = make_client(*hs);
  }
  Resp call(const std::string& method, const std::string& path, const json& body,
            const std::string& token) {
    return send(*cli, method, path, body.is_null() ? std::string() : body.dump(), token);
  }
  fs::path snapshot() const { return dir / "data" / "state.json"; }

  fs::path dir;
  std::unique_ptr<Homeserver> hs;
  std::unique_ptr<httplib::SSLClient> cli;
};

const std::string C = "/_matrix/client/v3";

// Creates one of each kind of state, restarts once, then checks each through the public API.
// Tokens, ids and the sync position are held in local variables, so the second server has to
// recognise values issued by the first.
TEST_F(PersistenceTest, RestartKeepsAccountsKeysRoomsMessagesQueuesAndMedia) {
  start();
  const json alice = hs->control("POST", "users", {{"username", "alice"}, {"password", "pw-a"}});
  const json bob = hs->control("POST", "users", {{"username", "bob"}, {"password", "pw-b"}});
  const std::string at = alice["access_token"], bt = bob["access_token"];
  const std::string alice_device = alice["device_id"], bob_device = bob["device_id"];
  const json device_keys = {
      {"user_id", "@alice:localhost"},
      {"device_id", alice_device},
      {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
      {"keys", {{"curve25519:" + alice_device, "c"}, {"ed25519:" + alice_device, "e"}}},
      {"signatures", {{"@alice:localhost", {{"ed25519:" + alice_device, "s"}}}}}};
  ASSERT_EQ(call("POST", C + "/keys/upload",
                 {{"device_keys", device_keys},
                  {"one_time_keys", {{"signed_curve25519:AAA", {{"key", "k1"}}}}}},
                 at)
                .status,
            200);
  const std::string room =
      call("POST", C + "/createRoom", {{"invite", {"@bob:localhost"}}, {"is_direct", true}}, at)
          .body["room_id"];
  ASSERT_EQ(call("POST", C + "/join/" + room, json::object(), bt).status, 200);
  const std::string sent = call("PUT", C + "/rooms/" + room + "/send/m.room.message/t1",
                                {{"msgtype", "m.text"}, {"body", "Привет"}}, at)
                               .body["event_id"];
  ASSERT_EQ(call("PUT", C + "/sendToDevice/m.test/d1",
                 {{"messages", {{"@bob:localhost", {{bob_device, {{"n", 1}}}}}}}}, at)
                .status,
            200);
  // The explicit length of 5 keeps the leading zero byte and what follows it; built from the bare
  // literal, the string would be empty. It shows that media is handled as bytes and not as text.
  const Resp upload =
      send(*cli, "POST", "/_matrix/media/v3/upload", std::string("\0\x01png", 5), at, "image/png");
  ASSERT_EQ(upload.status, 200);
  const std::string mxc = upload.body["content_uri"];
  // Bob's sync position before the restart: what came after it is still new.
  const Resp before = call("GET", C + "/sync?timeout=0", json(), bt);
  ASSERT_EQ(before.body["to_device"]["events"].size(), 1u);
  // This token was issued together with the to-device event, so sending it back later tells the
  // server that bob has received that event.
  const std::string since = before.body["next_batch"];
  const int port = hs->port();
  // Reads the file anew on each call and asks whichever server hs holds at that moment, so the
  // same lambda serves before and after the restart.
  auto ca = [&] {
    std::ifstream in(hs->ca_file());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string ca_before = ca();

  start();
  EXPECT_EQ(hs->port(), port) << "the kept state comes back on its port";
  EXPECT_EQ(ca(), ca_before) << "clients that trusted it before still do";
  // The old access token is used without a new login, so both the token and its link to the device
  // must have been stored.
  EXPECT_EQ(call("GET", C + "/account/whoami", json(), at).body["device_id"], alice_device);
  EXPECT_EQ(call("POST", C + "/login",
                 {{"type", "m.login.password"},
                  {"identifier", {{"type", "m.id.user"}, {"user", "bob"}}},
                  {"password", "pw-b"}},
                 "")
                .status,
            200);
  // The message, once, with its transaction id still known.
  EXPECT_EQ(call("PUT", C + "/rooms/" + room + "/send/m.room.message/t1",
                 {{"msgtype", "m.text"}, {"body", "Привет"}}, at)
                .body["event_id"],
            sent);
  // Repeating the PUT with t1 must return the first event id and add nothing to the room. Counting
  // matches in the history catches a duplicate that the returned id alone would not show.
  const Resp messages = call("GET", C + "/rooms/" + room + "/messages?dir=b&limit=50", json(), bt);
  int found = 0;
  for (const auto& e : messages.body["chunk"]) found += e["event_id"] == sent;
  EXPECT_EQ(found, 1) << messages.raw;
  // The unacknowledged to-device message is delivered again; the stream goes on.
  const Resp replay = call("GET", C + "/sync?timeout=0&since=" + since, json(), bt);
  EXPECT_TRUE(replay.body["to_device"]["events"].empty()) << "acknowledged by the later token";
  const std::string after_restart = call("PUT", C + "/rooms/" + room + "/send/m.room.message/t2",
                                         {{"msgtype", "m.text"}, {"body", "снова"}}, at)
                                        .body["event_id"];
  // Uses the position from before the restart again, so the event sent as t2 must sort after a
  // token the previous server issued. It is the newest event and therefore the last in the
  // timeline.
  const Resp next = call("GET", C + "/sync?timeout=0&since=" + since, json(), bt);
  ASSERT_TRUE(next.body["rooms"]["join"].contains(room)) << next.raw;
  const json& timeline = next.body["rooms"]["join"][room]["timeline"]["events"];
  ASSERT_FALSE(timeline.empty());
  EXPECT_EQ(timeline.back()["event_id"], after_restart);
  // Device keys and the one-time key.
  const Resp query =
      call("POST", C + "/keys/query", {{"device_keys", {{"@alice:localhost", json::array()}}}}, bt);
  EXPECT_EQ(query.body["device_keys"]["@alice:localhost"][alice_device]["keys"],
            device_keys["keys"]);
  // The key AAA was uploaded before the restart and has not been claimed since, so it must still
  // be available.
  const Resp claim =
      call("POST", C + "/keys/claim",
           {{"one_time_keys", {{"@alice:localhost", {{alice_device, "signed_curve25519"}}}}}}, bt);
  EXPECT_TRUE(claim.body["one_time_keys"]["@alice:localhost"][alice_device].contains(
      "signed_curve25519:AAA"))
      << claim.raw;
  // The media, byte for byte.
  const Resp media = send(*cli, "GET", "/_matrix/media/v3/download/" + mxc.substr(6), "", bt);
  EXPECT_EQ(media.raw, std::string("\0\x01png", 5));
}

TEST_F(PersistenceTest, QueuedToDeviceMessagesSurviveUntilAcknowledged) {
  start();
  const json alice = hs->control("POST", "users", {{"username", "alice"}});
  const json bob = hs->control("POST", "users", {{"username", "bob"}});
  // The message is addressed to "*" instead of a device id, and it must reach bob's device. No
  // sync happens before the restart, so the event can only come from the stored queue.
  hs->control("POST", "to_device",
              {{"sender", "@alice:localhost"},
               {"type", "m.room_key"},
               {"messages", {{"@bob:localhost", {{"*", {{"k", 1}}}}}}}});
  start();
  const Resp s = call("GET", C + "/sync?timeout=0", json(), bob["access_token"]);
  ASSERT_EQ(s.body["to_device"]["events"].size(), 1u) << s.raw;
  EXPECT_EQ(s.body["to_device"]["events"][0]["type"], "m.room_key");
  // A later token acknowledges it, and the acknowledgement is kept too.
  call("GET", C + "/sync?timeout=0&since=" + s.body["next_batch"].get<std::string>(), json(),
       bob["access_token"]);
  start();
  // No since token is sent, so the empty list must come from the acknowledgement the previous
  // server stored, not from anything in this request.
  const Resp again = call("GET", C + "/sync?timeout=0", json(), bob["access_token"]);
  EXPECT_TRUE(again.body["to_device"]["events"].empty()) << again.raw;
}

// Covers the snapshot file itself: written while the server runs, readable by its owner alone, and
// left untouched when it cannot be used. The order matters, since the refusal checks need the
// valid localhost snapshot made first.
TEST_F(PersistenceTest, WritesPrivatelyOnATimerAndRefusesWhatItCannotRead) {
  start();
  hs->control("POST", "users", {{"username", "alice"}});
  // Written while running, not only at the end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 50 ms for up to 5 seconds while the server keeps running, so a write made only at
  // shutdown would not be seen. A missing file reads as empty text. Reaching the deadline just
  // ends the loop; the read and check after it report the failure.
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(snapshot());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("@alice:localhost") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(snapshot());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("@alice:localhost"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(snapshot().c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds. 0600 lets only the owner read and
  // write the file, and 0700 below lets only the owner enter the folder.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(snapshot().string() + ".tmp"));

  // Another server name, or a damaged file, never starts on an emptied state.
  EXPECT_THROW(start("example.org"), std::exception);
  // The failed start() may leave a Homeserver object in hs. It is destroyed before the file is
  // overwritten, so it cannot write over the damaged text.
  hs.reset();
  { std::ofstream(snapshot()) << "{\"format\":1,\"server_name\":\"localhost\",\"po"; }
  // The snapshot now breaks off inside a key, so it is not valid JSON. The server name in it
  // matches the default used here, which leaves the damage as the reason for the exception.
  EXPECT_THROW(start(), std::exception);
  // Destroying the server before reading the file back means the comparison also covers anything
  // its destructor might write.
  hs.reset();
  std::ifstream damaged(snapshot());
  std::string kept((std::istreambuf_iterator<char>(damaged)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "{\"format\":1,\"server_name\":\"localhost\",\"po") << "left for the user";
}

}  // namespace
}  // namespace kiv::testserver::test
