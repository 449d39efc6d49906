#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "kovra/storage/pages.h"

namespace kovra::storage {

// Committed plaintext pages by file number and page, least recently used evicted first; buffers
// are shared read-only, never copied on the way in. Entries sit in one array linked into the
// recency list by index, found through an open-addressed table, so a hit allocates nothing.
//
// The cache holds few pages until holding more pays: it starts at kStartPages and keeps the keys
// of the pages it evicted (ghosts, up to the configured size). A read that misses but finds a
// ghost would have hit in a larger cache, so it grows the cache by kGrowPages; every eviction
// that makes room for a written page shrinks it by 1/kShrinkDiv of a page. It thus grows while
// ghosts are hit more often than once in kShrinkDiv/kGrowPages such evictions, and a server whose
// writes only add pages, never read again once they leave the tree's edge, stays small instead
// of filling up to the configured size. Evictions for pages read after a miss do not shrink it:
// pages read again are mostly found in the readers' shared pages above the cache, so their
// ghosts are seldom hit, and random reads over a large file shrank the cache to its start, the
// one workload that a larger cache serves.
// Only reads through Get count: a checkpoint that copies evicted pages out of the log reads
// what the workload left behind, and growing for it would grow the cache with every page an
// append adds between two checkpoints.
class PageCache {
 public:
  using Buffer = PageRef;
  static constexpr size_t kStartPages = 256;
  static constexpr int64_t kGrowPages = 4;
  static constexpr int64_t kShrinkDiv = 16;
  // Entries (pages and ghosts) made when the cache is made; a larger cache makes the rest as
  // it fills.
  static constexpr size_t kPreparedEntries = 16384;

  // At most `capacity` pages (0 or below: none).
  explicit PageCache(int64_t capacity);

  Buffer Get(uint32_t file, PageID page);
  // The page if it is held, without counting a hit or a miss or changing its recency.
  Buffer Peek(uint32_t file, PageID page) const;
  // `read`: the page was read after a miss, not written. The buffer must have been made
  // writable (make_shared<Bytes>): once evicted and held by nothing else, it is handed out
  // again by TakeSpare.
  void Put(uint32_t file, PageID page, Buffer buf, bool read = false);
  // The buffer of an evicted page of `size` bytes that nothing else holds, to read the next
  // missed page into without allocating or clearing one; null when there is none.
  std::shared_ptr<Bytes> TakeSpare(size_t size);
  void Erase(uint32_t file, PageID page);
  // Drops every page of one file.
  void EraseFile(uint32_t file);

  size_t size() const { return count_; }
  // How many pages it holds before evicting, today: between the start and the configured size.
  size_t capacity() const { return size_t(target_ / kShrinkDiv); }
  // capacity() as last published, readable without the cache's lock.
  size_t capacity_now() const { return capacity_now_.load(std::memory_order_relaxed); }
  size_t max_capacity() const { return max_; }
  size_t ghosts() const { return ghosts_; }
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  struct Entry {
    uint32_t file = 0;
    bool ghost = false;  // evicted: its key alone is kept
    PageID page = 0;
    Buffer buf;
    uint32_t prev = kNone, next = kNone;  // neighbours in its list; next also links free entries
  };
  // A recency list, most recent first.
  struct List {
    uint32_t head = kNone, tail = kNone;
  };

  static uint64_t Hash(uint32_t file, PageID page);
  // The table slot holding the entry of (file, page), or the empty slot where it would go.
  size_t Slot(uint32_t file, PageID page) const;
  void Grow();
  List& ListOf(uint32_t e) { return entries_[e].ghost ? ghost_list_ : live_; }
  void Unlink(uint32_t e);
  void PushFront(uint32_t e);
  // Removes the entry (page or ghost) in table slot `slot`, closing the gap behind it.
  void Remove(size_t slot);
  // Turns the least recently used page into a ghost, dropping the oldest ghost past the bound;
  // `shrink`: and takes 1/kShrinkDiv of a page off the capacity.
  void Evict(bool shrink);
  // Forgets the ghost in table slot `slot`: a larger cache would have held its page.
  void GhostHit(size_t slot);
  void Publish() { capacity_now_.store(capacity(), std::memory_order_relaxed); }
  // Drops an entry's buffer, keeping it as a spare when nothing else holds it.
  void Release(Buffer& buf);

  // A few spares are enough: each miss takes one and the eviction it causes gives one back.
  static constexpr size_t kSpares = 8;

  size_t max_;
  int64_t min_target_, max_target_, target_;  // in 1/kShrinkDiv of a page
  size_t count_ = 0, ghosts_ = 0;
  std::vector<Entry> entries_;
  std::vector<uint32_t> table_;  // entry index + 1; 0 is an empty slot
  List live_, ghost_list_;
  uint32_t free_ = kNone;
  std::vector<Buffer> spares_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  std::atomic<size_t> capacity_now_ = 0;
};

}  // namespace kovra::storage
