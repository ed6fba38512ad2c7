// The control API (faults, hangs, the request log, injected events), media,
// and the kiv-testserver program's start and stop.
#include "fixture.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace kiv::testserver::test {
namespace {

class ControlTest : public HomeserverTest {};

// Sets up faults of three kinds, a status, a status with its own body and a plain delay, and
// checks what the matching requests get.
TEST_F(ControlTest, FaultsFailOrDelayTheNextMatchingRequests) {
  Account alice = user("alice");
  // The pattern may match in the middle of the path, as it has no leading anchor. A count of 2
  // spends the fault on two requests, so the third gets the real answer.
  ctl("POST", "faults", {{"path", "/account/whoami$"}, {"count", 2}, {"status", 429}});
  ctl("POST", "faults",
      {{"path", "^/kiv/v1/gifs"}, {"status", 500}, {"body", "<html>oops</html>"}});
  Resp first = call("GET", "/_matrix/client/v3/account/whoami", json(), alice.token);
  EXPECT_EQ(first.status, 429);
  // The fault gave no body, so the errcode is derived from status 429.
  EXPECT_EQ(first.errcode(), "M_LIMIT_EXCEEDED");
  EXPECT_EQ(call("GET", "/_matrix/client/v3/account/whoami", json(), alice.token).status, 429);
  EXPECT_EQ(call("GET", "/_matrix/client/v3/account/whoami", json(), alice.token).status, 200);
  Resp html = call("GET", "/kiv/v1/gifs?page=1", json(), alice.token);
  EXPECT_EQ(html.status, 500);
  // A body given as a string goes out as it stands, not as quoted JSON, so a client can be tested
  // with an answer it cannot parse.
  EXPECT_EQ(html.raw, "<html>oops</html>");

  // With no status the fault only holds the request back, and the endpoint's own answer follows.
  ctl("POST", "faults", {{"path", "/capabilities"}, {"delay_ms", 300}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/_matrix/client/v3/capabilities", json(), alice.token).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // The pattern is not a valid regular expression. It must be refused when it is set, not when a
  // later request is matched against it.
  EXPECT_THROW(ctl("POST", "faults", {{"path", "(["}}), std::runtime_error);
}

// Asks repeatedly from one since token, so that a differing answer can come only from the cache or
// the new message, then times a full sync with the cache off.
TEST_F(ControlTest, ServerBehavioursCacheEmptyImmediateSyncsAndSlowDownLargeOnes) {
  Account alice = user("alice");
  const std::string room = create_room(alice);
  const std::string sync = "/_matrix/client/v3/sync";
  // Taken after the room was made, so a sync from this token has nothing to report until the
  // message is sent.
  const std::string since = call("GET", sync, json(), alice.token).body["next_batch"];
  ctl("PUT", "server_behaviour", {{"empty_sync_cache_ms", 60000}});
  // This empty answer is the one that gets cached; at 60 seconds it outlives the test's next
  // steps.
  EXPECT_TRUE(call("GET", sync + "?timeout=0&since=" + since, json(), alice.token)
                  .body["rooms"]["join"]
                  .empty());
  call("PUT", "/_matrix/client/v3/rooms/" + room + "/send/m.room.message/t1",
       {{"msgtype", "m.text"}, {"body", "hi"}}, alice.token);
  // timeout=0 gets the cached empty answer; any other timeout asks afresh.
  EXPECT_TRUE(call("GET", sync + "?timeout=0&since=" + since, json(), alice.token)
                  .body["rooms"]["join"]
                  .empty());
  EXPECT_TRUE(call("GET", sync + "?timeout=1&since=" + since, json(), alice.token)
                  .body["rooms"]["join"]
                  .contains(room));

  // Without a since token the next sync carries the room again, which is what the time per room is
  // charged for.
  ctl("PUT", "server_behaviour", {{"empty_sync_cache_ms", 0}, {"sync_ms_per_room", 300}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", sync, json(), alice.token).status, 200);  // one room: 300 ms
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// A request held for 60 seconds must be let go by a stop. The ten-second bound lies far below the
// delay, so passing it means the wait was broken off.
TEST_F(ControlTest, HangingRequestEndsWhenTheServerStops) {
  Account alice = user("alice");
  ctl("POST", "faults", {{"path", "/whoami"}, {"delay_ms", 60000}});
  // The call below blocks this thread, so the stop has to come from another one; 200 ms gives the
  // request time to arrive first.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    hs->stop();
  });
  auto start = std::chrono::steady_clock::now();
  // The result is not checked, since the test is about when the call returns and not what it
  // returns.
  call("GET", "/_matrix/client/v3/account/whoami", json(), alice.token);
  // Joining before the clock is read counts the time of stop() too, and no thread is left using
  // the server.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ControlTest, RestartKeepsPortAndState) {
  Account alice = user("alice");
  int port = hs->port();
  hs->stop();
  // The helper reports -1 when no HTTP answer comes, which tells a stopped server from one that
  // refuses.
  EXPECT_EQ(call("GET", "/_matrix/client/v3/account/whoami", json(), alice.token).status, -1);
  hs->start();
  EXPECT_EQ(hs->port(), port);
  // The client is made anew for the restarted server. The token from before the stop is still
  // accepted, so users and tokens were kept.
  cli = make_client(*hs);
  EXPECT_EQ(call("GET", "/_matrix/client/v3/account/whoami", json(), alice.token).status, 200);
}

TEST_F(ControlTest, RequestLogShowsMethodPathQueryAndBody) {
  Account alice = user("alice");
  call("POST", "/kiv/v1/account/email-login", {{"email", "a@example.org"}});
  call("GET", "/kiv/v1/gifs?page=2&q=cats", json(), alice.token);
  // The filter is a pattern on the path, and entries come in order of arrival: the anonymous POST
  // first, then alice's GET.
  json seen = ctl("GET", "requests?path=^/kiv/v1/")["requests"];
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "POST");
  // The log keeps the body as text, so it has to be parsed once more before a field can be read.
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>())["email"], "a@example.org");
  EXPECT_EQ(seen[1]["query"]["q"], "cats");
  EXPECT_EQ(seen[1]["user_id"], alice.user_id);
  ctl("DELETE", "requests");
  EXPECT_TRUE(ctl("GET", "requests")["requests"].empty());
}

TEST_F(ControlTest, RequestLogKeepsBinaryAndLongBodiesReadable) {
  Account alice = user("alice");
  std::string binary(3000, '\0');
  // The first byte is 0x80, which cannot begin a UTF-8 letter, so the body cannot be logged as
  // text.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + 0x80);
  EXPECT_EQ(raw_call("POST", "/_matrix/media/v3/upload", binary, alice.token).status, 200);
  // 70,000 bytes of two-byte letters: the cut falls inside a letter.
  std::string letters;
  for (int i = 0; i < 35000; ++i) letters += "\xD0\xB6";
  // In compact JSON the seven bytes {"x":"a come before the letters, so these start at odd
  // offsets. A cut at 65,536 would split one; the last whole letter ends at 65,535.
  call("PUT", "/_matrix/client/v3/user/" + alice.user_id + "/account_data/org.example.big",
       {{"x", "a" + letters}}, alice.token);
  json seen = ctl("GET", "requests?path=upload|account_data")["requests"];
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["body"].get<std::string>().rfind("binary 3000 bytes, sha256 ", 0), 0u);
  // The fixed words with the number 3000 take 26 characters, and a SHA-256 in hex takes 64.
  EXPECT_EQ(seen[0]["body"].get<std::string>().size(), 26u + 64u);
  const std::string cut = seen[1]["body"];
  EXPECT_LE(cut.size(), 64u * 1024);
  // The lower bound makes sure that the cut drops little more than it has to.
  EXPECT_GT(cut.size(), 60000u);
  // Ending on both bytes of the letter shows that the half letter was removed and that nothing is
  // added after the cut.
  EXPECT_EQ(cut.substr(cut.size() - 2), "\xD0\xB6");
}

