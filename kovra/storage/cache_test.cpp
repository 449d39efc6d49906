#include "kovra/storage/cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>

namespace kovra::storage {
namespace {

// The cache's rules written the plain way: recency lists of pages and of evicted keys,
// searched from the front.
class ModelCache {
 public:
  explicit ModelCache(size_t capacity)
      : max_(capacity),
        target_(int64_t(std::min(capacity, PageCache::kStartPages)) * PageCache::kShrinkDiv),
        min_(target_) {}
  PageRef Get(uint32_t f, PageID p, bool touch) {
    for (auto it = lru_.begin(); it != lru_.end(); ++it) {
      if (it->f == f && it->p == p) {
        PageRef b = it->buf;
        if (touch) lru_.splice(lru_.begin(), lru_, it);
        return b;
      }
    }
    if (touch && EraseGhost(f, p)) Grow();
    return nullptr;
  }
  void Put(uint32_t f, PageID p, PageRef b, bool read) {
    if (max_ == 0) return;
    for (auto it = lru_.begin(); it != lru_.end(); ++it) {
      if (it->f == f && it->p == p) {
        it->buf = std::move(b);
        lru_.splice(lru_.begin(), lru_, it);
        return;
      }
    }
    EraseGhost(f, p);
    while (!lru_.empty() && int64_t(lru_.size()) >= target_ / PageCache::kShrinkDiv) {
      ghosts_.push_front({lru_.back().f, lru_.back().p, nullptr});
      lru_.pop_back();
      if (!read) target_ = std::max(min_, target_ - 1);
      if (ghosts_.size() > max_) ghosts_.pop_back();
    }
    lru_.push_front({f, p, std::move(b)});
  }
  void Erase(uint32_t f, PageID p) {
    lru_.remove_if([&](const E& e) { return e.f == f && e.p == p; });
    EraseGhost(f, p);
  }
  void EraseFile(uint32_t f) {
    lru_.remove_if([&](const E& e) { return e.f == f; });
    ghosts_.remove_if([&](const E& e) { return e.f == f; });
  }
  size_t size() const { return lru_.size(); }
  size_t ghosts() const { return ghosts_.size(); }
  size_t capacity() const { return size_t(target_ / PageCache::kShrinkDiv); }

 private:
  struct E {
    uint32_t f;
    PageID p;
    PageRef buf;
  };
  void Grow() {
    target_ = std::min<int64_t>(int64_t(max_) * PageCache::kShrinkDiv,
                                target_ + PageCache::kGrowPages * PageCache::kShrinkDiv);
  }
  bool EraseGhost(uint32_t f, PageID p) {
    for (auto it = ghosts_.begin(); it != ghosts_.end(); ++it) {
      if (it->f == f && it->p == p) {
        ghosts_.erase(it);
        return true;
      }
    }
    return false;
  }
  size_t max_;
  int64_t target_, min_;
  std::list<E> lru_, ghosts_;
};

// Random work over few files, so that keys collide in the table, entries are evicted, turned
// into ghosts, found again and removed from the middle of probe runs, and freed entries are
// reused; the larger cases make the cache grow from its start and shrink back.
TEST(PageCache, AgreesWithPlainLists) {
  struct Case {
    size_t capacity;
    PageID pages;  // per file
  } cases[] = {{0, 90}, {1, 90}, {3, 90}, {17, 90}, {200, 90}, {300, 120}, {700, 400}};
  for (const Case& c : cases) {
    std::mt19937 rng(uint32_t(c.capacity) + 7);
    PageCache cache{int64_t(c.capacity)};
    ModelCache model(c.capacity);
    uint64_t hits = 0, misses = 0;
    size_t grew = 0;
    for (int step = 0; step < 30000; ++step) {
      const uint32_t f = rng() % 4;
      // Now and then only a few pages of each file, so that ghosts are hit and the cache grows.
      const PageID p = rng() % ((step / 5000) % 2 ? c.pages : c.pages / 4 + 1);
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
          PageRef want = model.Get(f, p, true);
          (want ? hits : misses)++;
          ASSERT_EQ(cache.Get(f, p), want) << c.capacity << " step " << step;
          break;
        }
        case 3:
          ASSERT_EQ(cache.Peek(f, p), model.Get(f, p, false)) << c.capacity << " step " << step;
          break;
        case 4:
          cache.Erase(f, p);
          model.Erase(f, p);
          break;
        case 5:
          if (rng() % 20 == 0) {
            cache.EraseFile(f);
            model.EraseFile(f);
          }
          break;
        default: {
          auto buf = std::make_shared<const Bytes>(1, uint8_t(step));
          const bool read = rng() % 2;
          cache.Put(f, p, buf, read);
          model.Put(f, p, buf, read);
        }
      }
      ASSERT_EQ(cache.size(), model.size()) << c.capacity << " step " << step;
      ASSERT_EQ(cache.ghosts(), model.ghosts()) << c.capacity << " step " << step;
      ASSERT_EQ(cache.capacity(), model.capacity()) << c.capacity << " step " << step;
      ASSERT_EQ(cache.capacity_now(), cache.capacity()) << c.capacity << " step " << step;
      ASSERT_LE(cache.size(), c.capacity);
      grew = std::max(grew, cache.capacity());
    }
    EXPECT_EQ(cache.hits(), hits);
    EXPECT_EQ(cache.misses(), misses);
    if (c.capacity > PageCache::kStartPages) {
      EXPECT_GT(grew, PageCache::kStartPages) << c.capacity;
    }
  }
}

