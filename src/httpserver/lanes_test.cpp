#include "httpserver/lanes.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <alloca.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "alloc_cache.h"
#include "base/thread_caches.h"
#include "base/will_block.h"

namespace tavik::httpserver {
namespace {

using namespace std::chrono_literals;

Lanes::Options OneLane() {
  Lanes::Options o;
  o.lanes = 1;
  o.max_threads = 8;
  o.stack_bytes = size_t{1} << 20;
  return o;
}

// Runs `fn` as a render on the lane, the way a connection does.
template <class Fn>
void PostRender(Lanes& lanes, Fn fn, size_t lane = 0) {
  boost::asio::post(lanes.lane(lane), [&lanes, fn] {
    {
      const Lanes::Render render(lanes);
      fn(render);
    }
  });
}

// Waits for `done` up to a bound no working lane comes near; false when it never came.
bool Within(std::atomic<bool>& done, std::chrono::seconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A render that waits for a later one on its own lane: only a lane given to another thread
// while the first sleeps lets the second run at all.
TEST(Lanes, ABlockedRenderGivesItsLaneAway) {
  Lanes lanes(OneLane());
  ASSERT_TRUE(lanes.Start().ok());
  std::mutex mu;
  std::condition_variable cv;
  bool second_ran = false;
  std::atomic<bool> first_done = false;
  PostRender(lanes, [&](const Lanes::Render&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return second_ran; });
    first_done = second_ran;
  });
  PostRender(lanes, [&](const Lanes::Render&) {
    std::lock_guard lock(mu);
    second_ran = true;
    cv.notify_all();
  });
  ASSERT_TRUE(Within(first_done));
  lanes.WaitNoRenders();
}

// A render that says it is about to block gives its lane away at once, without the watcher: here
// the watcher looks only every minute, and the second render still runs while the first waits.
TEST(Lanes, ARenderAboutToBlockGivesItsLaneAwayAtOnce) {
  Lanes::Options o = OneLane();
  o.look_every = std::chrono::minutes(1);
  Lanes lanes(o);
  ASSERT_TRUE(lanes.Start().ok());
  std::mutex mu;
  std::condition_variable cv;
  bool second_ran = false;
  std::atomic<bool> first_done = false;
  std::atomic<bool> ran_meanwhile = false;
  PostRender(lanes, [&](const Lanes::Render&) {
    base::WillBlock();
    std::unique_lock lock(mu);
    ran_meanwhile = cv.wait_for(lock, 5s, [&] { return second_ran; });
    first_done = true;
  });
  PostRender(lanes, [&](const Lanes::Render&) {
    std::lock_guard lock(mu);
    second_ran = true;
    cv.notify_all();
  });
  ASSERT_TRUE(Within(first_done));
  EXPECT_TRUE(ran_meanwhile) << "the lane waited for the render that said it would block";
  lanes.WaitNoRenders();
  base::WillBlock();  // outside a render, and off the lanes' threads: nothing
}

// The same with a render that computes without blocking: the watcher goes by its processor time.
TEST(Lanes, ARenderComputingForLongGivesItsLaneAway) {
  Lanes lanes(OneLane());
  ASSERT_TRUE(lanes.Start().ok());
  std::atomic<bool> second_ran = false;
  std::atomic<bool> first_done = false;
  PostRender(lanes, [&](const Lanes::Render&) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!second_ran.load() && std::chrono::steady_clock::now() < end) {
    }
    first_done = second_ran.load();
  });
  PostRender(lanes, [&](const Lanes::Render&) { second_ran = true; });
  ASSERT_TRUE(Within(first_done));
  lanes.WaitNoRenders();
}

TEST(Lanes, ARenderPastItsLimitIsAskedToStopAndTheLaneGoesOn) {
  Lanes::Options o = OneLane();
  o.render_limit = 100ms;
  o.long_render = std::chrono::hours(1);  // one thread for all: the stopped one goes on
  Lanes lanes(o);
  ASSERT_TRUE(lanes.Start().ok());
  std::atomic<bool> stopped = false, overran = false, quick_ran = false;
  PostRender(lanes, [&](const Lanes::Render& r) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!r.stop().stop_requested() && std::chrono::steady_clock::now() < end) {
    }
    overran = r.Overran();
    stopped = r.stop().stop_requested();
  });
  PostRender(lanes, [&](const Lanes::Render& r) { quick_ran = !r.stop().stop_requested(); });
  ASSERT_TRUE(Within(stopped));
  EXPECT_TRUE(overran);
  ASSERT_TRUE(Within(quick_ran));
  // The next render, on the thread that was stopped, starts with a fresh signal.
  std::atomic<bool> fresh = false, checked = false;
  PostRender(lanes, [&](const Lanes::Render& r) {
    fresh = !r.stop().stop_requested() && !r.Overran();
    checked = true;
  });
  ASSERT_TRUE(Within(checked));
  EXPECT_TRUE(fresh);
  lanes.WaitNoRenders();
}

