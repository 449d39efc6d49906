#include "kovra/storage/cache.h"

#include <algorithm>

namespace kovra::storage {

uint64_t PageCache::Hash(uint32_t file, PageID page) {
  uint64_t h = page * 0x9E3779B97F4A7C15ull ^ (uint64_t(file) + 1) * 0xC2B2AE3D27D4EB4Full;
  return h ^ (h >> 29);
}

PageCache::PageCache(int64_t capacity)
    : max_(capacity <= 0 ? 0 : size_t(std::min<int64_t>(capacity, int64_t(1) << 30))),
      min_target_(int64_t(std::min(max_, kStartPages)) * kShrinkDiv),
      max_target_(int64_t(max_) * kShrinkDiv),
      target_(min_target_) {
  // Every page and ghost the cache may hold has its entry and table slot from the start, up to
  // a bound: the ghosts fill up over minutes of evictions, and growing the arrays meanwhile
  // would grow the process long after it started, leaving the old arrays' memory behind.
  const size_t prepared = std::min(2 * max_, kPreparedEntries);
  if (prepared > 0) {
    entries_.resize(prepared);
    for (size_t e = prepared; e-- > 0;) {
      entries_[e].next = free_;
      free_ = uint32_t(e);
    }
    size_t size = 16;
    while ((prepared + 1) * 2 > size) size *= 2;
    table_.assign(size, 0);
  }
  Publish();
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
  List& l = ListOf(e);
  (x.prev == kNone ? l.head : entries_[x.prev].next) = x.next;
  (x.next == kNone ? l.tail : entries_[x.next].prev) = x.prev;
  x.prev = x.next = kNone;
}

void PageCache::PushFront(uint32_t e) {
  Entry& x = entries_[e];
  List& l = ListOf(e);
  x.prev = kNone;
  x.next = l.head;
  (l.head == kNone ? l.tail : entries_[l.head].prev) = e;
  l.head = e;
}

void PageCache::Grow() {
  const size_t held = count_ + ghosts_;
  size_t size = table_.empty() ? 16 : table_.size() * 2;
  while ((held + 1) * 2 > size) size *= 2;
  table_.assign(size, 0);
  for (uint32_t head : {live_.head, ghost_list_.head}) {
    for (uint32_t e = head; e != kNone; e = entries_[e].next) {
      table_[Slot(entries_[e].file, entries_[e].page)] = e + 1;
    }
  }
}

void PageCache::Remove(size_t slot) {
  const uint32_t e = table_[slot] - 1;
  Unlink(e);
  --(entries_[e].ghost ? ghosts_ : count_);
  Release(entries_[e].buf);
  entries_[e].ghost = false;
  entries_[e].next = free_;
  free_ = e;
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

void PageCache::Evict(bool shrink) {
  const uint32_t e = live_.tail;
  Unlink(e);
  --count_;
  Release(entries_[e].buf);
  entries_[e].ghost = true;
  PushFront(e);
  ++ghosts_;
  if (shrink) {
    target_ = std::max(min_target_, target_ - 1);
    Publish();
  }
  if (ghosts_ > max_) {
    const Entry& old = entries_[ghost_list_.tail];
    Remove(Slot(old.file, old.page));
  }
}

void PageCache::GhostHit(size_t slot) {
  Remove(slot);
  target_ = std::min(max_target_, target_ + kGrowPages * kShrinkDiv);
  Publish();
}

PageCache::Buffer PageCache::Get(uint32_t file, PageID page) {
  if (count_ + ghosts_ == 0) {
    ++misses_;
    return nullptr;
  }
  const size_t slot = Slot(file, page);
  const uint32_t v = table_[slot];
  if (v == 0) {
    ++misses_;
    return nullptr;
  }
  const uint32_t e = v - 1;
  if (entries_[e].ghost) {
    ++misses_;
    GhostHit(slot);
    return nullptr;
  }
  ++hits_;
  if (live_.head != e) {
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

void PageCache::Put(uint32_t file, PageID page, Buffer buf, bool read) {
  if (max_ == 0) return;
  if ((count_ + ghosts_ + 1) * 2 > table_.size()) Grow();
  size_t slot = Slot(file, page);
  if (const uint32_t v = table_[slot]; v != 0) {
    const uint32_t e = v - 1;
    if (!entries_[e].ghost) {
      entries_[e].buf = std::move(buf);
      if (live_.head != e) {
        Unlink(e);
        PushFront(e);
      }
      return;
    }
    // Written again after its eviction: a page once more, without growing the cache (only
    // reads tell whether holding more would have paid).
    Remove(slot);
    slot = Slot(file, page);
  }
  while (count_ > 0 && count_ >= capacity()) {
    Evict(!read);
    slot = Slot(file, page);  // a dropped ghost may have shifted entries into the free slot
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
  entries_[e].ghost = false;
  table_[slot] = e + 1;
  PushFront(e);
  ++count_;
}

void PageCache::Release(Buffer& buf) {
  // use_count is exact here: every other holder got its copy from this entry, under the
  // cache's lock, and gives it back without making more.
  if (buf && buf.use_count() == 1 && spares_.size() < kSpares) {
    spares_.push_back(std::move(buf));
  }
  buf.reset();
}

std::shared_ptr<Bytes> PageCache::TakeSpare(size_t size) {
  while (!spares_.empty()) {
    Buffer b = std::move(spares_.back());
    spares_.pop_back();
    if (b->size() == size) return std::const_pointer_cast<Bytes>(b);
  }
  return nullptr;
}

void PageCache::Erase(uint32_t file, PageID page) {
  if (count_ + ghosts_ == 0) return;
  if (const size_t slot = Slot(file, page); table_[slot] != 0) Remove(slot);
}

void PageCache::EraseFile(uint32_t file) {
  for (const List* l : {&live_, &ghost_list_}) {
    for (uint32_t e = l->head; e != kNone;) {
      const uint32_t next = entries_[e].next;
      if (entries_[e].file == file) Remove(Slot(file, entries_[e].page));
      e = next;
    }
  }
}

}  // namespace kovra::storage
