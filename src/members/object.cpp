/*
 * Gives an object value its built-in members. ObjectMember answers length, keys and values on the
 * spot and hands other names to a method table. The methods reach the object behind the receiver
 * through Fields, so a change made by set or remove is seen by whoever holds the same object. Both
 * of these test Frozen() before they change anything and return the receiver, which lets calls be
 * chained.
 */
#include <string>
#include <vector>

#include "members/internal.h"
#include "members/members.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/freeze.h"
#include "runtime/object.h"
#include "runtime/ops.h"

namespace tavik::members {

using runtime::Args;
using runtime::Context;
using runtime::Errorf;
using runtime::FrozenError;
using runtime::MemoryBudgetError;
using runtime::NewArray;
using runtime::NewInt;
using runtime::NewStr;
using runtime::Object;
using runtime::ShareInto;
using runtime::TextOf;

using runtime::Value;

namespace {

Object& Fields(const Value& self) { return *self.AsObject(); }

// The key argument of a one-key method: a Str or a Raw, used by its text.
base::Result<std::string_view> KeyArg(const Context& ctx, Args args, std::string_view count_msg) {
  if (args.size() != 1) return Errorf(ctx.Pos(), count_msg);
  const auto key = TextOf(args[0]);
  if (!key) return Errorf(ctx.Pos(), "nesne anahtari metin olmalidir");
  return *key;
}

// A missing key gives null rather than an error, so the result looks the same as a stored null;
// Has tells the two apart.
base::Result<Value> Get(const Context& ctx, const Value& self, Args args) {
  auto key = KeyArg(ctx, args, "object.get bir anahtar bekler");
  if (!key) return key.error();
  const Value* v = Fields(self).Get(*key);
  return v ? *v : Value::Null();
}

base::Result<Value> Has(const Context& ctx, const Value& self, Args args) {
  auto key = KeyArg(ctx, args, "object.has bir anahtar bekler");
  if (!key) return key.error();
  return Value::Bool(Fields(self).Get(*key) != nullptr);
}

base::Result<Value> Set(const Context& ctx, const Value& self, Args args) {
  if (args.size() != 2) return Errorf(ctx.Pos(), "object.set bir anahtar ve bir deger bekler");
  const auto key = TextOf(args[0]);
  if (!key) return Errorf(ctx.Pos(), "nesne anahtari metin olmalidir");
  Object& o = Fields(self);
  // The checks come before the store, so a refused call leaves the object as it was.
  if (o.Frozen()) return FrozenError(ctx.Pos());
  if (!o.CanSet(*key)) return MemoryBudgetError(ctx.Pos());
  ShareInto(o, args[1]);
  o.Set(*key, args[1]);
  return self;
}

base::Result<Value> Remove(const Context& ctx, const Value& self, Args args) {
  auto key = KeyArg(ctx, args, "object.remove bir anahtar bekler");
  if (!key) return key.error();
  Object& o = Fields(self);
  if (o.Frozen()) return FrozenError(ctx.Pos());
  // The outcome of Delete is not reported; the caller gets the receiver back either way.
  o.Delete(*key);
  return self;
}

constexpr internal::MethodEntry kMethods[] = {
    internal::Entry<Get>("get", "object.get"),
    internal::Entry<Has>("has", "object.has"),
    internal::Entry<Set>("set", "object.set"),
    internal::Entry<Remove>("remove", "object.remove"),
};

}  // namespace

// The three names handled here win over the table, and stored keys are not consulted.
std::optional<Value> ObjectMember(const Value& object, std::string_view name) {
  const Object& o = Fields(object);
  if (name == "length") return NewInt(static_cast<int64_t>(o.Len()));
  // Each access builds a new array, so adding to it does not add to the object. Keys and values
  // walk the same Entries(), so equal indexes belong together while the object is unchanged.
  if (name == "keys") {
    std::vector<Value> keys;
    keys.reserve(o.Len());
    for (const auto& [key, value] : o.Entries()) keys.push_back(NewStr(key));
    return Value(NewArray(std::move(keys)));
  }
  if (name == "values") {
    std::vector<Value> values;
    values.reserve(o.Len());
    for (const auto& [key, value] : o.Entries()) values.push_back(value);
    return Value(NewArray(std::move(values)));
  }
  return internal::FindMethod(kMethods, object, name);
}

}  // namespace tavik::members
