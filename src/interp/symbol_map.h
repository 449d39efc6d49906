#pragma once

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "ast/symbol.h"

namespace tavik::interp {

// A hash map keyed by interned names, with the interface of the standard maps that the
// interpreter uses: open addressing on the symbol id, so a lookup is a multiply, a mask and one
// or two comparisons. The empty name marks a free slot and is never a key.
template <class V>
class SymbolMap {
 public:
  using value_type = std::pair<ast::Symbol, V>;

  template <class Slot>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SymbolMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = Slot*;
    using reference = Slot&;

    Iter() = default;
    Iter(Slot* at, Slot* end) : at_(at), end_(end) { Skip(); }
    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    Iter& operator++() {
      ++at_;
      Skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return at_ == o.at_; }

   private:
    void Skip() {
      while (at_ != end_ && at_->first.empty()) ++at_;
    }
    Slot* at_ = nullptr;
    Slot* end_ = nullptr;
  };
  using iterator = Iter<value_type>;
  using const_iterator = Iter<const value_type>;

  SymbolMap() = default;
  SymbolMap(const SymbolMap&) = default;
  SymbolMap(SymbolMap&&) noexcept = default;
  // Every assignment of the whole map moves its version on, like a change of one value.
  SymbolMap& operator=(const SymbolMap& o) {
    Assign(o.slots_, o.mask_, o.size_);
    return *this;
  }
  SymbolMap& operator=(SymbolMap&& o) noexcept {
    slots_ = std::move(o.slots_);
    mask_ = o.mask_;
    size_ = o.size_;
    ++version_;
    return *this;
  }

  // Moves on with every access that may change a value (operator[]) and every assignment of
  // the map, so that a caller that noted what a key held may trust the note while it stays the
  // same. Never repeats for one map.
  uint64_t Version() const { return version_; }

  iterator begin() { return iterator(slots_.data(), slots_.data() + slots_.size()); }
  iterator end() { return iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size()); }
  const_iterator begin() const {
    return const_iterator(slots_.data(), slots_.data() + slots_.size());
  }
  const_iterator end() const {
    return const_iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size());
  }

  iterator find(ast::Symbol key) {
    value_type* slot = Lookup(key);
    return slot ? iterator(slot, slots_.data() + slots_.size()) : end();
  }
  const_iterator find(ast::Symbol key) const {
    const value_type* slot = const_cast<SymbolMap*>(this)->Lookup(key);
    return slot ? const_iterator(slot, slots_.data() + slots_.size()) : end();
  }
  // The value of `key`, or null; valid until the next insertion.
  V* Find(ast::Symbol key) {
    value_type* slot = Lookup(key);
    return slot ? &slot->second : nullptr;
  }
  bool contains(ast::Symbol key) const { return const_cast<SymbolMap*>(this)->Lookup(key); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value of `key`, made first (empty) when missing.
  V& operator[](ast::Symbol key) {
    ++version_;
    if (value_type* slot = Lookup(key)) return slot->second;
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    ++size_;
    return Place(key, V());
  }

 private:
  void Assign(const std::vector<value_type>& slots, size_t mask, size_t size) {
    slots_ = slots;
    mask_ = mask;
    size_ = size;
    ++version_;
  }
  size_t Home(ast::Symbol key) const {
    return static_cast<size_t>((uint64_t{key.id()} * 0x9E3779B97F4A7C15ull) >> 40) & mask_;
  }

  value_type* Lookup(ast::Symbol key) {
    if (slots_.empty() || key.empty()) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      value_type& s = slots_[i];
      if (s.first == key) return &s;
      if (s.first.empty()) return nullptr;
    }
  }

  V& Place(ast::Symbol key, V value) {
    size_t i = Home(key);
    while (!slots_[i].first.empty()) i = (i + 1) & mask_;
    slots_[i].first = key;
    slots_[i].second = std::move(value);
    return slots_[i].second;
  }

  void Grow() {
    std::vector<value_type> old = std::move(slots_);
    slots_.clear();
    slots_.resize(old.empty() ? 8 : old.size() * 2);
    mask_ = slots_.size() - 1;
    for (value_type& s : old) {
      if (!s.first.empty()) Place(s.first, std::move(s.second));
    }
  }

  std::vector<value_type> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  uint64_t version_ = 0;
};

}  // namespace tavik::interp
