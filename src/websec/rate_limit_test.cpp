/*
 * Tests the in-memory store, the key format and the reading of integers from replies. The window
 * and sweep tests pass made-up times to IncrAt, so they need no sleeping; the concurrency test
 * uses the real clock.
 */
#include "websec/rate_limit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/heap.h"

namespace tavik::websec {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = MemoryRateStore::Clock;

// The window opens at t0 and closes at t0 + 10 s. A request at 9 s leaves 1 s, one at exactly 10 s
// is still the third, and one a millisecond later starts again at 1.
TEST(RateLimitTest, MemoryWindowStartsAtTheFirstRequest) {
  MemoryRateStore store;
  const Clock::time_point t0 = Clock::now();
  RateCount a = store.IncrAt("k", seconds(10), t0);
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.left, seconds(10));
  RateCount b = store.IncrAt("k", seconds(10), t0 + seconds(9));
  EXPECT_EQ(b.count, 2);
  EXPECT_EQ(b.left, seconds(1));  // later requests do not extend the window
  EXPECT_EQ(store.IncrAt("other", seconds(10), t0 + seconds(9)).count, 1);
  EXPECT_EQ(store.IncrAt("k", seconds(10), t0 + seconds(10)).count, 3);  // the last instant
  RateCount fresh = store.IncrAt("k", seconds(10), t0 + seconds(10) + milliseconds(1));
  EXPECT_EQ(fresh.count, 1);
  EXPECT_EQ(fresh.left, seconds(10));
}

TEST(RateLimitTest, MemoryStoreSweepsExpiredWindows) {
  MemoryRateStore store;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 5000; ++i) store.IncrAt(std::to_string(i) + "c", seconds(1), t0);
  EXPECT_EQ(store.Size(), 5000u);
  // Every shard sweeps on its first increment after a minute; keys of a later wave stay.
  const Clock::time_point later = t0 + seconds(61);
  // The first wave expired at t0 + 1 s, and 61 s exceeds the sweep interval. With 5000 keys over
  // 64 shards, about 78 each, every shard should see a key of this wave; a shard without one would
  // keep its old entries and raise the size.
  for (int i = 0; i < 5000; ++i) store.IncrAt(std::to_string(i) + "d", seconds(600), later);
  EXPECT_EQ(store.Size(), 5000u);
}

TEST(RateLimitTest, ConcurrentIncrementsAreAllCounted) {
  MemoryRateStore store;
  constexpr int kThreads = 8, kEach = 2000;
  {
    // The inner block ends the life of the jthreads, which join on destruction, so all increments
    // are done before the counts are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        for (int i = 0; i < kEach; ++i) {
          store.IncrAt("shared", seconds(60), Clock::now());
          store.IncrAt(std::to_string(t) + "own", seconds(60), Clock::now());
        }
      });
    }
  }
  // The check itself adds one: 8 * 2000 + 1 = 16001 here, and 2001 for a thread's own key.
  EXPECT_EQ(store.IncrAt("shared", seconds(60), Clock::now()).count, kThreads * kEach + 1);
  EXPECT_EQ(store.IncrAt("3own", seconds(60), Clock::now()).count, kEach + 1);
}

// Floats are cut toward zero, so -2.9 gives -2 and not -3. A boolean is not converted: true reads
// as 0.
TEST(RateLimitTest, KeysAndIntegersFromReplies) {
  RateLimitConfig c;
  EXPECT_EQ(c.Key("1.2.3.4"), "tavik:rate:1.2.3.4");
  c.name = "api";
  EXPECT_EQ(c.Key("1.2.3.4"), "tavik:rate:api:1.2.3.4");

  struct Case {
    runtime::Value v;
    int64_t want;
  };
  runtime::Heap heap;
  const runtime::HeapScope scope(&heap);
  const Case cases[] = {
      {runtime::NewInt(42), 42},
      {runtime::Value::Float(-2.9), -2},
      {runtime::Value::Float(1e30), 0},
      {runtime::NewStr(" 17 "), 17},
      {runtime::NewStr("-3"), -3},
      {runtime::NewStr("3x"), 0},
      {runtime::NewStr(""), 0},
      {runtime::Value::Null(), 0},
      {runtime::Value::Bool(true), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IntFrom(c.v), c.want) << c.v.Display();
}

}  // namespace
}  // namespace tavik::websec
