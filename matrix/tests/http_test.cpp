/*
 * Tests an asynchronous HTTP client end to end against a TLS server that runs in the same process
 * on a loopback port. The fixture makes certificates, registers one route per behaviour under test
 * and serves them from its own thread, while the client's coroutines run on the fixture's
 * io_context, mostly driven by the test thread. The helpers turn a coroutine into a blocking call,
 * and a failed request into its error kind, so that most tests read as plain sequential code.
 * Server threads report back through atomic members of the fixture. Since the context is stopped
 * after use, it has to be restarted before it can run again.
 */
#include <httplib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <fstream>
#include <thread>

#include "http/client.hpp"
#include "test_certificates.hpp"
#include "test_dir.hpp"

using namespace kiv::matrix::http;
using namespace asio::experimental::awaitable_operators;
using kiv::matrix::testing::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// Leaves the method at the default of Request, which the routes registered for GET answer.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request with_body(std::string method, std::string url, std::string body) {
  Request r = get(std::move(url));
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}

// Runs one coroutine on a fresh io_context and answers its result.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
  // Optional, because on failure there is no value to keep: the handler then gets an exception and
  // a default-made value, which is dropped.
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
    // Ends run() as soon as the task completes, even if other work, such as idle connections, is
    // still pending. That work stays queued for the next run of the same context.
    ctx.stop();
  });
  // An earlier call left the context stopped, and run() on a stopped context returns at once
  // without running anything. The spawned task is only queued until then, so restarting after
  // co_spawn loses nothing.
  ctx.restart();
  ctx.run();
  if (error) std::rethrow_exception(error);
  // Reached only without an error, so the optional is filled, provided the task completed.
  return std::move(*result);
}

// Sends a request that is expected to fail and answers the kind of its HttpError. Exceptions of
// another type pass through to the test.
HttpError::Kind failure_kind(asio::io_context& ctx, Client& client, Request request) {
  try {
    run(ctx, client.send(std::move(request)));
  } catch (const HttpError& e) {
    return e.kind;
  }
  ADD_FAILURE() << "request succeeded";
  // Only satisfies the return type: the test has already been marked as failed, even if the caller
  // expects this very kind.
  return HttpError::Kind::invalid_request;
}

// Owns the TLS server, its thread, its certificates and the io_context the clients run on. Each
// test gets a fresh instance, so counters start at zero and the port is chosen anew.
class HttpTest : public ::testing::Test {
 protected:
  // The order matters: certificates exist before the server loads them, routes are registered
  // before it listens, and the port is bound before the thread starts, so url() is valid once this
  // returns.
  void SetUp() override {
    certs_ = kiv::testing::make_test_certificates((dir_ / "tls").string());
    server_ =
        std::make_unique<httplib::SSLServer>(certs_.cert_file.c_str(), certs_.key_file.c_str());
    auto& s = *server_;
    s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Kiv", "yes");
      res.set_content(R"({"ok":true})", "application/json");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/target");
    });
    s.Get("/target", [this](const httplib::Request&, httplib::Response& res) {
      // Counts visits, so a test can prove that a redirect was not followed.
      ++target_hits_;
      res.set_content("target", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 429;
      res.set_content(R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow down","retry_after_ms":1500})",
                      "application/json");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // The offset is the number of bytes sent so far. One byte every 50 ms up to 40 bytes makes
      // an answer of about two seconds whose headers arrive well before its end.
      res.set_chunked_content_provider("text/plain",
                                       [](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= 40) {
                                           sink.done();
                                           return true;
                                         }
                                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                         return sink.write("x", 1);
                                       });
    });
    // Twenty seconds of answer: far longer than any wait for a cancellation.
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= 400) {
                                           sink.done();
                                           return true;
                                         }
                                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                         return sink.write("x", 1);
                                       });
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 2 << 20 is 2097152 bytes, which lies between the two size limits the cap test uses.
      res.set_content(std::string(2 << 20, 'b'), "application/octet-stream");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Without an X-Test header its value is empty, so the answer then has two spaces between
      // method and body.
      res.set_content(req.method + " " + req.get_header_value("X-Test") + " " + req.body,
                      "text/plain");
    });
    s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    s.Post("/upload", [this](const httplib::Request&, httplib::Response& res,
                             const httplib::ContentReader& reader) {
      // A slow link for the first second, then fast, so a dropped connection
      // is noticed soon after the buffered bytes are read.
      auto start = Clock::now();
      bool whole = reader([&](const char*, std::size_t n) {
        // Counted per chunk, so the total is meaningful even when the upload is cut off midway.
        received_ += n;
        if (Clock::now() - start < std::chrono::seconds(1))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;
      });
      // The reader answers false when the connection ends before the whole body has come. This is
      // stored before ended_, so a test that sees ended_ set reads the final result.
      upload_finished_ = whole;
      ended_ = true;
      res.set_content("done", "text/plain");
    });
    // Lets the system choose a free port, so parallel test runs do not collide.
    port_ = s.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void TearDown() override {
    // Let clients that went out of scope close their connections first.
    ctx_.restart();
    // Returns as soon as no work is left, so two seconds is a ceiling and not a fixed delay.
    ctx_.run_for(std::chrono::seconds(2));
    server_->stop();
    // The thread was never started if SetUp stopped at its port assertion, and joining it then
    // would throw.
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Options that add the test CA, without which requests to the fixture's server fail the
  // certificate check.
  ClientOptions trusting() const {
    ClientOptions o;
    o.extra_ca_file = certs_.ca_file;
    return o;
  }

  TempDir dir_;
  kiv::testing::TestCertificates certs_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the server's worker threads write these while the test thread reads them.
  std::atomic<int> target_hits_{0};
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> upload_finished_{false}, ended_{false};
  asio::io_context ctx_;
};

}  // namespace