// Path and query values are not always text: the log shows them as it shows
// a binary body instead of failing to answer.
TEST_F(ControlTest, RequestLogAnswersForPathsAndQueriesThatAreNotText) {
  Account alice = user("alice");
  // %FF and %FE decode to bytes that do not occur in UTF-8. Four letters follow, which gives the 6
  // bytes expected in the log.
  Resp up = send(*cli, "POST", "/_matrix/media/v3/upload?filename=%FF%FEname", "bytes", alice.token,
                 "application/octet-stream");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(call("GET", "/_matrix/media/v3/download/localhost/%FF%C0", json(), alice.token).status,
            404);
  EXPECT_EQ(call("GET", "/_matrix/client/v3/account/whoami?x=%E2%82", json(), alice.token).status,
            200);
  json seen = ctl("GET", "requests")["requests"];
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["query"]["filename"].get<std::string>().rfind("binary 6 bytes, sha256 ", 0),
            0u);
  EXPECT_EQ(seen[0]["body"], "bytes");
  // The path is logged decoded: 37 characters up to the last slash and two bytes from %FF%C0 make
  // 39.
  EXPECT_EQ(seen[1]["path"].get<std::string>().rfind("binary 39 bytes, sha256 ", 0), 0u);
  EXPECT_EQ(seen[2]["path"], "/_matrix/client/v3/account/whoami");
  // %E2%82 is the start of a three-byte letter whose last byte is missing, so it is no text
  // either.
  EXPECT_EQ(seen[2]["query"]["x"].get<std::string>().rfind("binary 2 bytes, sha256 ", 0), 0u);
  // The program's log answers over HTTP as well.
  Resp log = send(*cli, "GET", "/_kiv_test/requests", "", hs->admin_token());
  EXPECT_EQ(log.status, 200);
  // Still three: the request that reads the log does not appear in its own answer.
  EXPECT_EQ(log.body["requests"].size(), 3u);
}

