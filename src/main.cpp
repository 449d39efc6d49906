#include <malloc.h>

#include <string>
#include <vector>

#include "base/cpus.h"
#include "base/fdstream.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  // Growing texts and arrays free and take large blocks turn after turn. By default glibc maps
  // each such block afresh and hands the heap's free top back after every free, so the pages
  // fault in again each time; keep blocks under 32 MiB in the heap and up to 64 MiB of free top.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // glibc gives each new thread its own arena, up to eight per processor, and a fresh arena
  // stays resident for good, so a thread started late under load would grow the process. A
  // server renders on one thread per processor (its lanes), which must not share an arena: a
  // thread that waits for an arena's lock held by another, preempted, sleeps. So one arena per
  // processor and a few for the threads around them (the main thread, the lanes' watcher, the
  // signal and change watchers), which start first; threads beyond share arenas already warm.
  // Small blocks come from each thread's own cache (alloc_cache.cpp) either way. The processors
  // are counted as the server counts them.
  mallopt(M_ARENA_MAX, static_cast<int>(tavik::base::UsableCpus()) + 4);
  // Unbuffered and locked: output reaches log files at once and stays whole across threads.
  tavik::base::FdOStream out(1);
  tavik::base::FdOStream err(2);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tavik::cli::Run(args, out, err);
}