// The watcher looks only when some render could be judged or pass its limit, and sleeps
// while none runs: whatever it was doing when a render started, that render's limit and a
// block in it must still be noticed.
TEST(Lanes, LimitsAndBlocksAreNoticedWhateverTheWatcherWasDoing) {
  enum class Before { kJustStarted, kQuietSpell, kWatchingAnother };
  const struct {
    const char* name;
    Before before;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"just started", Before::kJustStarted, 300ms},
      {"asleep after a quiet spell", Before::kQuietSpell, 300ms},
      {"watching another render", Before::kWatchingAnother, 300ms},
      {"limit shorter than two looks", Before::kQuietSpell, 3ms},
      {"limit shorter than two looks, busy", Before::kWatchingAnother, 3ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Lanes::Options o = OneLane();
    o.lanes = 2;
    o.render_limit = tc.limit;
    Lanes lanes(o);
    ASSERT_TRUE(lanes.Start().ok());
    std::atomic<bool> other_started = false, other_done = false;
    if (tc.before == Before::kQuietSpell) std::this_thread::sleep_for(300ms);
    if (tc.before == Before::kWatchingAnother) {
      // Computes on the other lane until stopped, looked at every look meanwhile.
      PostRender(
          lanes,
          [&](const Lanes::Render& r) {
            other_started = true;
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (!r.stop().stop_requested() && std::chrono::steady_clock::now() < end) {
            }
            other_done = true;
          },
          1);
      ASSERT_TRUE(Within(other_started));
      std::this_thread::sleep_for(10ms);
    }
    std::atomic<bool> stopped = false, overran = false, second_ran = false, first_blocked = false;
    std::atomic<int64_t> ran_ms = -1;
    // The render starts after this, so its stop must come at least its limit later.
    const auto posted = std::chrono::steady_clock::now();
    PostRender(lanes, [&](const Lanes::Render& r) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, r.stop(), 20s, [] { return false; });
      ran_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - posted)
                   .count();
      overran = r.Overran();
      stopped = r.stop().stop_requested();
    });
    PostRender(lanes, [&](const Lanes::Render&) {
      first_blocked = !stopped.load();
      second_ran = true;
    });
    ASSERT_TRUE(Within(stopped));
    EXPECT_TRUE(overran);
    EXPECT_GE(ran_ms.load(), tc.limit.count());  // never asked before its limit
    ASSERT_TRUE(Within(second_ran));
    // With the longer limit, the lane went on while the first render still blocked.
    if (tc.limit > 100ms) {
      EXPECT_TRUE(first_blocked);
    }
    if (tc.before == Before::kWatchingAnother) {
      ASSERT_TRUE(Within(other_done));
    }
    lanes.WaitNoRenders();
  }
}

TEST(Lanes, AbandonStopsRunningAndLaterRendersButNotAsOverrun) {
  Lanes lanes(OneLane());
  ASSERT_TRUE(lanes.Start().ok());
  std::latch running(1);
  std::atomic<bool> first = false, overran = true, later = false;
  PostRender(lanes, [&](const Lanes::Render& r) {
    running.count_down();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, r.stop(), 20s, [] { return false; });
    overran = r.Overran();
    first = r.stop().stop_requested();
  });
  running.wait();
  lanes.AbandonRenders();
  ASSERT_TRUE(Within(first));
  EXPECT_FALSE(overran);
  PostRender(lanes, [&](const Lanes::Render& r) { later = r.stop().stop_requested(); });
  ASSERT_TRUE(Within(later));
  lanes.WaitNoRenders();
}

// The processors the calling thread may run on.
cpu_set_t ThreadCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  pthread_getaffinity_np(pthread_self(), sizeof set, &set);
  return set;
}

