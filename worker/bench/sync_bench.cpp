// "sync" answer assembly through the real kiv-matrix for an account with
// 1,000 rooms whose state is already in the store: time from the request line
// to the answer line after 20 new events in each of 50 rooms, and the size of
// the answer.
#include "workerharness/worker_harness.hpp"

#include "bench_account.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

struct Timed {
  double ms;
  std::size_t bytes;
  double double_ms = 0;  // the homeserver double's own time for the pass's requests
  double share() const { return ms - double_ms; }
};

// The version of the last answer's room list: each pass asks, as the app
// does, for what changed since.
std::string rooms_version;

Timed timed_sync(kiv::testing::WorkerHarness& h, int id) {
  json request = {{"id", id}, {"op", "sync"}};
  if (!rooms_version.empty()) request["roomsFrom"] = rooms_version;
  const std::string line = request.dump() + "\n";
  // The log then holds only this pass's requests: the sync and what the
  // pass sends beside it (key requests for undecryptable messages).
  h.control("DELETE", "requests", json::object());
  const auto start = std::chrono::steady_clock::now();
  h.worker().write(line);
  const auto answer = h.worker().read_line(std::chrono::seconds(60));
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!answer || answer->find("\"value\"") == std::string::npos) {
    std::fprintf(stderr, "sync failed: %s\n",
                 answer ? answer->substr(0, 200).c_str() : "no answer");
    std::exit(1);
  }
  const json value = json::parse(*answer)["value"];
  rooms_version = value.value("roomsVersion", std::string());
  const json log = h.control("GET", "requests", json::object())["requests"];
  double double_ms = 0;
  for (const json& seen : log) double_ms += seen["micros"].get<double>() / 1000.0;
  return {ms, answer->size(), double_ms};
}

// The CPU time the process has used so far (every thread), in seconds.
double cpu_seconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char text[1024];
  const std::size_t got = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[got] = '\0';
  // The fields after the command's closing parenthesis: utime and stime are
  // the 12th and 13th of them.
  const char* rest = std::strrchr(text, ')');
  unsigned long utime = 0, stime = 0;
  if (!rest || std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                           &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rooms = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int busy_rooms = 50;
  const int events_per_room = 20;
  const int rounds = 5;
  const int quiet_passes = 51;

  kiv::testing::WorkerHarness h;
  const std::string anna = "@anna:localhost";
  const std::string bob = "@bob:localhost";
  const std::string dir = (h.data_dir() / "account").string();
  if (!kiv::bench::sign_in_anna(h, dir)) return 1;
  const json encryption = kiv::bench::encrypted_state();
  std::vector<std::string> ids;
  for (int i = 0; i < rooms; ++i) {
    json body = {{"creator", bob}, {"initial_state", encryption}};
    if (i % 4 == 0) body["creation_content"] = {{"type", "app.kiv.group"}};
    if (i % 4 == 0) body["name"] = "Группа " + std::to_string(i);
    ids.push_back(h.control("POST", "rooms", body)["room_id"].get<std::string>());
    h.control("POST", "rooms/" + ids.back() + "/membership",
              {{"user_id", anna}, {"membership", "join"}});
  }
  int id = 1000;
  const Timed initial = timed_sync(h, ++id);
  std::vector<double> quiet_ms, quiet_share;
  std::size_t quiet_bytes = 0;
  const double cpu_before = cpu_seconds(h.worker().pid());
  for (int i = 0; i < quiet_passes; ++i) {
    const Timed quiet = timed_sync(h, ++id);
    quiet_ms.push_back(quiet.ms);
    quiet_share.push_back(quiet.share());
    quiet_bytes = quiet.bytes;
  }
  const double quiet_cpu_ms = (cpu_seconds(h.worker().pid()) - cpu_before) * 1000.0 / quiet_passes;

  std::vector<double> times, shares;
  std::size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int r = 0; r < busy_rooms; ++r) {
      const std::string& room = ids[(round * busy_rooms + r * 7) % ids.size()];
      for (int e = 0; e < events_per_room; ++e) {
        h.control("POST", "rooms/" + room + "/events",
                  {{"sender", bob},
                   {"type", "m.room.encrypted"},
                   {"content",
                    {{"algorithm", "m.megolm.v1.aes-sha2"},
                     {"ciphertext", "AAAA"},
                     {"session_id", "s"},
                     {"sender_key", "k"},
                     {"device_id", "D"}}}});
      }
    }
    const Timed t = timed_sync(h, ++id);
    times.push_back(t.ms);
    shares.push_back(t.share());
    bytes = t.bytes;
  }
  std::sort(times.begin(), times.end());
  std::printf("rooms: %d, new events: %d in %d rooms per round, rounds: %d\n", rooms,
              busy_rooms * events_per_room, busy_rooms, rounds);
  std::printf("initial sync: %.1f ms, %zu bytes\n", initial.ms, initial.bytes);
  std::printf("sync without changes (median of %d): %.1f ms, worker's share %.1f ms, %zu bytes\n",
              quiet_passes, median(quiet_ms), median(quiet_share), quiet_bytes);
  std::printf(
      "worker's CPU time per sync without changes: %.2f ms (%.3f CPU-s per 30 s at one pass "
      "every 3 s)\n",
      quiet_cpu_ms, quiet_cpu_ms * 10 / 1000.0);
  std::printf("sync with new events: min %.1f ms, max %.1f ms, answer %zu bytes\n", times.front(),
              times.back(), bytes);
  std::printf("sync with new events, worker's share (median): %.1f ms\n", median(shares));
  return 0;
}
