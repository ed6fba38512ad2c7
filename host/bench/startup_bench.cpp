// Start-up of the real program with a cached account of 1,000 rooms against
// the homeserver double on loopback: time from starting kiv_orvo to the chat
// list painted with its rows (the app says so on standard output when
// KIV_BENCH_PAINTED_ROWS asks), the worker's start-up peak, the memory of the
// host and the worker 30 s later, and their CPU time over the next 30 s idle.
// The account is cached first by the worker itself (sign-in and one sync into
// the folder the app uses).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "kiv_testserver/homeserver.hpp"
#include "process/child_process.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Used both for the rooms created on the server and for the number of painted rows the app is
// asked to report.
constexpr int kRooms = 1000;

// Finds the first line that starts with field and returns its number. field includes the colon;
// for "VmRSS:   2048 kB" stol skips the blanks, reads 2048 and stops at the unit. The result is 0
// when the process is gone or has no such line.
long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return 0;
}

// User and system time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so counting starts after the last one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping the parenthesis and the space puts the stream at field 3, which is why the loop below
  // starts at 3.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  // Fields 14 and 15 are user and system time in clock ticks; at 100 ticks per second, 250 ticks
  // are 2.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads the kernel's list of children started by the process's main thread and takes the first.
// Returns 0 when there is none, which main treats as having no worker.
pid_t first_child(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  in >> child;
  return child;
}

