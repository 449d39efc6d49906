#pragma once

// Pieces shared by the interpreter's source files.

#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/depth_guard.h"
#include "runtime/error.h"
#include "runtime/heap.h"
#include "runtime/interp.h"

namespace tavik::runtime {

// What the interpreters of one run share: the heap of the run's objects, the module values the
// provider built for the run, the import cache, and the children made for imports and includes
// (kept while their functions may still be called).
struct Interp::RunState {
  Heap heap;
  std::unordered_map<std::string, Value> modules;
  std::unordered_map<std::string, Ref<Namespace>> imports;  // by absolute path
  std::vector<std::shared_ptr<Interp>> children;
};

// An argument list built in place: no allocation for up to eight arguments.
class Interp::ArgList {
 public:
  explicit ArgList(size_t capacity) : inline_(capacity <= kInline) {
    if (!inline_) heap_.reserve(capacity);
  }
  ArgList(const ArgList&) = delete;
  ArgList& operator=(const ArgList&) = delete;
  ~ArgList() {
    if (inline_) std::destroy_n(data(), size_);
  }

  void Push(Value v) {
    if (inline_) {
      new (data() + size_++) Value(std::move(v));
    } else {
      heap_.push_back(std::move(v));
    }
  }
  Args span() const { return inline_ ? Args(data(), size_) : Args(heap_); }

 private:
  static constexpr size_t kInline = 8;
  Value* data() const { return reinterpret_cast<Value*>(const_cast<unsigned char*>(storage_)); }

  bool inline_;
  size_t size_ = 0;
  std::vector<Value> heap_;
  alignas(Value) unsigned char storage_[kInline * sizeof(Value)];
};

using base::DepthGuard;

// The refusal of a call beyond the depth limit (or beyond the native stack).
inline base::Error TooDeep(const token::Position& pos) {
  return Errorf(pos, "cagri yigini cok derin (%d); sonsuz ozyineleme olabilir", kMaxCallDepth);
}

// The binding name of `self` inside methods: a blank first, so no script name can reach it.
ast::Symbol SelfSymbol();

// True when the type reference names one of the twenty source types.
inline bool IsSourceType(const ast::TypeRef* t) {
  return t->type.kind >= types::Kind::Int8 && t->type.kind <= types::Kind::Event;
}

}  // namespace tavik::runtime
