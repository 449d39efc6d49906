#pragma once

#include <cstddef>

// The program's own operator new (alloc_cache.cpp) keeps each thread's freed small blocks for
// its next allocations. Weak, so that code built without it (libraries' tests) links and skips.
namespace tavik {

// Gives the calling thread's kept blocks back to malloc, and the free top of its malloc arena
// back to the system: for a thread about to idle, whose blocks would otherwise stay out of reach
// of the other threads and of malloc_trim, which leaves thread arenas' tops alone.
[[gnu::weak]] void ReleaseThreadFreeBlocks();
// The bytes the calling thread keeps now.
[[gnu::weak]] size_t ThreadFreeBytes();

}  // namespace tavik
