#pragma once

#include <vector>

#include "runtime/heap.h"
#include "runtime/value.h"

namespace tavik::runtime {

// An ordered list of values, shared by reference. `Items` is read and written directly; the
// frozen flag is tested by the stores that scripts reach, not by the list itself.
class Array final : public HeapObject {
 public:
  explicit Array(std::vector<Value> items = {});

  std::vector<Value> Items;

  void Freeze() { frozen_ = true; }
  bool Frozen() const { return frozen_; }

  void Trace(Tracer& tracer) const override;

 private:
  void Break() override;

  bool frozen_ = false;
};

// A new array over `items` (taken over, not copied), not frozen.
Ref<Array> NewArray(std::vector<Value> items = {});

inline Array* Value::AsArray() const { return static_cast<Array*>(PointerIf(ValueKind::Array)); }

}  // namespace tavik::runtime
