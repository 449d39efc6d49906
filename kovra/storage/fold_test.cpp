// Folding the log into the data files beside readers and writers: a reader never waits for a
// fold's flushes, commits go on while the fold writes, and power lost anywhere in a fold that
// commits run beside keeps every acknowledged commit.
#include <gtest/gtest.h>

#include <future>
#include <shared_mutex>
#include <thread>

#include "kovra/storage/crash_workload.h"
#include "kovra/storage/fault_env.h"
#include "kovra/storage/power_loss.h"

namespace kovra::storage {
namespace {

using Loss = FaultEnv::Loss;

// Every read goes to the log or to a data file.
StoreOptions Options(FaultEnv& env, bool encrypted, uint64_t checkpoint) {
  return power::Options(env, encrypted, checkpoint, -1);
}

// Lets held syncs go on when the test ends, also after a failed assertion.
struct Release {
  FaultEnv& env;
  ~Release() { env.ReleaseSyncs(); }
};

// The first commit passes the checkpoint size, so its publish asks for a fold; the fold's
// flush of a data file is held. Meanwhile readers, under the lock that the publish gate
// takes (as the database's readers are), read every page right, and writers commit.
TEST(Fold, ReadersAndWritersGoOnWhileAFoldFlushes) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    FaultEnv env;
    // Commit 1 writes 52 pages (about 215 KiB of log); three more stay below twice the size,
    // where writers would wait for the fold.
    auto opened = Store::Open("/c", Options(env, encrypted, 192 << 10));
    ASSERT_TRUE(opened.ok());
    Store& s = **opened;
    std::shared_mutex readers;
    s.SetPublishGate([&](const std::function<void()>& publish) {
      std::unique_lock l(readers);
      publish();
    });
    env.HoldSyncs("a.db");
    Release release{env};
    auto first = std::async(std::launch::async, [&] { return workload::RunTx(s, 1); });
    ASSERT_TRUE(env.WaitSyncHeld()) << "no fold came to flush a.db";
    auto verify = [&](uint64_t want) -> Status {
      std::shared_lock l(readers);
      uint64_t last = 0;
      if (auto st = workload::Verify(s, &last); !st.ok()) return st;
      if (last != want) return Errorf("read transaction %d, expected %d", last, want);
      return {};
    };
    auto beside = std::async(std::launch::async, [&]() -> Status {
      if (auto st = first.get(); !st.ok()) return st;
      if (auto st = verify(1); !st.ok()) return st;
      for (uint64_t j = 2; j <= 4; ++j) {
        if (auto st = workload::RunTx(s, j); !st.ok()) return st;
        if (auto st = verify(j); !st.ok()) return st;
      }
      return {};
    });
    ASSERT_EQ(beside.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a reader or a writer waited for the fold's flush";
    const Status st = beside.get();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_TRUE(env.WaitSyncHeld(0)) << "the fold should still be in its flush";
    env.ReleaseSyncs();
    s.WaitFold();
    // The fold's last step took in the commits made beside it, and then emptied the log.
    EXPECT_EQ(s.Stats().WALPages, 0u);
    ASSERT_TRUE(verify(4).ok());
    // So the data files alone hold them: power lost now keeps nothing unsynced.
    env.Crash(Loss::kDropAll);
    opened->reset();
    auto again = Store::Open("/c", Options(env, encrypted, 192 << 10));
    ASSERT_TRUE(again.ok()) << again.error().Message();
    uint64_t last = 0;
    const Status check = workload::Verify(**again, &last);
    ASSERT_TRUE(check.ok()) << check.error().Message();
    EXPECT_EQ(last, 4u);
  }
}

// What else may run while a fold is held mid-way: in its first pass (the flush of a data file),
// in its last step (the new log header) or in the record of the new log. Removing a data file
// (in a commit's publish, as the database does), a key change, a second checkpoint (as a backup
// takes) and a close each wait for the fold or take it over; a commit's first record follows
// the fold's. Power lost or the process killed right after leaves a container that opens with
// every commit and the new key fields.
TEST(Fold, RemovalKeyChangeCheckpointCloseAndCommitBesideAHeldFold) {
  enum class Op { kRemove, kKey, kCheckpoint, kClose, kCommit };
  struct Case {
    Op op;
    const char* name;
  };
  const Case kOps[] = {{Op::kRemove, "remove"},
                       {Op::kKey, "key change"},
                       {Op::kCheckpoint, "checkpoint"},
                       {Op::kClose, "close"},
                       {Op::kCommit, "commit"}};
  const char* const kHolds[] = {"gone.db", "wal.log", "kovra.state"};
  for (const Case& c : kOps) {
    for (const char* hold : kHolds) {
      for (const Loss loss : {Loss::kDropAll, Loss::kKeepAll}) {
        SCOPED_TRACE(std::string(c.name) + ", " + hold + " held" +
                     (loss == Loss::kDropAll ? ", power lost" : ", process killed"));
        FaultEnv env;
        auto opened = Store::Open("/c", Options(env, true, 1 << 30));
        ASSERT_TRUE(opened.ok());
        Store& s = **opened;
        for (uint64_t j = 1; j <= 3; ++j) ASSERT_TRUE(workload::RunTx(s, j).ok());
        auto make = [&](const std::string& path, std::function<void()> on_publish) -> Status {
          auto tx = s.Begin(true);
          if (!tx.ok()) return tx.error();
          auto f = (*tx)->File(path, true);
          if (!f.ok()) return f.error();
          if (auto id = f->Allocate(PageType::kLeaf); !id.ok()) return id.error();
          if (on_publish) (*tx)->OnPublish(std::move(on_publish));
          return (*tx)->Commit();
        };
        ASSERT_TRUE(make("gone.db", nullptr).ok());
        Info key = s.GetInfo();
        key.WrappedKey = "rewrapped";
        env.HoldSyncs(hold);
        Release release{env};
        auto fold = std::async(std::launch::async, [&] { return s.Checkpoint(); });
        ASSERT_TRUE(env.WaitSyncHeld()) << "the fold never flushed " << hold;
        // Counted before the commit starts: one that flushes before the count would be waited
        // for forever.
        const uint64_t flushes = env.Count(FaultEnv::Op::kSync, "wal.log");
        auto beside = std::async(std::launch::async, [&]() -> Status {
          switch (c.op) {
            case Op::kRemove: {
              // The fold's last step waits for the publish.
              Status removed;
              if (auto st = make("kept.db", [&] { removed = s.RemoveFiles({"gone.db"}); });
                  !st.ok()) {
                return st;
              }
              return removed;
            }
            case Op::kKey:
              return s.SetKeyInfo(key);
            case Op::kCheckpoint:
              return s.Checkpoint();
            case Op::kClose:
              return s.Close();
            case Op::kCommit:
              return workload::RunTx(s, 4);
          }
          return {};
        });
        // A commit flushes the log beside the fold before the release, unless that is held.
        while (c.op == Op::kCommit && hold != std::string("wal.log") &&
               env.Count(FaultEnv::Op::kSync, "wal.log") == flushes &&
               beside.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          std::this_thread::yield();
        }
        env.ReleaseSyncs();
        const Status folded = fold.get(), done = beside.get();
        ASSERT_TRUE(folded.ok()) << folded.error().Message();
        ASSERT_TRUE(done.ok()) << done.error().Message();
        const uint64_t want = c.op == Op::kClose ? 3 : 4;
        if (c.op == Op::kCommit && hold == std::string("kovra.state")) {
          // The fold's first record (that it may rewrite the .sum files) is the one held: the
          // commit waits for it, goes into the log being folded and is folded with it.
          auto record = ReadState(env, "/c");
          ASSERT_TRUE(record.ok() && *record);
          EXPECT_EQ((*record)->first_tx, 0u);
          EXPECT_FALSE((*record)->folding);
          EXPECT_EQ((*record)->files.count("gone.db"), 1u);
        }
        if (c.op != Op::kClose && c.op != Op::kCommit) {
          ASSERT_TRUE(workload::RunTx(s, 4).ok());
        }
        env.Crash(loss);
        opened->reset();
        auto again = Store::Open("/c", Options(env, true, 1 << 30));
        ASSERT_TRUE(again.ok()) << again.error().Message();
        uint64_t last = 0;
        const Status check = workload::Verify(**again, &last);
        ASSERT_TRUE(check.ok()) << check.error().Message();
        EXPECT_EQ(last, want);
        // A removal whose directory entry was not flushed may leave the file behind, unlisted.
        if (c.op != Op::kRemove || loss == Loss::kKeepAll) {
          EXPECT_EQ((*again)->Files("gone").size(), c.op == Op::kRemove ? 0u : 1u);
        }
        EXPECT_EQ((*again)->GetInfo().WrappedKey, c.op == Op::kKey ? "rewrapped" : "wrapped");
      }
    }
  }
}

// A backup's snapshot: the hold's callback opens the files to copy under the store's lock, so
// a commit published meanwhile cannot remove one of them (a dropped schema's) before it is
// opened; the removal goes on once the callback returns, and the log's commits are folded.
TEST(Fold, ARemovalWaitsForTheHoldToOpenItsFiles) {
  FaultEnv env;
  auto opened = Store::Open("/c", Options(env, false, 1 << 30));
  ASSERT_TRUE(opened.ok());
  Store& s = **opened;
  for (uint64_t j = 1; j <= 3; ++j) ASSERT_TRUE(workload::RunTx(s, j).ok());
  {
    auto tx = s.Begin(true);
    ASSERT_TRUE(tx.ok());
    auto f = (*tx)->File("gone.db", true);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->Allocate(PageType::kLeaf).ok());
    ASSERT_TRUE((*tx)->Commit().ok());
  }
  std::future<Status> removal;
  Result<FileKind> during = FileKind::kMissing;
  auto hold = s.CheckpointAndHold([&]() -> Status {
    removal = std::async(std::launch::async, [&] { return s.RemoveFiles({"gone.db"}); });
    // Long enough for a removal that did not wait to be done.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    during = env.Stat("/c/gone.db");
    return {};
  });
  ASSERT_TRUE(hold.ok()) << hold.error().Message();
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(*during, FileKind::kFile) << "the file was removed before the hold had opened it";
  EXPECT_EQ(s.Stats().WALPages, 0u) << "the log was not folded before the hold";
  const Status removed = removal.get();
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  auto after = env.Stat("/c/gone.db");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, FileKind::kMissing);
  hold->reset();
  ASSERT_TRUE(s.Close().ok());
}

