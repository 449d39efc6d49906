#include "kovra/kovra/memo_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kovra {
namespace {

// Threads that take turns reading on one processor share one memo: under load, spare threads
// come and go, and a memo for each would be left holding the pages of its last read.
TEST(MemoPool, ThreadsTakingTurnsOnOneProcessorShareOneMemo) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  MemoPool pool;
  pool.Init(0);
  constexpr int kThreads = 24;
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  std::vector<std::thread> threads;
  // All alive at once, so that no two have the same id.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      EXPECT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return turn == i; });
      {
        MemoPool::Lease lease = pool.Take();
        EXPECT_NE(lease.get(), nullptr);
      }
      ++turn;
      cv.notify_all();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.Made(), 1u);
}

// Reads running at once each get a memo of their own, up to the slots there are.
TEST(MemoPool, ReadsAtOnceGetMemosOfTheirOwn) {
  MemoPool pool;
  pool.Init(0);
  std::vector<MemoPool::Lease> leases;
  for (int i = 0; i < 16; ++i) {
    leases.push_back(pool.Take());
    ASSERT_NE(leases.back().get(), nullptr);
    for (int j = 0; j < i; ++j) EXPECT_NE(leases[j].get(), leases.back().get());
  }
  EXPECT_EQ(pool.Take().get(), nullptr);  // every slot taken: a read goes without
  leases.clear();
  EXPECT_NE(pool.Take().get(), nullptr);
}

}  // namespace
}  // namespace kovra
