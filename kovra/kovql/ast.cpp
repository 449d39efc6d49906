/*
 * Supplies what the parser and its callers share around the syntax tree: errors that carry a
 * position, lookup of an object's key, and the wording used in messages. MakeError stores the
 * position both in the text and as a detail, so PositionOf can recover it without parsing the
 * message.
 */
#include "kovra/kovql/ast.h"

#include "base/quote.h"
#include "base/utf8.h"

namespace kovra::kovql {

namespace base = tavik::base;

std::string Pos::String() const { return base::Sprintf("line %d, col %d", line, col); }

base::Error MakeError(Pos pos, std::string msg) {
  auto detail = std::make_shared<PosError>();
  detail->pos = pos;
  detail->msg = std::move(msg);
  // Reads the message from detail, since msg has already been moved from.
  std::string text = pos.String() + ": " + detail->msg;
  return base::Error(std::move(text), std::move(detail));
}

const PosError* PositionOf(const base::Error& err) { return err.As<PosError>(); }

const Value* Value::Get(std::string_view key) const {
  for (size_t n = 0; n < keys.size(); ++n) {
    // Relies on keys and elems being parallel. The pointer refers into elems, so it is good only
    // while that vector is unchanged.
    if (keys[n] == key) return &elems[n];
  }
  return nullptr;
}

std::string Describe(const Value* v) {
  if (v == nullptr) return "value";
  switch (v->kind) {
    case Kind::kNull:
      return "null";
    case Kind::kParam:
      return "parameter";
    case Kind::kArray:
      return "array";
    case Kind::kDuration:
      return "duration";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return v->is_int ? "integer" : "number";
    case Kind::kObject:
      return "object";
    case Kind::kBool:
      return "bool";
    case Kind::kCall:
      return v->text + "(...)";
    case Kind::kChain:
      return "chain";
    case Kind::kTuple:
      return "tuple";
    case Kind::kIdent:
      return "name '" + v->text + "'";
  }
  return "value";
}

std::string QuoteRune(char32_t r) {
  // Both quote characters bypass Quote, which escapes for double quotes: here ' needs the
  // backslash and " does not.
  if (r == '\'') return "'\\''";
  if (r == '"') return "'\"'";
  std::string q = base::Quote(base::EncodeRune(r));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

}  // namespace kovra::kovql
