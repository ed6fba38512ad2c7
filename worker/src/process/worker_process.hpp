#pragma once

#include <system_error>

namespace kiv::worker {

// The process entry: runs the worker thread and turns its end into the exit code.
int worker_main();

// The body of the worker thread: builds the runtime and drives the request loop.
std::error_code run_worker_thread();

}  // namespace kiv::worker
