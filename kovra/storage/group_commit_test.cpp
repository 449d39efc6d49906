// Group commit in the store: a writer stages its commit and gives the writer slot up before the
// flush, the next writer builds over the staged pages and files, readers see only published
// ones, and a failed flush fails the commits staged after it too.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "kovra/storage/fault_env.h"
#include "kovra/storage/le.h"
#include "kovra/storage/tx.h"

namespace kovra::storage {
namespace {

Bytes Leaf(size_t size, uint64_t mark) {
  Bytes page(size, 0);
  page[0] = uint8_t(PageType::kLeaf);
  Put64(page.data() + 16, mark);
  return page;
}

// The mark on page 1 of `path` as `tx` sees it, 0 for a missing file, or the error's text.
std::string MarkOf(Tx& tx, const std::string& path) {
  if (!tx.Exists(path)) return "0";
  auto f = tx.File(path, false);
  if (!f.ok()) return f.error().Message();
  auto page = f->ReadPage(1);
  if (!page.ok()) return page.error().Message();
  return std::to_string(Get64(page->data() + 16));
}

std::string Seen(Store& s, const std::string& path) {
  auto tx = s.Begin(false);
  if (!tx.ok()) return tx.error().Message();
  return MarkOf(**tx, path);
}

// Opens `path` in `tx` (making it with page 1 when `create`) and marks its page 1.
Status Mark(Tx& tx, const std::string& path, bool create, uint64_t mark) {
  auto f = tx.File(path, create);
  if (!f.ok()) return f.error();
  if (create) {
    if (auto id = f->Allocate(PageType::kLeaf); !id.ok()) return id.error();
  }
  return f->WritePage(1, Leaf(f->PageSize(), mark));
}

TEST(GroupCommit, NextWriterBuildsOnAStagedCommit) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the first flush fails" : "the flushes succeed");
    FaultEnv env;
    StoreOptions o;
    o.FileSystem = &env;
    auto opened = Store::Open("/c", o);
    ASSERT_TRUE(opened.ok());
    Store& s = **opened;
    {
      auto tx = s.Begin(true);
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(Mark(**tx, "a.db", true, 1).ok());
      ASSERT_TRUE((*tx)->Commit().ok());
    }
    env.HoldSyncs("wal.log");
    struct Release {
      FaultEnv& env;
      ~Release() { env.ReleaseSyncs(); }
    } release{env};
    if (fail) env.FailAfter(FaultEnv::Op::kSync, 0, EIO, "wal.log");
    // A changes a.db and makes b.db; its flush is held.
    auto a = s.Begin(true);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(Mark(**a, "a.db", false, 2).ok());
    ASSERT_TRUE(Mark(**a, "b.db", true, 20).ok());
    ASSERT_TRUE((*a)->Stage().ok());
    auto a_done = std::async(std::launch::async, [&] { return (*a)->Wait(); });
    ASSERT_TRUE(env.WaitSyncHeld());
    // B begins beside A's flush and sees what A staged; a reader does not.
    auto b = s.Begin(true);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(MarkOf(**b, "a.db"), "2");
    EXPECT_EQ(MarkOf(**b, "b.db"), "20");
    EXPECT_EQ((*b)->Files(""), (std::vector<std::string>{"a.db", "b.db"}));
    EXPECT_EQ(Seen(s, "a.db"), "1");
    EXPECT_EQ(Seen(s, "b.db"), "0");
    ASSERT_TRUE(Mark(**b, "b.db", false, 30).ok());
    ASSERT_TRUE((*b)->Stage().ok());
    auto b_done = std::async(std::launch::async, [&] { return (*b)->Wait(); });
    EXPECT_EQ(a_done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "A was answered before its flush";
    EXPECT_EQ(Seen(s, "b.db"), "0");
    env.ReleaseSyncs();
    const Status a_st = a_done.get(), b_st = b_done.get();
    env.ClearFaults();
    EXPECT_EQ(a_st.ok(), !fail);
    EXPECT_EQ(b_st.ok(), !fail) << "a commit built on a failed one was acknowledged";
    const std::string want_a = fail ? "1" : "2", want_b = fail ? "0" : "30";
    EXPECT_EQ(Seen(s, "a.db"), want_a);
    EXPECT_EQ(Seen(s, "b.db"), want_b);
    EXPECT_EQ(s.Begin(true).ok(), !fail) << "a failed flush must refuse later writes";
    a->reset();
    b->reset();
    opened->reset();
    env.Crash(FaultEnv::Loss::kKeepAll);
    auto again = Store::Open("/c", o);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(Seen(**again, "a.db"), want_a);
    EXPECT_EQ(Seen(**again, "b.db"), want_b);
  }
}

// Records the threads a store's hook runs on, checking each time that the store's lock is free
// (a reader can begin). Set `store` once it is open.
struct HookRuns {
  std::mutex mu;
  std::vector<std::thread::id> ran;
  Store* store = nullptr;
  std::function<void()> Hook() {
    return [this] {
      EXPECT_TRUE(store->Begin(false).ok());
      std::lock_guard l(mu);
      ran.push_back(std::this_thread::get_id());
    };
  }
  std::vector<std::thread::id> Ran() {
    std::lock_guard l(mu);
    return ran;
  }
  void Clear() {
    std::lock_guard l(mu);
    ran.clear();
  }
};

// A commit that waits for another's stalled flush runs the long-wait hook once, on its own thread
// and outside the store's lock; the committer leading the flush and a commit with the disk to
// itself never do.
TEST(GroupCommit, ACommitBehindAStalledFlushRunsTheLongWaitHook) {
  FaultEnv env;
  HookRuns runs;
  StoreOptions o;
  o.FileSystem = &env;
  o.OnLongWait = runs.Hook();
  auto opened = Store::Open("/c", o);
  ASSERT_TRUE(opened.ok());
  Store& s = **opened;
  runs.store = &s;
  auto commit = [&](uint64_t mark, bool create) {
    auto tx = s.Begin(true);
    if (!tx.ok()) return Status(tx.error());
    if (auto st = Mark(**tx, "a.db", create, mark); !st.ok()) return st;
    return (*tx)->Commit();
  };
  ASSERT_TRUE(commit(1, true).ok());
  EXPECT_TRUE(runs.Ran().empty()) << "a commit alone waited for no one";

  env.HoldSyncs("wal.log");
  struct Release {
    FaultEnv& env;
    ~Release() { env.ReleaseSyncs(); }
  } release{env};
  std::thread::id leader, follower;
  auto a = std::async(std::launch::async, [&] {
    leader = std::this_thread::get_id();
    return commit(2, false);
  });
  ASSERT_TRUE(env.WaitSyncHeld());
  auto b = std::async(std::launch::async, [&] {
    follower = std::this_thread::get_id();
    return commit(3, false);
  });
  for (int i = 0; i < 6000; ++i) {
    if (!runs.Ran().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  env.ReleaseSyncs();
  ASSERT_TRUE(a.get().ok());
  ASSERT_TRUE(b.get().ok());
  EXPECT_EQ(Seen(s, "a.db"), "3");
  EXPECT_EQ(runs.Ran(), std::vector<std::thread::id>{follower});
  EXPECT_NE(follower, leader);
}

// A commit runs the flush-wait hook once, on its own thread and outside the store's lock, before
// its flush begins: a server hands the thread's other work on then, not once the wait is over. A
// transaction that wrote nothing waits for no flush and runs no hook.
TEST(GroupCommit, ACommitRunsTheFlushWaitHookBeforeItsFlush) {
  FaultEnv env;
  HookRuns runs;
  StoreOptions o;
  o.FileSystem = &env;
  o.OnFlushWait = runs.Hook();
  auto opened = Store::Open("/c", o);
  ASSERT_TRUE(opened.ok());
  Store& s = **opened;
  runs.store = &s;
  {
    auto tx = s.Begin(true);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(Mark(**tx, "a.db", true, 1).ok());
    ASSERT_TRUE((*tx)->Commit().ok());
  }
  {
    auto idle = s.Begin(true);
    ASSERT_TRUE(idle.ok());
    ASSERT_TRUE((*idle)->Commit().ok());
  }
  ASSERT_EQ(runs.Ran().size(), 1u) << "one commit that wrote";
  runs.Clear();

  env.HoldSyncs("wal.log");
  struct Release {
    FaultEnv& env;
    ~Release() { env.ReleaseSyncs(); }
  } release{env};
  std::thread::id committer;
  auto a = std::async(std::launch::async, [&] {
    committer = std::this_thread::get_id();
    auto tx = s.Begin(true);
    if (!tx.ok()) return Status(tx.error());
    if (auto st = Mark(**tx, "a.db", false, 2); !st.ok()) return st;
    return (*tx)->Commit();
  });
  ASSERT_TRUE(env.WaitSyncHeld());
  EXPECT_EQ(runs.Ran(), std::vector<std::thread::id>{committer}) << "the hook waited for the flush";
  env.ReleaseSyncs();
  ASSERT_TRUE(a.get().ok());
  EXPECT_EQ(Seen(s, "a.db"), "2");
}

// Close publishes what is staged, flushing it itself when no committer waits for it.
TEST(GroupCommit, CloseFlushesAndPublishesStagedCommits) {
  FaultEnv env;
  StoreOptions o;
  o.FileSystem = &env;
  auto opened = Store::Open("/c", o);
  ASSERT_TRUE(opened.ok());
  auto tx = (*opened)->Begin(true);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(Mark(**tx, "a.db", true, 7).ok());
  ASSERT_TRUE((*tx)->Stage().ok());
  ASSERT_TRUE((*opened)->Close().ok());
  EXPECT_TRUE((*tx)->Wait().ok());
  opened->reset();
  env.Crash(FaultEnv::Loss::kDropAll);
  auto again = Store::Open("/c", o);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(Seen(**again, "a.db"), "7");
}

}  // namespace
}  // namespace kovra::storage
