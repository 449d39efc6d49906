#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "kovra/storage/crash_workload.h"
#include "kovra/storage/fault_env.h"
#include "kovra/storage/power_loss.h"

namespace kovra::storage {
namespace {

using Loss = FaultEnv::Loss;

// A fold every few commits.
StoreOptions Small(FaultEnv& env, bool encrypted = false) {
  return power::Options(env, encrypted, 40 * 1024, 16);
}

struct Outcome {
  uint64_t acked = 0;  // last transaction acknowledged
  bool died = false;
};

// Opens the container and commits transactions 1..n until one fails.
// `done` transactions are known to be there already.
Outcome Workload(FaultEnv& env, uint64_t n, bool encrypted = false, uint64_t done = 0) {
  Outcome run;
  run.acked = done;
  auto s = Store::Open("/c", Small(env, encrypted));
  if (!s.ok()) {
    run.died = true;
    return run;
  }
  uint64_t last = 0;
  if (!workload::Verify(**s, &last).ok()) {
    run.died = true;
    return run;
  }
  run.acked = last;
  for (uint64_t j = last + 1; j <= n; ++j) {
    if (!workload::RunTx(**s, j).ok()) {
      run.died = true;
      return run;
    }
    run.acked = j;
  }
  if (!(*s)->Close().ok()) run.died = true;
  return run;
}

uint64_t Check(FaultEnv& env, const Outcome& run, const std::string& where,
               bool encrypted = false) {
  auto s = Store::Open("/c", Small(env, encrypted));
  EXPECT_TRUE(s.ok()) << where << ": " << s.error().Message();
  if (!s.ok()) return 0;
  uint64_t last = 0;
  auto st = workload::Verify(**s, &last);
  EXPECT_TRUE(st.ok()) << where << ": " << st.error().Message();
  // Every acknowledged commit is there; the one in flight may be, whole.
  EXPECT_GE(last, run.acked) << where;
  EXPECT_LE(last, run.acked + 1) << where;
  return last;
}

// Power fails at a random change of a run that commits, folds the log into new files in new
// directories (plain or encrypted) and closes; what was not synced is lost, kept, reordered or
// torn. The container must open without a damage error and hold every acknowledged commit and
// at most the one in flight, whole; then power fails again while it works on from what the
// recovery left, and it must keep working after that.
TEST(PowerLoss, RandomCrashesLoseNoAcknowledgedCommit) {
  const power::Runs runs = power::Configure("store", 400);
  int64_t changes = 0;
  {
    FaultEnv env;
    ASSERT_FALSE(Workload(env, 17, true).died);
    changes = env.Changes();
  }
  for (int i = 0; i < runs.count; ++i) {
    // The hot range: creating the container and its first commits.
    const power::Plan plan = power::PlanOf(runs.seed + uint64_t(i), changes, {{0, 40}});
    const bool encrypted = plan.seed % 3 == 0;
    const uint64_t n = 10 + plan.seed % 8;
    FaultEnv env;
    env.DieAfter(plan.die_after);
    const Outcome run = Workload(env, n, encrypted);
    env.Crash(plan.loss, plan.crash_seed);
    const uint64_t last = Check(env, run, plan.Where(), encrypted);
    if (::testing::Test::HasFailure()) return;
    // A second power failure, in the work that follows the recovery.
    const power::Plan again = power::PlanOf(plan.crash_seed, changes / 3);
    env.DieAfter(again.die_after);
    const Outcome second = Workload(env, last + 4, encrypted, last);
    env.Crash(again.loss, again.crash_seed);
    const uint64_t after = Check(env, second, plan.Where() + ", then power fails again", encrypted);
    if (::testing::Test::HasFailure()) return;
    const Outcome more = Workload(env, after + 2, encrypted, after);
    EXPECT_FALSE(more.died) << plan.Where();
    EXPECT_EQ(Check(env, more, plan.Where(), encrypted), after + 2) << plan.Where();
    if (::testing::Test::HasFailure()) return;
  }
}

// What the concurrent committers did: per thread, the log order (seq) of each commit it staged,
// and how many of them were acknowledged.
struct Committers {
  std::vector<std::vector<uint64_t>> staged;
  std::vector<size_t> acked;
};

// Threads commit in turn, each its own file's page 1 carrying (seq, i): the writer slot is
// taken under a lock, as the database does, and given up once the commit is staged, so that
// commits share flushes. A thread stops at its first failure.
Committers CommitConcurrently(FaultEnv& env, bool encrypted, int threads, int commits) {
  Committers out;
  out.staged.resize(threads);
  out.acked.assign(threads, 0);
  auto s = Store::Open("/c", Small(env, encrypted));
  if (!s.ok()) return out;
  env.SlowSyncs(std::chrono::microseconds(100));  // so that commits meet at flushes
  std::mutex writer;
  uint64_t seq = 0;
  {
    std::vector<std::jthread> run;
    for (int t = 0; t < threads; ++t) {
      run.emplace_back([&, t] {
        const std::string path = "t" + std::to_string(t) + ".db";
        for (int i = 1; i <= commits; ++i) {
          std::unique_ptr<Tx> tx;
          {
            std::lock_guard l(writer);
            auto b = (*s)->Begin(true);
            if (!b.ok()) return;
            tx = std::move(*b);
            auto f = tx->File(path, i == 1);
            if (!f.ok() || (i == 1 && !f->Allocate(PageType::kLeaf).ok())) return;
            Bytes page(f->PageSize(), 0);
            page[0] = uint8_t(PageType::kLeaf);
            Put64(page.data() + 16, ++seq);
            Put64(page.data() + 24, uint64_t(i));
            if (!f->WritePage(1, page).ok() || !tx->Stage().ok()) return;
            out.staged[t].push_back(seq);
          }
          if (!tx->Wait().ok()) return;
          out.acked[t] = size_t(i);
        }
      });
    }
  }
  (void)(*s)->Close();
  return out;
}

// Power fails at a random change while several threads commit at once: every acknowledged
// commit is there after the crash, and what is there is a prefix of the log order (no commit
// survives one staged before it).
TEST(PowerLoss, RandomCrashesWithConcurrentCommittersKeepALogPrefix) {
  const power::Runs runs = power::Configure("concurrent", 300);
  constexpr int kThreads = 4, kCommits = 8;
  int64_t changes = 0;
  {
    FaultEnv env;
    const Committers clean = CommitConcurrently(env, false, kThreads, kCommits);
    for (size_t a : clean.acked) ASSERT_EQ(a, size_t(kCommits));
    changes = env.Changes();
  }
  for (int i = 0; i < runs.count; ++i) {
    const power::Plan plan = power::PlanOf(runs.seed + uint64_t(i), changes, {{0, 40}});
    const bool encrypted = plan.seed % 3 == 0;
    FaultEnv env;
    env.DieAfter(plan.die_after);
    const Committers run = CommitConcurrently(env, encrypted, kThreads, kCommits);
    env.Crash(plan.loss, plan.crash_seed);
    auto s = Store::Open("/c", Small(env, encrypted));
    ASSERT_TRUE(s.ok()) << plan.Where() << ": " << s.error().Message();
    auto tx = (*s)->Begin(false);
    ASSERT_TRUE(tx.ok());
    uint64_t last_seq = 0;  // the newest commit found
    std::vector<size_t> found(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      const std::string path = "t" + std::to_string(t) + ".db";
      if (!(*tx)->Exists(path)) continue;
      auto f = (*tx)->File(path, false);
      ASSERT_TRUE(f.ok()) << plan.Where() << ": " << f.error().Message();
      auto page = f->ReadPage(1);
      ASSERT_TRUE(page.ok()) << plan.Where() << ": " << page.error().Message();
      found[t] = size_t(Get64(page->data() + 24));
      ASSERT_GE(found[t], 1u);
      ASSERT_LE(found[t], run.staged[t].size()) << plan.Where() << ": a commit never staged";
      ASSERT_EQ(Get64(page->data() + 16), run.staged[t][found[t] - 1]) << plan.Where();
      last_seq = std::max(last_seq, run.staged[t][found[t] - 1]);
    }
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_GE(found[t], run.acked[t])
          << plan.Where() << ": thread " << t << " lost an acknowledged commit";
      if (found[t] < run.staged[t].size()) {
        EXPECT_GT(run.staged[t][found[t]], last_seq)
            << plan.Where() << ": thread " << t << " lost commit " << found[t] + 1
            << ", staged before commit " << last_seq << " that survived";
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// A flush or write that fails while the machine stays up: the commit is reported failed, the
// store refuses writes until reopened, and no later crash brings the failed commit back.
TEST(PowerLoss, FailedLogWriteIsNeverResurrected) {
  struct Case {
    FaultEnv::Op op;
    int err;
  };
  for (const Case c : {Case{FaultEnv::Op::kSync, EIO}, Case{FaultEnv::Op::kWrite, ENOSPC},
                       Case{FaultEnv::Op::kWrite, EIO}}) {
    for (Loss loss : {Loss::kKeepAll, Loss::kRandom, Loss::kDropAll}) {
      FaultEnv env;
      StoreOptions o = Small(env);
      o.CheckpointBytes = 1 << 30;
      auto s = Store::Open("/c", o);
      ASSERT_TRUE(s.ok());
      for (uint64_t j = 1; j <= 3; ++j) ASSERT_TRUE(workload::RunTx(**s, j).ok());
      env.FailAfter(c.op, 0, c.err, "wal.log");
      auto failed = workload::RunTx(**s, 4);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(ErrnoOf(failed.error()), c.err);
      auto refused = (*s)->Begin(true);
      ASSERT_FALSE(refused.ok());
      EXPECT_NE(refused.error().Message().find("reopen"), std::string::npos);
      env.Crash(loss, 7);
      s->reset();
      Outcome run{3, true};
      EXPECT_EQ(Check(env, run, "failed log write"), 3u);
    }
  }
}

// A log made anew at open (power failed while the container was created, after its record
// landed and before the log's directory entry did) has an entry that nothing has made durable
// yet. The record written before the log's first commit is acknowledged flushes that entry and
// says the log holds commits; without it power lost after the commit takes the whole log, and
// the container opens empty without a word.
TEST(PowerLoss, FirstCommitInALogMadeAtOpenSurvives) {
  std::unique_ptr<FaultEnv> lost;
  for (uint64_t seed = 0; seed < 200 && !lost; ++seed) {
    auto env = std::make_unique<FaultEnv>();
    // The record's directory flush (the second of the container's) never happens.
    env->FailAfter(FaultEnv::Op::kSyncDir, 1, EIO, "/c");
    ASSERT_FALSE(Store::Open("/c", Small(*env)).ok());
    env->ClearFaults();
    env->Crash(Loss::kRandom, seed);
    auto state = env->Stat("/c/kovra.state");
    auto log = env->Stat("/c/wal.log");
    if (state.ok() && *state == FileKind::kFile && log.ok() && *log == FileKind::kMissing) {
      lost = std::move(env);
    }
  }
  ASSERT_TRUE(lost) << "no crash kept the record and lost the log";
  FaultEnv& env = *lost;
  {
    StoreOptions o = Small(env);
    o.CheckpointBytes = 1 << 30;  // no fold flushes the directory after the commit
    auto s = Store::Open("/c", o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE(workload::RunTx(**s, 1).ok());
    env.Crash(Loss::kDropAll);
  }
  EXPECT_EQ(Check(env, Outcome{1, true}, "log made at open"), 1u);
}

// A failed flush of a data file during a fold keeps the log, so every commit survives.
TEST(PowerLoss, FailedDataFlushKeepsTheLog) {
  FaultEnv env;
  StoreOptions o = Small(env);
  o.CheckpointBytes = 1 << 30;
  auto s = Store::Open("/c", o);
  ASSERT_TRUE(s.ok());
  for (uint64_t j = 1; j <= 5; ++j) ASSERT_TRUE(workload::RunTx(**s, j).ok());
  env.FailAfter(FaultEnv::Op::kSync, 0, EIO, "b.db");
  EXPECT_FALSE((*s)->Checkpoint().ok());
  EXPECT_FALSE((*s)->Begin(true).ok());
  env.Crash(Loss::kRandom, 3);
  s->reset();
  EXPECT_EQ(Check(env, Outcome{5, true}, "failed data flush"), 5u);
}

}  // namespace
}  // namespace kovra::storage
