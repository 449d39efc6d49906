// The program's operator new and delete: small blocks freed by a thread wait in that thread's
// own lists for its next allocation of the same size class. A served request builds and drops
// thousands of small objects; glibc keeps only seven free blocks per size and thread, so every
// request's burst went through the locked arena bins and their consolidation. Everything stays
// malloc's memory: a block may be freed by any thread, and by free() itself.
// Sanitizer builds keep the runtime's own operators, which must see every allocation.

#include "alloc_cache.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kGrain = 16;
// Larger blocks go straight to malloc.
constexpr size_t kLargest = 1024;
constexpr size_t kClasses = kLargest / kGrain + 1;
// Per class, the free blocks kept: many of the smallest, fewer of the larger ones.
constexpr size_t kClassBytes = 32 << 10;
constexpr size_t kClassCountMax = 512;
// All classes together, per thread.
constexpr size_t kThreadBytes = 1 << 20;

struct FreeBlock {
  FreeBlock* next;
};

constexpr size_t CountLimitOf(size_t cls) {
  const size_t n = kClassBytes / (cls * kGrain);
  return n < kClassCountMax ? n : kClassCountMax;
}

// CountLimitOf by class, looked up rather than divided out on every free.
struct CountLimits {
  unsigned short of[kClasses] = {};
  constexpr CountLimits() {
    for (size_t c = 1; c < kClasses; ++c) of[c] = static_cast<unsigned short>(CountLimitOf(c));
  }
};
constexpr CountLimits kCountLimits;

constexpr size_t CountLimit(size_t cls) { return kCountLimits.of[cls]; }

// One thread's free lists. Class c holds blocks of at least c * kGrain usable bytes.
struct ThreadLists {
  FreeBlock* head[kClasses] = {};
  unsigned short count[kClasses] = {};
  size_t bytes = 0;
  bool gone = false;  // destroyed at thread exit: later frees go straight to free()

  ~ThreadLists() {
    gone = true;
    FreeAll();
  }
  void FreeAll() {
    for (size_t c = 1; c < kClasses; ++c) {
      while (FreeBlock* b = head[c]) {
        head[c] = b->next;
        std::free(b);
      }
      count[c] = 0;
    }
    bytes = 0;
  }
};

thread_local ThreadLists lists;

void* AllocateSlow(size_t n) {
  while (true) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* Allocate(size_t n) {
  if (n > kLargest) return AllocateSlow(n);
  const size_t cls = n == 0 ? 1 : (n + kGrain - 1) / kGrain;
  ThreadLists& l = lists;
  if (FreeBlock* b = l.head[cls]) {
    l.head[cls] = b->next;
    --l.count[cls];
    l.bytes -= cls * kGrain;
    return b;
  }
  // The whole class size, so that the block can serve any request of its class later.
  return AllocateSlow(cls * kGrain);
}

// Keeps a block of at least cls * kGrain usable bytes for the next allocation of its class.
void Keep(void* p, size_t cls) {
  ThreadLists& l = lists;
  if (cls == 0 || cls >= kClasses || l.gone || l.count[cls] >= CountLimit(cls) ||
      l.bytes + cls * kGrain > kThreadBytes) {
    std::free(p);
    return;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = l.head[cls];
  l.head[cls] = b;
  ++l.count[cls];
  l.bytes += cls * kGrain;
}

void Release(void* p) {
  if (p == nullptr) return;
  // By what malloc gave, not by what was asked: a block from any allocator of this heap fits.
  Keep(p, malloc_usable_size(p) / kGrain);
}

// A block freed with the size it was allocated with: it came from that size's class list or was
// made with the class's whole size, so the class is known without asking malloc.
void ReleaseSized(void* p, size_t n) {
  if (p == nullptr) return;
  if (n > kLargest) {
    std::free(p);
    return;
  }
  Keep(p, n == 0 ? 1 : (n + kGrain - 1) / kGrain);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t n) noexcept { ReleaseSized(p, n); }
void operator delete[](void* p, size_t n) noexcept { ReleaseSized(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace tavik {

void ReleaseThreadFreeBlocks() { lists.FreeAll(); }
size_t ThreadFreeBytes() { return lists.bytes; }

}  // namespace tavik

#else

namespace tavik {

void ReleaseThreadFreeBlocks() {}
size_t ThreadFreeBytes() { return 0; }

}  // namespace tavik

#endif
