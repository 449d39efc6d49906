#include "base/thread_caches.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>

#include "alloc_cache.h"

namespace tavik::base {

namespace {

// Filled by static initializers, before any thread could release: a fixed array needs no lock
// and no initialization order.
constexpr size_t kMaxCaches = 32;
std::array<std::atomic<void (*)()>, kMaxCaches> caches{};
std::atomic<size_t> cache_count{0};

}  // namespace

void AddThreadCache(void (*release_mine)()) {
  const size_t i = cache_count.fetch_add(1);
  if (i < kMaxCaches) caches[i].store(release_mine, std::memory_order_release);
}

void ReleaseThreadCaches() {
  const size_t n = cache_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n && i < kMaxCaches; ++i) {
    if (auto* release = caches[i].load(std::memory_order_acquire)) release();
  }
}

uintptr_t StackLow() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return rc == 0 ? reinterpret_cast<uintptr_t>(addr) : 0;
}

[[gnu::noinline]] void ReleaseStackBelow(uintptr_t stack_low, size_t margin) {
  if (stack_low == 0) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t begin = (stack_low + page - 1) & ~(page - 1);
  if (here < begin + margin) return;
  const uintptr_t end = (here - margin) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void ReleaseWhileWaiting() {
  if (&ReleaseThreadFreeBlocks != nullptr) ReleaseThreadFreeBlocks();
  // Found once per thread: for the main thread it means reading /proc/self/maps.
  thread_local const uintptr_t low = StackLow();
  // Room for the frames of the wait that follows, which would fault straight back in.
  ReleaseStackBelow(low, 4 << 10);
}

}  // namespace tavik::base