TEST_F(HttpTest, GetAndPostAgainstTheTestCa) {
  Client client(ctx_.get_executor(), trusting());
  Response r = run(ctx_, client.send(get(url("/json"))));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.http_version, "1.1");
  // Sent as X-Kiv: the two lookups show that header names match whatever their case.
  EXPECT_EQ(r.header("x-kiv"), "yes");
  EXPECT_EQ(r.header("X-KIV"), "yes");
  EXPECT_EQ(r.json()["ok"], true);

  Request post = with_body("POST", url("/echo"), "тело");
  post.headers = {{"X-Test", "header value"}};
  EXPECT_EQ(run(ctx_, client.send(post)).body, "POST header value тело");
  // An empty body is still a valid PUT; the echo then ends right after the space.
  EXPECT_EQ(run(ctx_, client.send(with_body("PUT", url("/echo"), ""))).body, "PUT ");
}

// Large bodies leave through a bigger upload buffer: sizes around its edges
// arrive whole, from an own or a shared body, with progress up to the total.
TEST_F(HttpTest, LargeBodiesArriveWholeWithProgressToTheEnd) {
  Client client(ctx_.get_executor(), trusting());
  // Exactly 64 KiB, one byte more, three bytes past 2 MiB, and 5 MiB: a full buffer, a minimal
  // overflow, an uneven tail and many rounds.
  for (std::size_t size : {std::size_t{64} << 10, (std::size_t{64} << 10) + 1,
                           (std::size_t{2} << 20) + 3, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    // Keeps bits 24 to 31 of the product, so neighbouring bytes differ: i = 1 gives 0x9E and i = 2
    // gives 0x3C. A lost, repeated or swapped block would then show up in the comparison, which a
    // constant fill would hide.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 2654435761u >> 24);
    for (bool shared : {false, true}) {
      // With a shared body the own one stays empty, so the echoed bytes can only have come from
      // shared_body.
      Request post = with_body("POST", url("/echo"), shared ? std::string() : body);
      if (shared) post.shared_body = std::make_shared<const std::string>(body);
      post.headers = {{"Content-Type", "application/octet-stream"}};
      std::uint64_t sent = 0, total = 0;
      post.on_upload_progress = [&](std::uint64_t s, std::uint64_t t) {
        sent = s;
        total = t;
      };
      const Response r = run(ctx_, client.send(std::move(post)));
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
      // The two spaces stand around the missing X-Test value.
      EXPECT_TRUE(r.body == "POST  " + body) << "shared " << shared << ", status " << r.status;
      EXPECT_EQ(sent, size);
      EXPECT_EQ(total, size);
    }
  }
}

TEST_F(HttpTest, StatusErrorsCarryStatusAndBody) {
  Client client(ctx_.get_executor(), trusting());
  // An error status is an ordinary response to send(); only require_success turns it into an
  // exception.
  Response r = run(ctx_, client.send(get(url("/missing"))));
  EXPECT_EQ(r.status, 429);
  try {
    require_success(std::move(r));
    FAIL();
  } catch (const StatusError& e) {
    EXPECT_EQ(e.status, 429);
    EXPECT_EQ(e.errcode(), "M_LIMIT_EXCEEDED");
    EXPECT_EQ(e.retry_after_ms(), 1500);
    EXPECT_STREQ(e.what(), "HTTP status 429");
  }
  // A body that is not JSON gives an empty code instead of a parse error.
  EXPECT_EQ(StatusError(500, "<html>").errcode(), "");
}

TEST_F(HttpTest, RedirectIsReturnedNotFollowed) {
  Client client(ctx_.get_executor(), trusting());
  Response r = run(ctx_, client.send(get(url("/redirect"))));
  EXPECT_EQ(r.status, 302);
  EXPECT_TRUE(r.is_redirect());
  EXPECT_EQ(r.header("location"), "/target");
  EXPECT_EQ(target_hits_, 0);
}

TEST_F(HttpTest, SlowBodyHitsTheLimit) {
  EXPECT_EQ(ClientOptions{}.timeout, std::chrono::milliseconds(22'000));
  Client client(ctx_.get_executor(), trusting());
  auto start = Clock::now();
  Request slow = get(url("/slow"));
  // The full answer takes about 2 s, so the limit strikes while the body is still arriving. The
  // upper bound of 1500 ms below shows that the client did not wait for the end.
  slow.timeout = std::chrono::milliseconds(400);
  EXPECT_EQ(failure_kind(ctx_, client, slow), HttpError::Kind::timeout);
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // The client's own limit applies when the request brings none.
  ClientOptions short_limit = trusting();
  short_limit.timeout = std::chrono::milliseconds(300);
  Client strict(ctx_.get_executor(), short_limit);
  EXPECT_EQ(failure_kind(ctx_, strict, get(url("/slow"))), HttpError::Kind::timeout);
}

TEST_F(HttpTest, ResponseSizeCap) {
  ClientOptions o = trusting();
  o.max_response_bytes = 1 << 20;
  Client client(ctx_.get_executor(), o);
  EXPECT_EQ(failure_kind(ctx_, client, get(url("/big"))), HttpError::Kind::too_large);
  Request big = get(url("/big"));
  // The request's own limit replaces the client's: 2 MiB exceeds the client's 1 MiB but fits in
  // these 4 MiB.
  big.max_response_bytes = 4 << 20;
  EXPECT_EQ(run(ctx_, client.send(big)).body.size(), 2u << 20);
}

TEST_F(HttpTest, CancelStopsARunningUpload) {
  Client client(ctx_.get_executor(), trusting());
  std::atomic<std::uint64_t> sent{0}, total{0};
  Request upload = with_body("POST", url("/upload"), std::string(16 << 20, 'u'));
  upload.on_upload_progress = [&](std::uint64_t s, std::uint64_t t) {
    sent = s;
    total = t;
  };
  Clock::time_point cancel_at;
  // Races the upload with a wait that ends 200 ms after the first bytes left.
  auto outcome = run(ctx_, [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    auto started_then_wait = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(executor);
      // Polls every 5 ms until progress is reported, so the cancellation hits an upload under way
      // and not a connection still being set up.
      while (sent.load() == 0) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
      timer.expires_after(std::chrono::milliseconds(200));
      co_await timer.async_wait(asio::use_awaitable);
      cancel_at = Clock::now();
    };
    // The operator cancels the loser and resumes only after both sides have ended, so the time
    // measured from cancel_at includes the winding down of the upload. Index 0 is the request, 1
    // the wait.
    auto winner = co_await (client.send(std::move(upload)) || started_then_wait());
    co_return static_cast<int>(winner.index());
  }());
  EXPECT_EQ(outcome, 1);                                                // the wait won
  EXPECT_LT(Clock::now() - cancel_at, std::chrono::milliseconds(500));  // the upload ended at once
  EXPECT_GT(sent.load(), 0u);
  EXPECT_EQ(total.load(), 16u << 20);
  EXPECT_LT(sent.load(), 16u << 20);
  // The server sees the connection end without the whole body.
  for (int i = 0; i < 300 && !ended_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits up to 300 times 10 ms, as the server notices the lost connection a little
  // later than the client.
  EXPECT_TRUE(ended_);
  EXPECT_FALSE(upload_finished_);
  EXPECT_LT(received_.load(), 16u << 20);
  // The client stays usable.
  EXPECT_EQ(run(ctx_, client.send(get(url("/json")))).status, 200);
}

TEST_F(HttpTest, CertificatesAreAlwaysChecked) {
  Client plain(ctx_.get_executor());  // the system store only
  EXPECT_EQ(failure_kind(ctx_, plain, get(url("/json"))), HttpError::Kind::tls);
  // A second, unrelated set: its CA file loads fine but did not sign the server's certificate.
  auto other = kiv::testing::make_test_certificates((dir_ / "other").string());
  ClientOptions wrong;
  wrong.extra_ca_file = other.ca_file;
  Client stranger(ctx_.get_executor(), wrong);
  EXPECT_EQ(failure_kind(ctx_, stranger, get(url("/json"))), HttpError::Kind::tls);

  ClientOptions missing;
  missing.extra_ca_file = (dir_ / "none.pem").string();
  // An unusable CA file is reported by the constructor, before any request is made.
  EXPECT_THROW(Client(ctx_.get_executor(), missing), HttpError);
  { std::ofstream(dir_ / "junk.pem") << "not a certificate"; }
  missing.extra_ca_file = (dir_ / "junk.pem").string();
  EXPECT_THROW(Client(ctx_.get_executor(), missing), HttpError);
}

TEST_F(HttpTest, BadRequestsAndTransportFailures) {
  Client client(ctx_.get_executor(), trusting());
  Request injected = get(url("/json"));
  // The line break would otherwise end this header and start a second one of the caller's making.
  injected.headers = {{"X-Bad", "a\r\nInjected: 1"}};
  EXPECT_EQ(failure_kind(ctx_, client, injected), HttpError::Kind::invalid_request);
  // A space inside the method would change the request line, so it is refused in the same way.
  EXPECT_EQ(failure_kind(ctx_, client, with_body("GET /x", url("/json"), "")),
            HttpError::Kind::invalid_request);
  EXPECT_EQ(failure_kind(ctx_, client, get("file:///etc/passwd")), HttpError::Kind::transport);
  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back. Closing the
  // socket releases it, and a connection to it is then refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  EXPECT_EQ(failure_kind(ctx_, client,
                         get("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/")),
            HttpError::Kind::transport);
}

TEST_F(HttpTest, ManyRequestsAtOnce) {
  Client client(ctx_.get_executor(), trusting());
  // Each needs its own HTTP/1.1 connection; the test server has one worker
  // thread per connection and about 14 of them.
  constexpr int kCount = 8;
  // A plain int is enough, because the handlers all run on the one thread that calls run().
  int done = 0;
  for (int i = 0; i < kCount; ++i) {
    asio::co_spawn(ctx_, client.send(get(url("/json"))), [&](std::exception_ptr e, Response r) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          ADD_FAILURE() << x.what();
        }
      }
      EXPECT_EQ(r.status, 200);
      if (++done == kCount) ctx_.stop();
    });
  }
  ctx_.restart();
  ctx_.run();
  EXPECT_EQ(done, kCount);
}

