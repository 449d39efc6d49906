#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ast/symbol.h"
#include "runtime/heap.h"
#include "runtime/value.h"
#include "types/types.h"

namespace tavik::runtime {

// One variable slot: its value, its declared type ({any, not nullable} when none was declared)
// and whether it was declared constant with `*=`.
struct Binding {
  Value value;
  types::Type type{types::Kind::Any, false};
  bool constant = false;
};

// One lexical scope: named bindings and the enclosing scope. Names are interned symbols, so a
// lookup compares ids, never texts. Bindings live in the scope, and closures and bound methods
// hold the scope, so they see every later assignment.
class Env final : public HeapObject {
 public:
  // A scope on the native stack, for blocks and calls that nothing can capture: it joins no
  // heap and must die before its parent.
  struct OnStack {};
  Env(Env* parent, OnStack)
      : HeapObject(ObjectKind::Env, Untracked{}),
        parent_(parent),
        data_(reinterpret_cast<Entry*>(inline_)) {
    HoldForever();
  }
  explicit Env(Ref<Env> parent);
  ~Env() override {
    if (data_ == reinterpret_cast<Entry*>(inline_) && !index_) {
      std::destroy_n(data_, size_);  // the common case: a few names in the inline slots
    } else {
      Clear();
    }
  }

  Env* Parent() const { return parent_; }

  // The binding of the nearest scope that has `name`, walking outward; null when none has it.
  // A returned pointer stays valid until the next Define on the scope that holds it.
  Binding* Lookup(ast::Symbol name) {
    // This scope's few inline names in place; the walk outward out of line, so that callers'
    // fast paths stay small.
    if (!index_) {
      for (uint32_t i = 0; i < size_; ++i) {
        if (data_[i].name == name) return &data_[i].binding;
      }
      return parent_ ? parent_->LookupWalk(name) : nullptr;
    }
    return LookupWalk(name);
  }
  // Where the nearest binding of `name` is, as a code for At: the number of scopes out and the
  // position there (a binding keeps its position while its scope lives); 0 when no scope binds
  // the name or the place has no code.
  uint32_t Where(ast::Symbol name);
  // The binding a code from Where names, when it is still the nearest binding of `name`; null
  // when a nearer scope binds the name now or the place holds another name.
  [[gnu::always_inline]] inline Binding* At(uint32_t where, ast::Symbol name) {
    if (where < kOut) {  // this scope
      const uint32_t at = where - 1;
      return at < size_ && data_[at].name == name ? &data_[at].binding : nullptr;
    }
    return AtOuter(where, name);
  }
  // Whether a code of Where names a binding of this scope itself.
  static bool InThisScope(uint32_t where) { return where != 0 && where < kOut; }
  // Counts the times this scope moved or dropped its bindings: a binding pointer taken from
  // the scope stays valid while the count is the same.
  uint32_t Moves() const { return moves_; }
  // The binding in this scope only, or null.
  Binding* LookupLocal(ast::Symbol name) {
    Entry* found = FindLocal(name);
    return found ? &found->binding : nullptr;
  }
  // Binds `name` here, replacing any binding of that name in this scope without checks.
  void Define(ast::Symbol name, Binding binding) {
    if (size_ == 0) {  // a fresh scope: parameters, loop variables
      new (data_) Entry{name, std::move(binding)};
      size_ = 1;
      return;
    }
    DefineMore(name, std::move(binding));
  }

  // The binding of `name` in this scope, made (null, {any, not nullable}) when missing; the
  // interpreter evaluates arguments straight into it.
  Binding& Slot(ast::Symbol name) {
    if (size_ == 0) {
      new (data_) Entry{name, Binding{}};
      size_ = 1;
      return data_[0].binding;
    }
    return SlotMore(name);
  }

  // The same by text, for library code.
  Binding* Lookup(std::string_view name);
  Binding* LookupLocal(std::string_view name);
  void Define(std::string_view name, Binding binding);
  // Drops every binding of this scope, for an interpreter that gives up its global scope.
  void DropAll() { Clear(); }
  // The names bound directly here, sorted by bytes.
  std::vector<std::string> Names() const;
  size_t Len() const { return size_; }

  void Trace(Tracer& tracer) const override;

 private:
  struct Entry {
    ast::Symbol name;
    Binding binding;
  };
  static constexpr uint32_t kInline = 4;
  static constexpr uint32_t kOut = uint32_t{1} << 24;  // one scope out, in a code of Where
  static constexpr uint32_t kIndexFrom = 8;  // build a hash index beyond this many names

  void Break() override;
  [[gnu::noinline]] Binding* LookupWalk(ast::Symbol name);
  [[gnu::noinline]] Binding* AtOuter(uint32_t where, ast::Symbol name);
  void DefineMore(ast::Symbol name, Binding binding);
  Binding& SlotMore(ast::Symbol name);
  Entry* FindLocal(ast::Symbol name) const {
    if (index_) return FindIndexed(name);
    for (uint32_t i = 0; i < size_; ++i) {
      if (data_[i].name == name) return &data_[i];
    }
    return nullptr;
  }
  Entry* FindIndexed(ast::Symbol name) const;
  void Grow();
  void Index(uint32_t position);
  void Clear();

  // The parent: held counted by a heap scope; a scope on the stack dies before its parent, so
  // it only points at it.
  Env* parent_;
  Ref<Env> parent_ref_;
  Entry* data_;
  uint32_t size_ = 0;
  uint32_t capacity_ = kInline;
  std::unique_ptr<uint32_t[]> index_;  // positions plus one by symbol id; 0 is empty
  uint32_t index_mask_ = 0;
  uint32_t moves_ = 0;
  alignas(Entry) unsigned char inline_[kInline * sizeof(Entry)];
};

// A new empty scope inside `parent` (a global scope when there is none).
Ref<Env> NewEnv(Ref<Env> parent = nullptr);

}  // namespace tavik::runtime
