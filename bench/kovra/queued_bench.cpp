// Memory that commits queued behind one stalled log flush hold: N commits, each like a one-row
// insert (the table's leaf, an index leaf, the table's meta page and the two files' headers,
// one commit in eight starting a new leaf), wait while the disk holds the flush. Prints the
// page-image bytes the queued commits hold and the heap's growth, in total and per commit.
//   build/bench/kovra/kovra_queued_bench [encrypted: 0|1] [N...]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "kovra/storage/fault_env.h"
#include "kovra/storage/le.h"
#include "kovra/storage/power_loss.h"
#include "kovra/storage/tx.h"

namespace {

using namespace kovra::storage;

Bytes Leaf(size_t size, uint64_t mark) {
  Bytes page(size, uint8_t(mark));
  std::fill(page.begin(), page.begin() + 16, 0);
  page[0] = uint8_t(PageType::kLeaf);
  Put64(page.data() + 16, mark);
  return page;
}

size_t Heap() { return mallinfo2().uordblks; }

bool Run(bool encrypted, int n) {
  FaultEnv env;
  auto opened = Store::Open("/c", power::Options(env, encrypted, 0, 0));
  if (!opened.ok()) return false;
  Store& s = **opened;
  PageID leaf = 2;
  // One commit: the table file's meta page (1) and last leaf, the index's leaf (1), and the
  // headers of both.
  auto commit = [&](uint64_t k, bool create) -> std::unique_ptr<Tx> {
    auto tx = s.Begin(true);
    if (!tx.ok()) return nullptr;
    auto t = (*tx)->File("t.db", create);
    auto ix = (*tx)->File("t_ix.db", create);
    if (!t.ok() || !ix.ok()) return nullptr;
    if (create) {
      (void)t->Allocate(PageType::kTableMeta);
      (void)t->Allocate(PageType::kLeaf);
      (void)ix->Allocate(PageType::kLeaf);
    } else if (k % 8 == 0) {
      auto id = t->Allocate(PageType::kLeaf);
      if (!id.ok()) return nullptr;
      leaf = *id;
    }
    Bytes meta = Leaf(t->PageSize(), k);
    meta[0] = uint8_t(PageType::kTableMeta);
    (void)t->WritePage(1, meta);
    (void)t->WritePage(leaf, Leaf(t->PageSize(), k));
    (void)ix->WritePage(1, Leaf(t->PageSize(), k));
    // Both headers change in every commit, as the row and page counts they keep do.
    (void)t->SetRoot(k % 2 == 0 ? 1 : leaf);
    (void)ix->SetRoot(k % 2);
    if (!(*tx)->Stage().ok()) return nullptr;
    return std::move(*tx);
  };
  auto first = commit(1, true);
  if (!first || !first->Wait().ok()) return false;
  env.HoldSyncs("wal.log");
  // The flush that the queue waits behind.
  auto lead = commit(2, false);
  auto led = std::async(std::launch::async, [&] { return lead->Wait(); });
  if (!env.WaitSyncHeld()) return false;
  const size_t heap0 = Heap();
  std::vector<std::unique_ptr<Tx>> queued;
  for (int i = 0; i < n; ++i) {
    queued.push_back(commit(3 + uint64_t(i), false));
    if (!queued.back()) return false;
  }
  const size_t images = s.QueuedImageBytes();
  const size_t heap = Heap() - heap0;
  std::printf(
      "%-9s N %4d  images held %9zu B (%7.0f B/commit)  heap growth %9zu B (%7.0f B/commit)\n",
      encrypted ? "encrypted" : "plain", n, images, double(images) / n, heap, double(heap) / n);
  env.ReleaseSyncs();
  bool ok = led.get().ok();
  for (auto it = queued.rbegin(); it != queued.rend(); ++it) ok = (*it)->Wait().ok() && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool encrypted = argc > 1 && std::atoi(argv[1]) != 0;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 8, 64, 256};
  for (const int n : counts) {
    if (!Run(encrypted, n)) {
      std::fprintf(stderr, "N %d: a commit failed\n", n);
      return 1;
    }
  }
  return 0;
}