TEST_F(HttpTest, DestroyingTheClientEndsRunningRequests) {
  // Held in an optional so that the timer handler can destroy the client while the context is
  // still running.
  std::optional<Client> client(std::in_place, ctx_.get_executor(), trusting());
  std::string outcome;
  asio::co_spawn(ctx_, client->send(get(url("/endless"))), [&](std::exception_ptr e, Response) {
    try {
      if (e) std::rethrow_exception(e);
      outcome = "answered";
    } catch (const HttpError& x) {
      outcome = x.what();
    }
    ctx_.stop();
  });
  // /endless sends a byte every 50 ms for 20 s, so after 150 ms the request is certainly
  // unfinished.
  asio::steady_timer timer(ctx_, std::chrono::milliseconds(150));
  Clock::time_point destroyed;
  timer.async_wait([&](std::error_code) {
    // Taken before the reset, so the time the destructor needs counts as well.
    destroyed = Clock::now();
    client.reset();
  });
  ctx_.restart();
  ctx_.run();
  EXPECT_EQ(outcome, "request cancelled");
  // Ended long before the answer would have.
  EXPECT_LT(Clock::now() - destroyed, std::chrono::seconds(5));
}

#ifdef KIV_NGHTTPD
// nghttpd speaks HTTP/2 only: a successful answer proves h2 was negotiated.
TEST_F(HttpTest, Http2IsNegotiatedAndMultiplexed) {
  auto docs = dir_ / "docs";
  std::filesystem::create_directories(docs);
  { std::ofstream(docs / "hello.txt") << "hello over h2"; }
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // As the port is zero, bind chooses a free one. It is released again before the child process
  // takes it over by number.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  pid_t pid = ::fork();
  // The child becomes nghttpd. If exec fails, _exit ends it at once, so the copied test process
  // neither runs on nor performs its exit handlers.
  if (pid == 0) {
    ::execl(KIV_NGHTTPD, "nghttpd", "-a", "127.0.0.1", "-d", docs.c_str(), port.c_str(),
            certs_.key_file.c_str(), certs_.cert_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The child needs time to start listening, so connections are tried up to 500 times, 10 ms
  // apart, about five seconds at most.
  for (int i = 0; i < 500; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    bool up = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(c);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Client client(ctx_.get_executor(), trusting());
  int done = 0;
  for (int i = 0; i < 16; ++i) {
    // All 16 are queued before the context runs, so they are under way together.
    asio::co_spawn(ctx_, client.send(get("https://127.0.0.1:" + port + "/hello.txt")),
                   [&](std::exception_ptr e, Response r) {
                     EXPECT_FALSE(e);
                     EXPECT_EQ(r.http_version, "2");
                     EXPECT_EQ(r.body, "hello over h2");
                     if (++done == 16) ctx_.stop();
                   });
  }
  ctx_.restart();
  ctx_.run();
  EXPECT_EQ(done, 16);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
#endif

// Several runtime threads, many requests, half of them cut short by a timer:
// everything completes exactly once and the client stays consistent.
TEST_F(HttpTest, SharedAcrossRuntimeThreads) {
  Client client(ctx_.get_executor(), trusting());
  // Handlers run on four threads here, so the counters have to be atomic, unlike in the
  // single-threaded tests.
  std::atomic<int> ok{0}, cut{0}, finished{0};
  constexpr int kEach = 4;
  // Keeps run() from returning in the threads while requests are outstanding; the last completion
  // releases it.
  auto guard = asio::make_work_guard(ctx_);
  for (int i = 0; i < 2 * kEach; ++i) {
    // Each coroutine gets its own strand: its request and its timer never run at the same time,
    // while different coroutines may run in parallel.
    auto strand = asio::make_strand(ctx_);
    // Odd numbers race against the timer: of the eight, 1, 3, 5 and 7 are cut short and the other
    // four run to the end. The flag is captured by value, since the coroutine runs after this loop
    // step is over.
    bool racing = i % 2 == 1;
    asio::co_spawn(
        strand,
        [&, racing]() -> asio::awaitable<void> {
          if (!racing) {
            Response r = co_await client.send(get(url("/json")));
            if (r.status == 200) ++ok;
            co_return;
          }
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(60));
          // The 60 ms timer is far shorter than the two seconds /slow takes, so index 1, the
          // timer, is expected to win.
          auto winner =
              co_await (client.send(get(url("/slow"))) || timer.async_wait(asio::use_awaitable));
          if (winner.index() == 1) ++cut;
        },
        [&](std::exception_ptr) {
          // The atomic increment gives each completion a different number, so exactly one of them
          // sees 8 and resets the guard.
          if (++finished == 2 * kEach) guard.reset();
        });
  }
  // Has to come before the threads start, because restart() must not be called while run() is
  // active.
  ctx_.restart();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx_.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished, 2 * kEach);
  EXPECT_EQ(ok, kEach);
  EXPECT_EQ(cut, kEach);
  // One more request, driven by this thread alone, shows that the client still works after the
  // cancellations.
  EXPECT_EQ(run(ctx_, client.send(get(url("/json")))).status, 200);
}
