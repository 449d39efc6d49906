#include <malloc.h>
#include <sched.h>

#include <string>
#include <vector>

#include "base/fdstream.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  // Growing texts and arrays free and take large blocks turn after turn. By default glibc maps
  // each such block afresh and hands the heap's free top back after every free, so the pages
  // fault in again each time; keep blocks under 32 MiB in the heap and up to 64 MiB of free top.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // glibc gives each new thread its own arena, up to eight per processor. A server's render
  // pool may add a worker late under load, and that worker's fresh arena stays resident for
  // good; with one arena per processor a late thread shares one already warm. Small blocks come
  // from each thread's own cache (alloc_cache.cpp), so the arenas' locks are seldom contended.
  // The processors this process may run on, as the server counts them: one system call, where
  // counting the online ones reads a file at every start.
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  mallopt(M_ARENA_MAX, cpus > 0 ? cpus : 1);
  // Unbuffered and locked: output reaches log files at once and stays whole across threads.
  tavik::base::FdOStream out(1);
  tavik::base::FdOStream err(2);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tavik::cli::Run(args, out, err);
}
