#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "kovra/storage/pages.h"
#include "kovra/storage/wal.h"

namespace kovra::storage {

// Committed plaintext pages by key, least recently used evicted first; buffers are shared
// read-only, never copied on the way in.
class PageCache {
 public:
  using Buffer = PageRef;
  explicit PageCache(int64_t capacity) : capacity_(capacity) {}

  Buffer Get(const PageKeyRef& key);
  // The page if it is held, without counting a hit or a miss or changing its recency.
  Buffer Peek(const PageKeyRef& key) const;
  void Put(const PageKey& key, Buffer buf);
  void Erase(const PageKey& key);
  // Drops every page of `path`.
  void ErasePath(const std::string& path);

  size_t size() const { return map_.size(); }
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }

 private:
  using Entry = std::pair<PageKey, Buffer>;
  int64_t capacity_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<PageKey, std::list<Entry>::iterator, PageKeyHash, PageKeyEq> map_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

}  // namespace kovra::storage
