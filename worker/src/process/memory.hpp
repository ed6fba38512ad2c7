#pragma once

#include <cstddef>

namespace kiv::worker {

// Few arenas for a process whose threads take turns: every runtime thread
// would otherwise keep an arena of its own with its free pages. Call before
// any thread starts.
void limit_allocator_arenas();

// After a request: once the process grew by more than `threshold` bytes
// since the last look, hands the pages of freed memory back to the system
// when more than `threshold` bytes lie free in the allocator (the first sync
// and the store key derivation leave tens of MiB behind). A request that
// grew nothing costs one read of the resident size: walking the allocator's
// free chunks after every request cost more than the request itself.
void return_free_memory(std::size_t threshold = std::size_t{4} << 20);

}  // namespace kiv::worker
