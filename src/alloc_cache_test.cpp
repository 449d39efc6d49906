#include "alloc_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <vector>

namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// Some tests free malloc's blocks through the operators on purpose, as a loaded module's do.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

constexpr size_t kGrain = 16;
constexpr size_t kLargest = 8192;
constexpr size_t kThreadBytes = 1 << 20;

size_t ClassOf(size_t n) { return n == 0 ? 1 : (n + kGrain - 1) / kGrain; }
size_t LimitOf(size_t cls) { return std::min<size_t>(512, (32 << 10) / (cls * kGrain)); }

// What the cache should keep, followed free by free: per class a count under its limit, all
// together under the thread's byte limit.
struct Model {
  std::vector<size_t> count = std::vector<size_t>(kLargest / kGrain + 1);
  size_t bytes = 0;
  void Free(size_t cls) {
    if (cls == 0 || cls >= count.size() || count[cls] >= LimitOf(cls) ||
        bytes + cls * kGrain > kThreadBytes) {
      return;
    }
    ++count[cls];
    bytes += cls * kGrain;
  }
  void Allocate(size_t cls) {
    if (cls < count.size() && count[cls] > 0) {
      --count[cls];
      bytes -= cls * kGrain;
    }
  }
};

struct Block {
  void* p;
  size_t n;
  bool sized;
};

// Random allocations and frees, sized and unsized, against the model: every block has room for
// what was asked and never lands in a class whose blocks are smaller, and the bytes kept match.
TEST(AllocCache, RandomTrafficMatchesPlainModel) {
  for (uint32_t seed : {1u, 2u, 3u, 77u}) {
    SCOPED_TRACE(seed);
    std::thread([seed] {
      std::mt19937 rng(seed);
      Model model;
      std::vector<Block> live;
      live.reserve(200000);  // the test's own frees stay out of the count
      tavik::ReleaseThreadFreeBlocks();
      ASSERT_EQ(tavik::ThreadFreeBytes(), 0u);
      for (int step = 0; step < 60000; ++step) {
        // Mostly small sizes, some past the largest class, and bursts of frees to reach limits.
        const bool alloc = live.empty() || (rng() % 100) < (step % 8000 < 5000 ? 60 : 30);
        if (alloc) {
          const size_t n = rng() % 10 == 0 ? rng() % 3000 : rng() % 200;
          // Now and then a burst of one size, whose frees later reach the class's and the
          // thread's limits.
          const int times = rng() % 1000 == 0 ? 1500 : 1;
          for (int t = 0; t < times; ++t) {
            void* p = ::operator new(n);
            ASSERT_GE(malloc_usable_size(p), n);
            std::memset(p, 0xab, n);
            if (n <= kLargest) model.Allocate(ClassOf(n));
            live.push_back({p, n, rng() % 3 != 0});
          }
        } else {
          const size_t i = rng() % live.size();
          const Block b = live[i];
          live[i] = live.back();
          live.pop_back();
          // A sized free of size 0 goes back to malloc.
          const size_t cls = b.sized ? (b.n <= kLargest && b.n > 0 ? ClassOf(b.n) : 0)
                                     : malloc_usable_size(b.p) / kGrain;
          if (b.sized) {
            ::operator delete(b.p, b.n);
          } else {
            ::operator delete(b.p);
          }
          model.Free(cls);
        }
        ASSERT_EQ(tavik::ThreadFreeBytes(), model.bytes) << "step " << step;
      }
      for (const Block& b : live) ::operator delete(b.p);
      tavik::ReleaseThreadFreeBlocks();
      EXPECT_EQ(tavik::ThreadFreeBytes(), 0u);
    }).join();
  }
}

// Every class filled past its limit, largest first, so that the thread's limit is reached too.
TEST(AllocCache, FullClassesAgainstPlainModel) {
  std::thread([] {
    Model model;
    std::vector<void*> blocks;
    blocks.reserve(1024);
    tavik::ReleaseThreadFreeBlocks();
    for (size_t cls = kLargest / kGrain; cls >= 1; --cls) {
      const size_t n = cls * kGrain - (cls % 3);  // not always a whole class
      for (size_t i = 0; i < LimitOf(cls) + 5; ++i) blocks.push_back(::operator new(n));
      for (size_t i = 0; i < blocks.size(); ++i) {
        const size_t freed_cls = i % 2 ? ClassOf(n) : malloc_usable_size(blocks[i]) / kGrain;
        if (i % 2) {
          ::operator delete(blocks[i], n);
        } else {
          ::operator delete(blocks[i]);
        }
        model.Free(freed_cls);
      }
      blocks.clear();
      ASSERT_EQ(tavik::ThreadFreeBytes(), model.bytes) << "class " << cls;
    }
    EXPECT_GT(model.bytes + kLargest, kThreadBytes);
  }).join();
}

