#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "kovra/storage/crash_workload.h"
#include "kovra/storage/kill_child.h"

namespace kovra::storage {
namespace {

StoreOptions Options() {
  StoreOptions o;
  o.CheckpointBytes = 64 * 1024;  // folds every few commits, so kills land inside them too
  return o;
}

// Bytes that transaction j appends to the log: a frame per distinct page and a commit frame.
uint64_t InFlightLogBytes(uint64_t j) {
  std::set<std::pair<size_t, PageID>> pages;
  for (const auto& w : workload::WritesOf(j)) pages.insert({w.file, w.page});
  uint64_t n = 23;
  for (const auto& [f, p] : pages) n += 35 + workload::Files()[f].first.size() + 4096;
  return n;
}

[[noreturn]] void Child(const std::string& dir, int out) {
  auto s = Store::Open(dir, Options());
  if (!s.ok()) _exit(2);
  uint64_t last = 0;
  if (!workload::Verify(**s, &last).ok()) _exit(3);
  for (uint64_t j = last + 1;; ++j) {
    if (!workload::RunTx(**s, j).ok()) _exit(4);
    const uint64_t report[2] = {j, (*s)->Stats().WALBytes};
    if (write(out, report, sizeof report) != sizeof report) _exit(5);
  }
}

// A child commits transactions and reports each acknowledged one over a pipe; it is killed
// with SIGKILL at random moments, and after each kill every acknowledged commit must be there,
// the one in flight all or nothing, every page's checksum good. KOVRA_CRASH_KILLS sets the
// number of kills (bench/kovra/crash_harness.sh runs a thousand).
TEST(Crash, KilledWriterLosesNoAcknowledgedCommit) {
  const char* env_kills = std::getenv("KOVRA_CRASH_KILLS");
  const int kills = env_kills ? std::atoi(env_kills) : 20;
  const std::string dir = testing::TempDir() + "/kovra_crash_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::mt19937 rng(std::random_device{}());
  uint64_t acked = 0, in_flight_kept = 0, in_folds = 0;
  for (int k = 0; k < kills; ++k) {
    const storage::crash::Killed run =
        storage::crash::ForkAndKill([&](int fd) { Child(dir, fd); }, 150000, rng);
    ASSERT_GE(run.reports, 0);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "child exited with " << WEXITSTATUS(run.status);
    uint64_t report[2] = {0, 0}, wal_bytes = 0;
    bool any = false;
    while (read(run.reports, report, sizeof report) == sizeof report) {
      acked = std::max(acked, report[0]);
      wal_bytes = report[1];
      any = true;
    }
    close(run.reports);
    if (any && wal_bytes + InFlightLogBytes(acked + 1) >= Options().CheckpointBytes) ++in_folds;

    auto s = Store::Open(dir, Options());
    ASSERT_TRUE(s.ok()) << "kill " << k << ": " << s.error().Message();
    uint64_t last = 0;
    auto st = workload::Verify(**s, &last);
    ASSERT_TRUE(st.ok()) << "kill " << k << ": " << st.error().Message();
    ASSERT_GE(last, acked) << "kill " << k;
    ASSERT_LE(last, acked + 1) << "kill " << k;
    if (last > acked) ++in_flight_kept;
    acked = last;
  }
  std::cout << kills << " kills, " << acked << " transactions, " << in_flight_kept
            << " unacknowledged commits found whole, " << in_folds
            << " kills during a commit that folds the log into the data files\n";
  std::filesystem::remove_all(dir);
}

// Each of kThreads threads commits its own file's page 1, carrying how many commits it made:
// the writer slot is taken under a lock and given up once the commit is staged, so that the
// threads' commits share flushes. Every acknowledged one is reported as (thread, count).
constexpr int kThreads = 4;

std::string ThreadFile(int t) { return "t" + std::to_string(t) + ".db"; }

// The count on each thread's page 1, 0 for a file not there yet.
Result<std::vector<uint64_t>> Counts(Store& s) {
  auto tx = s.Begin(false);
  if (!tx.ok()) return tx.error();
  std::vector<uint64_t> out(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    if (!(*tx)->Exists(ThreadFile(t))) continue;
    auto f = (*tx)->File(ThreadFile(t), false);
    if (!f.ok()) return f.error();
    auto page = f->ReadPage(1);
    if (!page.ok()) return page.error();
    out[t] = Get64(page->data() + 16);
  }
  return out;
}

// A child that stops on a failure says why before it exits with `code`: the test then reports
// the exit code, and the message lands in the test's output.
[[noreturn]] void Die(int code, const Status& st) {
  std::cerr << "child exits with " << code << ": " << (st.ok() ? "" : st.error().Message()) << "\n";
  _exit(code);
}

[[noreturn]] void ConcurrentChild(const std::string& dir, int out) {
  auto s = Store::Open(dir, Options());
  if (!s.ok()) _exit(2);
  auto start = Counts(**s);
  if (!start.ok()) _exit(3);
  std::mutex writer;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = (*start)[t] + 1;; ++i) {
        std::unique_ptr<Tx> tx;
        {
          std::lock_guard l(writer);
          auto b = (*s)->Begin(true);
          if (!b.ok()) Die(4, b.error());
          tx = std::move(*b);
          auto f = tx->File(ThreadFile(t), i == 1);
          if (!f.ok() || (i == 1 && !f->Allocate(PageType::kLeaf).ok())) _exit(5);
          Bytes page(f->PageSize(), uint8_t(t));
          std::fill(page.begin(), page.begin() + 16, 0);
          page[0] = uint8_t(PageType::kLeaf);
          Put64(page.data() + 16, i);
          if (!f->WritePage(1, page).ok() || !tx->Stage().ok()) _exit(6);
        }
        if (Status st = tx->Wait(); !st.ok()) Die(7, st);
        const uint64_t report[2] = {uint64_t(t), i};
        if (write(out, report, sizeof report) != sizeof report) _exit(8);
      }
    });
  }
  for (auto& th : threads) th.join();
  _exit(9);
}