// Compression costs the double far more than it saves on loopback (brotli's
// slowest level takes seconds on a large body), so nothing leaves compressed:
// JSON, text media, other compressible media types and text fault answers.
TEST_F(ControlTest, NoAnswerLeavesCompressedWhateverTheClientOffers) {
  Account alice = user("alice");
  std::string text;
  // Long, repetitive text is what a server would gain most by compressing, so an unwanted encoding
  // would show up here.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  std::vector<std::string> media;
  for (const char* type : {"text/plain", "image/svg+xml", "application/json", "text/html"}) {
    Resp up = send(*cli, "POST", "/_matrix/media/v3/upload", text, alice.token, type);
    ASSERT_EQ(up.status, 200) << type;
    media.push_back(up.body["content_uri"].get<std::string>().substr(6));
  }
  // The count of 3 matches the three offers in the loop below, one faulty answer for each.
  ctl("POST", "faults", {{"path", "^/kiv/v1/gifs"}, {"count", 3}, {"status", 500}, {"body", text}});
  // Otherwise the client would unpack the body itself, and the comparison with the text would pass
  // even for a compressed answer.
  cli->set_decompress(false);
  for (const char* offer : {"br", "gzip", "br, gzip, deflate"}) {
    httplib::Headers headers{{"Authorization", "Bearer " + alice.token},
                             {"Accept-Encoding", offer}};
    for (const std::string& id : media) {
      auto got = cli->Get(("/_matrix/client/v1/media/download/" + id).c_str(), headers);
      ASSERT_TRUE(got) << offer << " " << id;
      EXPECT_EQ(got->status, 200) << offer << " " << id;
      EXPECT_EQ(got->get_header_value("Content-Encoding"), "") << offer << " " << id;
      // Comparing inside EXPECT_TRUE keeps the large bodies out of a failure message.
      EXPECT_TRUE(got->body == text) << offer << " " << id;
    }
    auto fault = cli->Get("/kiv/v1/gifs?page=1", headers);
    ASSERT_TRUE(fault) << offer;
    EXPECT_EQ(fault->status, 500) << offer;
    EXPECT_EQ(fault->get_header_value("Content-Encoding"), "") << offer;
    EXPECT_TRUE(fault->body == text) << offer;
  }
}

