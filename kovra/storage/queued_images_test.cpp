// Commits queued behind a flush give up their image of a page that a newer queued commit wrote
// again: what they hold stays bounded by the distinct pages, and every read, the log and the
// data files still show the newest image of each page, also across a power loss.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "kovra/storage/fault_env.h"
#include "kovra/storage/le.h"
#include "kovra/storage/power_loss.h"
#include "kovra/storage/tx.h"

namespace kovra::storage {
namespace {

constexpr int kFiles = 2;
const std::string kPaths[kFiles] = {"a.db", "d/b.db"};
constexpr PageID kPages[kFiles] = {6, 4};

uint8_t Fill(uint64_t stamp, int f, PageID p) { return uint8_t(stamp * 131 + f * 7 + p); }

// Page `p` of file `f` as commit `stamp` writes it.
Bytes PageOf(size_t size, uint64_t stamp, int f, PageID p) {
  Bytes page(size, Fill(stamp, f, p));
  std::fill(page.begin(), page.begin() + 32, 0);
  page[0] = uint8_t(PageType::kLeaf);
  Put64(page.data() + 16, stamp);
  Put64(page.data() + 24, uint64_t(f) * 1000 + p);
  return page;
}

// The stamp of a page read back, or 0 for bytes that no commit wrote there.
uint64_t StampOf(const Bytes& page, int f, PageID p) {
  const uint64_t stamp = Get64(page.data() + 16);
  const bool whole = Get64(page.data() + 24) == uint64_t(f) * 1000 + p &&
                     page[32] == Fill(stamp, f, p) && page.back() == Fill(stamp, f, p);
  return whole ? stamp : 0;
}

// Every commit staged, in staging order: the pages it wrote and the roots it set.
struct Model {
  struct Commit {
    std::vector<std::pair<int, PageID>> pages;
    PageID root[kFiles] = {0, 0};  // 0: unchanged
  };
  std::vector<Commit> log = {Commit{}};  // log[k] is commit k; 0 stands for none

