#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/cpus.h"
#include "base/fdstream.h"
#include "cli/cli.h"

namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// In a virtual machine every page fault is dear, and fresh heap memory faults in a page at a time:
// a bulk insert of 100,000 rows through a script faulted 52,000 times, half its time. So the main
// thread's heap is grown once, at start, by 1 GiB of address space (no memory until touched) and
// asked for 2 MB pages, and it is trimmed only past that: the same memory then comes in 2 MB
// pieces, each one fault. Threads' arenas keep their own mappings and settings.
void ReserveHugeHeap() {
  constexpr size_t kHuge = size_t{2} << 20;
  constexpr size_t kReserve = size_t{1} << 30;
  // A short script's heap stays in small pages: a 2 MB page costs more to clear than it saves.
  constexpr size_t kSmallFirst = size_t{4} << 20;
  auto* const old_end = static_cast<char*>(sbrk(0));
  mallopt(M_TOP_PAD, static_cast<int>(kReserve));
  // More than the heap's free top and under the mmap threshold: the heap grows by it and the pad.
  // (Volatile: the compiler may drop a malloc whose block is only freed.)
  void* volatile probe = std::malloc(16 << 20);
  std::free(probe);
  mallopt(M_TOP_PAD, 128 << 10);
  auto* const end = static_cast<char*>(sbrk(0));
  if (old_end == reinterpret_cast<char*>(-1) || end <= old_end) return;
  const uintptr_t begin_huge =
      (reinterpret_cast<uintptr_t>(old_end) + kSmallFirst + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end_huge = reinterpret_cast<uintptr_t>(end) & ~(kHuge - 1);
  if (end_huge <= begin_huge) return;
  madvise(reinterpret_cast<void*>(begin_huge), end_huge - begin_huge, MADV_HUGEPAGE);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kReserve));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Growing texts and arrays free and take large blocks turn after turn. By default glibc maps
  // each such block afresh and hands the heap's free top back after every free, so the pages
  // fault in again each time; keep blocks under 32 MiB in the heap and up to 64 MiB of free top.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  ReserveHugeHeap();
#endif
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
