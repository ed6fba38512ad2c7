// "sync" answer assembly through the real kiv-matrix for an account with
// 1,000 rooms whose state is already in the store: time from the request line
// to the answer line after 20 new events in each of 50 rooms, and the size of
// the answer.
#include "workerharness/worker_harness.hpp"

#include "bench_account.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

struct Timed {
  double ms;
  std::size_t bytes;
};

Timed timed_sync(kiv::testing::WorkerHarness& h, int id) {
  const std::string line = R"({"id":)" + std::to_string(id) +
                           R"(,"op":"sync"})"
                           "\n";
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
  return {ms, answer->size()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rooms = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int busy_rooms = 50;
  const int events_per_room = 20;
  const int rounds = 5;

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
  const Timed quiet = timed_sync(h, ++id);

  std::vector<double> times;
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
    bytes = t.bytes;
  }
  std::sort(times.begin(), times.end());
  std::printf("rooms: %d, new events: %d in %d rooms per round, rounds: %d\n", rooms,
              busy_rooms * events_per_room, busy_rooms, rounds);
  std::printf("initial sync: %.1f ms, %zu bytes\n", initial.ms, initial.bytes);
  std::printf("sync without changes: %.1f ms, %zu bytes\n", quiet.ms, quiet.bytes);
  std::printf("sync with new events: min %.1f ms, max %.1f ms, answer %zu bytes\n", times.front(),
              times.back(), bytes);
  std::printf("%.1f ms\n", times[times.size() / 2]);
  return 0;
}