  uint64_t Staged() const { return log.size() - 1; }
  // The last commit up to `k` that wrote the page.
  uint64_t Stamp(int f, PageID p, uint64_t k) const {
    for (uint64_t j = k; j >= 1; --j) {
      for (const auto& w : log[j].pages) {
        if (w == std::pair{f, p}) return j;
      }
    }
    return 0;
  }
  PageID Root(int f, uint64_t k) const {
    for (uint64_t j = k; j >= 1; --j) {
      if (log[j].root[f] != 0) return log[j].root[f];
    }
    return 0;
  }
};

// The files with every page written and a root set, as commit 1.
void MakeFiles(Store& s, Model& m) {
  auto tx = s.Begin(true);
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  Model::Commit c;
  for (int f = 0; f < kFiles; ++f) {
    auto v = (*tx)->File(kPaths[f], true);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    for (PageID p = 1; p <= kPages[f]; ++p) {
      ASSERT_TRUE(v->Allocate(PageType::kLeaf).ok());
      ASSERT_TRUE(v->WritePage(p, PageOf(v->PageSize(), 1, f, p)).ok());
      c.pages.push_back({f, p});
    }
    ASSERT_TRUE(v->SetRoot(1).ok());
    c.root[f] = 1;
  }
  ASSERT_TRUE((*tx)->Commit().ok());
  m.log.push_back(c);
}

// What the transaction sees differs from commit `k` of the model: the first difference, or "".
std::string Differs(Tx& tx, const Model& m, uint64_t k) {
  for (int f = 0; f < kFiles; ++f) {
    auto v = tx.File(kPaths[f], false);
    if (!v.ok()) return v.error().Message();
    if (v->Root() != m.Root(f, k)) {
      return kPaths[f] + " root " + std::to_string(v->Root()) + ", want " +
             std::to_string(m.Root(f, k));
    }
    for (PageID p = 1; p <= kPages[f]; ++p) {
      auto page = v->ViewPage(p);
      if (!page.ok()) return page.error().Message();
      const uint64_t got = StampOf(**page, f, p), want = m.Stamp(f, p, k);
      if (got != want) {
        return kPaths[f] + " page " + std::to_string(p) + " from commit " + std::to_string(got) +
               ", want " + std::to_string(want) + " (commit " + std::to_string(k) + ")";
      }
    }
  }
  return "";
}

// The newest commit whose pages a read transaction finds (the highest stamp), then checks that
// everything it finds is that commit's state.
std::string Recovered(Store& s, const Model& m, uint64_t* k) {
  auto tx = s.Begin(false);
  if (!tx.ok()) return tx.error().Message();
  *k = 0;
  for (int f = 0; f < kFiles; ++f) {
    auto v = (*tx)->File(kPaths[f], false);
    if (!v.ok()) return v.error().Message();
    for (PageID p = 1; p <= kPages[f]; ++p) {
      auto page = v->ViewPage(p);
      if (!page.ok()) return page.error().Message();
      *k = std::max(*k, StampOf(**page, f, p));
    }
  }
  if (*k > m.Staged()) return "a commit that was never staged: " + std::to_string(*k);
  return Differs(**tx, m, *k);
}

// A page a reader saw, with the last acknowledged commit when it began.
struct Seen {
  int f;
  PageID p;
  uint64_t stamp;
  uint64_t acked;
};

struct Run {
  explicit Run(Store& store) : s(store) {}
  Store& s;
  Model m;
  std::mutex mu;  // the writer slot and the model
  std::atomic<uint64_t> acked{0};
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};  // failed calls (expected only once power failed)
  // The first commit reported failed: it and every later one are gone.
  std::atomic<uint64_t> failed{UINT64_MAX};
  // A writer saw something else than the model (under mu): what, and the commit it built.
  std::string mismatch;
  uint64_t mismatch_at = 0;
};

// Commits `n` transactions over random pages, most of them rewriting the same few, and leaves
// some staged without waiting, so that they queue behind a flush that another thread leads.
void Writer(Run& run, uint64_t seed, int n) {
  std::mt19937_64 rng(seed);
  std::vector<std::pair<std::unique_ptr<Tx>, uint64_t>> pending;
  // Newest first: a committer whose commit is not the newest queued sleeps until the newest
  // one's committer leads the flush, so a thread never waits for an older commit of its own.
  auto wait_all = [&] {
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      auto& [tx, k] = *it;
      if (tx->Wait().ok()) {
        uint64_t a = run.acked.load();
        while (a < k && !run.acked.compare_exchange_weak(a, k)) {
        }
      } else {
        uint64_t f = run.failed.load();
        while (f > k && !run.failed.compare_exchange_weak(f, k)) {
        }
        run.errors++;
        run.stop = true;
      }
    }
    pending.clear();
  };
  for (int i = 0; i < n && !run.stop; ++i) {
    {
      std::lock_guard lock(run.mu);
      auto tx = run.s.Begin(true);
      if (!tx.ok()) {
        run.errors++;
        run.stop = true;
        break;
      }
      const uint64_t k = run.m.Staged() + 1;
      // The writer builds on every commit staged before it, released images or not.
      if (std::string d = Differs(**tx, run.m, k - 1); !d.empty()) {
        if (d.find("kovra") != std::string::npos) {
          run.errors++;  // a read failed (after a power loss)
          run.stop = true;
          break;
        }
        if (run.mismatch.empty()) {
          run.mismatch = "writer of commit " + std::to_string(k) + ": " + d;
          run.mismatch_at = k;
        }
      }
      Model::Commit c;
      c.pages.push_back({0, 1});  // like a table's meta page, in every commit
      for (int w = int(rng() % 4); w > 0; --w) {
        const int f = rng() % 3 == 0 ? 1 : 0;
        const std::pair<int, PageID> at{f, 1 + rng() % kPages[f]};
        if (std::find(c.pages.begin(), c.pages.end(), at) == c.pages.end()) c.pages.push_back(at);
      }
      if (rng() % 4 == 0) c.root[rng() % kFiles] = 1 + rng() % 4;
      for (int f = 0; f < kFiles; ++f) {
        auto v = (*tx)->File(kPaths[f], false);
        if (!v.ok()) break;
        for (const auto& [wf, p] : c.pages) {
          if (wf == f) (void)v->WritePage(p, PageOf(v->PageSize(), k, f, p));
        }
        if (c.root[f] != 0) (void)v->SetRoot(c.root[f]);
      }
      if (!(*tx)->Stage().ok()) {
        run.errors++;
        run.stop = true;
        break;
      }
      run.m.log.push_back(c);
      pending.emplace_back(std::move(*tx), k);
    }
    if (rng() % 3 == 0) wait_all();
  }
  wait_all();
}