// Like the test above with several threads committing at once, their commits sharing flushes:
// after each kill every thread's acknowledged commits are there, and at most its one in flight
// more.
TEST(Crash, KilledConcurrentWritersLoseNoAcknowledgedCommit) {
  const char* env_kills = std::getenv("KOVRA_CRASH_KILLS");
  const int kills = env_kills ? std::atoi(env_kills) : 20;
  const std::string dir = testing::TempDir() + "/kovra_crash_mt_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::mt19937 rng(std::random_device{}());
  std::vector<uint64_t> acked(kThreads, 0);
  uint64_t commits = 0;
  for (int k = 0; k < kills; ++k) {
    const crash::Killed run =
        crash::ForkAndKill([&](int fd) { ConcurrentChild(dir, fd); }, 150000, rng);
    ASSERT_GE(run.reports, 0);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "child exited with " << WEXITSTATUS(run.status);
    uint64_t report[2];
    while (read(run.reports, report, sizeof report) == sizeof report) {
      ASSERT_LT(report[0], uint64_t(kThreads));
      acked[report[0]] = std::max(acked[report[0]], report[1]);
    }
    close(run.reports);
    auto s = Store::Open(dir, Options());
    ASSERT_TRUE(s.ok()) << "kill " << k << ": " << s.error().Message();
    auto counts = Counts(**s);
    ASSERT_TRUE(counts.ok()) << "kill " << k << ": " << counts.error().Message();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_GE((*counts)[t], acked[t]) << "kill " << k << ", thread " << t;
      ASSERT_LE((*counts)[t], acked[t] + 1) << "kill " << k << ", thread " << t;
      acked[t] = (*counts)[t];
    }
  }
  for (uint64_t a : acked) commits += a;
  std::cout << kills << " kills, " << commits << " commits by " << kThreads << " threads\n";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kovra::storage
