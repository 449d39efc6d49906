#include "image/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "image/codec.h"
#include "image/test_pictures.h"

namespace tavik::image {
namespace {

using namespace std::chrono_literals;

TEST(Budget, WaitsBoundedThenFailsAndGivesBackOnDrop) {
  Budget budget(100, 0ms);
  auto a = budget.Acquire(60);
  ASSERT_TRUE(a.ok());
  auto b = budget.Acquire(50);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(),
            "goruntu bellegi dolu: 50 bayt gerekiyor, 60 / 100 bayt baska goruntulerde");
  auto too_big = budget.Acquire(101);
  EXPECT_EQ(too_big.error().Message(),
            "goruntu 101 bayt bellek ister, en fazla 100 bayt ayrilabilir");
  a->ShrinkTo(10);
  EXPECT_EQ(budget.InUse(), 10);
  {
    auto c = budget.Acquire(90);
    ASSERT_TRUE(c.ok());
    Lease moved = std::move(c).value();
    EXPECT_EQ(budget.InUse(), 100);
  }
  EXPECT_EQ(budget.InUse(), 10);
  EXPECT_EQ(budget.Peak(), 100);
}

// One client may hold half the budget: its own pictures wait for each other, while another
// client (or a script outside a request) still finds room.
TEST(Budget, OneClientHoldsAtMostHalf) {
  Budget budget(100, 0ms);
  EXPECT_EQ(budget.Acquire(51, {}, "10.0.0.1").error().Message(),
            "goruntu 51 bayt bellek ister, bir istemci en fazla 50 bayt ayirabilir");
  auto a = budget.Acquire(30, {}, "10.0.0.1");
  ASSERT_TRUE(a.ok());
  auto again = budget.Acquire(30, {}, "10.0.0.1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(),
            "goruntu bellegi dolu: 30 bayt gerekiyor, bu istemci 30 / 50 bayt tutuyor");
  auto b = budget.Acquire(50, {}, "10.0.0.2");
  ASSERT_TRUE(b.ok());
  auto none = budget.Acquire(20, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(budget.HeldBy("10.0.0.1"), 30);
  a->ShrinkTo(10);
  EXPECT_EQ(budget.HeldBy("10.0.0.1"), 10);
  { Lease moved = std::move(a).value(); }
  EXPECT_EQ(budget.HeldBy("10.0.0.1"), 0);
  EXPECT_EQ(budget.InUse(), 70);
  EXPECT_TRUE(budget.Acquire(30, {}, "10.0.0.1").ok());
}

TEST(Budget, AStopEndsTheWait) {
  Budget budget(100, std::chrono::hours(1));
  auto held = budget.Acquire(100);
  ASSERT_TRUE(held.ok());
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  auto r = budget.Acquire(1, stop.get_token());
  EXPECT_FALSE(r.ok());
}

// Eight requests decode a picture bomb each at once; two fit in the budget. Each holds its
// picture until the other six have had to wait, so the budget is tested under full pressure;
// the peak is the budget's own account of every pixel buffer and decoder work area.
TEST(Budget, EightConcurrentBombsStayWithinIt) {
  // 1000 x 1000 at 16-bit RGBA: 8 MB from 8 KB.
  const std::string bomb = testing::ZeroPng(1000, 1000, 6, 16, 1000);
  constexpr int kThreads = 8, kFit = 2;
  struct Run {
    std::chrono::milliseconds wait;
    int want_ok;
  } runs[] = {{60s, kThreads}, {0ms, kFit}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.wait.count());
    Budget budget(20 << 20, run.wait);
    std::atomic<int> ok{0}, full{0};
    std::atomic<int64_t> charged{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
          Limits limits;
          limits.budget = &budget;
          auto d = Decode(bomb, limits);
          if (!d.ok()) {
            if (d.error().Message().starts_with("goruntu bellegi dolu")) ++full;
            return;
          }
          ++ok;
          charged = d->raster.charged();
          // Hold the picture until every other request has met a full budget (bounded, so
          // a budget that never refuses shows as a peak past its limit, not as a hang). Without
          // a wait, hold until the others have given up: a request counted as waiting still
          // gets the memory if a picture is freed before its deadline check.
          const auto met_full = [&] {
            return run.wait == 0ms ? full.load() >= kThreads - kFit
                                   : budget.Waits() >= kThreads - kFit;
          };
          const auto until = std::chrono::steady_clock::now() + 10s;
          while (!met_full() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
          }
        });
      }
    }
    EXPECT_EQ(ok, run.want_ok);
    EXPECT_EQ(full, kThreads - run.want_ok);
    EXPECT_EQ(charged, 8'000'000);
    EXPECT_LE(budget.Peak(), budget.limit());
    EXPECT_GE(budget.Peak(), kFit * charged);
    EXPECT_EQ(budget.InUse(), 0);
  }
}

}  // namespace
}  // namespace tavik::image
