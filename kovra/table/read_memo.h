#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "kovra/btree/btree.h"
#include "kovra/storage/tx.h"

namespace kovra::table {

// The committed pages that the readers of one database saw since the last commit, shared by
// them all, so a page read once is found again without the store's lock. Striped so readers
// rarely meet; each stripe is dropped whole when full, and everything at each commit.
class SharedPages {
 public:
  // Keeps at most about `budget` pages (0: none).
  explicit SharedPages(size_t budget);

  // A small number standing for `path`, the same for every reader.
  uint32_t FileNumber(std::string_view path);
  std::optional<storage::PageRef> Get(uint32_t file, storage::PageID id);
  // Keeps the page while the stripe holds fewer than its share of `bound` pages (and of the
  // budget): the store's page cache passes its own capacity today, so readers never hold many
  // more pages alive than the cache would.
  void Put(uint32_t file, storage::PageID id, storage::PageRef page, size_t bound = SIZE_MAX);
  // Drops every page; only while no reader runs (under the database's write lock). Cheap when
  // no reader kept anything since the last clear, as between the commits of a run of writes.
  void Clear();

 private:
  static constexpr size_t kStripes = 64;
  // An open-addressed table of page keys (plus one, so that 0 marks a free slot).
  struct alignas(64) Stripe {
    std::shared_mutex mu;
    std::vector<uint64_t> keys;
    std::vector<storage::PageRef> pages;
    size_t count = 0;
  };
  static uint64_t Mix(uint64_t key) { return key * 0x9E3779B97F4A7C15ull; }
  Stripe& StripeOf(uint64_t mixed) { return stripes_[mixed >> 58]; }
  static void Empty(Stripe& s);

  const size_t per_stripe_;
  std::array<Stripe, kStripes> stripes_;
  std::atomic<bool> kept_ = false;  // a page was put since the last clear
  std::mutex names_mu_;
  std::map<std::string, uint32_t, std::less<>> names_;
};

// What one reader keeps between the read transactions of one database while nothing commits
// (one generation): its trees with their parsed upper levels, and the pages it read, so later
// lookups skip the store's lock, the parse of those levels and the shared pages (whose counts
// and locks every thread writes); the leaves it read also go to the shared pages. Committed
// pages never change within a generation, so a kept page is exactly what the store would give.
// Used by one thread at a time.
class ReadMemo {
 public:
  explicit ReadMemo(SharedPages* shared = nullptr);
  ~ReadMemo();
  ReadMemo(const ReadMemo&) = delete;
  ReadMemo& operator=(const ReadMemo&) = delete;

  // Starts serving a read-only transaction; what was kept under another generation is dropped.
  void Begin(storage::Tx& tx, uint64_t generation);
  // Lets go of the transaction; pages and trees stay for the next one of the same generation.
  void End();

  bool Exists(const std::string& path);
  // The tree rooted at `root` in the data file `path`.
  tavik::base::Result<btree::Tree*> Tree(const std::string& path, storage::PageID root);

 private:
  class File;
  tavik::base::Result<File*> FileOf(const std::string& path);
  void Clear();
  void NextGeneration();

  SharedPages* shared_;
  storage::Tx* tx_ = nullptr;
  std::optional<uint64_t> generation_;
  std::map<std::string, bool, std::less<>> exists_;
  std::map<std::string, std::unique_ptr<File>, std::less<>> files_;
  struct KeptTree {
    std::string path;
    storage::PageID root;
    btree::Tree tree;
    bool used = false;  // by the current generation
  };
  std::vector<std::unique_ptr<KeptTree>> trees_;  // a handful per schema
};

// Holds a memo's transaction for one scope.
class MemoScope {
 public:
  MemoScope(ReadMemo* memo, storage::Tx& tx, uint64_t generation) : memo_(memo) {
    if (memo_) memo_->Begin(tx, generation);
  }
  ~MemoScope() {
    if (memo_) memo_->End();
  }
  MemoScope(const MemoScope&) = delete;
  MemoScope& operator=(const MemoScope&) = delete;

 private:
  ReadMemo* memo_;
};

}  // namespace kovra::table
