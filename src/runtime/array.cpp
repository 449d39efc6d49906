#include "runtime/array.h"

namespace tavik::runtime {

Array::Array(std::vector<Value> items) : HeapObject(ObjectKind::Array), Items(std::move(items)) {}

void Array::Trace(Tracer& tracer) const {
  for (const Value& v : Items) tracer.Visit(v);
}

void Array::Break() { std::vector<Value>().swap(Items); }

Ref<Array> NewArray(std::vector<Value> items) { return Ref<Array>(new Array(std::move(items))); }

}  // namespace tavik::runtime
