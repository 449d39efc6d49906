#include "kovra/storage/cache.h"

namespace kovra::storage {

PageCache::Buffer PageCache::Get(const PageKeyRef& key) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    ++misses_;
    return nullptr;
  }
  ++hits_;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

PageCache::Buffer PageCache::Peek(const PageKeyRef& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second->second;
}

void PageCache::Put(const PageKey& key, Buffer buf) {
  if (capacity_ <= 0) return;
  if (auto it = map_.find(key); it != map_.end()) {
    it->second->second = std::move(buf);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(key, std::move(buf));
  map_[key] = lru_.begin();
  while (int64_t(map_.size()) > capacity_) {
    map_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

void PageCache::Erase(const PageKey& key) {
  if (auto it = map_.find(PageKeyRef{key.path, key.page}); it != map_.end()) {
    lru_.erase(it->second);
    map_.erase(it);
  }
}

void PageCache::ErasePath(const std::string& path) {
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (it->first.path == path) {
      map_.erase(it->first);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kovra::storage
