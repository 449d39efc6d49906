// The memory rate store's increment from 8 threads, on few and on many keys, beside a store
// that guards one map with one lock.

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "websec/rate_limit.h"

namespace {

using tavik::websec::MemoryRateStore;
using Clock = MemoryRateStore::Clock;

// The reference: one map behind one lock.
class OneLockStore {
 public:
  int64_t Incr(const std::string& key, std::chrono::seconds window, Clock::time_point now) {
    const std::lock_guard lock(mu_);
    Entry& e = entries_[key];
    // A key seen for the first time has count 0 from the map's default entry, so it opens a window
    // here. The comparison is strict: with a 60 s window opened at 0 s, an increment at exactly 60
    // s still counts in it, and any later one restarts the count at 1.
    if (e.count == 0 || now > e.expires) e = Entry{0, now + window};
    return ++e.count;
  }

 private:
  struct Entry {
    int64_t count = 0;
    Clock::time_point expires;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

std::vector<std::string> Keys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("tavik:rate:10.0." + std::to_string(i / 256) + "." +
                                             std::to_string(i % 256));
  return keys;
}

// One store for the whole process: all threads meet in it, and its entries carry over from one
// registration to the next.
MemoryRateStore& Sharded() {
  static MemoryRateStore store;
  return store;
}
OneLockStore& OneLock() {
  static OneLockStore store;
  return store;
}

template <bool kSharded>
void BM_Incr(benchmark::State& state) {
  static const std::vector<std::string> few = Keys(8);
  static const std::vector<std::string> many = Keys(10000);
  const std::vector<std::string>& keys = state.range(0) == 8 ? few : many;
  // Threads start at different keys and then step through them in order. With 8 keys, 7919 % 8 is
  // 7, so threads 0, 1 and 2 start at keys 0, 7 and 6, and no two of the eight share a start.
  size_t at = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const std::string& key = keys[at++ % keys.size()];
    if constexpr (kSharded) {
      benchmark::DoNotOptimize(Sharded().IncrAt(key, std::chrono::seconds(60), Clock::now()));
    } else {
      benchmark::DoNotOptimize(OneLock().Incr(key, std::chrono::seconds(60), Clock::now()));
    }
  }
  // Rates use wall-clock time, as registered below, so time spent blocked on a lock lowers them.
  state.SetItemsProcessed(state.iterations());
}

// Alternating registrations, so the two stores run side by side in one run.
BENCHMARK(BM_Incr<true>)->Arg(8)->Threads(8)->UseRealTime();
BENCHMARK(BM_Incr<false>)->Arg(8)->Threads(8)->UseRealTime();
BENCHMARK(BM_Incr<true>)->Arg(10000)->Threads(8)->UseRealTime();
BENCHMARK(BM_Incr<false>)->Arg(10000)->Threads(8)->UseRealTime();
BENCHMARK(BM_Incr<true>)->Arg(8)->Threads(8)->UseRealTime();
BENCHMARK(BM_Incr<false>)->Arg(8)->Threads(8)->UseRealTime();
BENCHMARK(BM_Incr<true>)->Arg(10000)->Threads(8)->UseRealTime();
BENCHMARK(BM_Incr<false>)->Arg(10000)->Threads(8)->UseRealTime();

}  // namespace
