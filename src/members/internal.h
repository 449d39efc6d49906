#pragma once

// Pieces shared by the array, object and string members; not part of the package's interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "members/members.h"
#include "runtime/context.h"
#include "runtime/func.h"
#include "runtime/value.h"

namespace tavik::members::internal {

using runtime::Args;
using runtime::Context;
using runtime::Native;
using runtime::NewNative;
using runtime::Ref;
using runtime::Value;

using runtime::ValueKind;

// A method body: the calling Context, the receiver it is bound to and the call's arguments.
using Method = MethodBody;

// A Native named `name` that calls M with `self`, kept in the Native's traced receiver slot. The
// closure holds only the Native's own address, small enough for std::function to keep inline.
template <Method M>
Value Bind(std::string_view name, const Value& self) {
  Ref<Native> n = NewNative(std::string(name), nullptr);
  n->Bound = self;
  n->Fn = [native = n.get()](const Context& ctx, Args args) { return M(ctx, native->Bound, args); };
  return n;
}

// One method of a member table: the name scripts write, the Native's name, its binder and its
// body.
struct MethodEntry {
  std::string_view member;  // "sort"
  std::string_view native;  // "array.sort"
  Value (*bind)(std::string_view native, const Value& self);
  Method body;
};

// The entry of method M.
template <Method M>
constexpr MethodEntry Entry(std::string_view member, std::string_view native) {
  return MethodEntry{member, native, Bind<M>, M};
}

// The body of the method `name` of `entries`, or null.
template <size_t N>
Method FindBody(const MethodEntry (&entries)[N], std::string_view name) {
  for (const MethodEntry& e : entries) {
    if (e.member == name) return e.body;
  }
  return nullptr;
}

// The bound method `name` of `entries`, or nothing.
template <size_t N>
std::optional<Value> FindMethod(const MethodEntry (&entries)[N], const Value& self,
                                std::string_view name) {
  for (const MethodEntry& e : entries) {
    if (e.member == name) return e.bind(e.native, self);
  }
  return std::nullopt;
}

// The value of an index argument: an Int of any integer kind, nothing else.
inline std::optional<int64_t> IndexOf(const Value& v) {
  if (!v.is(ValueKind::Int)) return std::nullopt;
  return v.int_value();
}

}  // namespace tavik::members::internal