// Uploads are read into a body of their announced length; one sent in chunks
// (no length) is read as well, and the limit holds either way.
TEST_F(ControlTest, LargeUploadsArriveWholeWithOrWithoutTheirLength) {
  Account alice = user("alice");
  const httplib::Headers headers{{"Authorization", "Bearer " + alice.token}};
  // The odd 17 bytes keep the size off any round buffer size. Sent in pieces of 100,000, the
  // 3,145,745 bytes make 31 full pieces and one of 45,745.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // Spreads varying values over the data, so that a lost, repeated or swapped piece changes the
  // result.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
  auto chunked = [](const std::string& data) {
    // The provider holds a reference to the data, so the string passed in must outlive the
    // request. It is called with the offset reached so far and sends the next piece from there.
    return [&data](size_t offset, httplib::DataSink& sink) {
      if (offset < data.size()) {
        sink.write(data.data() + offset, std::min<size_t>(data.size() - offset, 100'000));
      } else {
        // Without a length the receiver learns of the end only through this call; returning true
        // lets the sending go on.
        sink.done();
      }
      return true;
    };
  };
  const std::string path = "/_matrix/media/v3/upload";
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "Content-Length" : "chunked");
    auto up = with_length
                  ? cli->Post(path.c_str(), headers, bytes, "application/octet-stream")
                  : cli->Post(path.c_str(), headers, chunked(bytes), "application/octet-stream");
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200) << up->body;
    const std::string mxc = json::parse(up->body)["content_uri"];
    const std::string id = mxc.substr(std::string("mxc://localhost/").size());
    auto down = cli->Get(("/_matrix/media/v3/download/localhost/" + id).c_str());
    ASSERT_TRUE(down);
    EXPECT_TRUE(down->body == bytes);
    json seen = ctl("GET", "requests?path=upload")["requests"];
    // For a body this large the log names a hash of its first part, unlike the 3000-byte body
    // earlier, whose hash has no such limit in its text.
    EXPECT_EQ(seen.back()["body"].get<std::string>().rfind(
                  "binary " + std::to_string(bytes.size()) + " bytes, sha256 of the first ", 0),
              0u);
  }
  // One byte more than 50 MiB, the smallest size that breaks that limit.
  const std::string over(50 * 1024 * 1024 + 1, 'x');
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "Content-Length" : "chunked");
    auto up = with_length
                  ? cli->Post(path.c_str(), headers, over, "application/octet-stream")
                  : cli->Post(path.c_str(), headers, chunked(over), "application/octet-stream");
    ASSERT_TRUE(up);
    // In the chunked round no size is announced, so the server must notice the excess while
    // reading and still answer with a proper error.
    EXPECT_EQ(up->status, 413);
    EXPECT_EQ(json::parse(up->body)["errcode"], "M_TOO_LARGE");
  }
}

TEST_F(ControlTest, AnswersLeaveUncompressedWhateverTheClientOffers) {
  Account alice = user("alice");
  const std::string path =
      "/_matrix/client/v3/user/" + alice.user_id + "/account_data/org.example.big";
  call("PUT", path, {{"x", std::string(200000, 'a')}}, alice.token);
  httplib::Headers headers{{"Authorization", "Bearer " + alice.token},
                           {"Accept-Encoding", "br, gzip"}};
  // Keeps the client from unpacking answers, so the header and the body are seen as they were
  // sent.
  cli->set_decompress(false);
  auto big = cli->Get(path.c_str(), headers);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(json::parse(big->body)["x"].get<std::string>().size(), 200000u);
  // A short answer is checked too, so the rule does not depend on size.
  auto small = cli->Get("/_matrix/client/v3/account/whoami", headers);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(json::parse(small->body)["user_id"], alice.user_id);
}

TEST_F(ControlTest, InjectedEventsArriveBySync) {
  Account alice = user("alice");
  Account bob = user("bob");
  std::string room = create_room(alice, {{"invite", {bob.user_id}}});
  // The control API puts bob into the room without a join request from him.
  ctl("POST", "rooms/" + room + "/membership", {{"user_id", bob.user_id}, {"membership", "join"}});
  // Taken after bob has joined, so the injected event is the first one in the next timeline.
  std::string since = sync(alice)["next_batch"];
  json made =
      ctl("POST", "rooms/" + room + "/events",
          {{"sender", bob.user_id}, {"type", "m.room.message"}, {"content", {{"body", "hi"}}}});
  json s = sync(alice, since);
  EXPECT_EQ(s["rooms"]["join"][room]["timeline"]["events"][0]["event_id"], made["event_id"]);

  // Tests can read back what the server stored without joining.
  json stored = ctl("GET", "rooms/" + room);
  EXPECT_EQ(stored["events"].back()["event_id"], made["event_id"]);
  EXPECT_EQ(stored["events"][0]["type"], "m.room.create");
  call("POST", "/_matrix/client/v3/keys/upload",
       {{"one_time_keys", {{"signed_curve25519:Q", {{"key", "q"}}}}}}, bob.token);
  json kept = ctl("GET", "users/" + bob.user_id);
  // The control view gives the number of one-time keys and not the keys themselves; one was
  // uploaded.
  EXPECT_EQ(kept["devices"][bob.device_id]["one_time_keys"], 1);
}

