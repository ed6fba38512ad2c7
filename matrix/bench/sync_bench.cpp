// Processing of one sync answer with 1,000 joined rooms (20 state events and
// 20 plain timeline events each) into the encrypted store: time and peak memory.
#include <asio/io_context.hpp>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "client/client.hpp"
#include "test_dir.hpp"

using namespace kiv::matrix;
using client::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRooms = 1000;
constexpr int kState = 20;
constexpr int kTimeline = 20;

std::string make_answer() {
  Json join = Json::object();
  for (int r = 0; r < kRooms; ++r) {
    std::string room = "!room" + std::to_string(r) + ":bench.example";
    std::string creator = "@user" + std::to_string(r % 97) + ":bench.example";
    Json state = Json::array();
    state.push_back({{"type", "m.room.create"},
                     {"state_key", ""},
                     {"sender", creator},
                     {"event_id", "$c" + std::to_string(r)},
                     {"origin_server_ts", 1700000000000},
                     {"content", {{"room_version", "11"}, {"type", "app.kiv.group"}}}});
    state.push_back(
        {{"type", "m.room.power_levels"},
         {"state_key", ""},
         {"sender", creator},
         {"event_id", "$p" + std::to_string(r)},
         {"origin_server_ts", 1700000000001},
         {"content", {{"users", {{creator, 100}}}, {"events_default", 0}, {"state_default", 50}}}});
    state.push_back({{"type", "m.room.name"},
                     {"state_key", ""},
                     {"sender", creator},
                     {"event_id", "$n" + std::to_string(r)},
                     {"origin_server_ts", 1700000000002},
                     {"content", {{"name", "Room number " + std::to_string(r)}}}});
    state.push_back({{"type", "m.room.history_visibility"},
                     {"state_key", ""},
                     {"sender", creator},
                     {"event_id", "$h" + std::to_string(r)},
                     {"origin_server_ts", 1700000000003},
                     {"content", {{"history_visibility", "shared"}}}});
    for (int m = 0; m < kState - 4; ++m) {
      std::string user = "@member" + std::to_string((r + m) % 500) + ":bench.example";
      state.push_back(
          {{"type", "m.room.member"},
           {"state_key", user},
           {"sender", user},
           {"event_id", "$m" + std::to_string(r) + "_" + std::to_string(m)},
           {"origin_server_ts", 1700000000100 + m},
           {"content", {{"membership", "join"}, {"displayname", "Member " + std::to_string(m)}}}});
    }
    Json timeline = Json::array();
    for (int t = 0; t < kTimeline; ++t)
      timeline.push_back(
          {{"type", "m.room.message"},
           {"sender", creator},
           {"event_id", "$t" + std::to_string(r) + "_" + std::to_string(t)},
           {"origin_server_ts", 1700000001000 + t},
           {"content",
            {{"msgtype", "m.text"}, {"body", "Message " + std::to_string(t) + " in a room"}}}});
    join[room] = {
        {"state", {{"events", state}}},
        {"timeline",
         {{"events", timeline}, {"limited", true}, {"prev_batch", "p" + std::to_string(r)}}},
        {"summary", {{"m.joined_member_count", kState - 4}, {"m.invited_member_count", 0}}},
        {"unread_notifications", {{"notification_count", 3}, {"highlight_count", 0}}}};
  }
  Json answer = {{"next_batch", "s_bench"}, {"rooms", {{"join", join}}}};
  return util::dump_json(answer);
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main() {
  kiv::matrix::testing::TempDir dir;
  asio::io_context ctx;
  client::ClientOptions options;
  options.kdf = {.ops = 1, .mem_bytes = 8 << 20};
  client::Client c(util::Url::parse("https://bench.example/"),
                   std::make_shared<http::Client>(ctx.get_executor()), dir.path(),
                   "bench passphrase", options);
  c.restore({"@user0:bench.example", "BENCH", "token", std::nullopt});

  std::string text = make_answer();
  long before = peak_rss_kib();
  reset_peak_rss();
  double cpu_start = cpu_ms();
  auto start = Clock::now();
  Json answer = util::parse_json(text);
  double parse_ms = ms_since(start);
  auto processing = Clock::now();
  client::SyncResult result = c.process_sync(answer);
  double process_ms = ms_since(processing);
  double total_ms = ms_since(start);
  double total_cpu_ms = cpu_ms() - cpu_start;
  long peak = peak_rss_kib();

  std::size_t events = 0;
  for (const auto& room : result.joined) events += room.timeline.size();
  std::printf("answer: %.1f MiB, %zu rooms, %zu timeline events\n", text.size() / 1048576.0,
              result.joined.size(), events);
  std::printf("parse: %.1f ms\n", parse_ms);
  std::printf("process into store: %.1f ms\n", process_ms);
  std::printf("cpu time of parse and processing: %.1f ms\n", total_cpu_ms);
  std::printf("peak memory: %.1f MiB (before: %.1f MiB)\n", peak / 1024.0, before / 1024.0);
  std::printf("room list check: %zu rooms, name of the last: %s\n", c.rooms().size(),
              c.display_name(c.rooms().back().room_id).c_str());
  std::printf("sync of 1000 rooms: %.1f ms\n", total_ms);
  return 0;
}
