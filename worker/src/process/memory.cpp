#include "process/memory.hpp"

#include <malloc.h>

namespace kiv::worker {

void limit_allocator_arenas() { mallopt(M_ARENA_MAX, 2); }

void return_free_memory(std::size_t threshold) {
  const struct mallinfo2 info = mallinfo2();
  if (info.fordblks > threshold) malloc_trim(0);
}

}  // namespace kiv::worker