// The log grows past twice its checkpoint size while a backup holds folds; the fold that runs
// when the hold ends takes it all, and a writer meanwhile commits without waiting for it (with
// its flush of a.db held), as it would beside any fold that it has not outrun.
TEST(Fold, AWriterDoesNotWaitForTheFoldOfALogHeldThroughABackup) {
  FaultEnv env;
  constexpr uint64_t kCheckpoint = 64 << 10;
  auto opened = Store::Open("/c", Options(env, false, kCheckpoint));
  ASSERT_TRUE(opened.ok());
  Store& s = **opened;
  ASSERT_TRUE(workload::RunTx(s, 1).ok());
  s.WaitFold();
  auto hold = s.CheckpointAndHold();
  ASSERT_TRUE(hold.ok()) << hold.error().Message();
  uint64_t j = 2;
  for (; s.Stats().WALBytes < 3 * kCheckpoint; ++j) ASSERT_TRUE(workload::RunTx(s, j).ok());
  std::future<Status> commit;  // ends after the release below, also on a failed assertion
  env.HoldSyncs("a.db");
  Release release{env};
  hold->reset();
  ASSERT_TRUE(env.WaitSyncHeld()) << "no fold came to flush a.db after the hold";
  commit = std::async(std::launch::async, [&] { return workload::RunTx(s, j); });
  ASSERT_EQ(commit.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the writer waited for the fold of the held log";
  const Status st = commit.get();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  env.ReleaseSyncs();
  s.WaitFold();
  uint64_t last = 0;
  const Status check = workload::Verify(s, &last);
  ASSERT_TRUE(check.ok()) << check.error().Message();
  EXPECT_EQ(last, j);
}

struct FoldRun {
  uint64_t acked = 0;     // the last transaction acknowledged
  bool held = false;      // the fold came to the held flush
  int64_t fold_from = 0;  // the changes where the fold began and ended
  int64_t fold_to = 0;
};

// From what the container holds: four commits, then a fold whose flush of the files named by
// `hold` waits while three more commit beside it, then two more and a clean close. With one
// pass the fold's last step folds the three, else a second pass does. Only the fold's thread
// or the committer makes changes at any time, so a run repeats from its seed.
FoldRun CommitBesideAFold(FaultEnv& env, bool encrypted, const std::string& hold, int passes) {
  FoldRun run;
  StoreOptions o = Options(env, encrypted, 1 << 30);
  o.FoldPasses = passes;
  auto opened = Store::Open("/c", o);
  if (!opened.ok()) return run;
  Store& s = **opened;
  if (!workload::Verify(s, &run.acked).ok()) return run;
  const uint64_t start = run.acked;
  auto commit = [&](uint64_t to) {
    for (uint64_t j = run.acked + 1; j <= to; ++j) {
      if (!workload::RunTx(s, j).ok()) return false;
      run.acked = j;
    }
    return true;
  };
  if (!commit(start + 4)) return run;
  run.fold_from = env.Changes();
  env.HoldSyncs(hold);
  bool ok = true;
  {
    Release release{env};
    auto fold = std::async(std::launch::async, [&] { return s.Checkpoint(); });
    while (!env.WaitSyncHeld(0) &&
           fold.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    run.held = env.WaitSyncHeld(0);
    ok = commit(start + 7);
    env.ReleaseSyncs();
    ok = fold.get().ok() && ok;
  }
  run.fold_to = env.Changes();
  if (ok && commit(start + 9)) (void)s.Close();
  return run;
}

// Power fails at a random change of runs that fold the log while commits go on beside the
// fold (its flush of a.db, of b.db, or of the version files held; what they commit folded in
// its last step or in a pass of its own), or in the commits and the close after it: the
// container opens and holds every acknowledged commit, and the one in flight whole or not at
// all; it then works on from there.
TEST(Fold, PowerLossAnywhereInAFoldBesideCommits) {
  const power::Runs runs = power::Configure("fold", 300);
  const char* const kHolds[] = {"a.db", "b.db", ".sum"};
  std::vector<power::Range> hot;
  int64_t changes = 0;
  for (const char* hold : kHolds) {
    for (const int passes : {1, 2}) {
      FaultEnv env;
      const FoldRun clean = CommitBesideAFold(env, false, hold, passes);
      ASSERT_EQ(clean.acked, 9u) << hold;
      ASSERT_TRUE(clean.held) << hold;
      hot.push_back({clean.fold_from, clean.fold_to});
      changes = std::max(changes, env.Changes());
    }
  }
  for (int i = 0; i < runs.count; ++i) {
    const power::Plan plan = power::PlanOf(runs.seed + uint64_t(i), changes, hot);
    const bool encrypted = plan.seed % 3 == 0;
    const std::string hold = kHolds[plan.seed / 3 % 3];
    const int passes = 1 + int(plan.seed / 9 % 2);
    const std::string where =
        plan.Where() + ", " + hold + " held, " + std::to_string(passes) + " pass(es)";
    FaultEnv env;
    env.DieAfter(plan.die_after);
    const FoldRun run = CommitBesideAFold(env, encrypted, hold, passes);
    env.Crash(plan.loss, plan.crash_seed);
    uint64_t last = 0;
    {
      auto s = Store::Open("/c", Options(env, encrypted, 1 << 30));
      ASSERT_TRUE(s.ok()) << where << ": " << s.error().Message();
      const Status st = workload::Verify(**s, &last);
      ASSERT_TRUE(st.ok()) << where << ": " << st.error().Message();
      ASSERT_GE(last, run.acked) << where << ": an acknowledged commit is lost";
      ASSERT_LE(last, run.acked + 1) << where;
    }
    const FoldRun more = CommitBesideAFold(env, encrypted, hold, passes);
    ASSERT_EQ(more.acked, last + 9) << where << ": the container does not work on";
  }
}

}  // namespace
}  // namespace kovra::storage
