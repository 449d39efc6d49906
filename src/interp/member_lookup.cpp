// The built-in members of arrays, objects and texts ("array.sort", "object.set",
// "string.pad_start", ...), looked up for member access. Each lookup sets `found` and the
// member's value; the members themselves are in src/members.

#include "members/members.h"

#include "interp/interp.h"

namespace tavik::interp {

using runtime::Value;

namespace {

bool Take(std::optional<Value> member, bool& found, Value& out) {
  found = member.has_value();
  if (found) out = std::move(*member);
  return true;
}

}  // namespace

bool Interp::ArrayMember(const Value& array, ast::Symbol name, const token::Position&, bool& found,
                         Value& out) {
  return Take(members::ArrayMember(array, name.text()), found, out);
}

bool Interp::ObjectMember(const Value& object, ast::Symbol name, const token::Position&,
                          bool& found, Value& out) {
  return Take(members::ObjectMember(object, name.text()), found, out);
}

bool Interp::StringMember(const Value& text, ast::Symbol name, const token::Position&, bool& found,
                          Value& out) {
  return Take(members::StringMember(text, name.text()), found, out);
}

}  // namespace tavik::interp
