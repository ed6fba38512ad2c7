// HTTP client throughput: requests per second to a loopback HTTP/2 server
// (nghttpd) over one connection, 32 requests in flight. The last line is the
// headline figure.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/client.hpp"
#include "test_certificates.hpp"

using namespace kiv::matrix;
using Clock = std::chrono::steady_clock;

namespace {

// The zeroed address leaves the port at 0, so bind lets the kernel pick a free one and getsockname
// writes it back into addr, which main reuses for its connection probe. Closing the socket lets
// nghttpd bind that port.
int free_port(sockaddr_in& addr) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

}  // namespace

int main() {
#ifndef KIV_NGHTTPD
  std::printf("nghttpd not installed: no HTTP/2 server to measure against\n");
  std::printf("0 requests/s\n");
  return 0;
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-bench-http-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so dir can only be taken from it afterwards.
  if (!::mkdtemp(tmpl.data())) return 1;
  std::filesystem::path dir = tmpl;
  auto certs = kiv::testing::make_test_certificates((dir / "tls").string());
  std::filesystem::create_directories(dir / "docs");
  { std::ofstream(dir / "docs" / "sync.json") << R"({"next_batch":"s1","rooms":{}})"; }
  sockaddr_in addr;
  const std::string port = std::to_string(free_port(addr));
  pid_t pid = ::fork();
  // execl returns only on failure; _exit then ends the child without running the parent's exit
  // handlers or flushing its copied output buffers.
  if (pid == 0) {
    ::execl(KIV_NGHTTPD, "nghttpd", "-a", "127.0.0.1", "-d", (dir / "docs").c_str(), port.c_str(),
            certs.key_file.c_str(), certs.cert_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 500 probes 10 ms apart give the server about 5 seconds to start listening.
  for (int i = 0; i < 500; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    bool up = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(c);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  asio::io_context ctx;
  http::ClientOptions options;
  options.extra_ca_file = certs.ca_file;
  double rate = 0;
  {
    http::Client client(ctx.get_executor(), options);
    const std::string url = "https://127.0.0.1:" + port + "/sync.json";
    constexpr int kTotal = 20000, kInFlight = 32;
    int started = 0, done = 0, failed = 0, h2 = 0;
    Clock::time_point start;
    // Each completion calls next again, so the 32 calls made after the warm-up keep 32 requests in
    // flight until started reaches kTotal. The callbacks run on the thread inside ctx.run(), so
    // the counters need no lock.
    std::function<void()> next = [&] {
      if (started == kTotal) return;
      ++started;
      http::Request r;
      r.url = url;
      asio::co_spawn(ctx, client.send(std::move(r)),
                     [&](std::exception_ptr e, http::Response resp) {
                       if (e)
                         ++failed;
                       else if (resp.http_version == "2")
                         ++h2;
                       // Failed requests count as done too, so errors cannot keep the run from
                       // ending.
                       if (++done == kTotal) ctx.stop();
                       next();
                     });
    };
    // One warm-up request opens the connection the others share.
    http::Request warm;
    warm.url = url;
    asio::co_spawn(ctx, client.send(std::move(warm)), [&](std::exception_ptr, http::Response) {
      // The clock starts here to leave connection set-up out of the rate; the warm-up is in none
      // of the counters.
      start = Clock::now();
      for (int i = 0; i < kInFlight; ++i) next();
    });
    ctx.run();
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    // 20000 requests in 2 s would give 10000 requests/s.
    rate = kTotal / t;
    std::printf("%d requests, %d in flight, %d over HTTP/2, %d failed, %.2f s\n", kTotal, kInFlight,
                h2, failed, t);
  }
  // stop() left the context stopped, so it needs restart() before it can run what the destroyed
  // client left behind, for one second at most.
  ctx.restart();
  ctx.run_for(std::chrono::seconds(1));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  std::printf("%.0f requests/s\n", rate);
  return 0;
#endif
}
