// Point reads beside a stream of inserts, each its own commit, that pass the log's checkpoint
// size again and again: the readers' latency (p50, p99, p99.9, max, and how many reads took
// over 5 ms), the commits per second and their latency, and how many times the log was folded
// into the data files during the run. Every read checks its answer.
//   flock /work/locks/bench.lock build/bench/kovra/kovra_fold_bench DIR [seconds] [readers]
//     [writers]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fresh_db.h"
#include "kovra/kovra/db.h"

namespace {

using Clock = BenchClock;
constexpr int64_t kRows = 5000;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [seconds] [readers] [writers]\n", argv[0]);
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/fold_db";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int readers = argc > 3 ? std::atoi(argv[3]) : 4;
  const int writers = argc > 4 ? std::atoi(argv[4]) : 2;
  auto fresh = PaddedRowsDB(dir, kRows);
  if (!fresh) return 1;
  kovra::DB& db = *fresh;
  const kovra::Context ctx;
  std::printf("readers %d, writers %d, %d s; loadavg before: %s\n", readers, writers, seconds,
              LoadAvg().c_str());

  std::atomic<bool> stop{false};
  std::atomic<int64_t> errors{0}, next_id{kRows};
  std::vector<std::vector<double>> reads(readers), commits(writers);
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(r + 1);
      while (!stop.load(std::memory_order_relaxed)) {
        const int64_t id = int64_t(rng() % kRows) + 1;
        const auto t0 = Clock::now();
        auto res =
            db.Exec(ctx, "from('t').where({id: $1})", {kovra::Param(id)}, kovra::Answers::kValues);
        reads[r].push_back(Micros(Clock::now() - t0));
        if (res.error || res.results.size() != 1 || res.results[0].Values.size() != 1 ||
            std::get<int64_t>(res.results[0].Values[0].at(0)) != id) {
          errors.fetch_add(1);
        }
      }
    });
  }
  // Inserts of new rows (a note each, as the serving load's POSTs make) and a 250-byte text.
  const std::string pad(250, 'n');
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      while (!stop.load(std::memory_order_relaxed)) {
        const int64_t id = next_id.fetch_add(1) + 1;
        const auto t0 = Clock::now();
        auto res = db.Exec(ctx, "from('t').insert_one({id: $1, v: 1, pad: $2})",
                           {kovra::Param(id), kovra::Param(pad)});
        commits[w].push_back(Micros(Clock::now() - t0));
        if (res.error && errors.fetch_add(1) == 0) {
          std::fprintf(stderr, "insert: %s\n", res.error.Message().c_str());
        }
      }
    });
  }
  // The log's size, sampled: each drop is a fold.
  int64_t folds = 0;
  const auto start = Clock::now();
  for (int64_t last = 0; Clock::now() - start < std::chrono::seconds(seconds);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto st = db.GetStats();
    if (!st) continue;
    if (st->WALBytes < last) ++folds;
    last = st->WALBytes;
  }
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all_reads, all_commits;
  for (auto& v : reads) all_reads.insert(all_reads.end(), v.begin(), v.end());
  for (auto& v : commits) all_commits.insert(all_commits.end(), v.begin(), v.end());
  const auto slow =
      std::count_if(all_reads.begin(), all_reads.end(), [](double us) { return us > 5000; });
  std::printf(
      "reads/s %8.0f  read us p50 %7.1f p99 %8.1f p99.9 %9.1f max %9.1f  over 5 ms %lld\n"
      "commits/s %6.0f  commit us p50 %8.1f p99 %9.1f max %9.1f  folds %lld  errors %lld\n",
      double(all_reads.size()) / secs, Pct(all_reads, 0.5), Pct(all_reads, 0.99),
      Pct(all_reads, 0.999), Pct(all_reads, 1.0), static_cast<long long>(slow),
      double(all_commits.size()) / secs, Pct(all_commits, 0.5), Pct(all_commits, 0.99),
      Pct(all_commits, 1.0), static_cast<long long>(folds), static_cast<long long>(errors.load()));
  std::printf("loadavg after: %s\n", LoadAvg().c_str());
  (void)db.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
