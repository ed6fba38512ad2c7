// kiv-testserver: the test homeserver as a program for scripts and local runs.
//   kiv-testserver [--port N] [--host ADDR] [--server-name NAME] [--certs-dir DIR]
//                  [--print-port] [--info-file PATH] [--ignore-stdin] [--data-dir DIR]
//                  [--no-service] [--no-authenticated-media]
// Ends cleanly on SIGTERM or SIGINT, or when standard input closes.
// The admin token comes from KIV_TESTSERVER_ADMIN_TOKEN or is random; it is
// written only to the info file (0600), never to the output.
#include "kiv_testserver/homeserver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

int usage() {
  // Returns 2 so that main can answer a bad command line with `return usage()`; failures after
  // parsing return 1.
  std::fprintf(stderr,
               "usage: kiv-testserver [--port N] [--host ADDR] [--server-name NAME]\n"
               "                      [--certs-dir DIR] [--print-port] [--info-file PATH]\n"
               "                      [--ignore-stdin] [--data-dir DIR] [--no-service]\n"
               "                      [--no-authenticated-media]\n");
  return 2;
}

// Builds the file under a temporary name and renames it last, so a script polling for `path` finds
// the whole text or what was there before. A short write counts as a failure and skips the rename.
bool write_info(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // fsync stands first in the condition so that it runs even after a failed write; `ok` then keeps
  // either failure.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, because new threads inherit the mask. The signals then stay
  // pending until sigwait below takes them; otherwise one could end the process in some thread
  // before server.stop() has run.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a connection the client has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  kiv::testserver::HomeserverOptions options;
  bool print_port = false, watch_stdin = true;
  std::string info_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's argument and moves `i` past it: with "--port 8448" at 1 and 2, `i`
    // becomes 2 and the loop goes on at 3. A missing argument throws, as std::stoi does for text
    // that is no number, and both end in usage().
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a);
      return argv[++i];
    };
    try {
      if (a == "--port")
        options.port = std::stoi(value());
      else if (a == "--host")
        options.host = value();
      else if (a == "--server-name")
        options.server_name = value();
      else if (a == "--certs-dir")
        options.certs_dir = value();
      else if (a == "--data-dir")
        options.data_dir = value();
      else if (a == "--no-service")
        options.service_endpoints = false;
      else if (a == "--no-authenticated-media")
        options.authenticated_media = false;
      else if (a == "--info-file")
        info_file = value();
      else if (a == "--print-port")
        print_port = true;
      else if (a == "--ignore-stdin")
        watch_stdin = false;
      else
        return usage();
    } catch (const std::exception&) {
      return usage();
    }
  }
  // An empty variable acts like an unset one, since start() makes a random token whenever this is
  // empty.
  if (const char* token = std::getenv("KIV_TESTSERVER_ADMIN_TOKEN")) options.admin_token = token;

  kiv::testserver::Homeserver server(options);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kiv-testserver: %s\n", e.what());
    return 1;
  }
  // Written only after start(), which settles the port, the base URL, the CA file and a generated
  // token.
  if (!info_file.empty()) {
    nlohmann::json info = {{"port", server.port()},
                           {"base_url", server.base_url()},
                           {"server_name", server.server_name()},
                           {"ca_file", server.ca_file()},
                           {"admin_token", server.admin_token()}};
    if (!write_info(info_file, info.dump() + "\n")) {
      std::fprintf(stderr, "kiv-testserver: cannot write %s\n", info_file.c_str());
      server.stop();
      return 1;
    }
  }
  // std::endl flushes, so a script reading through a pipe gets the port at once. Messages go to
  // standard error and leave this line alone on the output.
  if (print_port) std::cout << server.port() << std::endl;
  std::fprintf(stderr, "kiv-testserver: serving %s (CA %s)\n", server.base_url().c_str(),
               server.ca_file().c_str());

  if (watch_stdin) {
    // Input is read and dropped; only its end or a real error matters. The thread is detached
    // because it may still be blocked in read() when main returns. SIGUSR1 is blocked in every
    // thread, so it wakes sigwait just as SIGTERM would.
    std::thread([] {
      char buf[256];
      while (true) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      ::kill(::getpid(), SIGUSR1);
    }).detach();
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.stop();
  return 0;
}
