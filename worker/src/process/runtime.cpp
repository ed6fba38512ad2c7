/*
 * Keeps one io_context running on a pool of threads until shutdown() stops it and joins them.
 */
#include "process/runtime.hpp"

#include <thread>

namespace kiv::worker {

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(context_)) {
  if (threads == 0) {
    threads = std::max(1u, std::thread::hardware_concurrency());
  }
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back(kThreadStackBytes, "kiv-runtime", [this] { context_.run(); });
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, and joining the started threads with
    // the guard still held would never return.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  context_.stop();
  for (auto& t : threads_) {
    t.join();
  }
  threads_.clear();
}

}  // namespace kiv::worker