// Reads as the store does them: a miss is read and put.
bool Read(PageCache& cache, PageID p) {
  if (cache.Get(0, p)) return true;
  cache.Put(0, p, std::make_shared<const Bytes>(1, uint8_t(p)), /*read=*/true);
  return false;
}

// A cache that starts small but keeps being asked again for what it evicted ends up with the
// hit rate of a cache of the configured size: a loop over a set larger than the start, random
// reads of one, and random reads of a set larger than the configured size (which fills it).
TEST(PageCache, GrowsToTheHitRateOfItsConfiguredSize) {
  constexpr size_t kMax = 4096;
  struct Case {
    const char* name;
    PageID set;
    bool loop;
    double want;  // the hit rate of a plain LRU cache of kMax pages, less a little
  } cases[] = {
      {"loop over 1,500 pages", 1500, true, 1.0},
      {"random over 3,000 pages", 3000, false, 0.99},
      {"random over 20,000 pages", 20000, false, 0.19},
  };
  for (const Case& c : cases) {
    PageCache cache{kMax};
    std::mt19937 rng(5);
    auto next = [&, i = PageID(0)]() mutable { return c.loop ? i++ % c.set : rng() % c.set; };
    for (int i = 0; i < 60000; ++i) {
      Read(cache, next());
      ASSERT_LE(cache.size(), kMax);
    }
    size_t hits = 0;
    constexpr size_t kReads = 20000;
    for (size_t i = 0; i < kReads; ++i) hits += Read(cache, next());
    EXPECT_GE(double(hits) / kReads, c.want) << c.name;
    // Near the configured size, evictions take back a little of what ghosts gave.
    EXPECT_GE(cache.capacity(), std::min<size_t>(kMax * 63 / 64, c.set)) << c.name;
  }
}

// Random reads whose pages are read again above the cache (the readers' shared pages serve
// most of them, so the cache sees few ghosts hit) keep a cache that once grew: only evictions
// for written pages take it back. Reads that never come back do not grow it.
TEST(PageCache, ReadMissesDoNotShrinkIt) {
  constexpr size_t kMax = 4096;
  PageCache cache{kMax};
  std::mt19937 rng(9);
  for (int i = 0; i < 50000; ++i) Read(cache, rng() % 6000);
  ASSERT_EQ(cache.capacity(), kMax);
  // Misses over a set a hundred times the cache, each page read once: none is a ghost hit.
  for (PageID p = 0; p < 400000; ++p) Read(cache, 1000000 + p);
  EXPECT_EQ(cache.capacity(), kMax);
  // And the same misses on a fresh cache leave it at its start.
  PageCache fresh{kMax};
  for (PageID p = 0; p < 400000; ++p) Read(fresh, 1000000 + p);
  EXPECT_EQ(fresh.capacity(), PageCache::kStartPages);
}

