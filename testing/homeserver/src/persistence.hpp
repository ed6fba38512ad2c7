#pragma once
// Keeps the homeserver's state across restarts: a snapshot file in a data
// folder, written atomically shortly after a change and loaded at start.
// Uploaded media are written once each, beside it.
#include "state.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <filesystem>
#include <thread>

namespace kiv::testserver {

// The state as one JSON document (media by reference only) and back.
json state_snapshot(const State& state);
void restore_state(State& state, const json& snapshot);

// The certificates kept in `dir` (ca.pem, server.pem, server.key) when the
// server certificate is good for at least another `hours`; clients started
// before a restart keep trusting the server.
bool kept_certificates_usable(const std::filesystem::path& dir, int hours);

class Persistence {
 public:
  Persistence(State& state, std::filesystem::path dir);
  ~Persistence();
  Persistence(const Persistence&) = delete;
  Persistence& operator=(const Persistence&) = delete;

  // Reads the snapshot and media when there are any (the state's mutex is
  // taken here); throws std::runtime_error on a snapshot it cannot read.
  void load();
  // Writes on a short timer whenever State::revision moved.
  void start();
  // Ends the timer after a last write. Idempotent.
  void stop();
  // Writes now when anything changed since the last write.
  void flush();

  // The port of the last start (0: none), kept beside the snapshot.
  int saved_port() const;
  void save_port(int port);

  std::filesystem::path snapshot_file() const { return dir_ / "state.json"; }

 private:
  State& state_;
  std::filesystem::path dir_;
  uint64_t written_revision_ = 0;
  bool written_once_ = false;
  std::set<std::string> written_media_;
  std::mutex write_mutex_;
  std::mutex timer_mutex_;
  std::condition_variable timer_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kiv::testserver
