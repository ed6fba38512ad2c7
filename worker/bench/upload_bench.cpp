// "sendAttachment" of a 10 MiB file through the real kiv-matrix to the
// homeserver double on loopback TLS: time from the request line to the
// answer line (progress lines in between), and how much of that the file's
// encryption alone would take (AES-256-CTR and the SHA-256 of the ciphertext,
// measured here on the same bytes). The partner is a matrix-js-sdk peer
// (testing/peer/peer-cli.mjs), so the room-send step checks real device keys;
// the same peer then sends the same file the same way in the same run
// (testing/peer/upload-bench.mjs) for the ratio.
#include "crypto/attachment.hpp"
#include "workerharness/worker_harness.hpp"

#include "bench_account.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 10'485'760;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One upload; its wall time in milliseconds and the progress lines seen.
std::pair<double, int> timed_upload(kiv::testing::WorkerHarness& h, const std::string& room,
                                    const std::string& path, int id) {
  const json line = {{"id", id},
                     {"op", "sendAttachment"},
                     {"room", room},
                     {"path", path},
                     {"txn", "kiv-bench-" + std::to_string(id)}};
  const auto start = Clock::now();
  h.worker().write(line.dump() + "\n");
  int progress = 0;
  for (;;) {
    const auto out = h.worker().read_line(std::chrono::seconds(120));
    if (!out) {
      std::fprintf(stderr, "no answer\n");
      std::exit(1);
    }
    const json answer = json::parse(*out);
    if (answer.contains("progress")) {
      ++progress;
      continue;
    }
    if (!answer.contains("value")) {
      std::fprintf(stderr, "upload failed: %s\n", out->c_str());
      std::exit(1);
    }
    return {ms_since(start), progress};
  }
}

// One line to the peer; its answer's value.
json peer_call(kiv::testing::ChildProcess& peer, json line, int id) {
  line["id"] = id;
  peer.write(line.dump() + "\n");
  for (;;) {
    const auto out = peer.read_line(std::chrono::seconds(60));
    if (!out) {
      std::fprintf(stderr, "peer gave no answer: %s\n", peer.stderr_text().c_str());
      std::exit(1);
    }
    const json answer = json::parse(*out, nullptr, false);
    if (!answer.is_object() || answer.value("id", json()) != id) continue;
    if (answer.contains("error")) {
      std::fprintf(stderr, "peer: %s\n", answer["error"].dump().c_str());
      std::exit(1);
    }
    return answer["value"];
  }
}

}  // namespace