// A store that only appends: every commit rewrites the last page of the tree and a few upper
// pages, every read reads those and the page before the last; a new last page every few
// commits. Pages left behind are never read again, so the cache stays at its start however
// many there are; after a burst of reads had grown it, the appends shrink it back.
TEST(PageCache, StaysSmallWhenEvictedPagesAreNotReadAgain) {
  constexpr size_t kMax = 4096;
  for (bool burst : {false, true}) {
    PageCache cache{kMax};
    if (burst) {
      std::mt19937 rng(3);
      for (int i = 0; i < 50000; ++i) Read(cache, 100000 + rng() % 8000);
      ASSERT_GE(cache.capacity(), kMax * 63 / 64);
    }
    size_t hits = 0, reads = 0;
    PageID last = 10;
    cache.Put(0, last, std::make_shared<const Bytes>(1, 0));
    for (int commit = 0; commit < 200000; ++commit) {
      if (commit % 2 == 0) ++last;
      for (PageID p : {PageID(0), PageID(1), PageID(2), last}) {
        cache.Put(0, p, std::make_shared<const Bytes>(1, uint8_t(commit)));
      }
      for (PageID p : {PageID(0), PageID(1), PageID(2), last - 1, last}) {
        hits += Read(cache, p);
        ++reads;
      }
      if (!burst) {
        ASSERT_LE(cache.size(), PageCache::kStartPages) << commit;
      }
    }
    EXPECT_EQ(cache.capacity(), PageCache::kStartPages) << burst;
    EXPECT_EQ(hits, reads) << burst;
  }
}

// The cache's bookkeeping is made with it: the evictions of an appending store fill the ghosts
// over minutes, and they allocate nothing meanwhile, so a server's memory does not grow with
// them long after it started.
TEST(PageCache, HandsBackOnlyEvictedBuffersNothingElseHolds) {
  PageCache c(4);
  std::vector<const Bytes*> made;
  for (PageID p = 0; p < 4; ++p) {
    auto b = std::make_shared<Bytes>(4096, uint8_t(p));
    made.push_back(b.get());
    c.Put(0, p, std::move(b), /*read=*/true);
  }
  EXPECT_EQ(c.TakeSpare(4096), nullptr);
  // A reader still holds page 0 when it is evicted: its buffer must not be filled again.
  const PageRef held = c.Peek(0, 0);
  c.Put(0, 4, std::make_shared<Bytes>(4096), true);
  EXPECT_EQ(c.TakeSpare(4096), nullptr);
  // Page 1's buffer is held by nothing: it comes back once, as it was.
  c.Put(0, 5, std::make_shared<Bytes>(4096), true);
  auto spare = c.TakeSpare(4096);
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(spare.get(), made[1]);
  EXPECT_EQ(c.TakeSpare(4096), nullptr);
  // One of another size is not handed out for this one.
  c.Put(0, 6, std::make_shared<Bytes>(4096), true);
  EXPECT_EQ(c.TakeSpare(8192), nullptr);
  EXPECT_EQ(c.TakeSpare(4096), nullptr);
  // Erased pages give theirs back too.
  c.Erase(0, 3);
  EXPECT_EQ(c.TakeSpare(4096).get(), made[3]);
  EXPECT_EQ(*held, Bytes(4096, 0));
}

TEST(PageCache, GhostsFillWithoutAllocating) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep malloc's counts";
#else
  constexpr size_t kMax = 4096;
  PageCache cache{kMax};
  const auto buf = std::make_shared<const Bytes>(1, 0);
  for (PageID p = 0; p < PageCache::kStartPages; ++p) cache.Put(0, p, buf);
  const size_t before = mallinfo2().uordblks;
  for (PageID p = PageCache::kStartPages; p < 3 * kMax; ++p) cache.Put(0, p, buf);
  EXPECT_EQ(cache.ghosts(), kMax);
  EXPECT_LT(mallinfo2().uordblks - before, 1024u);
#endif
}

}  // namespace
}  // namespace kovra::storage
