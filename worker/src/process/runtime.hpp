#pragma once

#include "process/threads.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <vector>

namespace kiv::worker {

// The multi-threaded runtime on which the Matrix client's own tasks, its HTTP
// transfers and timers run. The request loop itself runs on the worker thread.
class Runtime {
 public:
  // threads == 0 takes the machine's core count.
  explicit Runtime(unsigned threads = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::any_io_executor executor() { return context_.get_executor(); }
  void shutdown();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<NativeThread> threads_;
};

}  // namespace kiv::worker
