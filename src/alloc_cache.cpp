// The program's operator new and delete: small blocks freed by a thread wait in that thread's
// own lists for its next allocation of the same size class. A served request builds and drops
// thousands of small objects; glibc keeps only seven free blocks per size and thread, so every
// request's burst went through the locked arena bins and their consolidation. Everything stays
// malloc's memory: a block may be freed by any thread, and by free() itself.
// Sanitizer builds keep the runtime's own operators, which must see every allocation.

#include "alloc_cache.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kGrain = 16;
// Larger blocks go straight to malloc. A page's answer, its body and the buffers it is written
// from are a few kilobytes each: up to here they are kept too.
constexpr size_t kLargest = 8192;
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

// One thread's free lists: plain data with a constant initial state, so that each call reaches it
// without a thread-local init call. Class c holds blocks of at least c * kGrain usable bytes.
struct ThreadLists {
  FreeBlock* head[kClasses];
  // Blocks each class may still take. All zero until the thread's first free has set up the exit
  // hook, and again once the hook has run: either way a free finds no room and takes the slow path.
  unsigned short room[kClasses];
  size_t bytes_room;  // bytes all classes together may still take
  enum : unsigned char { kFresh, kLive, kGone } state;

  void FreeAll() {
    for (size_t c = 1; c < kClasses; ++c) {
      while (FreeBlock* b = head[c]) {
        head[c] = b->next;
        std::free(b);
      }
      room[c] = state == kLive ? static_cast<unsigned short>(CountLimitOf(c)) : 0;
    }
    bytes_room = state == kLive ? kThreadBytes : 0;
  }
};

constinit thread_local ThreadLists lists{};

// Its destructor runs at thread exit (or at exit() for the main thread) and empties the lists;
// later frees of that thread go straight to free().
struct ExitHook {
  ~ExitHook() {
    lists.state = ThreadLists::kGone;
    lists.FreeAll();
  }
};
thread_local ExitHook exit_hook;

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
    // The next allocation of this class reads that block's link: fetched now, it waits in
    // the cache instead of stalling that call (a request's burst takes many of one size).
    __builtin_prefetch(b->next);
    ++l.room[cls];
    l.bytes_room += cls * kGrain;
    return b;
  }
  // The whole class size, so that the block can serve any request of its class later.
  return AllocateSlow(cls * kGrain);
}

[[gnu::noinline]] void KeepSlow(void* p, size_t cls) {
  ThreadLists& l = lists;
  if (l.state == ThreadLists::kFresh) {
    // Touching the hook registers its destructor for this thread.
    [[maybe_unused]] ExitHook* volatile hook = &exit_hook;
    l.state = ThreadLists::kLive;
    l.FreeAll();  // sets the room
    if (l.room[cls] != 0 && l.bytes_room >= cls * kGrain) {
      auto* b = static_cast<FreeBlock*>(p);
      b->next = l.head[cls];
      l.head[cls] = b;
      --l.room[cls];
      l.bytes_room -= cls * kGrain;
      return;
    }
  }
  std::free(p);
}

// Keeps a block of at least cls * kGrain usable bytes (cls < kClasses) for the next
// allocation of its class.
inline void Keep(void* p, size_t cls) {
  ThreadLists& l = lists;
  if (l.room[cls] == 0 || l.bytes_room < cls * kGrain) [[unlikely]] {
    KeepSlow(p, cls);
    return;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = l.head[cls];
  l.head[cls] = b;
  --l.room[cls];
  l.bytes_room -= cls * kGrain;
}

// What malloc_usable_size gives for a block in use, from the block's own size word alone:
// malloc_usable_size also reads the next block's header to check this one is in use, a second
// cache line on every free. Blocks mapped on their own (bit 2) are never kept: 0 sends them
// to free().
inline size_t UsableSize(const void* p) {
  constexpr size_t kMapped = 2, kFlags = 7;
  const size_t word = static_cast<const size_t*>(p)[-1];
  if ((word & kMapped) != 0) return 0;
  return (word & ~kFlags) - sizeof(size_t);
}

void Release(void* p) {
  if (p == nullptr) return;
  // By what malloc gave, not by what was asked: a block from any allocator of this heap fits.
  const size_t cls = UsableSize(p) / kGrain;
  if (cls == 0 || cls >= kClasses) {
    std::free(p);
    return;
  }
  Keep(p, cls);
}

// A block freed with the size it was allocated with. Ours came from that size's class list or
// were made with the class's whole size; but a loaded module (the remote client) allocates with
// plain malloc, whose block for 65 bytes holds 72, not the class's 80, and the program frees
// what the module put in its strings. So a block too small for its class goes back to free().
void ReleaseSized(void* p, size_t n) {
  if (p == nullptr) return;
  if (n > kLargest) {
    std::free(p);
    return;
  }
  // Size 0 gives class 0, which never has room: such a block goes back to free().
  const size_t cls = (n + kGrain - 1) / kGrain;
  if (UsableSize(p) < cls * kGrain) [[unlikely]] {
    std::free(p);
    return;
  }
  Keep(p, cls);
}

// glibc gives a thread arena's free top back only past M_TRIM_THRESHOLD, which the program keeps
// high (main.cpp), and malloc_trim never does: the pages that a burst's peak left in the top
// stay resident for good, one peak after another. Taking the top as one block, letting its
// pages go and freeing it again returns them; an arena with a larger free block hands out that
// one, whose pages go as well. Neither is touched again until the next allocation that needs it.
void ReleaseArenaTop() {
  constexpr size_t kTop = 4 << 20;  // below M_MMAP_THRESHOLD: from the arena, not a mapping
  void* p = std::malloc(kTop);
  if (p == nullptr) return;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + kTop) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  std::free(p);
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

void ReleaseThreadFreeBlocks() {
  lists.FreeAll();
  ReleaseArenaTop();
}
size_t ThreadFreeBytes() {
  return lists.state == ThreadLists::kLive ? kThreadBytes - lists.bytes_room : 0;
}

}  // namespace tavik

#else

namespace tavik {

void ReleaseThreadFreeBlocks() {}
size_t ThreadFreeBytes() { return 0; }

}  // namespace tavik

#endif