TEST_F(ControlTest, MediaRoundTrip) {
  Account alice = user("alice");
  // %22 puts a quotation mark into the file name, a"b.png. It would end the quoted header value
  // early, so the download is expected to offer ab.png.
  Resp up = send(*cli, "POST", "/_matrix/media/v3/upload?filename=a%22b.png",
                 std::string("\x89PNG\0\1", 6), alice.token, "image/png");
  ASSERT_EQ(up.status, 200) << up.raw;
  std::string mxc = up.body["content_uri"];
  ASSERT_EQ(mxc.rfind("mxc://localhost/", 0), 0u);
  std::string id = mxc.substr(std::string("mxc://localhost/").size());
  Resp v1 = call("GET", "/_matrix/client/v1/media/download/localhost/" + id, json(), alice.token);
  EXPECT_EQ(v1.status, 200);
  // The length 6 is given because the data contains a NUL, at which a plain C string would end.
  EXPECT_EQ(v1.raw, std::string("\x89PNG\0\1", 6));
  // The newer download path demands a token; the older one below serves the same media without.
  EXPECT_EQ(call("GET", "/_matrix/client/v1/media/download/localhost/" + id).status, 401);
  EXPECT_EQ(call("GET", "/_matrix/media/v3/download/localhost/" + id).status, 200);
  EXPECT_EQ(call("GET", "/_matrix/media/v3/download/localhost/missing").errcode(), "M_NOT_FOUND");
  EXPECT_GT(
      call("GET", "/_matrix/client/v1/media/config", json(), alice.token).body["m.upload.size"], 0);
  auto r = cli->Get(("/_matrix/media/v3/download/localhost/" + id).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"ab.png\"");
}

// Starts kiv-testserver with a pipe on its stdin and reads the printed port.
struct Program {
  pid_t pid = -1;
  int in = -1;
  int port = 0;
  bool start() {
    // Two pipes: one becomes the program's stdin and stays silent, the other brings back its
    // printed port.
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // If the child kept this write end, its own stdin could never reach end of file, and closing
      // in the parent would not stop it.
      close(to_child[1]);
      close(from_child[0]);
      execl(KIV_TESTSERVER_PATH, KIV_TESTSERVER_PATH, "--port", "0", "--print-port", nullptr);
      // Reached only if execl fails. _exit leaves out the exit handlers and buffers copied from
      // the test process.
      _exit(127);
    }
    close(to_child[0]);
    // With the parent's write end closed, a child that dies early gives end of file to fscanf
    // instead of leaving it waiting.
    close(from_child[1]);
    in = to_child[1];
    FILE* out = fdopen(from_child[0], "r");
    bool ok = out && std::fscanf(out, "%d", &port) == 1 && port > 0;
    // Closes the descriptor from the pipe along with the stream.
    if (out) std::fclose(out);
    return ok;
  }
  // Waits up to ten seconds; the exit status, or -1 when it did not end.
  int wait_exit() {
    // 1000 rounds of 10 ms make the ten seconds.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      // WNOHANG returns 0 while the program runs. An end by signal is reported as 128, so it
      // cannot pass for the clean exit 0.
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The program is killed and then waited for, so neither a running process nor a zombie stays
    // behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
};

TEST(TestserverProgram, ExitsCleanlyWhenStdinClosesOrOnSigterm) {
  Program a;
  ASSERT_TRUE(a.start());
  close(a.in);
  EXPECT_EQ(a.wait_exit(), 0);

  Program b;
  ASSERT_TRUE(b.start());
  // b.in stays open until the program has ended, so the signal alone can be the cause of its exit.
  kill(b.pid, SIGTERM);
  EXPECT_EQ(b.wait_exit(), 0);
  close(b.in);
}

}  // namespace
}  // namespace kiv::testserver::test

