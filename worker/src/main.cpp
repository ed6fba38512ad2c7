#include "process/worker_process.hpp"

#include <cstdio>
#include <unistd.h>

int main() {
  const int code = kiv::worker::worker_main();
  // The reader thread may still be blocked on standard input; it is never
  // joined, so leave without running static destructors under it.
  std::fflush(nullptr);
  _exit(code);
}
