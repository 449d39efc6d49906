// Durable single-row commits per second with 1, 8 and 64 threads inserting at once into one
// database, each insert its own commit (one in ten requests of a serving load writes).
//   flock /work/locks/bench.lock build/bench/kovra/kovra_commit_bench DIR [seconds] [threads...]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fresh_db.h"
#include "kovra/kovra/db.h"

namespace {

using Clock = BenchClock;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [seconds] [threads...]\n", argv[0]);
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/commit_db";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<int> counts;
  for (int i = 3; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 8, 64};
  std::printf("loadavg before: %s\n", LoadAvg().c_str());
  for (const int n : counts) {
    // Each thread count starts from an empty table, so rows left by the run with 1 thread do not
    // weigh on the run with 8.
    auto fresh = FreshDB(dir,
                         "create_schema('t').fields({id: {type: int64, primary_key: true}, "
                         "body: {type: string}}).commit()");
    if (!fresh) return 1;
    kovra::DB& db = *fresh;
    const kovra::Context ctx;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> next_id{0}, errors{0};
    // One vector per thread, so samples are appended without a lock; they are merged only after
    // the joins.
    std::vector<std::vector<double>> lat(n);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < n; ++t) {
      threads.emplace_back([&, t] {
        const std::string body(100, 'x');
        while (!stop.load(std::memory_order_relaxed)) {
          // fetch_add returns the old value, so the first id is 1. The counter is shared, so no
          // two threads insert the same primary key.
          const int64_t id = next_id.fetch_add(1) + 1;
          const auto t0 = Clock::now();
          auto r = db.Exec(ctx, "from('t').insert_one({id: $1, body: $2})",
                           {kovra::Param(id), kovra::Param(body)});
          lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (r.error) errors.fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Threads test the flag only between inserts, so each finishes the one it has begun. The
    // elapsed time is therefore taken after the joins: if the last insert ends 20 ms late in a 3 s
    // run, the rate divides by about 3.02 s, not 3.
    stop = true;
    for (auto& th : threads) th.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::printf("%3d committers: commits/s %8.0f  commit us p50 %8.1f p99 %9.1f  errors %lld\n", n,
                double(all.size()) / secs, Pct(all, 0.5), Pct(all, 0.99),
                static_cast<long long>(errors.load()));
    (void)db.Close();
  }
  std::filesystem::remove_all(dir);
  std::printf("loadavg after: %s\n", LoadAvg().c_str());
  return 0;
}
