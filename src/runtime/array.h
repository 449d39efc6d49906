#pragma once

#include <vector>

#include "runtime/heap.h"
#include "runtime/memory_budget.h"
#include "runtime/value.h"

namespace tavik::runtime {

// An ordered list of values, shared by reference. `Items` is read and written directly; the
// frozen flag is tested by the stores that scripts reach, not by the list itself.
class Array final : public HeapObject {
 public:
  explicit Array(std::vector<Value> items = {});
  ~Array() override { CreditMemory(budget_, charged_); }

  std::vector<Value> Items;

  // Room for `n` more items, counted against the thread's memory budget before it is taken;
  // false, with nothing changed, when the budget has no room for it. Growth made this way
  // doubles, as the vector's own does, so a loop of appends asks the budget seldom.
  bool RoomFor(size_t n) {
    if (Items.capacity() - Items.size() >= n) [[likely]]
      return true;
    return Grow(n);
  }
  // Counts the storage the array holds now against the thread's budget (what it took since it
  // was last counted); false when the budget is then over. For arrays filled by code that
  // does not ask first.
  bool Recount();

  void Freeze() { frozen_ = true; }
  bool Frozen() const { return frozen_; }

  void Trace(Tracer& tracer) const override;

 private:
  void Break() override;
  bool Grow(size_t n);
  // The bytes counted for the array and its item slots, and the budget they count against.
  size_t Bytes(size_t capacity) const { return sizeof(Array) + capacity * sizeof(Value); }

  bool frozen_ = false;
  uint32_t budget_ = 0;
  uint32_t charged_ = 0;
};

// A new array over `items` (taken over, not copied), not frozen; counted against the thread's
// memory budget (never refused here: see MemoryOver).
Ref<Array> NewArray(std::vector<Value> items = {});

// Whether a new array of `n` items fits in the thread's memory budget.
inline bool ArrayFits(size_t n) {
  return n <= (SIZE_MAX - sizeof(Array)) / sizeof(Value) &&
         MemoryFits(sizeof(Array) + n * sizeof(Value));
}

inline Array* Value::AsArray() const { return static_cast<Array*>(PointerIf(ValueKind::Array)); }

}  // namespace tavik::runtime
