#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <thread>

namespace tavik::base {

// Processors this process may run on (its affinity mask, so `taskset` and cgroup pinning count),
// at least 1. One system call; threads safe.
inline size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tavik::base