// Reads the worker's lines until one carries the given id, dropping other messages and lines that
// are not JSON. Gives up when read_line returns nothing; the 120 s apply to each line, not to the
// whole wait.
std::optional<json> answer(kiv::testing::ChildProcess& worker, int id) {
  for (;;) {
    const auto line = worker.read_line(std::chrono::seconds(120));
    if (!line) return std::nullopt;
    // With exceptions off, a bad line gives a discarded value, which fails the is_object test
    // below.
    json j = json::parse(*line, nullptr, false);
    if (j.is_object() && j.value("id", -1) == id) return j;
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kiv-bench-startup-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  for (const char* d : {"data", "config", "state", "cache", "run", "home"})
    fs::create_directories(root / d);
  // The runtime directory named by XDG_RUNTIME_DIR is expected to be accessible to its owner only.
  fs::permissions(root / "run", fs::perms::owner_all);

  kiv::testserver::Homeserver hs;
  hs.start();
  const std::string url = hs.base_url() + "/";
  hs.control("POST", "users", {{"username", "anna"}, {"password", "pw-anna"}});
  hs.control("POST", "users", {{"username", "bob"}, {"password", "pw-bob"}});
  const json encryption = json::array({{{"type", "m.room.encryption"},
                                        {"state_key", ""},
                                        {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}});
  // Bob creates every room with encryption in its initial state, and anna, whose account is
  // measured, is joined to it. Every fourth room is a named group, so 1000 rooms hold 250 groups
  // and 750 rooms without a name.
  for (int i = 0; i < kRooms; ++i) {
    json body = {{"creator", "@bob:localhost"}, {"initial_state", encryption}};
    if (i % 4 == 0) {
      body["creation_content"] = {{"type", "app.kiv.group"}};
      body["name"] = "Группа " + std::to_string(i);
    }
    const std::string room = hs.control("POST", "rooms", body)["room_id"];
    hs.control("POST", "rooms/" + room + "/membership",
               {{"user_id", "@anna:localhost"}, {"membership", "join"}});
  }

  // Shared by the workers and the app. The home and XDG folders all lie under root, so the run
  // uses its own data and the app finds the account cached here; the offscreen platform lets it
  // paint without a display.
  const kiv::testing::ChildProcess::Env env = {{"HOME", (root / "home").string()},
                                               {"XDG_DATA_HOME", (root / "data").string()},
                                               {"XDG_CONFIG_HOME", (root / "config").string()},
                                               {"XDG_STATE_HOME", (root / "state").string()},
                                               {"XDG_CACHE_HOME", (root / "cache").string()},
                                               {"XDG_RUNTIME_DIR", (root / "run").string()},
                                               {"KIV_HOMESERVER_URL", url},
                                               {"KIV_EXTRA_CA_FILE", hs.ca_file()},
                                               {"QT_QPA_PLATFORM", "offscreen"},
                                               {"KIV_UPDATE_ORIGIN", "https://127.0.0.1:9"}};
  // Where the app keeps the worker's account: its data folder.
  const std::string account = (root / "data" / "kiv_orvo" / "kiv-worker-v1").string();
  fs::create_directories(account);
  {
    kiv::testing::ChildProcess worker(kiv::testing::bin_dir() + "/kiv-matrix", {}, env);
    worker.write(json{{"id", 1},
                      {"op", "login"},
                      {"directory", account},
                      {"server", url},
                      {"username", "anna"},
                      {"password", "pw-anna"}}
                     .dump() +
                 "\n");
    const auto in = answer(worker, 1);
    if (!in || !in->contains("value")) {
      std::fprintf(stderr, "sign-in failed: %s\n", worker.stderr_text().c_str());
      return 1;
    }
    // Up to 18 attempts, ending at the first sync that returns a value. Each takes a new id, so a
    // late answer to an earlier one can't be mistaken for the current one.
    for (int id = 2; id < 20; ++id) {
      worker.write(json{{"id", id}, {"op", "sync"}}.dump() + "\n");
      const auto synced = answer(worker, id);
      if (synced && synced->contains("value")) break;
    }
    // Closing the input and waiting lets this worker finish before the next one opens the same
    // account folder.
    worker.close_stdin();
    worker.wait(std::chrono::seconds(20));
  }

  // The worker alone on the cached account: restore, then the first snapshot.
  double restore_s = 0, snapshot_s = 0;
  {
    // Started before the process is created, so restore_s includes launching the worker.
    const auto t0 = Clock::now();
    kiv::testing::ChildProcess worker(kiv::testing::bin_dir() + "/kiv-matrix", {}, env);
    worker.write(json{{"id", 1}, {"op", "restore"}, {"directory", account}}.dump() + "\n");
    const auto restored = answer(worker, 1);
    restore_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // A null value is an answer too, but it counts as a failed restore, since the figures need the
    // cached account.
    if (!restored || !restored->contains("value") || (*restored)["value"].is_null()) {
      std::fprintf(stderr, "restore failed: %s\n", worker.stderr_text().c_str());
      return 1;
    }
    const auto t1 = Clock::now();
    worker.write(json{{"id", 2}, {"op", "sync"}}.dump() + "\n");
    answer(worker, 2);
    snapshot_s = std::chrono::duration<double>(Clock::now() - t1).count();
    worker.close_stdin();
    worker.wait(std::chrono::seconds(20));
  }

  // A copy, so the variable that turns on the painted line goes to the app only.
  auto host_env = env;
  host_env.emplace_back("KIV_BENCH_PAINTED_ROWS", std::to_string(kRooms));
  // Read before the launch, so the result covers process start as well as painting.
  const auto start = Clock::now();
  kiv::testing::ChildProcess host(kiv::testing::bin_dir() + "/kiv_orvo", {}, host_env);
  bool painted = false;
  // Other output lines are skipped. When read_line returns nothing, the loop ends with painted
  // still false, which is reported as a failure below.
  while (!painted) {
    const auto line = host.read_line(std::chrono::seconds(120));
    if (!line) break;
    painted = line->rfind("chat list painted:", 0) == 0;
  }
  const double to_list = std::chrono::duration<double>(Clock::now() - start).count();
  if (!painted) {
    std::fprintf(stderr, "the list was never painted: %s\n", host.stderr_text().c_str());
    return 1;
  }
  // The app starts the worker itself, so its pid has to be looked up. If none is found, every
  // worker figure below stays 0.
  const pid_t worker = first_child(host.pid());
  // VmHWM is the peak resident size so far. Read now, it covers only the time until the list was
  // painted; the reading 30 s later also covers what followed.
  const long worker_peak = worker ? status_kib(worker, "VmHWM:") : 0;
  const double cpu_to_list = cpu_seconds(host.pid()) + (worker ? cpu_seconds(worker) : 0);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const long host_rss = status_kib(host.pid(), "VmRSS:");
  const long worker_rss = worker ? status_kib(worker, "VmRSS:") : 0;
  const long host_peak = status_kib(host.pid(), "VmHWM:");
  const long worker_peak_30s = worker ? status_kib(worker, "VmHWM:") : 0;
  // CPU times add up from process start, so the idle cost is the difference between two readings
  // 30 s apart. The first 30 s of sleep keep start-up work out of it.
  const double host_before = cpu_seconds(host.pid());
  const double worker_before = worker ? cpu_seconds(worker) : 0;
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const double host_idle = cpu_seconds(host.pid()) - host_before;
  const double worker_idle = (worker ? cpu_seconds(worker) : 0) - worker_before;
  ::kill(host.pid(), SIGTERM);
  // The app gets time to exit before the server stops and the folder it uses is deleted.
  host.wait(std::chrono::seconds(20));
  hs.stop();
  fs::remove_all(root);

  std::printf("rooms: %d\n", kRooms);
  std::printf("memory 30 s after start: host %.1f MiB, worker %.1f MiB, both %.1f MiB\n",
              host_rss / 1024.0, worker_rss / 1024.0, (host_rss + worker_rss) / 1024.0);
  std::printf(
      "start-up peak: host %.1f MiB, worker %.1f MiB (%.1f MiB until the list was painted)\n",
      host_peak / 1024.0, worker_peak_30s / 1024.0, worker_peak / 1024.0);
  std::printf("CPU time of both over 30 s idle: %.3f s (host %.3f s, worker %.3f s)\n",
              host_idle + worker_idle, host_idle, worker_idle);
  std::printf("the worker alone: start and restore %.3f s, first snapshot %.3f s\n", restore_s,
              snapshot_s);
  double load[3] = {0, 0, 0};
  // getloadavg returns the number of samples it filled in, or -1 on failure; only the first, the
  // one-minute average, is printed.
  if (getloadavg(load, 3) < 1) load[0] = 0;
  std::printf("CPU time of both until the list was painted: %.3f s; load average %.1f\n",
              cpu_to_list, load[0]);
  std::printf("start to the painted chat list: %.3f s\n", to_list);
  return 0;
}
