// The cost of the page-version check (a page read from a data file is compared with the
// version its last checkpoint wrote, kept in a .sum file beside it) beside the same store
// without it, in one process, alternating which goes first in each round:
//   - durable single-page commits, checkpoints included (the check's only write cost);
//   - page reads that miss the cache (the check's only read cost; a read that hits the cache
//     or the log is not checked at all).
// Prints each round's ratios (with / without), their medians, the syncs per 1,000 commits of
// each side counted on an in-memory file system, and the machine's load. Run on a real disk:
//   TMPDIR=/some/disk taskset -c 2 build-bench/bench/kovra/kovra_lostwrite_bench [rounds]
// One side of one workload alone, for an instruction count that a busy machine cannot skew:
//   valgrind --tool=callgrind build-bench/bench/kovra/kovra_lostwrite_bench commit-on
// (commit-off, read-on, read-off likewise; TMPDIR on tmpfs keeps the syscalls cheap).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "kovra/storage/fault_env.h"
#include "kovra/storage/tx.h"

namespace {

using kovra::storage::Bytes;
using kovra::storage::PageType;
using kovra::storage::Store;
using kovra::storage::StoreOptions;

constexpr int kFilePages = 256;    // pages the commits rewrite
constexpr int kCommits = 2000;     // per side and round
constexpr int kReadPages = 20000;  // pages of the file that the reads draw from
constexpr int kReads = 200000;     // per side and round

Bytes LeafPage(size_t size, uint64_t n) {
  Bytes p(size, uint8_t(n));
  std::fill(p.begin(), p.begin() + 16, 0);
  p[0] = uint8_t(PageType::kLeaf);
  return p;
}

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

struct Cost {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
};

double CpuNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class F>
Cost Measure(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = CpuNow();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          CpuNow() - c0};
}

StoreOptions Options(bool versions, kovra::storage::Env* env = nullptr) {
  StoreOptions o;
  o.CheckVersions = versions;
  o.CheckpointBytes = 2 << 20;  // a checkpoint every ~500 commits: four times the default rate
  o.FileSystem = env;
  return o;
}

// Commits to a fresh container: each rewrites one page of t.db and one of u.db, durably.
void Commits(const std::string& dir, bool versions, kovra::storage::Env* env = nullptr) {
  auto store = std::move(Store::Open(dir, Options(versions, env)).value());
  {
    auto tx = std::move(store->Begin(true).value());
    for (const char* f : {"t.db", "u.db"}) {
      auto v = tx->File(f, true).value();
      for (int i = 0; i < kFilePages; ++i) Must(v.Allocate(PageType::kLeaf).ok(), "allocate");
    }
    Must(tx->Commit().ok(), "commit");
  }
  for (uint64_t n = 0; n < kCommits; ++n) {
    auto tx = std::move(store->Begin(true).value());
    for (const char* f : {"t.db", "u.db"}) {
      auto v = tx->File(f, false).value();
      Must(v.WritePage(1 + (n * 7 + (f[0] == 'u')) % kFilePages, LeafPage(v.PageSize(), n)).ok(),
           "write");
    }
    Must(tx->Commit().ok(), "commit");
  }
  Must(store->Close().ok(), "close");
}

// A checkpointed file of kReadPages pages, then random reads with the cache off.
void MakeReadFile(const std::string& dir, bool versions) {
  auto store = std::move(Store::Open(dir, Options(versions)).value());
  auto tx = std::move(store->Begin(true).value());
  auto v = tx->File("r.db", true).value();
  for (int i = 0; i < kReadPages; ++i) {
    const auto id = v.Allocate(PageType::kLeaf).value();
    Must(v.WritePage(id, LeafPage(v.PageSize(), uint64_t(i))).ok(), "write");
  }
  Must(tx->Commit().ok(), "commit");
  Must(store->Close().ok(), "close");
}

uint64_t Reads(const std::string& dir, bool versions, uint64_t seed) {
  StoreOptions o = Options(versions);
  o.CacheSize = -1;
  auto store = std::move(Store::Open(dir, o).value());
  auto tx = std::move(store->Begin(false).value());
  auto v = tx->File("r.db", false).value();
  std::mt19937_64 rng(seed);
  uint64_t sum = 0;
  for (int i = 0; i < kReads; ++i) {
    auto page = v.ViewPage(1 + rng() % kReadPages);
    Must(page.ok(), "read");
    sum += (**page)[16];
  }
  return sum;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "7";
  const std::string base = BenchDir("lostwrite");
  if (arg.starts_with("commit-") || arg.starts_with("read-")) {
    const bool versions = arg.ends_with("-on");
    if (arg.starts_with("commit-")) {
      Commits(base + "/c", versions);
    } else {
      MakeReadFile(base + "/read", true);
      std::printf("%llu\n", (unsigned long long)Reads(base + "/read", versions, 1));
    }
    std::filesystem::remove_all(base);
    return 0;
  }
  const int rounds = std::atoi(arg.c_str());
  std::printf("load before: %s\n", Load().c_str());

  // Syncs per 1,000 commits, counted exactly on the in-memory file system.
  for (bool versions : {false, true}) {
    kovra::storage::FaultEnv env;
    Commits("/c", versions, &env);
    const double syncs = double(env.Count(kovra::storage::FaultEnv::Op::kSync) +
                                env.Count(kovra::storage::FaultEnv::Op::kSyncDir));
    std::printf("%s version check: %.1f file and directory syncs per 1000 commits\n",
                versions ? "with" : "without", syncs * 1000.0 / kCommits);
  }

  // Both sides read the same file; the side without the check ignores its versions.
  MakeReadFile(base + "/read", true);
  std::vector<double> commit_wall, commit_cpu, read_cpu;
  for (int r = 0; r < rounds; ++r) {
    Cost c[2], rd[2];
    uint64_t got[2] = {};
    for (int k = 0; k < 2; ++k) {
      const bool versions = (k + r) % 2 == 0;  // who goes first rotates
      const std::string dir = base + "/c" + std::to_string(r) + (versions ? "on" : "off");
      c[versions] = Measure([&] { Commits(dir, versions); });
      std::filesystem::remove_all(dir);
      rd[versions] = Measure([&] { got[versions] = Reads(base + "/read", versions, uint64_t(r)); });
    }
    Must(got[0] == got[1], "both sides read the same bytes");
    commit_wall.push_back(c[1].wall / c[0].wall);
    commit_cpu.push_back(c[1].cpu / c[0].cpu);
    read_cpu.push_back(rd[1].cpu / rd[0].cpu);
    std::printf(
        "round %d: commits %.0f/s with, %.0f/s without (wall ratio %.3f, cpu ratio %.3f); "
        "missed-cache reads %.0f ns with, %.0f ns without (cpu ratio %.3f)\n",
        r, kCommits / c[1].wall, kCommits / c[0].wall, commit_wall.back(), commit_cpu.back(),
        rd[1].cpu * 1e9 / kReads, rd[0].cpu * 1e9 / kReads, read_cpu.back());
  }
  std::printf("median ratios with/without: commit wall %.3f, commit cpu %.3f, read cpu %.3f\n",
              Median(commit_wall), Median(commit_cpu), Median(read_cpu));
  std::printf("load after: %s\n", Load().c_str());
  std::filesystem::remove_all(base);
}
