#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/instance.h"
#include "runtime/object.h"
#include "runtime/value.h"

namespace tavik::page {

// The value of `key` in `fields`, looked for first at `at`, where the library put it when it
// made the object: a page reads its document's fields by the dozen, and a search of a table
// that a script may have grown (or that holds a hash index) costs far more than one compare.
// Gives what fields.Get(key) gives, wherever the key is now.
inline const runtime::Value* FieldAt(const runtime::Object& fields, size_t at,
                                     std::string_view key) {
  // One entry, not Entries(): that would make every entry still waiting (Object::SetPending).
  // Making a waiting entry changes nothing a reader can tell, hence the cast.
  const runtime::Object::Entry* e =
      const_cast<runtime::Object&>(fields).EntryAt(static_cast<uint32_t>(at));
  if (e != nullptr && e->first == key) return &e->second;
  return fields.Get(key);
}

// FieldAt of an instance's fields; null for a value that is no instance.
inline const runtime::Value* InstanceFieldAt(const runtime::Value& v, size_t at,
                                             std::string_view key) {
  const runtime::Instance* obj = v.AsInstance();
  return obj ? FieldAt(*obj->Fields, at, key) : nullptr;
}

}  // namespace tavik::page
