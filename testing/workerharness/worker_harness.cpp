/*
 * Runs the worker binary against a homeserver double and talks to it in JSON, one object per line.
 * The server starts before the worker because the worker's environment carries its address and CA
 * file. Requests go through the worker's pipes, while control calls go straight to the double.
 */
#include "workerharness/worker_harness.hpp"

#include "kiv/json.hpp"

#include <regex>
#include <stdexcept>
#include <unistd.h>

namespace kiv::testing {

WorkerHarness::WorkerHarness() {
  static int counter = 0;
  data_dir_ =
      std::filesystem::temp_directory_path() /
      ("kiv-worker-harness-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  // The process id and counter keep live harnesses apart, but an id can be reused, so a folder
  // left by an earlier process is cleared.
  std::filesystem::remove_all(data_dir_);
  std::filesystem::create_directories(data_dir_);
  server_ = std::make_unique<testserver::Homeserver>();
  server_->start();
  start_worker();
}

// The worker goes first, while its server and files still exist. The error code keeps a failed
// removal from throwing out of the destructor.
WorkerHarness::~WorkerHarness() {
  worker_.reset();
  server_.reset();
  std::error_code ec;
  std::filesystem::remove_all(data_dir_, ec);
}

std::string WorkerHarness::server_url() const { return server_->base_url() + "/"; }

void WorkerHarness::start_worker() {
  // Ends the old child before the new one starts; assigning alone would construct the new one
  // first, and both would briefly run with the same key file.
  worker_.reset();
  worker_ = std::make_unique<ChildProcess>(
      bin_dir() + "/kiv-matrix", std::vector<std::string>{},
      ChildProcess::Env{{"KIV_HOMESERVER_URL", server_url()},
                        {"KIV_EXTRA_CA_FILE", server_->ca_file()},
                        {"KIV_SECRET_KEY_FILE", (data_dir_ / "secret.key").string()}});
}

WorkerHarness::json WorkerHarness::request(json line, std::chrono::milliseconds timeout) {
  if (!line.contains("id")) {
    line["id"] = next_id_++;
  }
  const json id = line["id"];
  if (!worker_->write(line.dump() + "\n")) {
    throw std::runtime_error("worker input closed");
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each read gets only the time left, so skipped lines do not extend the wait: after a progress
    // line at 15 s of a 40 s timeout, the next read has 25 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto text = worker_->read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!text) {
      throw std::runtime_error("no answer from the worker");
    }
    json answer = json_util::parse_json(*text, {.max_depth = json_util::kNoDepthLimit});
    // Answers to other ids are dropped, not kept for a later call.
    if (answer.value("id", json()) == id && !answer.contains("progress")) {
      return answer;
    }
  }
}

WorkerHarness::json WorkerHarness::control(const std::string& method, const std::string& path,
                                           const json& body) {
  // The double's own call takes the path below its control prefix.
  return server_->control(method, path.rfind('/', 0) == 0 ? path.substr(1) : path, body);
}

WorkerHarness::json WorkerHarness::requests_seen(const std::string& path_regex) {
  json all = control("GET", "/requests");
  json out = json::array();
  const std::regex filter(path_regex);
  for (const auto& r : all.value("requests", json::array())) {
    // The search matches anywhere in the path, so anchor the expression with ^ and $ to match a
    // whole one.
    if (std::regex_search(r.value("path", std::string()), filter)) {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace kiv::testing
