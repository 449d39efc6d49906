#include <gtest/gtest.h>

#include "kovra/storage/crash_workload.h"
#include "kovra/storage/fault_env.h"
#include "kovra/storage/power_loss.h"

namespace kovra::storage {
namespace {

using Loss = FaultEnv::Loss;

StoreOptions Small(FaultEnv& env, bool encrypted = false) {
  StoreOptions o;
  o.FileSystem = &env;
  o.CheckpointBytes = 40 * 1024;  // a fold every few commits
  o.CacheSize = 16;
  if (encrypted) {
    Info in;
    in.Encryption = kCipherName;
    in.KeySource = "passphrase";
    in.WrappedKey = "wrapped";
    o.NewInfo = in;
    o.Key = Bytes(32, 7);
  }
  return o;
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
