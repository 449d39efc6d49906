// The query limiter's cost under 16 threads: a slot taken and given back with room for every
// thread, with room for four (so threads wait and are woken), and a bare mutex for reference;
// and ExecAs of an empty script, which parses, checks rights and takes a slot. Compare the
// pairs in one run:
//   build/bench/kovra/kovra_limiter_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>

#include "bench_dir.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/limiter.h"

namespace {

kovra::Limiter& Shared(int64_t max) {
  static kovra::Limiter wide, narrow;
  static std::once_flag once;
  std::call_once(once, [] {
    wide.SetMax(16);
    narrow.SetMax(4);
  });
  return max == 16 ? wide : narrow;
}

void BM_LimiterSlot(benchmark::State& state) {
  kovra::Limiter& l = Shared(state.range(0));
  const kovra::Context ctx;
  for (auto _ : state) {
    if (l.Acquire(ctx)) state.SkipWithError("acquire failed");
    l.Release();
  }
}
BENCHMARK(BM_LimiterSlot)->Arg(16)->Arg(4)->Threads(16)->UseRealTime();

void BM_BareMutex(benchmark::State& state) {
  static std::mutex m;
  for (auto _ : state) {
    std::lock_guard g(m);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareMutex)->Threads(16)->UseRealTime();

kovra::DB& Db() {
  static std::unique_ptr<kovra::DB> db = [] {
    auto d = kovra::DB::Open(BenchDir("limiter") + "/db").value();
    (void)d->SetPool({64, 16, 30});
    return d;
  }();
  return *db;
}

void BM_ExecAsEmpty(benchmark::State& state) {
  kovra::DB& db = Db();
  for (auto _ : state) {
    auto out = db.ExecAs({}, "root", "");
    if (out.error) state.SkipWithError(out.error.Message().c_str());
  }
}
BENCHMARK(BM_ExecAsEmpty)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
