#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kovra/storage/crash_workload.h"
#include "kovra/storage/fault_env.h"

namespace kovra::storage {
namespace {

// Readers run beside the writer's commits and folds of the log: every page they read is a
// committed one with a good checksum, and a page they hold a view of keeps its bytes while the
// writer replaces it.
TEST(Concurrency, ReadersBesideWriterAndFolds) {
  FaultEnv env;
  StoreOptions o;
  o.FileSystem = &env;
  o.CheckpointBytes = 64 * 1024;
  o.CacheSize = 8;
  auto s = Store::Open("/c", o);
  ASSERT_TRUE(s.ok());
  Store& store = **s;
  ASSERT_TRUE(workload::RunTx(store, 1).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!stop) {
        auto tx = store.Begin(false);
        if (!tx.ok()) {
          ++bad;
          return;
        }
        auto v = (*tx)->File(workload::Files()[r % 2].first, false);
        if (!v.ok()) {
          ++bad;
          return;
        }
        std::vector<std::pair<PageRef, Bytes>> held;
        for (PageID p = 1; p < v->PageCount(); ++p) {
          if (!v->ReadPage(p).ok()) ++bad;
          auto view = v->ViewPage(p);
          if (!view.ok() || StoredChecksum(**view) != Checksum(**view)) {
            ++bad;
          } else {
            held.emplace_back(*view, **view);
          }
        }
        std::this_thread::yield();
        for (const auto& [view, copy] : held) bad += *view != copy;
      }
    });
  }
  for (uint64_t j = 2; j <= 200; ++j) ASSERT_TRUE(workload::RunTx(store, j).ok());
  stop = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  uint64_t last = 0;
  ASSERT_TRUE(workload::Verify(store, &last).ok());
  EXPECT_EQ(last, 200u);
}

}  // namespace
}  // namespace kovra::storage
