#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/heap.h"
#include "runtime/value.h"

namespace tavik::runtime {

// Keys and values in insertion order, shared by reference. Lookups cost constant time (a hash
// index is kept once the object grows past a few keys); Delete is linear.
class Object final : public HeapObject {
 public:
  using Entry = std::pair<std::string, Value>;

  Object();

  // The value of `key`, or null when there is none.
  const Value* Get(std::string_view key) const;
  Value* GetMutable(std::string_view key);
  // A new key goes last; an existing key keeps its place and takes the value.
  void Set(std::string_view key, Value value);
  // Removes the key (the others keep their order); nothing happens when it is missing.
  void Delete(std::string_view key);
  std::vector<std::string> Keys() const;
  size_t Len() const { return entries_.size(); }
  // The entries in order, for walking without copying the keys.
  const std::vector<Entry>& Entries() const { return entries_; }

  void Freeze() { frozen_ = true; }
  bool Frozen() const { return frozen_; }

  void Trace(Tracer& tracer) const override;

 private:
  void Break() override;
  int64_t Find(std::string_view key) const;
  void Reindex();

  std::vector<Entry> entries_;
  // Open-addressing table of entry positions plus one (0 is empty); only for larger objects.
  std::vector<uint32_t> index_;
  bool frozen_ = false;
};

// A new empty object, not frozen.
Ref<Object> NewObject();

inline Object* Value::AsObject() const {
  return static_cast<Object*>(PointerIf(ValueKind::Object));
}

}  // namespace tavik::runtime
