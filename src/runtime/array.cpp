#include "runtime/array.h"

#include <algorithm>
#include <cstdint>

#include "runtime/error.h"

namespace tavik::runtime {

Array::Array(std::vector<Value> items) : HeapObject(ObjectKind::Array), Items(std::move(items)) {}

void Array::Trace(Tracer& tracer) const {
  for (const Value& v : Items) tracer.Visit(v);
}

void Array::Break() {
  std::vector<Value>().swap(Items);
  CreditMemory(budget_, charged_);
  budget_ = 0;
  charged_ = 0;
}

namespace {

// Counts of more than this are kept as this: only a budget far larger than any request's
// would notice.
constexpr size_t kCountCap = UINT32_MAX;

}  // namespace

bool Array::Grow(size_t n) {
  const size_t size = Items.size();
  if (n > kMaxArrayItems || size > kMaxArrayItems - n) return false;
  const size_t capacity = size + std::max(size, n);
  if (MemoryBudget* b = CurrentMemoryBudget()) {
    const size_t bytes = std::min(Bytes(capacity), kCountCap);
    const size_t held = budget_ == b->id() ? charged_ : 0;
    if (bytes > held) {
      if (!b->Fits(bytes - held)) return false;
      b->Add(bytes - held);
      budget_ = b->id();
      charged_ = static_cast<uint32_t>(bytes);
    }
  }
  Items.reserve(capacity);
  return true;
}

bool Array::Recount() {
  MemoryBudget* b = CurrentMemoryBudget();
  if (b == nullptr) return true;
  const size_t bytes = std::min(Bytes(Items.capacity()), kCountCap);
  const size_t held = budget_ == b->id() ? charged_ : 0;
  if (bytes > held) {
    b->Add(bytes - held);
    budget_ = b->id();
    charged_ = static_cast<uint32_t>(bytes);
  }
  return !b->Over();
}

Ref<Array> NewArray(std::vector<Value> items) {
  Ref<Array> a(new Array(std::move(items)));
  a->Recount();  // the caller refuses, if the budget is over, where it can
  return a;
}

}  // namespace tavik::runtime
