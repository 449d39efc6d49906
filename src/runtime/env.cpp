/*
 * Implements the parts of a scope that its inline fast paths leave over: growing past the inline
 * slots, a hash index for larger scopes, and walks to outer scopes. Bindings sit in one array in
 * order of definition and are replaced in place, so positions hold until the scope is cleared.
 * Growing and clearing raise the move count, which tells holders of binding pointers to look
 * again.
 */
#include "runtime/env.h"

#include <algorithm>
#include <new>

namespace tavik::runtime {

// parent_ is declared before parent_ref_, so the pointer is read before the move empties parent.
Env::Env(Ref<Env> parent)
    : HeapObject(ObjectKind::Env),
      parent_(parent.get()),
      parent_ref_(std::move(parent)),
      data_(reinterpret_cast<Entry*>(inline_)) {}

void Env::Clear() {
  ++moves_;
  std::destroy_n(data_, size_);
  if (data_ != reinterpret_cast<Entry*>(inline_)) ::operator delete(data_);
  data_ = reinterpret_cast<Entry*>(inline_);
  size_ = 0;
  capacity_ = kInline;
  index_.reset();
  index_mask_ = 0;
}

// Index keeps at least half of the slots empty, so the probe ends.
Env::Entry* Env::FindIndexed(ast::Symbol name) const {
  for (uint32_t slot = name.id() & index_mask_;; slot = (slot + 1) & index_mask_) {
    const uint32_t at = index_[slot];
    if (at == 0) return nullptr;
    if (data_[at - 1].name == name) return &data_[at - 1];
  }
}

void Env::Grow() {
  const uint32_t capacity = capacity_ * 2;
  auto* data = static_cast<Entry*>(::operator new(capacity * sizeof(Entry)));
  std::uninitialized_move_n(data_, size_, data);
  std::destroy_n(data_, size_);
  if (data_ != reinterpret_cast<Entry*>(inline_)) ::operator delete(data_);
  data_ = data;
  capacity_ = capacity;
  // Pointers into the old array are dead now.
  ++moves_;
}

void Env::Index(uint32_t position) {
  if (size_ <= kIndexFrom) return;
  // The index is built at the ninth name with 64 slots, since 32 is less than 9 * 4, and rebuilt
  // at the 33rd. size_ already counts the new entry, so a rebuild covers it.
  if (!index_ || size_ * 2 > index_mask_ + 1) {
    uint32_t slots = 32;
    while (slots < size_ * 4) slots *= 2;
    index_ = std::make_unique<uint32_t[]>(slots);
    index_mask_ = slots - 1;
    for (uint32_t i = 0; i < size_; ++i) {
      uint32_t slot = data_[i].name.id() & index_mask_;
      while (index_[slot] != 0) slot = (slot + 1) & index_mask_;
      index_[slot] = i + 1;
    }
    return;
  }
  uint32_t slot = data_[position].name.id() & index_mask_;
  while (index_[slot] != 0) slot = (slot + 1) & index_mask_;
  index_[slot] = position + 1;
}

void Env::DefineMore(ast::Symbol name, Binding binding) {
  if (Entry* found = FindLocal(name)) {
    found->binding = std::move(binding);
    return;
  }
  if (size_ == capacity_) Grow();
  new (&data_[size_]) Entry{name, std::move(binding)};
  ++size_;
  Index(size_ - 1);
}

Binding* Env::LookupWalk(ast::Symbol name) {
  for (Env* e = this; e; e = e->parent_) {
    if (Entry* found = e->FindLocal(name)) return &found->binding;
  }
  return nullptr;
}

// The third name of a scope two out gets 2 * 2^24 + 3. Stopping at 255 scopes keeps the code
// within 32 bits.
uint32_t Env::Where(ast::Symbol name) {
  uint32_t out = 0;
  for (Env* e = this; e && out < 255; e = e->parent_, ++out) {
    if (Entry* found = e->FindLocal(name)) {
      const auto at = static_cast<uint32_t>(found - e->data_);
      return at + 1 < kOut ? out * kOut + at + 1 : 0;
    }
  }
  return 0;
}

Binding* Env::AtOuter(uint32_t where, ast::Symbol name) {
  Env* e = this;
  for (uint32_t out = where / kOut; out > 0; --out) {
    if (e->FindLocal(name)) return nullptr;  // a nearer binding hides the one noted
    e = e->parent_;
    if (!e) return nullptr;
  }
  return e->At(where % kOut, name);
}

Binding& Env::SlotMore(ast::Symbol name) {
  if (Entry* found = FindLocal(name)) return found->binding;
  DefineMore(name, Binding{});
  // A missing name was just appended, so it is the last entry.
  return data_[size_ - 1].binding;
}

Binding* Env::Lookup(std::string_view name) {
  const auto sym = ast::Symbol::Find(name);
  return sym ? Lookup(*sym) : nullptr;
}

Binding* Env::LookupLocal(std::string_view name) {
  const auto sym = ast::Symbol::Find(name);
  return sym ? LookupLocal(*sym) : nullptr;
}

void Env::Define(std::string_view name, Binding binding) {
  Define(ast::Symbol::Intern(name), std::move(binding));
}

std::vector<std::string> Env::Names() const {
  std::vector<std::string> names;
  names.reserve(size_);
  for (uint32_t i = 0; i < size_; ++i) names.emplace_back(data_[i].name.text());
  std::sort(names.begin(), names.end());
  return names;
}

void Env::Trace(Tracer& tracer) const {
  tracer.VisitObject(parent_ref_.get());
  for (uint32_t i = 0; i < size_; ++i) tracer.Visit(data_[i].binding.value);
}

void Env::Break() {
  // Cleared first, because dropping the reference may destroy the parent and leave this pointer
  // dangling.
  parent_ = nullptr;
  parent_ref_.reset();
  Clear();
}

Ref<Env> NewEnv(Ref<Env> parent) { return Ref<Env>(new Env(std::move(parent))); }

}  // namespace tavik::runtime
