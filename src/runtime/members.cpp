// The built-in members of arrays, objects and texts ("array.sort", "object.set",
// "string.pad_start", ...). Each lookup sets `found` and the member's value; until the members
// are written, nothing is found and member access reports the missing member.

#include "runtime/interp.h"

namespace tavik::runtime {

bool Interp::ArrayMember(const Value&, ast::Symbol, const token::Position&, bool& found, Value&) {
  found = false;
  return true;
}

bool Interp::ObjectMember(const Value&, ast::Symbol, const token::Position&, bool& found, Value&) {
  found = false;
  return true;
}

bool Interp::StringMember(const Value&, ast::Symbol, const token::Position&, bool& found, Value&) {
  found = false;
  return true;
}

}  // namespace tavik::runtime
