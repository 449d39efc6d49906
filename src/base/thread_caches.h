#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik::base {

// Caches that a thread keeps for its next runs (buffers, spare chunks, parsed files) hold memory
// that only that thread uses. A server thread about to idle for long gives them back; each such
// cache registers how to empty itself, once, from a static initializer.
void AddThreadCache(void (*release_mine)());

// The registration as a static object: `const base::ThreadCache kept([] { ... });`.
struct ThreadCache {
  explicit ThreadCache(void (*release_mine)()) { AddThreadCache(release_mine); }
};

// Empties every registered cache of the calling thread.
void ReleaseThreadCaches();

// The lowest address of the calling thread's stack; 0 when unknown.
uintptr_t StackLow();

// Gives back the pages of the calling thread's stack lying more than `margin` bytes below the
// caller's frame: a deeper run touched them, and the thread is about to wait. `stack_low` is
// StackLow() of this thread (0: nothing is given back).
void ReleaseStackBelow(uintptr_t stack_low, size_t margin);

// For a thread whose run now waits long mid-way (a commit behind a stalled disk flush): gives
// back its free blocks and its stack below the caller, but not the registered caches, which
// the run it waits in may be using.
void ReleaseWhileWaiting();

}  // namespace tavik::base
