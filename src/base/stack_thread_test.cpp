/*
 * Checks that a started thread gets at least the stack it asked for, and that moving a handle
 * passes on the one duty to join.
 */
#include "base/stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

namespace tavik::base {
namespace {

TEST(StackThread, RunsWithTheRequestedStack) {
  size_t seen = 0;
  {
    auto t = StackThread::Start(64 << 20, [&] {
      pthread_attr_t attr;
      ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
      pthread_attr_getstacksize(&attr, &seen);
      pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(t.ok());
  }  // joined here
  // The system may report more than was requested, so only a lower bound is checked.
  EXPECT_GE(seen, size_t{64} << 20);
}

TEST(StackThread, MoveKeepsOneOwnerAndJoins) {
  std::atomic<int> runs = 0;
  auto t = StackThread::Start(1 << 20, [&] { ++runs; });
  ASSERT_TRUE(t.ok());
  StackThread a = std::move(*t);
  EXPECT_FALSE(t->joinable());
  EXPECT_TRUE(a.joinable());
  a.join();
  EXPECT_FALSE(a.joinable());
  // join() orders the thread's increment before this read.
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tavik::base
