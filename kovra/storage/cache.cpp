#include "kovra/storage/cache.h"

namespace kovra::storage {

uint64_t PageCache::Hash(uint32_t file, PageID page) {
  uint64_t h = page * 0x9E3779B97F4A7C15ull ^ (uint64_t(file) + 1) * 0xC2B2AE3D27D4EB4Full;
  return h ^ (h >> 29);
}

size_t PageCache::Slot(uint32_t file, PageID page) const {
  const size_t mask = table_.size() - 1;
  for (size_t i = Hash(file, page) & mask;; i = (i + 1) & mask) {
    const uint32_t v = table_[i];
    if (v == 0) return i;
    const Entry& e = entries_[v - 1];
    if (e.page == page && e.file == file) return i;
  }
}

void PageCache::Unlink(uint32_t e) {
  Entry& x = entries_[e];
  (x.prev == kNone ? head_ : entries_[x.prev].next) = x.next;
  (x.next == kNone ? tail_ : entries_[x.next].prev) = x.prev;
  x.prev = x.next = kNone;
}

void PageCache::PushFront(uint32_t e) {
  Entry& x = entries_[e];
  x.prev = kNone;
  x.next = head_;
  (head_ == kNone ? tail_ : entries_[head_].prev) = e;
  head_ = e;
}

void PageCache::Grow() {
  size_t size = table_.empty() ? 16 : table_.size() * 2;
  while ((count_ + 1) * 2 > size) size *= 2;
  table_.assign(size, 0);
  for (uint32_t e = head_; e != kNone; e = entries_[e].next) {
    table_[Slot(entries_[e].file, entries_[e].page)] = e + 1;
  }
}

void PageCache::Remove(size_t slot) {
  const uint32_t e = table_[slot] - 1;
  Unlink(e);
  entries_[e].buf.reset();
  entries_[e].next = free_;
  free_ = e;
  --count_;
  // Backward shift: an entry further along moves into the gap unless its home lies between
  // the gap and itself, so every entry stays reachable from its home without tombstones.
  const size_t mask = table_.size() - 1;
  size_t gap = slot;
  for (size_t j = (slot + 1) & mask; table_[j] != 0; j = (j + 1) & mask) {
    const Entry& x = entries_[table_[j] - 1];
    const size_t home = Hash(x.file, x.page) & mask;
    if (((j - home) & mask) >= ((j - gap) & mask)) {
      table_[gap] = table_[j];
      gap = j;
    }
  }
  table_[gap] = 0;
}

PageCache::Buffer PageCache::Get(uint32_t file, PageID page) {
  if (count_ == 0) {
    ++misses_;
    return nullptr;
  }
  const uint32_t v = table_[Slot(file, page)];
  if (v == 0) {
    ++misses_;
    return nullptr;
  }
  ++hits_;
  const uint32_t e = v - 1;
  if (head_ != e) {
    Unlink(e);
    PushFront(e);
  }
  return entries_[e].buf;
}

PageCache::Buffer PageCache::Peek(uint32_t file, PageID page) const {
  if (count_ == 0) return nullptr;
  const uint32_t v = table_[Slot(file, page)];
  return v == 0 ? nullptr : entries_[v - 1].buf;
}

void PageCache::Put(uint32_t file, PageID page, Buffer buf) {
  if (capacity_ == 0) return;
  if ((count_ + 1) * 2 > table_.size()) Grow();
  size_t slot = Slot(file, page);
  if (const uint32_t v = table_[slot]; v != 0) {
    entries_[v - 1].buf = std::move(buf);
    if (head_ != v - 1) {
      Unlink(v - 1);
      PushFront(v - 1);
    }
    return;
  }
  if (count_ >= capacity_) {
    Remove(Slot(entries_[tail_].file, entries_[tail_].page));
    slot = Slot(file, page);  // the removal may have shifted entries into the free slot
  }
  uint32_t e;
  if (free_ != kNone) {
    e = free_;
    free_ = entries_[e].next;
  } else {
    e = uint32_t(entries_.size());
    entries_.emplace_back();
  }
  entries_[e].file = file;
  entries_[e].page = page;
  entries_[e].buf = std::move(buf);
  table_[slot] = e + 1;
  PushFront(e);
  ++count_;
}

void PageCache::Erase(uint32_t file, PageID page) {
  if (count_ == 0) return;
  if (const size_t slot = Slot(file, page); table_[slot] != 0) Remove(slot);
}

void PageCache::EraseFile(uint32_t file) {
  for (uint32_t e = head_; e != kNone;) {
    const uint32_t next = entries_[e].next;
    if (entries_[e].file == file) Remove(Slot(file, entries_[e].page));
    e = next;
  }
}

}  // namespace kovra::storage