// Computes until the calling thread may run on more than one processor; false when 20 s pass.
bool ComputeUntilUnpinned() {
  const auto end = std::chrono::steady_clock::now() + 20s;
  volatile uint64_t sink = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<uint64_t>(i);
    cpu_set_t now = ThreadCpus();
    if (CPU_COUNT(&now) > 1) return true;
  }
  return false;
}

// With one lane per processor, each lane's thread keeps to a processor of its own. A render
// that gives its lane away because it blocks keeps that processor while it waits (it wakes with
// little left to do), and leaves it to the lane's new thread once it computes long there.
TEST(Lanes, EachLaneKeepsToAProcessorOfItsOwnUntilItsRenderGivesItAway) {
  cpu_set_t process;
  CPU_ZERO(&process);
  ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
  const int n = CPU_COUNT(&process);
  if (n < 2) GTEST_SKIP() << "one processor: nothing to keep apart";
  Lanes::Options o = OneLane();
  o.lanes = static_cast<size_t>(n);
  o.max_threads = static_cast<size_t>(2 * n + 2);
  o.pin = true;
  o.long_render = 30ms;
  Lanes lanes(o);
  ASSERT_TRUE(lanes.Start().ok());

  std::vector<cpu_set_t> seen(static_cast<size_t>(n));
  std::atomic<int> looked = 0;
  for (int i = 0; i < n; ++i) {
    boost::asio::post(lanes.lane(static_cast<size_t>(i)), [&seen, &looked, i] {
      seen[static_cast<size_t>(i)] = ThreadCpus();
      ++looked;
    });
  }
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (looked.load() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(looked.load(), n);
  cpu_set_t all;
  CPU_ZERO(&all);
  for (cpu_set_t& s : seen) {
    EXPECT_EQ(CPU_COUNT(&s), 1);
    CPU_OR(&all, &all, &s);
  }
  EXPECT_EQ(CPU_COUNT(&all), n);  // all different
  EXPECT_TRUE(CPU_EQUAL(&all, &process));

  // Lane 0: the first render blocks until a later one on the same lane runs.
  std::mutex mu;
  std::condition_variable cv;
  bool second_ran = false;
  cpu_set_t blocked_after{}, second{};
  std::atomic<bool> first_done = false, left_when_computing = false;
  PostRender(lanes, [&](const Lanes::Render&) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 20s, [&] { return second_ran; });
      blocked_after = ThreadCpus();
    }
    left_when_computing = ComputeUntilUnpinned();
    first_done = second_ran;
  });
  PostRender(lanes, [&](const Lanes::Render&) {
    std::lock_guard lock(mu);
    second = ThreadCpus();
    second_ran = true;
    cv.notify_all();
  });
  ASSERT_TRUE(Within(first_done));
  lanes.WaitNoRenders();
  EXPECT_TRUE(CPU_EQUAL(&second, &seen[0]));
  EXPECT_TRUE(CPU_EQUAL(&blocked_after, &seen[0]));
  EXPECT_TRUE(left_when_computing) << "a render given away kept the lane's processor computing";

  // The lane's runner blocks in turn: the spare that takes the lane keeps to the lane's
  // processor.
  std::atomic<pid_t> blocked_tid = 0, spare_tid = 0;
  cpu_set_t spare{};
  std::atomic<bool> spare_ran = false, third_done = false;
  PostRender(lanes, [&](const Lanes::Render&) {
    blocked_tid = gettid();
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return spare_ran.load(); });
    third_done = true;
  });
  PostRender(lanes, [&](const Lanes::Render&) {
    spare = ThreadCpus();
    spare_tid = gettid();
    std::lock_guard lock(mu);
    spare_ran = true;
    cv.notify_all();
  });
  ASSERT_TRUE(Within(third_done));
  lanes.WaitNoRenders();
  EXPECT_NE(spare_tid.load(), blocked_tid.load());
  EXPECT_TRUE(CPU_EQUAL(&spare, &seen[0]));
}

