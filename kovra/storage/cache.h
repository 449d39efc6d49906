#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "kovra/storage/pages.h"

namespace kovra::storage {

// Committed plaintext pages by file number and page, least recently used evicted first; buffers
// are shared read-only, never copied on the way in. Entries sit in one array linked into the
// recency list by index, found through an open-addressed table, so a hit allocates nothing.
class PageCache {
 public:
  using Buffer = PageRef;
  explicit PageCache(int64_t capacity)
      : capacity_(capacity <= 0 ? 0 : size_t(std::min<int64_t>(capacity, int64_t(1) << 30))) {}

  Buffer Get(uint32_t file, PageID page);
  // The page if it is held, without counting a hit or a miss or changing its recency.
  Buffer Peek(uint32_t file, PageID page) const;
  void Put(uint32_t file, PageID page, Buffer buf);
  void Erase(uint32_t file, PageID page);
  // Drops every page of one file.
  void EraseFile(uint32_t file);

  size_t size() const { return count_; }
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  struct Entry {
    uint32_t file = 0;
    PageID page = 0;
    Buffer buf;
    uint32_t prev = kNone, next = kNone;  // recency neighbours; next also links free entries
  };

  static uint64_t Hash(uint32_t file, PageID page);
  // The table slot holding the entry of (file, page), or the empty slot where it would go.
  size_t Slot(uint32_t file, PageID page) const;
  void Grow();
  void Unlink(uint32_t e);
  void PushFront(uint32_t e);
  // Removes the entry in table slot `slot`, closing the gap behind it.
  void Remove(size_t slot);

  size_t capacity_;
  size_t count_ = 0;
  std::vector<Entry> entries_;
  std::vector<uint32_t> table_;  // entry index + 1; 0 is an empty slot
  uint32_t head_ = kNone, tail_ = kNone, free_ = kNone;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

}  // namespace kovra::storage
