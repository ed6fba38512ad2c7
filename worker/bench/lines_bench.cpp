// Answered lines per second through the real kiv-matrix binary: an unknown
// operation answered "unavailable", written through a pipe as fast as it is read.
#include "process/child_process.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::stoi(argv[1]) : 100000;
  kiv::testing::ChildProcess worker(kiv::testing::bin_dir() + "/kiv-matrix");
  std::string batch;
  for (int i = 1; i <= lines; ++i) {
    batch += "{\"id\":" + std::to_string(i) + ",\"op\":\"benchmark\"}\n";
  }
  const auto start = std::chrono::steady_clock::now();
  std::thread feeder([&] {
    worker.write(batch);
    worker.close_stdin();
  });
  int answered = 0;
  while (worker.read_line(std::chrono::seconds(30))) {
    ++answered;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  feeder.join();
  const int code = worker.wait();
  std::printf("lines: %d answered: %d exit code: %d cores: %u\n", lines, answered, code,
              std::thread::hardware_concurrency());
  std::printf("seconds: %.3f\n", seconds);
  std::printf("%.0f lines/s\n", answered / seconds);
  return answered == lines && code == 0 ? 0 : 1;
}
