#include "process/memory.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace kiv::worker {

namespace {

// The resident size from /proc/self/statm: one read, unlike the
// allocator's own count, which walks every free chunk.
std::size_t resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  unsigned long size = 0;
  unsigned long resident = 0;
  if (std::sscanf(text, "%lu %lu", &size, &resident) != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The resident size after the last look at the allocator.
std::size_t resident_baseline = 0;

}  // namespace

void limit_allocator_arenas() { mallopt(M_ARENA_MAX, 2); }

void return_free_memory(std::size_t threshold) {
  const std::size_t resident = resident_bytes();
  if (resident != 0 && resident <= resident_baseline + threshold) return;
  const struct mallinfo2 info = mallinfo2();
  if (info.fordblks > threshold) malloc_trim(0);
  resident_baseline = resident_bytes();
}

}  // namespace kiv::worker