int main() {
  kiv::testing::WorkerHarness h;
  const std::string dir = (h.data_dir() / "account").string();
  if (!kiv::bench::sign_in_anna(h, dir)) return 1;
  const json encryption = kiv::bench::encrypted_state();
  kiv::testing::ChildProcess bob(
      KIV_NODE, {KIV_PEER_CLI, "--base-url", h.server().base_url()},
      kiv::testing::ChildProcess::Env{{"NODE_EXTRA_CA_CERTS", h.server().ca_file()}});
  peer_call(bob, {{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}}, 1);
  const std::string room = h.control(
      "POST", "rooms", {{"creator", "@bob:localhost"}, {"initial_state", encryption}})["room_id"];
  h.control("POST", "rooms/" + room + "/membership",
            {{"user_id", "@anna:localhost"}, {"membership", "join"}});
  peer_call(bob,
            {{"op", "waitEvent"},
             {"room", room},
             {"type", "m.room.member"},
             {"sender", "@anna:localhost"}},
            2);
  h.request({{"op", "sync"}});
  // The peer's keys are published; its client need not sync meanwhile.
  peer_call(bob, {{"op", "stop"}}, 3);

  std::string bytes(kFileBytes, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 2654435761u >> 24);
  const std::string path = (h.data_dir() / "ten.bin").string();
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string small = (h.data_dir() / "small.bin").string();
  std::ofstream(small, std::ios::binary) << "warm-up";
  timed_upload(h, room, small, 1);  // the room's session and the connections exist from here on

  constexpr int kRounds = 7;
  std::vector<double> times, double_ms;
  int progress_lines = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto [ms, lines] = timed_upload(h, room, path, 10 + i);
    times.push_back(ms);
    progress_lines += lines;
    // The double's own time for the upload and the event, as its log reports it.
    double own = 0;
    const json log = h.control("GET", "requests?path=/upload$|/send/", json::object())["requests"];
    for (std::size_t k = log.size() >= 2 ? log.size() - 2 : 0; k < log.size(); ++k)
      own += log[k]["micros"].get<double>() / 1000.0;
    double_ms.push_back(own);
  }
  std::sort(times.begin(), times.end());
  std::sort(double_ms.begin(), double_ms.end());

  std::vector<double> aes, sha;
  for (int i = 0; i < kRounds; ++i) {
    std::string data = bytes;
    auto start = Clock::now();
    const auto file = kiv::matrix::crypto::encrypt_attachment_in_place(data);
    aes.push_back(ms_since(start));
    start = Clock::now();
    const auto hash = kiv::matrix::crypto::attachment_sha256(data);
    sha.push_back(ms_since(start));
    if (file.empty() || hash.empty()) return 1;
  }
  std::sort(aes.begin(), aes.end());
  std::sort(sha.begin(), sha.end());

  // The same file from matrix-js-sdk to the same room on the same server.
  std::vector<double> js;
  {
    std::string script = KIV_PEER_CLI;
    script = script.substr(0, script.rfind('/') + 1) + "upload-bench.mjs";
    kiv::testing::ChildProcess node(
        KIV_NODE,
        {script, "--base-url", h.server().base_url(), "--user", "bob", "--password", "pw-bob",
         "--room", room, "--file", path, "--rounds", std::to_string(kRounds)},
        kiv::testing::ChildProcess::Env{{"NODE_EXTRA_CA_CERTS", h.server().ca_file()}});
    for (;;) {
      const auto out = node.read_line(std::chrono::seconds(300));
      if (!out) {
        std::fprintf(stderr, "the js-sdk upload gave no figures: %s\n", node.stderr_text().c_str());
        return 1;
      }
      const json figures = json::parse(*out, nullptr, false);
      if (figures.is_object() && figures.contains("ms")) {
        js = figures["ms"].get<std::vector<double>>();
        break;
      }
    }
    node.wait(std::chrono::seconds(20));
  }
  std::sort(js.begin(), js.end());

  const double median = times[times.size() / 2];
  const double mb = static_cast<double>(kFileBytes) / 1e6;
  const double js_median = js[js.size() / 2];
  std::printf(
      "upload of 10 MiB end to end: best %.1f ms, median %.1f ms (%d rounds, %.1f progress lines "
      "each)\n",
      times.front(), median, kRounds, static_cast<double>(progress_lines) / kRounds);
  std::printf(
      "encryption alone (AES-256-CTR %.1f ms, SHA-256 of the ciphertext %.1f ms): %.0f%% of the "
      "median "
      "upload; the hash runs beside the cipher and the transfer\n",
      aes[aes.size() / 2], sha[sha.size() / 2],
      100.0 * (aes[aes.size() / 2] + sha[sha.size() / 2]) / median);
  std::printf("the homeserver double's own time for the upload and the event (median): %.1f ms\n",
              double_ms[double_ms.size() / 2]);
  std::printf("best round: %.0f MB/s\n", mb / (times.front() / 1000.0));
  std::printf(
      "matrix-js-sdk, same file, room and server: best %.1f ms, median %.1f ms, %.0f MB/s\n",
      js.front(), js_median, mb / (js_median / 1000.0));
  std::printf("kiv-matrix against matrix-js-sdk (median rates): %.2f x\n", js_median / median);
  std::printf("upload of 10 MiB through kiv-matrix (median): %.0f MB/s\n", mb / (median / 1000.0));
  return 0;
}
