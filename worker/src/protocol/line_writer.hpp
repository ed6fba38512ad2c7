#pragma once

#include "protocol/line_codec.hpp"

#include <mutex>
#include <system_error>

namespace kiv::worker {

// The one way out of the process: every answer and progress line is written
// whole under one lock and reaches the pipe before the lock is released.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // The first write error, if any; the caller decides what it means.
  std::error_code write(const json& value);

 private:
  std::mutex mutex_;
  int fd_;
};

// The process-wide writer on standard output.
LineWriter& stdout_writer();

}  // namespace kiv::worker
