#include "kovra/storage/cache.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>

namespace kovra::storage {
namespace {

// The cache's rules written the plain way: a recency list searched from the front.
class ModelCache {
 public:
  explicit ModelCache(size_t capacity) : capacity_(capacity) {}
  PageRef Get(uint32_t f, PageID p, bool touch) {
    for (auto it = lru_.begin(); it != lru_.end(); ++it) {
      if (it->f == f && it->p == p) {
        PageRef b = it->buf;
        if (touch) lru_.splice(lru_.begin(), lru_, it);
        return b;
      }
    }
    return nullptr;
  }
  void Put(uint32_t f, PageID p, PageRef b) {
    if (capacity_ == 0) return;
    if (Get(f, p, true)) {
      lru_.front().buf = std::move(b);
      return;
    }
    lru_.push_front({f, p, std::move(b)});
    if (lru_.size() > capacity_) lru_.pop_back();
  }
  void Erase(uint32_t f, PageID p) {
    lru_.remove_if([&](const E& e) { return e.f == f && e.p == p; });
  }
  void EraseFile(uint32_t f) {
    lru_.remove_if([&](const E& e) { return e.f == f; });
  }
  size_t size() const { return lru_.size(); }

 private:
  struct E {
    uint32_t f;
    PageID p;
    PageRef buf;
  };
  size_t capacity_;
  std::list<E> lru_;
};

// Random work over few files and pages, so that keys collide in the table, entries are evicted
// and removed from the middle of probe runs, and freed entries are reused.
TEST(PageCache, AgreesWithPlainLRU) {
  for (size_t capacity : {0, 1, 3, 17, 200}) {
    std::mt19937 rng(uint32_t(capacity) + 7);
    PageCache cache{int64_t(capacity)};
    ModelCache model(capacity);
    uint64_t hits = 0, misses = 0;
    for (int step = 0; step < 20000; ++step) {
      const uint32_t f = rng() % 4;
      const PageID p = rng() % 90;
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
          PageRef want = model.Get(f, p, true);
          (want ? hits : misses)++;
          ASSERT_EQ(cache.Get(f, p), want) << capacity << " step " << step;
          break;
        }
        case 3:
          ASSERT_EQ(cache.Peek(f, p), model.Get(f, p, false)) << capacity << " step " << step;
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
          cache.Put(f, p, buf);
          model.Put(f, p, buf);
        }
      }
      ASSERT_EQ(cache.size(), model.size()) << capacity << " step " << step;
    }
    EXPECT_EQ(cache.hits(), hits);
    EXPECT_EQ(cache.misses(), misses);
  }
}

}  // namespace
}  // namespace kovra::storage