// Reads pages through read transactions while the writers commit.
std::vector<Seen> Reader(Run& run, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Seen> seen;
  while (!run.stop && seen.size() < 4000) {
    const uint64_t acked = run.acked.load();
    auto tx = run.s.Begin(false);
    if (!tx.ok()) break;
    const int f = int(rng() % kFiles);
    auto v = (*tx)->File(kPaths[f], false);
    if (!v.ok()) break;
    for (PageID p = 1; p <= kPages[f]; ++p) {
      auto page = v->ViewPage(p);
      if (!page.ok()) return seen;
      seen.push_back({f, p, StampOf(**page, f, p), acked});
    }
    std::this_thread::yield();
  }
  return seen;
}

// Runs the writers and a reader on a store opened on `env`, checks what they saw, and closes
// it. Power fails at change `die_after` of the commits (below 0: never).
void Commit(FaultEnv& env, const StoreOptions& o, int64_t die_after, uint64_t seed,
            const std::string& where, Model& model, uint64_t& acked) {
  auto opened = Store::Open("/c", o);
  ASSERT_TRUE(opened.ok()) << where << ": " << opened.error().Message();
  Run run(**opened);
  MakeFiles(run.s, run.m);
  run.acked = 1;
  env.SlowSyncs(std::chrono::microseconds(200));
  env.DieAfter(die_after);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) writers.emplace_back(Writer, std::ref(run), seed * 8 + t, 12);
  auto reader = std::async(std::launch::async, Reader, std::ref(run), seed * 8 + 7);
  for (auto& t : writers) t.join();
  run.stop = true;
  const std::vector<Seen> seen = reader.get();
  env.SlowSyncs(std::chrono::microseconds(0));
  // A writer builds on staged commits that may fail after it began.
  if (run.mismatch_at <= run.failed) {
    EXPECT_EQ(run.mismatch, "") << where;
  }
  for (const Seen& r : seen) {
    // Published in staging order: a commit that wrote the page, and none older than the one
    // that wrote it last of those acknowledged when the read began.
    const uint64_t floor = run.m.Stamp(r.f, r.p, r.acked);
    const bool wrote = r.stamp != 0 && r.stamp < run.failed && r.stamp <= run.m.Staged() &&
                       run.m.Stamp(r.f, r.p, r.stamp) == r.stamp;
    if (!wrote || r.stamp < floor) {
      ADD_FAILURE() << where << ": a reader found " << kPaths[r.f] << " page " << r.p
                    << " from commit " << r.stamp << " after commit " << r.acked
                    << " was acknowledged (which holds it from commit " << floor << ")";
      break;
    }
  }
  if (die_after < 0) {
    EXPECT_EQ(run.errors, 0) << where;
    uint64_t k = 0;
    EXPECT_EQ(Recovered(run.s, run.m, &k), "") << where;
    EXPECT_EQ(k, run.m.Staged()) << where;
  }
  const Status closed = run.s.Close();
  if (die_after < 0) {
    EXPECT_TRUE(closed.ok()) << where << ": " << closed.error().Message();
  }
  model = std::move(run.m);
  acked = run.acked;
}

