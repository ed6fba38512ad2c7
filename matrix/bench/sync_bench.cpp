// Processing of one sync answer with 1,000 joined rooms (20 state events and
// 20 plain timeline events each) into the encrypted store: time and peak memory.
// Then the same answer side by side over HTTPS from the homeserver double: our
// client (in a child process of this program) and matrix-js-sdk with its Rust
// crypto (testing/peer), each from the request to the processed answer (the
// js-sdk's PREPARED state), with each process's memory.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <cstdio>
#include <fstream>
#include <string>

#include "client/client.hpp"
#include "kiv_testserver/homeserver.hpp"
#include "process/child_process.hpp"
#include "test_dir.hpp"

using namespace kiv::matrix;
using client::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRooms = 1000;
// Includes the four fixed events of each room, which leaves 16 for members.
constexpr int kState = 20;
constexpr int kTimeline = 20;

// Everything is derived from the loop indices, so the same argument gives the same text on each
// run. A non-empty own adds one more state event per room, which joins that user to all of them.
std::string make_answer(const std::string& own = "") {
  Json join = Json::object();
  for (int r = 0; r < kRooms; ++r) {
    std::string room = "!room" + std::to_string(r) + ":bench.example";
    // The remainder spreads the rooms over 97 creators: rooms 0 and 97 both belong to @user0.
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
    // Fills the state up to kState with members from a pool of 500, wrapping at its end: room 490
    // gets @member490 to @member499 and then @member0 to @member5. Neighbouring rooms therefore
    // share most of their members.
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
    if (!own.empty())
      state.push_back({{"type", "m.room.member"},
                       {"state_key", own},
                       {"sender", own},
                       {"event_id", "$own" + std::to_string(r)},
                       {"origin_server_ts", 1700000000200},
                       {"content", {{"membership", "join"}}}});
    Json timeline = Json::array();
    for (int t = 0; t < kTimeline; ++t)
      timeline.push_back(
          {{"type", "m.room.message"},
           {"sender", creator},
           {"event_id", "$t" + std::to_string(r) + "_" + std::to_string(t)},
           {"origin_server_ts", 1700000001000 + t},
           {"content",
            {{"msgtype", "m.text"}, {"body", "Message " + std::to_string(t) + " in a room"}}}});
    // limited marks the timeline as cut off, and prev_batch is the token from which older events
    // could be fetched; each room has its own.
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

// Returns the number on the first line that starts with field, or -1 if there is none. stol skips
// the padding and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// VmHWM is the highest resident size since the process started or since the last reset_peak_rss().
long peak_rss_kib() { return status_kib("VmHWM:"); }

// Writing 5 to clear_refs makes Linux set the peak back to the current resident size. Without it,
// a later peak could still be that of earlier, unmeasured work.
void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Adds user and system time over all threads of the process, so it can exceed the elapsed time.
// For example, 1 s and 250000 µs make 1250 ms.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Child mode: sign in, then one initial sync against the double; prints
// {"ms", "rooms", "base_kib", "peak_kib"}.
int client_mode(const std::string& base_url, const std::string& ca, const std::string& user,
                const std::string& password) {
  kiv::matrix::testing::TempDir dir;
  asio::io_context ctx;
  http::ClientOptions http_options;
  http_options.extra_ca_file = ca;
  http_options.timeout = std::chrono::seconds(120);
  client::ClientOptions options;
  options.kdf = {.ops = 1, .mem_bytes = 8 << 20};
  client::Client c(util::Url::parse(base_url + "/"),
                   std::make_shared<http::Client>(ctx.get_executor(), http_options), dir.path(),
                   "bench passphrase", options);
  {
    // The future is read only after ctx.run(), because this thread is the one that runs the
    // coroutine; calling get() first would block forever. get() also rethrows a failed login.
    auto login = asio::co_spawn(
        ctx, c.login(client::LoginRequest::password_for_user(user, password)), asio::use_future);
    ctx.run();
    login.get();
  }
  // Sign-in is over by now, so the peak read at the end covers the sync alone, and base is the
  // level it grows from.
  reset_peak_rss();
  const long base = status_kib("VmRSS:");
  auto start = Clock::now();
  client::SyncSettings settings;
  settings.http_limit = std::chrono::seconds(120);
  // 256 MiB.
  settings.max_bytes = std::size_t{256} << 20;
  auto syncing = asio::co_spawn(ctx, c.sync(settings), asio::use_future);
  // The login run left the context stopped when it ran out of work. Without restart() the next
  // run() would return at once and syncing.get() would wait forever.
  ctx.restart();
  ctx.run();
  // Rethrows if the sync failed; no figures are printed then, and side() in the parent process
  // reports that.
  client::SyncResult result = syncing.get();
  const double ms = ms_since(start);
  std::printf("%s\n", util::dump_json(Json{{"ms", ms},
                                           {"rooms", result.joined.size()},
                                           {"base_kib", base},
                                           {"peak_kib", peak_rss_kib()}})
                          .c_str());
  return 0;
}

// One side's line of figures, or nothing when the side failed.
std::optional<Json> side(kiv::testing::ChildProcess& child, const char* name) {
  // The wait is longer than the 120 s limits in client_mode. No line in time, text that is not
  // JSON and JSON that is not an object all count as failure, and the child's error output is then
  // shown.
  const auto line = child.read_line(std::chrono::seconds(180));
  auto figures = line ? util::try_parse_json(*line) : std::nullopt;
  if (!figures || !figures->is_object()) {
    std::fprintf(stderr, "%s gave no figures: %s\n", name, child.stderr_text().c_str());
    return std::nullopt;
  }
  return figures;
}

// Runs the two clients one after the other against the same server and account, so that they do
// not compete for the machine. Ours is this program started again with --client. A side that fails
// leaves its figures out, and the ratios need both.
void side_by_side(const char* self, const std::string& node) {
  kiv::testserver::Homeserver hs;
  hs.start();
  hs.control("POST", "users", {{"username", "bench"}, {"password", "bench-pass"}});
  // The server name is part of the user id, so the answer can only be built once the server
  // exists. With it the signed-in account is a member of each room.
  const Json answer = util::parse_json(make_answer("@bench:" + hs.server_name()));
  // Each client's first sync gets the same answer.
  const auto arm = [&] {
    // With a count of 1 the prepared answer serves a single GET, so arm() has to be called again
    // before the second client starts.
    hs.control(
        "POST", "faults",
        {{"path", "/sync$"}, {"method", "GET"}, {"count", 1}, {"status", 200}, {"body", answer}});
  };
  arm();
  kiv::testing::ChildProcess ours(self,
                                  {"--client", hs.base_url(), hs.ca_file(), "bench", "bench-pass"});
  const auto our = side(ours, "our client");
  // The double's own time for a side's first sync (building and writing
  // the answer), from its request log; the rest is the client's.
  const auto double_ms = [&] {
    // Takes the latest matching request and converts its microseconds, 2500 becoming 2.5 ms. The
    // log is emptied afterwards, so the next call sees only the other side's requests. An empty
    // log gives 0.
    const Json log = hs.control("GET", "requests?path=/sync$", Json::object())["requests"];
    const double ms = log.empty() ? 0 : log.back()["micros"].get<double>() / 1000.0;
    hs.control("DELETE", "requests", Json::object());
    return ms;
  };
  const double our_double_ms = double_ms();
  // Drops a prepared answer that our client may have left unused, so that the other side also
  // starts with exactly one.
  hs.control("DELETE", "faults");
  arm();
  std::optional<Json> js;
#ifdef KIV_PEER_SYNC_BENCH
  // main passes an empty node path when the build has no KIV_NODE; js then stays empty and only
  // our line is printed.
  if (!node.empty()) {
    kiv::testing::ChildProcess peer(
        node,
        {KIV_PEER_SYNC_BENCH, "--base-url", hs.base_url(), "--user", "bench", "--password",
         "bench-pass"},
        kiv::testing::ChildProcess::Env{{"NODE_EXTRA_CA_CERTS", hs.ca_file()}});
    js = side(peer, "matrix-js-sdk");
  }
#else
  (void)node;
#endif
  const double js_double_ms = js ? double_ms() : 0;
  hs.stop();
  if (!our) return;
  // The children report KiB; 2048 becomes 2.0 MiB.
  const auto mib = [](const Json& f, const char* k) { return f[k].get<double>() / 1024.0; };
  std::printf("side by side over HTTPS, ours: %.1f ms, peak %.1f MiB (%.1f MiB before), %d rooms\n",
              (*our)["ms"].get<double>(), mib(*our, "peak_kib"), mib(*our, "base_kib"),
              (*our)["rooms"].get<int>());
  if (!js) return;
  std::printf(
      "side by side over HTTPS, matrix-js-sdk: %.1f ms, peak %.1f MiB (%.1f MiB before), %d "
      "rooms\n",
      (*js)["ms"].get<double>(), mib(*js, "peak_kib"), mib(*js, "base_kib"),
      (*js)["rooms"].get<int>());
  // Below 1 means that ours was faster: 300 ms against 600 ms gives 0.50.
  const double time_ratio = (*our)["ms"].get<double>() / (*js)["ms"].get<double>();
  // Compares growth rather than totals, which leaves out what each runtime held before the sync.
  // Growing from 20 to 60 MiB against 100 to 180 MiB gives 40 / 80 = 0.50.
  const double memory_ratio = (mib(*our, "peak_kib") - mib(*our, "base_kib")) /
                              (mib(*js, "peak_kib") - mib(*js, "base_kib"));
  // The server's share is taken off each side before dividing: with 100 ms of it, 500 ms against
  // 900 ms gives 400 / 800 = 0.50.
  std::printf(
      "the homeserver double's own time for the first sync: %.1f ms (ours), %.1f ms "
      "(matrix-js-sdk); without it, time %.2f x\n",
      our_double_ms, js_double_ms,
      ((*our)["ms"].get<double>() - our_double_ms) / ((*js)["ms"].get<double>() - js_double_ms));
  std::printf("ours against matrix-js-sdk: time %.2f x, memory growth %.2f x\n", time_ratio,
              memory_ratio);
}

}  // namespace

int main(int argc, char** argv) {
  // Six arguments are the program name, the flag and four values. This has to come before any
  // output, because side() takes the child's first line as its figures.
  if (argc == 6 && std::string(argv[1]) == "--client")
    return client_mode(argv[2], argv[3], argv[4], argv[5]);
  kiv::matrix::testing::TempDir dir;
  asio::io_context ctx;
  client::ClientOptions options;
  options.kdf = {.ops = 1, .mem_bytes = 8 << 20};
  client::Client c(util::Url::parse("https://bench.example/"),
                   std::make_shared<http::Client>(ctx.get_executor()), dir.path(),
                   "bench passphrase", options);
  // Sets up a session without a login request. ctx is never run in this function; the answer goes
  // straight into process_sync.
  c.restore({"@user0:bench.example", "BENCH", "token", std::nullopt});

  std::string text = make_answer();
  // This is the peak so far, including the building of the text, and not the current size. It has
  // to be read before the reset wipes it.
  long before = peak_rss_kib();
  reset_peak_rss();
  double cpu_start = cpu_ms();
  auto start = Clock::now();
  Json answer = util::parse_json(text);
  double parse_ms = ms_since(start);
  // A second clock splits parsing from processing, while start keeps running for the headline
  // total.
  auto processing = Clock::now();
  client::SyncResult result = c.process_sync(answer);
  double process_ms = ms_since(processing);
  double total_ms = ms_since(start);
  double total_cpu_ms = cpu_ms() - cpu_start;
  // Read before the loop and the output below, so that their memory is not counted.
  long peak = peak_rss_kib();

  // Comes to 1000 x 20 = 20000 if each timeline event sent is in the result.
  std::size_t events = 0;
  for (const auto& room : result.joined) events += room.timeline.size();
  std::printf("answer: %.1f MiB, %zu rooms, %zu timeline events\n", text.size() / 1048576.0,
              result.joined.size(), events);
  std::printf("parse: %.1f ms\n", parse_ms);
  std::printf("process into store: %.1f ms\n", process_ms);
  std::printf("cpu time of parse and processing: %.1f ms\n", total_cpu_ms);
  std::printf("peak memory: %.1f MiB (before: %.1f MiB)\n", peak / 1024.0, before / 1024.0);
  // back() needs a non-empty room list, so this line relies on process_sync having stored the
  // rooms.
  std::printf("room list check: %zu rooms, name of the last: %s\n", c.rooms().size(),
              c.display_name(c.rooms().back().room_id).c_str());
  std::printf("sync of 1000 rooms: %.1f ms\n", total_ms);
#ifdef KIV_NODE
  side_by_side(argv[0], KIV_NODE);
#else
  side_by_side(argv[0], "");
#endif
  return 0;
}
