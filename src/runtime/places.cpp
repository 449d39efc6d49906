/*
 * Finds the slot inside a container that a member name or an index refers to and hands back a
 * pointer to it, or null when the slot is missing or may not be used directly. The two lookups for
 * writing turn down shared instances and frozen or shared arrays and objects; the two for reading
 * accept them, since they give out const pointers.
 */
#include "runtime/places.h"

#include "runtime/array.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/object.h"

namespace tavik::runtime {

// Containers that other threads may hold take their values through the stores, which share
// what they store.
Value* MemberPlace(const Value& x, ast::Symbol name) {
  if (Instance* inst = x.AsInstance()) {
    return inst->Shared() ? nullptr : inst->Fields->GetMutable(name.text());
  }
  if (Object* o = x.AsObject(); o && !o->Frozen() && !o->Shared()) {
    return o->GetMutable(name.text());
  }
  return nullptr;
}

Value* IndexPlace(const Value& x, const Value& index) {
  if (Array* a = x.AsArray()) {
    if (a->Frozen() || a->Shared() || !index.is(ValueKind::Int)) return nullptr;
    const int64_t i = index.int_value();
    // The sign is tested before the cast to unsigned; with 3 items, both -1 and 3 give null.
    if (i < 0 || static_cast<uint64_t>(i) >= a->Items.size()) return nullptr;
    return &a->Items[static_cast<size_t>(i)];
  }
  if (!index.is(ValueKind::Str) && !index.is(ValueKind::Raw)) return nullptr;
  if (Instance* inst = x.AsInstance()) {
    return inst->Shared() ? nullptr : inst->Fields->GetMutable(index.text());
  }
  if (Object* o = x.AsObject(); o && !o->Frozen() && !o->Shared()) {
    return o->GetMutable(index.text());
  }
  return nullptr;
}

const Value* StoredMember(const Value& x, ast::Symbol name) {
  if (Instance* inst = x.AsInstance()) {
    // Methods hide fields of the same name.
    if (!inst->Methods.empty() && inst->Methods.contains(name.text())) return nullptr;
    // A method of the class hides the field just as one of the instance's own does, so both are
    // asked before the field is read.
    if (Class* cls = inst->ClassDef(); cls && cls->Method(name)) return nullptr;
    return inst->Fields->Get(name.text());
  }
  if (const Object* o = x.AsObject()) return o->Get(name.text());
  return nullptr;
}

const Value* StoredItem(const Value& x, const Value& index) {
  if (const Array* a = x.AsArray()) {
    if (!index.is(ValueKind::Int)) return nullptr;
    const int64_t i = index.int_value();
    if (i < 0 || static_cast<uint64_t>(i) >= a->Items.size()) return nullptr;
    return &a->Items[static_cast<size_t>(i)];
  }
  if (!index.is(ValueKind::Str) && !index.is(ValueKind::Raw)) return nullptr;
  // Unlike a member read, indexing ignores methods, so a field hidden by one is still reached
  // here.
  if (Instance* inst = x.AsInstance()) return inst->Fields->Get(index.text());
  if (const Object* o = x.AsObject()) return o->Get(index.text());
  return nullptr;
}

}  // namespace tavik::runtime