TEST(Lanes, NeverMoreThreadsThanTheMaximumAndSparesRetire) {
  Lanes::Options o = OneLane();
  o.max_threads = 3;
  o.idle_retire = 50ms;
  Lanes lanes(o);
  ASSERT_TRUE(lanes.Start().ok());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running = 0, peak = 0, done = 0;
  constexpr int kRenders = 6;
  for (int i = 0; i < kRenders; ++i) {
    PostRender(lanes, [&](const Lanes::Render&) {
      const int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::unique_lock lock(mu);
      cv.wait_for(lock, 20s, [&] { return release; });
      --running;
      ++done;
    });
  }
  // Three threads at most: three renders block and the other three wait their turn.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (peak.load() < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peak.load(), 3);
  EXPECT_LE(lanes.Threads(), 3u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  while (done.load() < kRenders && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(done.load(), kRenders);
  while (lanes.Threads() > 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(lanes.Threads(), 1u);
  EXPECT_EQ(peak.load(), 3);
}

// Pages of `bytes` at `at` resident now.
size_t Resident(const void* at, size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(at) & ~(page - 1);
  const size_t n = (reinterpret_cast<uintptr_t>(at) + bytes - begin + page - 1) / page;
  std::vector<unsigned char> in(n);
  if (mincore(reinterpret_cast<void*>(begin), n * page, in.data()) != 0) return SIZE_MAX;
  size_t resident = 0;
  for (unsigned char c : in) resident += c & 1;
  return resident;
}

// Touches `bytes` of the stack below the caller; returns where they start.
[[gnu::noinline]] uintptr_t TouchStack(size_t bytes) {
  char* deep = static_cast<char*>(alloca(bytes));
  for (size_t i = 0; i < bytes; i += 512) static_cast<volatile char*>(deep)[i] = 1;
  return reinterpret_cast<uintptr_t>(deep);
}

// A buffer of the kind renders keep on their thread for the next render.
thread_local std::vector<char> render_buffer;
const base::ThreadCache render_buffer_released([] {
  std::vector<char>().swap(render_buffer);
});

// A thread that rendered deep, freed many small blocks and kept a buffer, then idles as a
// spare, gives all three back after idle_release: its stack pages leave memory and its next
// render starts with no kept blocks and no buffer. A spare given a lane sooner keeps them (the
// first render here).
TEST(Lanes, ASpareIdleGivesBackItsStackAndFreeBlocks) {
  Lanes::Options o = OneLane();
  o.stack_bytes = size_t{8} << 20;
  o.idle_release = 1s;
  Lanes lanes(o);
  ASSERT_TRUE(lanes.Start().ok());
  constexpr size_t kDeep = size_t{1} << 20;
  std::mutex mu;
  std::condition_variable cv;
  int go = 0;  // which blocked render may end
  const auto wait_for = [&](int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return go >= n; });
  };
  const auto allow = [&](int n) {
    std::lock_guard lock(mu);
    go = n;
    cv.notify_all();
  };
  struct Seen {
    pid_t tid = 0;
    size_t kept = 0;
    size_t buffer = 0;
    const void* deep = nullptr;
  };
  Seen first, again;
  std::atomic<bool> first_done = false, blocked = false, again_done = false;
  // The first render blocks, so its thread gives the lane away and ends up a spare.
  PostRender(lanes, [&](const Lanes::Render&) {
    first.tid = gettid();
    first.deep = reinterpret_cast<const void*>(TouchStack(kDeep));
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 4000; ++i) blocks.push_back(std::make_unique<char[]>(40));
    blocks.clear();
    first.kept = ThreadFreeBytes();
    render_buffer.resize(64 << 10);
    wait_for(1);
    first_done = true;
  });
  PostRender(lanes, [&](const Lanes::Render&) { blocked = true; });
  ASSERT_TRUE(Within(blocked));  // ran on the lane's new runner
  allow(1);
  ASSERT_TRUE(Within(first_done));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // else malloc's own
  EXPECT_GE(first.kept, size_t{16} << 10);
#endif
  // The deepest half: the top lies within the margin kept below the waiting frame.
  constexpr size_t kLow = kDeep / 2;
  const size_t pages = kLow / static_cast<size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_GE(Resident(first.deep, kLow), pages);  // kept while a lane may soon come back
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (Resident(first.deep, kLow) > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Resident(first.deep, kLow), 0u);
  // The runner now blocks, so the lane goes to the one spare: the first render's thread.
  blocked = false;
  PostRender(lanes, [&](const Lanes::Render&) {
    blocked = true;
    wait_for(2);
  });
  ASSERT_TRUE(Within(blocked));
  PostRender(lanes, [&](const Lanes::Render&) {
    again.tid = gettid();
    again.kept = ThreadFreeBytes();
    again.buffer = render_buffer.capacity();
    again_done = true;
  });
  ASSERT_TRUE(Within(again_done));
  allow(2);
  lanes.WaitNoRenders();
  EXPECT_EQ(again.tid, first.tid);
  EXPECT_LT(again.kept, size_t{4} << 10);
  EXPECT_EQ(again.buffer, 0u);
  EXPECT_EQ(lanes.Threads(), 2u);  // given back, not retired
}

