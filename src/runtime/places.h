#pragma once

// Where a member or an index of a value is stored, for code that reads or grows it in place
// instead of going through a copy.

#include "ast/symbol.h"
#include "runtime/value.h"

namespace tavik::runtime {

// The stored value that setting member `name` of `x`, or indexing `x` by `index`, would simply
// replace; null when that store does more (a setter, a frozen value, a new key, an error).
Value* MemberPlace(const Value& x, ast::Symbol name);
Value* IndexPlace(const Value& x, const Value& index);

// The stored value that reading member `name` of `x`, or indexing `x` by `index`, gives; null
// when the read makes a value (a method, a built-in member, a getter, a character of a text) or
// fails.
const Value* StoredMember(const Value& x, ast::Symbol name);
const Value* StoredItem(const Value& x, const Value& index);

}  // namespace tavik::runtime
