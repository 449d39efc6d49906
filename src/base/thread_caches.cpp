#include "base/thread_caches.h"

#include <array>
#include <atomic>
#include <cstddef>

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

}  // namespace tavik::base