// A lane's runner never idles under load, so only the trim makes it give back the blocks its
// renders freed: else it would keep the most they ever freed at once.
TEST(Lanes, ABusyLaneGivesBackItsFreeBlocksAtTheTrim) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps no blocks per thread";
#endif
  Lanes::Options o = OneLane();
  o.trim_every = 20ms;
  Lanes lanes(o);
  ASSERT_TRUE(lanes.Start().ok());
  std::atomic<size_t> kept = 0;
  std::atomic<bool> done = false;
  PostRender(lanes, [&](const Lanes::Render&) {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 4000; ++i) blocks.push_back(std::make_unique<char[]>(40));
    blocks.clear();
    kept = ThreadFreeBytes();
    done = true;
  });
  ASSERT_TRUE(Within(done));
  ASSERT_GE(kept.load(), size_t{16} << 10);
  // Renders keep coming, each reading what its thread keeps as it starts.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (kept.load() >= size_t{4} << 10 && std::chrono::steady_clock::now() < end) {
    done = false;
    PostRender(lanes, [&](const Lanes::Render&) {
      kept = ThreadFreeBytes();
      done = true;
    });
    ASSERT_TRUE(Within(done));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(kept.load(), size_t{4} << 10);
  EXPECT_EQ(lanes.Threads(), 1u);  // the lane's own runner, never handed off
}

// A spare that retires is joined at once, so its stack leaves the address space then, not at
// whatever later time another thread starts: after a burst of blocked renders dozens retire
// together, each holding the pages its last render touched.
TEST(Lanes, ARetiredSparesStackIsUnmappedWithoutWaitingForAnotherThread) {
  Lanes::Options o = OneLane();
  o.stack_bytes = size_t{64} << 20;  // as served: past what the C library caches for reuse
  o.idle_release = 10ms;
  o.idle_retire = 400ms;  // well after the watcher, with no render to look at, went to sleep
  Lanes lanes(o);
  ASSERT_TRUE(lanes.Start().ok());
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<bool> first_done = false, second_ran = false;
  const void* on_first_stack = nullptr;
  PostRender(lanes, [&](const Lanes::Render&) {
    volatile char here = 0;
    on_first_stack = const_cast<const char*>(&here);
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return go; });
    first_done = true;
  });
  // Runs only once the blocked render's lane went to a new thread.
  PostRender(lanes, [&](const Lanes::Render&) { second_ran = true; });
  ASSERT_TRUE(Within(second_ran));
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Within(first_done));
  lanes.WaitNoRenders();
  // The first render's thread is now a spare; it retires, and nothing starts a thread after it.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (Resident(on_first_stack, 1) != SIZE_MAX && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Resident(on_first_stack, 1), SIZE_MAX) << "the retired thread's stack is still mapped";
  EXPECT_EQ(lanes.Threads(), 1u);
}

// After a burst of blocked renders ends, the spares past the reserve end at idle_release; the
// reserve, the most recently idle, waits out idle_retire for the next blocked render.
TEST(Lanes, ABurstsSparesPastTheReserveEndOnceIdle) {
  Lanes::Options o = OneLane();
  o.max_threads = 16;
  o.idle_release = 20ms;
  o.idle_retire = 60s;
  o.spare_reserve = 2;
  Lanes lanes(o);
  ASSERT_TRUE(lanes.Start().ok());
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> waiting = 0;
  constexpr int kBlocked = 6;
  for (int i = 0; i < kBlocked; ++i) {
    PostRender(lanes, [&](const Lanes::Render&) {
      ++waiting;
      std::unique_lock lock(mu);
      cv.wait_for(lock, 20s, [&] { return go; });
    });
  }
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (waiting.load() < kBlocked && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(waiting.load(), kBlocked);
  // Each blocked render's own thread, and the runner the last one gave its lane to.
  while (lanes.Threads() < kBlocked + 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(lanes.Threads(), size_t{kBlocked} + 1);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  lanes.WaitNoRenders();
  // The lane's runner and the two most recently idle spares.
  while (lanes.Threads() > 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(lanes.Threads(), 3u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lanes.Threads(), 3u);
}

}  // namespace
}  // namespace tavik::httpserver
