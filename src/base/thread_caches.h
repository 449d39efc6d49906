#pragma once

namespace tavik::base {

// Caches that a thread keeps for its next runs (buffers, spare chunks, parsed files) hold memory
// that only that thread uses. A server thread about to idle for long gives them back; each such
// cache registers how to empty itself, once, from a static initializer.
void AddThreadCache(void (*release_mine)());

// Empties every registered cache of the calling thread.
void ReleaseThreadCaches();

}  // namespace tavik::base
