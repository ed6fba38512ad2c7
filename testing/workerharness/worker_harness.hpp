#pragma once

#include "kiv_testserver/homeserver.hpp"
#include "process/child_process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace kiv::testing {

// A homeserver test double on loopback and a real kiv-matrix child that
// accepts it as its homeserver and trusts only its per-run CA. Each harness
// has its own data folder and secret key file, removed at the end.
class WorkerHarness {
 public:
  using json = nlohmann::json;

  WorkerHarness();
  ~WorkerHarness();

  testserver::Homeserver& server() { return *server_; }
  // The address the worker accepts, in its normal form (ending in "/").
  std::string server_url() const;
  // A folder for account directories, private to this harness.
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Starts (or restarts) the worker process.
  void start_worker();
  ChildProcess& worker() { return *worker_; }

  // Sends one request line (an "id" is added when it has none) and answers
  // the answer line for its id; progress lines before it are skipped.
  json request(json line, std::chrono::milliseconds timeout = std::chrono::seconds(40));

  // The double's control API.
  json control(const std::string& method, const std::string& path,
               const json& body = json::object());
  // Requests the double saw whose path matches the regular expression.
  json requests_seen(const std::string& path_regex);

 private:
  std::unique_ptr<testserver::Homeserver> server_;
  std::unique_ptr<ChildProcess> worker_;
  std::filesystem::path data_dir_;
  long next_id_ = 1;
};

}  // namespace kiv::testing