// Commits queued behind a held flush that rewrite the same pages hold one image of each page
// between them, not one per commit; the one commit that wrote a page no later one wrote keeps
// its image. Once the flush goes on, every commit lands with its newest pages.
TEST(QueuedImages, HeldBytesAreBoundedByTheDistinctPages) {
  constexpr int kQueued = 64;
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    FaultEnv env;
    const StoreOptions o = power::Options(env, encrypted, 0, 0);
    auto opened = Store::Open("/c", o);
    ASSERT_TRUE(opened.ok());
    Store& s = **opened;
    Model m;
    MakeFiles(s, m);
    env.HoldSyncs("wal.log");
    struct Release {
      FaultEnv& env;
      ~Release() { env.ReleaseSyncs(); }
    } release{env};
    std::vector<std::unique_ptr<Tx>> txs;
    std::future<Status> first;
    // Each writes pages 1-3 of a.db and its header; commit 40 alone writes page 5 too.
    for (int i = 0; i < kQueued + 1; ++i) {
      auto tx = s.Begin(true);
      ASSERT_TRUE(tx.ok()) << tx.error().Message();
      const uint64_t k = m.Staged() + 1;
      auto v = (*tx)->File(kPaths[0], false);
      ASSERT_TRUE(v.ok());
      Model::Commit c;
      for (PageID p : {1, 2, 3}) c.pages.push_back({0, p});
      if (i == 40) c.pages.push_back({0, 5});
      for (const auto& [f, p] : c.pages) {
        ASSERT_TRUE(v->WritePage(p, PageOf(v->PageSize(), k, f, p)).ok());
      }
      c.root[0] = 1 + k % 4;
      ASSERT_TRUE(v->SetRoot(c.root[0]).ok());
      ASSERT_TRUE((*tx)->Stage().ok());
      m.log.push_back(c);
      txs.push_back(std::move(*tx));
      if (i == 0) {
        // The first one's committer leads a flush, which the disk holds; the rest queue.
        first = std::async(std::launch::async, [&] { return txs[0]->Wait(); });
        ASSERT_TRUE(env.WaitSyncHeld());
      }
    }
    ASSERT_EQ(s.Queued(), size_t(kQueued));
    // Four pages (a sealed copy besides the plain one when encrypted), and page 5 once.
    const size_t bound = (4 + 1) * (encrypted ? 2 : 1) * s.PhysicalPageSize();
    EXPECT_LE(s.QueuedImageBytes(), bound) << "not bounded by the distinct pages";
    EXPECT_GE(s.QueuedImageBytes(), bound - (encrypted ? 2 : 1) * s.PhysicalPageSize())
        << "an image that is still the newest was released";
    {
      auto w = s.Begin(true);
      ASSERT_TRUE(w.ok());
      EXPECT_EQ(Differs(**w, m, m.Staged()), "") << "a writer builds on the newest pages";
    }
    env.ReleaseSyncs();
    EXPECT_TRUE(first.get().ok());
    for (size_t i = txs.size(); i-- > 1;) EXPECT_TRUE(txs[i]->Wait().ok());
    uint64_t k = 0;
    EXPECT_EQ(Recovered(s, m, &k), "");
    EXPECT_EQ(k, m.Staged());
    txs.clear();
    opened->reset();
    env.Crash(FaultEnv::Loss::kDropAll);
    auto again = Store::Open("/c", o);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(Recovered(**again, m, &k), "");
    EXPECT_EQ(k, m.Staged());
  }
}

// Several writers commit at random with commits queued behind a slow flush, folds going on and
// a reader beside them; power fails at a random change and the crash loses, keeps, reorders or
// tears what was not synced. Every read matches a plain model of the staged commits, and the
// reopened container holds every acknowledged commit and a prefix of the staging order.
TEST(QueuedImages, RandomCommitsMatchAModelAcrossPowerLoss) {
  const power::Runs runs = power::Configure("queued images", 100);
  int64_t changes = 0;
  {
    FaultEnv env;
    Model m;
    uint64_t acked = 0;
    Commit(env, power::Options(env, true, 48 * 1024, 64), -1, runs.seed, "clean run", m, acked);
    changes = env.Changes();
    if (::testing::Test::HasFailure()) return;
  }
  for (int i = 0; i < runs.count; ++i) {
    const power::Plan plan = power::PlanOf(runs.seed + uint64_t(i), changes, {{0, 60}});
    const bool encrypted = plan.seed % 2 == 1;
    const int64_t cache = plan.seed % 3 == 0 ? -1 : plan.seed % 3 == 1 ? 4 : 64;
    const std::string where =
        plan.Where() + (encrypted ? ", encrypted" : "") + ", cache " + std::to_string(cache);
    FaultEnv env;
    const StoreOptions o = power::Options(env, encrypted, 48 * 1024, cache);
    Model m;
    uint64_t acked = 0;
    Commit(env, o, plan.die_after, plan.seed, where, m, acked);
    env.Crash(plan.loss, plan.crash_seed);
    auto s = Store::Open("/c", o);
    ASSERT_TRUE(s.ok()) << where << ": " << s.error().Message();
    uint64_t k = 0;
    EXPECT_EQ(Recovered(**s, m, &k), "") << where;
    EXPECT_GE(k, acked) << where << ": an acknowledged commit was lost";
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace kovra::storage