// A freed block comes back for the next allocation of its class only.
TEST(AllocCache, FreedBlockServesItsClass) {
  std::thread([] {
    for (size_t n : {size_t{1}, size_t{16}, size_t{17}, size_t{100}, size_t{1024}, size_t{5000},
                     size_t{8192}}) {
      SCOPED_TRACE(n);
      void* p = ::operator new(n);
      ::operator delete(p, n);
      void* bigger = ::operator new(n + kGrain);
      EXPECT_NE(bigger, p);
      void* same = ::operator new(n);
      EXPECT_EQ(same, p);
      ::operator delete(same, n);
      ::operator delete(bigger, n + kGrain);
    }
  }).join();
}

// A block from plain malloc (a loaded module's std::string) freed with its size by the program
// is never handed out for a larger request of its class than it holds.
TEST(AllocCache, ForeignBlocksNeverServeMoreThanTheyHold) {
  std::thread([] {
    for (size_t n : {size_t{17}, size_t{65}, size_t{100}, size_t{1000}}) {
      SCOPED_TRACE(n);
      void* foreign = std::malloc(n);
      ::operator delete(foreign, n);
      const size_t want = (n + kGrain - 1) / kGrain * kGrain;
      void* p = ::operator new(want);
      EXPECT_GE(malloc_usable_size(p), want);
      ::operator delete(p, want);
    }
  }).join();
}

// A block freed without its size is kept in the class of what malloc says it holds, read from
// the block's own size word: every size malloc hands out, and a block mapped on its own, which
// goes back to free().
TEST(AllocCache, UnsizedFreeKeepsBlockByWhatMallocHolds) {
  std::thread([] {
    tavik::ReleaseThreadFreeBlocks();
    for (size_t n = 1; n <= kLargest + 64; ++n) {
      void* p = std::malloc(n);
      const size_t cls = malloc_usable_size(p) / kGrain;
      ::operator delete(p);
      if (cls * kGrain > kLargest) {
        EXPECT_EQ(tavik::ThreadFreeBytes(), 0u) << n;
        continue;
      }
      EXPECT_EQ(tavik::ThreadFreeBytes(), cls * kGrain) << n;
      void* again = ::operator new(cls * kGrain);
      EXPECT_EQ(again, p) << n;
      std::free(again);
    }
    void* mapped = std::malloc(size_t{64} << 20);  // past the largest mapping threshold
    ::operator delete(mapped);
    EXPECT_EQ(tavik::ThreadFreeBytes(), 0u);
  }).join();
}

// Notes, from a thread-local destroyed after the cache's exit hook, what the cache keeps then.
struct AfterHook {
  size_t* seen;
  ~AfterHook() {
    // Frees now go straight to malloc: nothing is kept for a thread that is gone.
    void* p = ::operator new(32);
    ::operator delete(p, 32);
    *seen = tavik::ThreadFreeBytes();
  }
};

TEST(AllocCache, ThreadExitGivesBlocksBack) {
  size_t kept_before = 0, kept_after = 99;
  std::thread([&] {
    // Constructed before the cache's hook is set up by the first free, so destroyed after it.
    thread_local AfterHook after{&kept_after};
    (void)after;
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 100; ++i) blocks.push_back(std::make_unique<char[]>(48));
    blocks.clear();
    kept_before = tavik::ThreadFreeBytes();
  }).join();
  EXPECT_GE(kept_before, size_t{100} * 48);
  EXPECT_EQ(kept_after, 0u);
}

// How many pages of [begin, end) are resident.
size_t ResidentPages(uintptr_t begin, uintptr_t end) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  begin = (begin + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  // Not from the heap: a block made now would sit between the freed ones and the arena's top.
  static unsigned char in[4096];
  const size_t n = (end - begin) / page;
  EXPECT_LE(n, sizeof in);
  EXPECT_EQ(mincore(reinterpret_cast<void*>(begin), end - begin, in), 0);
  return size_t(std::count_if(in, in + n, [](unsigned char c) { return c & 1; }));
}

// Blocks freed into a thread arena's top stay resident, with the program's malloc settings
// (main.cpp), until the thread gives its memory back.
TEST(AllocCache, ReleaseGivesBackTheArenaTop) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  std::thread([] {
    tavik::ReleaseThreadFreeBlocks();
    constexpr size_t kBlock = 64 << 10, kCount = 48;
    std::vector<void*> blocks;
    blocks.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 1, kBlock);
    }
    const auto [lo, hi] = std::minmax_element(blocks.begin(), blocks.end());
    const uintptr_t begin = reinterpret_cast<uintptr_t>(*lo);
    const uintptr_t end = reinterpret_cast<uintptr_t>(*hi) + kBlock;
    ASSERT_LT(end - begin, 2 * kBlock * kCount);  // side by side, as a fresh top gives them
    const size_t pages = ResidentPages(begin, end);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    EXPECT_GT(ResidentPages(begin, end), pages * 9 / 10);  // freed, but still resident
    tavik::ReleaseThreadFreeBlocks();
    EXPECT_LT(ResidentPages(begin, end), pages / 10);
  }).join();
}

#else

TEST(AllocCache, OffUnderSanitizers) { EXPECT_EQ(tavik::ThreadFreeBytes(), 0u); }

#endif

}  // namespace
