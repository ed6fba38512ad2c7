/*
 * Runs the request loop on a thread of its own and turns how it ended into the exit code: 0 when
 * the loop returned no error, otherwise 1 with one line on stderr.
 */
#include "process/worker_process.hpp"

#include "loop/request_loop.hpp"
#include "process/memory.hpp"
#include "process/runtime.hpp"
#include "process/threads.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <string>

namespace kiv::worker {

std::error_code run_worker_thread() {
  Runtime runtime;
  asio::io_context loop_context(1);
  LoopOptions options;
  options.runtime = &runtime;
  // The future keeps the loop's result or exception, so run() returns normally either way and the
  // runtime is shut down before get() rethrows.
  auto done = asio::co_spawn(loop_context, run_request_loop(std::move(options)), asio::use_future);
  loop_context.run();
  runtime.shutdown();
  return done.get();  // rethrows what the loop could not handle
}

int worker_main() {
  // A closed output pipe must be a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  limit_allocator_arenas();

  enum class End { success, error, stopped };
  End end = End::stopped;
  std::string message;
  try {
    NativeThread worker(kThreadStackBytes, "kiv-matrix", [&] {
      try {
        if (const auto ec = run_worker_thread()) {
          end = End::error;
          message = ec.message();
        } else {
          end = End::success;
        }
      } catch (...) {
        end = End::stopped;  // whatever it carried is discarded
      }
    });
    // The join also makes the worker's writes to end and message visible to the reads below.
    worker.join();
  } catch (const std::exception& start_failure) {
    // Reached when the thread could not be started; exceptions from the running worker are caught
    // inside its own body.
    end = End::error;
    message = start_failure.what();
  }
  switch (end) {
    case End::success:
      return 0;
    case End::error:
      std::fprintf(stderr, "kiv-matrix: %s\n", message.c_str());
      return 1;
    case End::stopped:
      std::fprintf(stderr, "kiv-matrix: Matrix worker stopped\n");
      return 1;
  }
  return 1;
}

}  // namespace kiv::worker
