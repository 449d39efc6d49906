#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace kovra::kovql {

// A place in a script: 1-based line and column, the column counted in code points.
struct Pos {
  int64_t line = 1;
  int64_t col = 1;

  std::string String() const;
  bool operator==(const Pos&) const = default;
};

// The position and bare message of a positioned error; the error's text is "line L, col C: msg".
struct PosError : tavik::base::ErrorDetail {
  Pos pos;
  std::string msg;
};

// A positioned error of the language (also used by the schema compilers).
tavik::base::Error MakeError(Pos pos, std::string msg);

template <class... A>
tavik::base::Error Errorf(Pos pos, std::string_view fmt, const A&... args) {
  return MakeError(pos, tavik::base::Sprintf(fmt, args...));
}

// The position detail of `err` (looked for along its causes), or nullptr.
const PosError* PositionOf(const tavik::base::Error& err);

// The twelve kinds of value node.
enum class Kind {
  kNull,
  kBool,
  kString,
  kNumber,
  kDuration,
  kIdent,
  kParam,
  kArray,
  kTuple,
  kObject,
  kCall,
  kChain
};

struct Step;

// One value node of the syntax tree; which members are meaningful depends on `kind`:
//   Bool: b.  String: text (escapes resolved).  Number: text (Raw as written), is_int, i or f.
//   Duration: text (Raw), i (nanoseconds).  Ident: text (Name).  Param: i (N).
//   Array, Tuple: elems.  Object: keys, key_pos, elems (the values, parallel to keys).
//   Call: text (Name), elems (Args).  Chain: head, steps.
struct Value {
  Kind kind = Kind::kNull;
  Pos pos;
  bool b = false;
  bool is_int = false;
  int64_t i = 0;
  double f = 0;
  std::string text;
  std::vector<Value> elems;
  std::vector<std::string> keys;
  std::vector<Pos> key_pos;
  std::vector<Step> steps;
  std::unique_ptr<Value> head;

  Pos At() const { return pos; }
  bool Is(Kind k) const { return kind == k; }
  // Object: the value of the first key equal to `key`, or nullptr.
  const Value* Get(std::string_view key) const;
};

// The list argument of a bulk insert, kept as its text and read again value by value when the
// statement runs, so that a long insert is never held as a tree: where the values lie in the
// statement's source (after '[' and before ']'), where they start, the kind of each, and where
// the first value that is neither an object nor a list is, if any.
struct LazyList {
  size_t begin = 0, end = 0;
  Pos pos;
  std::vector<Kind> kinds;
  std::optional<Pos> other;
  // When every value is an object of the same keys, each key given a parameter ({id: $1, ...}):
  // the keys and, object by object, the parameter numbers, so the list need not be read again.
  struct ParamObjects {
    std::vector<std::string> keys;
    std::vector<uint32_t> params;  // keys.size() numbers per object, in key order
    uint32_t max_param = 0;
  };
  std::optional<ParamObjects> param_objects;
};

// One step of a chain: .name(args) or .name[args]. The list that is an insert_many step's first
// argument is `list` (its node in args is an array without elements).
struct Step {
  Pos pos;
  std::string name;
  std::vector<Value> args;
  bool bracket = false;
  std::optional<LazyList> list;
};

// One statement: a head call, its steps and its own trimmed text.
struct Statement {
  Value head;
  std::vector<Step> steps;
  std::string source;
};

// The word messages use for what a value is: "integer", "string", "from(...)", "name 'x'", ...
// A null pointer is "value".
std::string Describe(const Value* v);
inline std::string Describe(const Value& v) { return Describe(&v); }

// The character `r` between single quotes, escaped like the %q verb (a BOM reads '\ufeff').
std::string QuoteRune(char32_t r);

}  // namespace kovra::kovql
