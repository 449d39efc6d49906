#pragma once

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/value.h"
#include "token/token.h"
#include "types/types.h"

namespace tavik::runtime {

// `-x` and `not x`; any other operator fails "bilinmeyen operator: %s".
base::Result<Value> EvalPrefix(token::Kind op, const Value& v, const token::Position& pos);

// Every two-operand operator except `and` and `or` (which the evaluator short-circuits):
// equality, text and HTML concatenation, array joining, ordering and arithmetic.
base::Result<Value> EvalInfix(token::Kind op, const Value& l, const Value& r,
                              const token::Position& pos);
// The numeric half of EvalInfix: + - * / % on integers (wrapping) and floats.
base::Result<Value> Arithmetic(token::Kind op, const Value& l, const Value& r,
                               const token::Position& pos);
// The ordering half of EvalInfix: < > <= >= on two texts or two numbers.
base::Result<Value> Compare(token::Kind op, const Value& l, const Value& r,
                            const token::Position& pos);

// `l + r` of two Str values as EvalInfix makes it, without its result wrapping; false (and
// `out` untouched) for anything else, and for a sum past the text limit, which EvalInfix refuses.
bool AddTexts(const Value& l, const Value& r, Value& out);

// Deep equality: no conversion between texts, numbers and booleans; 1 equals 1.0; arrays and
// objects by content (cyclic ones terminate); everything else by identity.
bool ValuesEqual(const Value& a, const Value& b);

// The HTML a value contributes: a Raw as it is, an instance refused, anything else its Display
// escaped.
base::Status AppendHtmlPart(std::string& out, const Value& v, const token::Position& pos);
base::Result<std::string> HtmlPart(const Value& v, const token::Position& pos);

// The kind of an integer result: the wider operand kind (the left one on a tie), signed when the
// result is negative, and the smallest signed kind when the result does not fit it.
types::Kind WiderIntKind(types::Kind l, types::Kind r, int64_t result);
// The same, answering in place for two signed operands (the common case): signed kinds widen in
// their declared order, so the answer is the widest of the two and of the result's own kind.
[[gnu::always_inline]] inline types::Kind WiderIntKindFast(types::Kind l, types::Kind r,
                                                          int64_t result) {
  constexpr auto kFirst = static_cast<uint8_t>(types::Kind::Int8);
  constexpr auto kLast = static_cast<uint8_t>(types::Kind::Int64);
  const auto lk = static_cast<uint8_t>(static_cast<uint8_t>(l) - kFirst);
  const auto rk = static_cast<uint8_t>(static_cast<uint8_t>(r) - kFirst);
  if ((lk | rk) <= kLast - kFirst) {  // both signed: 0 for int8 up to 3 for int64
    const uint8_t wider = lk > rk ? lk : rk;
    // Most results fit the wider operand's kind: they survive a round trip through its width
    // (every result fits int64, whose round trip shifts by nothing).
    static constexpr uint8_t kUnused[] = {56, 48, 32, 0};
    const uint8_t unused = kUnused[wider];
    const auto round_trip =
        static_cast<int64_t>(static_cast<uint64_t>(result) << unused) >> unused;
    if (round_trip == result) return static_cast<types::Kind>(kFirst + wider);
    // Wider than both: the result's own kind, from its significant bits.
    const auto magnitude = static_cast<uint64_t>(result ^ (result >> 63)) | 1;
    const int bits = 64 - std::countl_zero(magnitude);
    return static_cast<types::Kind>(kFirst + (bits > 7) + (bits > 15) + (bits > 31));
  }
  return WiderIntKind(l, r, result);
}

// Small value tests shared with the built-in members and the library.
// The text of a Str or a Raw; empty when the value is neither.
std::optional<std::string_view> TextOf(const Value& v);
inline bool IsTextual(const Value& v) { return v.is(ValueKind::Str) || v.is(ValueKind::Raw); }
inline bool IsRaw(const Value& v) { return v.is(ValueKind::Raw); }
// An Int or a Float as a double, and whether it was a Float.
struct Numeric {
  double value;
  bool is_float;
};
std::optional<Numeric> NumericOf(const Value& v);
// The truth of a Bool or of a Check with a value.
std::optional<bool> BoolOf(const Value& v);
inline types::Kind KindOf(const Value& v) { return v.Type().kind; }
// uint8 to int16, uint16 to int32, uint32 and uint64 to int64; other kinds unchanged.
types::Kind SignedKind(types::Kind k);

}  // namespace tavik::runtime
