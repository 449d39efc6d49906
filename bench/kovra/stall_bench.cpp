// How long point reads take beside one writer whose every commit flushes the log: rounds with
// and without the writer alternate in one run, and the readers' latency percentiles are given
// per kind of round, together with the writer's commit latency. Every read checks its answer.
//   flock /work/locks/bench.lock taskset -c 0-3 build/bench/kovra/kovra_stall_bench DIR
//     [seconds per round] [readers] [rounds] [pause between writes, ms]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fresh_db.h"
#include "kovra/kovra/db.h"

namespace {

using Clock = BenchClock;
// Ids run from 1 to kRows: readers and the writer both draw rng() % 5000 + 1, so a remainder of 0
// gives 1 and 4999 gives 5000. The same constant goes to PaddedRowsDB, and a drawn id without a
// row would be counted as an error.
constexpr int64_t kRows = 5000;

struct Round {
  std::vector<double> reads;    // microseconds
  std::vector<double> commits;  // microseconds
  int64_t errors = 0;
  double seconds = 0;
};

// Starts the threads, sleeps for the round, raises the stop flag and joins. Sample vectors are
// read only after the joins, which is why they need no lock.
Round RunRound(kovra::DB& db, int seconds, int readers, bool writer, int pause_ms) {
  Round out;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> errors{0};
  // Each reader appends to its own vector. The outer vector has its full size before the threads
  // start, so it never reallocates under them.
  std::vector<std::vector<double>> lat(readers);
  std::vector<std::thread> threads;
  const kovra::Context ctx;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      // The seed depends only on the reader's number, so a reader draws the same id sequence in
      // each round, with or without the writer.
      std::mt19937_64 rng(r + 1);
      while (!stop.load(std::memory_order_relaxed)) {
        const int64_t id = int64_t(rng() % kRows) + 1;
        const auto t0 = Clock::now();
        auto res = db.Exec(ctx, "from('t').where({id: $1})", {kovra::Param(id)},
                           kovra::Answers::kValues);
        // The sample is taken before the answer is checked, so checking costs no measured latency.
        lat[r].push_back(Micros(Clock::now() - t0));
        // The order matters: the sizes are tested before the first result and its first row are
        // touched.
        if (res.error || res.results.size() != 1 || res.results[0].Values.size() != 1 ||
            std::get<int64_t>(res.results[0].Values[0].at(0)) != id) {
          errors.fetch_add(1);
        }
      }
    });
  }
  if (writer) {
    threads.emplace_back([&] {
      std::mt19937_64 rng(99);
      int64_t k = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const int64_t id = int64_t(rng() % kRows) + 1;
        const auto t0 = Clock::now();
        auto res = db.Exec(ctx, "from('t').where({id: $1}).update({v: $2})",
                           {kovra::Param(id), kovra::Param(++k)});
        out.commits.push_back(Micros(Clock::now() - t0));
        if (res.error) errors.fetch_add(1);
        // The pause comes after the sample, so it lowers commits/s but does not show in commit
        // latency.
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      }
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Measured after the joins, because operations in flight when the flag rises still finish and
  // add samples.
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& l : lat) out.reads.insert(out.reads.end(), l.begin(), l.end());
  out.errors = errors.load();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [seconds] [readers] [rounds] [pause_ms]\n", argv[0]);
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/stall_db";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int readers = argc > 3 ? std::atoi(argv[3]) : 4;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const int pause_ms = argc > 5 ? std::atoi(argv[5]) : 0;
  auto fresh = PaddedRowsDB(dir, kRows);
  if (!fresh) return 1;
  kovra::DB& db = *fresh;
  const kovra::Context ctx;
  std::printf("readers %d, %d s per round, %d rounds each, writer pause %d ms; loadavg before: %s\n",
              readers, seconds, rounds, pause_ms, LoadAvg().c_str());
  Round all[2];
  // Even rounds run without the writer and odd ones with it. With rounds = 3, that is 0, 2, 4
  // against 1, 3, 5, so slow drift of the machine reaches both kinds.
  for (int i = 0; i < 2 * rounds; ++i) {
    const bool writer = i % 2 == 1;
    Round r = RunRound(db, seconds, readers, writer, pause_ms);
    Round& a = all[writer];
    // Raw samples are pooled, so the percentiles cover all rounds of a kind and are not averages
    // of per-round percentiles.
    a.reads.insert(a.reads.end(), r.reads.begin(), r.reads.end());
    a.commits.insert(a.commits.end(), r.commits.begin(), r.commits.end());
    a.errors += r.errors;
    a.seconds += r.seconds;
  }
  for (int w = 0; w < 2; ++w) {
    Round& a = all[w];
    std::printf(
        "%-14s reads/s %8.0f  read us p50 %7.1f p99 %9.1f p99.9 %9.1f max %9.1f  errors %lld",
        w ? "with writer" : "without writer", double(a.reads.size()) / a.seconds,
        Pct(a.reads, 0.5), Pct(a.reads, 0.99), Pct(a.reads, 0.999), Pct(a.reads, 1.0),
        static_cast<long long>(a.errors));
    if (w) {
      std::printf("  commits/s %6.0f commit us p50 %8.1f p99 %9.1f max %9.1f",
                  double(a.commits.size()) / a.seconds, Pct(a.commits, 0.5),
                  Pct(a.commits, 0.99), Pct(a.commits, 1.0));
    }
    std::printf("\n");
  }
  std::printf("loadavg after: %s\n", LoadAvg().c_str());
  (void)db.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