namespace kiv::testserver::test {
namespace {

// Whatever a client sends, the double answers in the Matrix error shape and
// never with an internal error.
TEST_F(ControlTest, GarbageBodiesGetMatrixErrorsNeverInternalOnes) {
  Account alice = user("alice");
  std::string room = create_room(alice);
  // The room and the event are real, so that requests get past the lookup of their ids and the
  // bodies are what is tested.
  std::string event = send_text(alice, room, "x", "t");
  const std::string c = "/_matrix/client/v3";
  const std::string u = alice.user_id;
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"POST", c + "/login"},
      {"POST", c + "/register"},
      {"POST", c + "/register/email/requestToken"},
      {"POST", c + "/account/3pid/email/requestToken"},
      {"POST", c + "/account/3pid/add"},
      {"POST", c + "/account/3pid/delete"},
      {"POST", c + "/account/password"},
      {"POST", c + "/delete_devices"},
      {"PUT", c + "/devices/" + alice.device_id},
      {"POST", c + "/createRoom"},
      {"POST", c + "/join/" + room},
      {"POST", c + "/rooms/" + room + "/invite"},
      {"POST", c + "/rooms/" + room + "/kick"},
      {"POST", c + "/rooms/" + room + "/ban"},
      {"POST", c + "/rooms/" + room + "/leave"},
      {"PUT", c + "/rooms/" + room + "/state/m.room.power_levels"},
      {"PUT", c + "/rooms/" + room + "/send/m.room.message/g1"},
      {"PUT", c + "/rooms/" + room + "/send/m.room.redaction/g2"},
      {"PUT", c + "/rooms/" + room + "/redact/" + event + "/g3"},
      {"POST", c + "/rooms/" + room + "/receipt/m.read/" + event},
      {"POST", c + "/rooms/" + room + "/read_markers"},
      {"PUT", c + "/rooms/" + room + "/typing/" + u},
      {"PUT", c + "/profile/" + u + "/displayname"},
      {"PUT", c + "/presence/" + u + "/status"},
      {"POST", c + "/user/" + u + "/filter"},
      {"PUT", c + "/user/" + u + "/account_data/x.y"},
      {"POST", c + "/user_directory/search"},
      {"POST", c + "/keys/upload"},
      {"POST", c + "/keys/query"},
      {"POST", c + "/keys/claim"},
      {"POST", c + "/keys/signatures/upload"},
      {"POST", c + "/keys/device_signing/upload"},
      {"PUT", c + "/sendToDevice/m.x/g4"},
      {"POST", c + "/room_keys/version"},
      {"PUT", c + "/room_keys/keys?version=1"},
      {"POST", "/kiv/v1/account/email-login"},
      {"POST", "/kiv/v1/voice/token"},
      {"POST", "/kiv/v1/community"},
      {"PUT", "/kiv/v1/profile"},
      {"POST", "/kiv/v1/account/mfa"},
      {"POST", "/kiv/v1/account/phone"},
      {"POST", "/_matrix/client/unstable/chat.kiv.account/invitation"},
  };
  // The bodies go from broken JSON through values that are no object to objects with fields of the
  // wrong type; the last has a valid action but names a community that does not exist.
  const std::vector<std::string> bodies = {
      "{bad",
      "null",
      "[]",
      "\"text\"",
      "7",
      R"({"a": 1})",
      R"({"type": 1, "identifier": 2, "username": [], "password": {}, "auth": 3, "devices": "x",
          "messages": 1, "device_keys": [], "one_time_keys": 1, "email": 5, "client_secret": 1,
          "send_attempt": "1", "user_id": 9, "action": 1, "community": 2, "channel": 3, "rooms": 1,
          "initial_state": 1, "invite": "x", "presence": 1, "search_term": 1, "algorithm": 1,
          "power_level_content_override": 1, "fields": 1, "users": 1, "display_name": 1})",
      R"({"action": "create", "community": "!nope:localhost", "hours": "x", "identifier": {"type": 1}})",
  };
  // 42 endpoints with 8 bodies each make 336 requests on one server. What one of them changes,
  // such as a leave that goes through, is still in force for the next.
  for (const auto& [method, path] : endpoints) {
    for (const std::string& body : bodies) {
      Resp r = raw_call(method, path, body, alice.token);
      // A dropped connection has no positive status and would otherwise slip past the check for
      // 500.
      EXPECT_GT(r.status, 0) << method << " " << path;
      EXPECT_NE(r.status, 500) << method << " " << path << " " << body << " -> " << r.raw;
      // 401 is left out because the opening answer of a staged authentication lists its flows
      // without an errcode.
      if (r.status >= 400 && r.status != 401) {
        EXPECT_FALSE(r.errcode().empty())
            << method << " " << path << " " << body << " -> " << r.raw;
      }
    }
  }
}

}  // namespace
}  // namespace kiv::testserver::test
