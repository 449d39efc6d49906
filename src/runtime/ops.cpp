/*
 * Evaluates the runtime's prefix and infix operators on dynamically typed values and reports
 * unusable operands as errors carrying the source position. EvalInfix dispatches: it settles
 * equality through ValuesEqual, joins texts and arrays itself, and hands ordering to Compare and
 * numbers to Arithmetic. Order matters inside `+`, where text is tried first, then two arrays,
 * then numbers. Integer results wrap at 64 bits, and WiderIntKind then labels them with a kind
 * chosen from the operand kinds and the value. No state is kept between calls.
 */
#include "runtime/ops.h"

#include <cmath>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "ssr/escape.h"

namespace tavik::runtime {

using token::Kind::MINUS;
using types::Kind;

std::optional<std::string_view> TextOf(const Value& v) {
  if (!IsTextual(v)) return std::nullopt;
  return v.text();
}

// Arithmetic uses the flag to choose between its double and int64 paths; the int64 path reads
// int_value() again, so large integers lose no digits to the double.
std::optional<Numeric> NumericOf(const Value& v) {
  if (v.is(ValueKind::Int)) return Numeric{static_cast<double>(v.int_value()), false};
  if (v.is(ValueKind::Float)) return Numeric{v.float_value(), true};
  return std::nullopt;
}

// A Check without a value gives an empty answer, because check_value() is then empty itself;
// ShallowEqual relies on this to handle that state separately.
std::optional<bool> BoolOf(const Value& v) {
  if (v.is(ValueKind::Bool)) return v.bool_value();
  if (v.is(ValueKind::Check)) return v.check_value();
  return std::nullopt;
}

// Each target holds the whole unsigned range, as int16 holds 255, except for uint64, which has no
// wider signed kind to move to.
Kind SignedKind(Kind k) {
  switch (k) {
    case Kind::Uint8:
      return Kind::Int16;
    case Kind::Uint16:
      return Kind::Int32;
    case Kind::Uint32:
    case Kind::Uint64:
      return Kind::Int64;
    default:
      return k;
  }
}

namespace {

// Ranks by width alone, so int8 and uint8 tie at 1 and WiderIntKind can settle the tie by operand
// side.
int WidthClass(Kind k) {
  switch (k) {
    case Kind::Int8:
    case Kind::Uint8:
      return 1;
    case Kind::Int16:
    case Kind::Uint16:
      return 2;
    case Kind::Int32:
    case Kind::Uint32:
      return 3;
    default:
      return 4;
  }
}

// A negative v must skip the unsigned comparison: cast to uint64_t, -1 would become the largest
// value and fail every upper bound. A kind without an integer range holds nothing.
bool InRange(Kind k, int64_t v) {
  const auto range = types::IntRangeOf(k);
  if (!range) return false;
  return v >= range->min && (v < 0 || static_cast<uint64_t>(v) <= range->max);
}

// Signed overflow is undefined in C++, so the three Wrap helpers compute in uint64_t, where it
// wraps modulo 2^64, and cast back.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

base::Error Unsuitable(token::Kind op, const Value& l, const Value& r, const token::Position& pos) {
  return Errorf(pos, "'%s' operatoru %s ve %s tipleri arasinda kullanilamaz", token::KindName(op),
                l.Type().String(), r.Type().String());
}

base::Error UnknownOperator(token::Kind op, const token::Position& pos) {
  return Errorf(pos, "bilinmeyen operator: %s", token::KindName(op));
}

// A Check counts as null only while it has no value; one holding false does not.
bool NullLike(const Value& v) {
  return v.is(ValueKind::Null) || (v.is(ValueKind::Check) && !v.check_value());
}

}  // namespace

// For uint8 5 - 10 the kind starts as uint8, turns to int16 because -5 is negative, and fits. For
// uint8 200 + 100 the result is not negative, 300 does not fit uint8, and the smallest signed
// kind, int16, is taken.
Kind WiderIntKind(Kind l, Kind r, int64_t result) {
  Kind k = WidthClass(r) > WidthClass(l) ? r : l;
  if (result < 0 && types::IsUnsigned(k)) k = SignedKind(k);
  if (InRange(k, result)) return k;
  return types::SmallestIntKind(result);
}

base::Result<Value> EvalPrefix(token::Kind op, const Value& v, const token::Position& pos) {
  if (op == token::Kind::NOT) return Value::Bool(!v.Truthy());
  if (op != MINUS) return UnknownOperator(op, pos);
  if (v.is(ValueKind::Int)) {
    // Negating the smallest int64 has no int64 answer; wrapping returns the same number instead of
    // overflowing.
    const int64_t negated = WrapSub(0, v.int_value());
    return Value::Int(negated, SignedKind(v.sub_kind()));
  }
  if (v.is(ValueKind::Float)) return Value::Float(-v.float_value(), v.sub_kind());
  return Errorf(pos, "'-' operatoru %s tipine uygulanamaz", v.Type().String());
}

base::Result<Value> Arithmetic(token::Kind op, const Value& l, const Value& r,
                               const token::Position& pos) {
  const auto ln = NumericOf(l);
  const auto rn = NumericOf(r);
  if (!ln || !rn) return Unsuitable(op, l, r, pos);
  if (ln->is_float || rn->is_float) {
    // Tested before the divisor, so 5.0 % 0 reports the wrong operand type and not a division by
    // zero.
    if (op == token::Kind::PERCENT) {
      return Errorf(pos, "'%%' operatoru yalnizca tamsayilarda kullanilabilir");
    }
    const double a = ln->value;
    const double b = rn->value;
    double result = 0;
    switch (op) {
      case token::Kind::PLUS:
        result = a + b;
        break;
      case MINUS:
        result = a - b;
        break;
      case token::Kind::STAR:
        result = a * b;
        break;
      case token::Kind::SLASH:
        // Negative zero also equals 0, so 1.0 / -0.0 is refused too.
        if (b == 0) return Errorf(pos, "sifira bolme");
        result = a / b;
        break;
      default:
        return UnknownOperator(op, pos);
    }
    // Catches overflow such as 1e308 * 10, and equally an infinity passed on from an operand. NaN
    // is let through, so infinity minus infinity yields NaN.
    if (std::isinf(result)) return Errorf(pos, "sayisal tasma");
    // Float32 survives only between two Float32 values; a Float32 plus an integer gives Float64.
    const bool f32 = l.is(ValueKind::Float) && r.is(ValueKind::Float) &&
                     l.sub_kind() == Kind::Float32 && r.sub_kind() == Kind::Float32;
    return Value::Float(result, f32 ? Kind::Float32 : Kind::Float64);
  }
  const int64_t a = l.int_value();
  const int64_t b = r.int_value();
  int64_t result = 0;
  switch (op) {
    case token::Kind::PLUS:
      result = WrapAdd(a, b);
      break;
    case MINUS:
      result = WrapSub(a, b);
      break;
    case token::Kind::STAR:
      result = WrapMul(a, b);
      break;
    case token::Kind::SLASH:
      if (b == 0) return Errorf(pos, "sifira bolme");
      // The smallest int64 divided by -1 overflows, which is undefined and traps on some
      // processors, so -1 is handled as a wrapping negation. Other quotients truncate toward zero:
      // -7 / 2 is -3.
      result = b == -1 ? WrapSub(0, a) : a / b;
      break;
    case token::Kind::PERCENT:
      if (b == 0) return Errorf(pos, "sifira bolme");
      // The remainder by -1 is 0 for every dividend, and computing it would hit the same overflow
      // as the division. Otherwise the sign follows the dividend: -7 % 2 is -1.
      result = b == -1 ? 0 : a % b;
      break;
    default:
      return UnknownOperator(op, pos);
  }
  return Value::Int(result, WiderIntKind(l.sub_kind(), r.sub_kind(), result));
}

base::Result<Value> Compare(token::Kind op, const Value& l, const Value& r,
                            const token::Position& pos) {
  int order = 0;  // -1, 0, 1; 2 for unordered (NaN)
  if (IsTextual(l) && IsTextual(r)) {
    // Compares bytes as unsigned values, not by any language's alphabet: "B" sorts before "a", and
    // a UTF-8 "é" after "z".
    const int c = l.text().compare(r.text());
    order = c < 0 ? -1 : (c > 0 ? 1 : 0);
  } else if (const auto ln = NumericOf(l), rn = NumericOf(r); ln && rn) {
    const double a = ln->value;
    const double b = rn->value;
    order = a < b ? -1 : (a > b ? 1 : (a == b ? 0 : 2));
  } else {
    return Unsuitable(op, l, r, pos);
  }
  switch (op) {
    case token::Kind::LT:
      // Each operator names the orders it accepts, and none accepts 2, so a NaN operand makes all
      // four false. Writing LT_EQ as "not greater" would break that.
      return Value::Bool(order == -1);
    case token::Kind::GT:
      return Value::Bool(order == 1);
    case token::Kind::LT_EQ:
      return Value::Bool(order == -1 || order == 0);
    case token::Kind::GT_EQ:
      return Value::Bool(order == 1 || order == 0);
    default:
      return UnknownOperator(op, pos);
  }
}

// Appends in place so EvalInfix can build both sides in one string. The instance check must come
// before the Display fallback, which would otherwise take the instance as ordinary text.
base::Status AppendHtmlPart(std::string& out, const Value& v, const token::Position& pos) {
  if (v.is(ValueKind::Raw)) {
    out += v.text();
    return {};
  }
  if (const Instance* inst = v.AsInstance()) {
    return Errorf(pos,
                  "%s nesnesi dogrudan HTML'e eklenemez; .to_string() ile metne cevirin ya da "
                  "$doc.body.add(...) ile dogrudan verin",
                  inst->ClassName);
  }
  if (v.is(ValueKind::Str)) {
    ssr::AppendEscapedText(out, v.text());
  } else {
    ssr::AppendEscapedText(out, v.Display());
  }
  return {};
}

base::Result<std::string> HtmlPart(const Value& v, const token::Position& pos) {
  std::string out;
  if (auto st = AppendHtmlPart(out, v, pos); !st) return st.error();
  return out;
}

bool AddTexts(const Value& l, const Value& r, Value& out) {
  if (!l.is(ValueKind::Str) || !r.is(ValueKind::Str)) return false;
  const std::string_view a = l.text();
  const std::string_view b = r.text();
  // Declining leaves the error to EvalInfix, which has the position needed to report it.
  if (a.size() + b.size() > kMaxTextBytes) return false;
  out = Value::TextOfSize(ValueKind::Str, Kind::String, a.size() + b.size(), [&](char* p) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!a.empty()) std::memcpy(p, a.data(), a.size());
    if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
  });
  return true;
}

base::Result<Value> EvalInfix(token::Kind op, const Value& l, const Value& r,
                              const token::Position& pos) {
  switch (op) {
    case token::Kind::EQ:
      return Value::Bool(ValuesEqual(l, r));
    case token::Kind::NOT_EQ:
      return Value::Bool(!ValuesEqual(l, r));
    case token::Kind::PLUS:
      // One textual operand is enough, so "n: " + [1, 2] becomes "n: [1, 2]" and never reaches the
      // array branch.
      if (IsTextual(l) || IsTextual(r)) {
        // Refused before the room is taken; other operands show as short texts.
        if ((IsTextual(l) ? l.text().size() : 0) + (IsTextual(r) ? r.text().size() : 0) >
            kMaxTextBytes) {
          return TextTooLarge(pos);
        }
        // One Raw side makes the whole sum HTML: the other side is escaped, so Raw "<p>" + "a<b"
        // gives "<p>a&lt;b".
        if (IsRaw(l) || IsRaw(r)) {
          std::string out;
          if (auto st = AppendHtmlPart(out, l, pos); !st) return st.error();
          if (auto st = AppendHtmlPart(out, r, pos); !st) return st.error();
          // Escaping can lengthen a text, as "<" becomes "&lt;", so operands that passed the first
          // test may still exceed the limit.
          if (out.size() > kMaxTextBytes) return TextTooLarge(pos);
          return Value::Raw(std::move(out));
        }
        // Both parts measured first: the sum is written once into room of its size.
        std::string shown;
        // The view points into `shown` when the operand is not textual, so that string must
        // outlive the write below. The right side needs its own string, or its Display would
        // overwrite the left one.
        const std::string_view a = IsTextual(l) ? l.text() : (shown = l.Display());
        std::string shown_r;
        const std::string_view b = IsTextual(r) ? r.text() : (shown_r = r.Display());
        if (a.size() + b.size() > kMaxTextBytes) return TextTooLarge(pos);
        return Value::TextOfSize(ValueKind::Str, Kind::String, a.size() + b.size(), [&](char* p) {
          if (!a.empty()) std::memcpy(p, a.data(), a.size());
          if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
        });
      }
      if (const Array* a = l.AsArray()) {
        if (const Array* b = r.AsArray()) {
          // Both limits are tested before reserve, so a refused sum allocates no room for the
          // items. An array paired with anything but an array or text drops through to Arithmetic,
          // which refuses it.
          if (a->Items.size() + b->Items.size() > kMaxArrayItems) return ArrayTooLarge(pos);
          if (!ArrayFits(a->Items.size() + b->Items.size())) return MemoryBudgetError(pos);
          std::vector<Value> items;
          items.reserve(a->Items.size() + b->Items.size());
          items.insert(items.end(), a->Items.begin(), a->Items.end());
          items.insert(items.end(), b->Items.begin(), b->Items.end());
          return Value(NewArray(std::move(items)));
        }
      }
      return Arithmetic(op, l, r, pos);
    case token::Kind::LT:
    case token::Kind::GT:
    case token::Kind::LT_EQ:
    case token::Kind::GT_EQ:
      return Compare(op, l, r, pos);
    case MINUS:
    case token::Kind::STAR:
    case token::Kind::SLASH:
    case token::Kind::PERCENT:
      return Arithmetic(op, l, r, pos);
    default:
      return UnknownOperator(op, pos);
  }
}

namespace {

// The equality of two values by the rules that do not look inside containers; containers answer
// `kDeeper` and are compared by the caller.
enum class Shallow { kEqual, kUnequal, kDeeper };

Shallow ShallowEqual(const Value& a, const Value& b) {
  // Must come first: null equals a Check without a value, although their kinds differ.
  if (a.is(ValueKind::Null) || b.is(ValueKind::Null)) {
    return NullLike(a) && NullLike(b) ? Shallow::kEqual : Shallow::kUnequal;
  }
  if (IsTextual(a)) {
    return IsTextual(b) && a.text() == b.text() ? Shallow::kEqual : Shallow::kUnequal;
  }
  if (const auto an = NumericOf(a)) {
    const auto bn = NumericOf(b);
    return bn && an->value == bn->value ? Shallow::kEqual : Shallow::kUnequal;
  }
  // Tests whether a truth value exists, not whether it is true, so false is compared here as well.
  // A Check without a value passes on to the kind comparison.
  if (const auto ab = BoolOf(a)) {
    const auto bb = BoolOf(b);
    return bb && *ab == *bb ? Shallow::kEqual : Shallow::kUnequal;
  }
  if (a.is(ValueKind::Array)) return b.is(ValueKind::Array) ? Shallow::kDeeper : Shallow::kUnequal;
  if (a.is(ValueKind::Object)) {
    return b.is(ValueKind::Object) ? Shallow::kDeeper : Shallow::kUnequal;
  }
  if (a.kind() != b.kind()) return Shallow::kUnequal;
  if (a.is(ValueKind::Check)) {  // a has no value here
    return b.check_value() ? Shallow::kUnequal : Shallow::kEqual;
  }
  if (a.absent()) return Shallow::kEqual;
  if (a.is(ValueKind::Native)) {
    return a.AsNative()->SameMethod(*b.AsNative()) ? Shallow::kEqual : Shallow::kUnequal;
  }
  return a.SameAs(b) ? Shallow::kEqual : Shallow::kUnequal;
}

struct PairHash {
  // The multiplier makes the hash depend on order, since (x, y) and (y, x) are separate pairs in
  // `seen`.
  size_t operator()(const std::pair<const void*, const void*>& p) const {
    return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
  }
};

}  // namespace

// Iterative, since nesting depth is up to the script. A pair of containers already under
// comparison counts as equal when met again, so cyclic structures terminate (two structures
// are equal unless some finite path tells them apart).
bool ValuesEqual(const Value& a, const Value& b) {
  // Lets scalars and mismatched kinds finish without building the work list or the set.
  const Shallow first = ShallowEqual(a, b);
  if (first != Shallow::kDeeper) return first == Shallow::kEqual;
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  std::unordered_set<std::pair<const void*, const void*>, PairHash> seen;
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    const Shallow s = ShallowEqual(*x, *y);
    if (s == Shallow::kUnequal) return false;
    if (s == Shallow::kEqual) continue;
    // Skipping a repeated pair is sound because its first visit queued its contents, and any
    // difference found there ends the whole comparison with false.
    if (!seen.emplace(x->object(), y->object()).second) continue;
    if (const Array* xa = x->AsArray()) {
      const Array* ya = y->AsArray();
      if (xa->Items.size() != ya->Items.size()) return false;
      // Pushed last to first, so the stack yields items in index order and an early difference is
      // found early.
      for (size_t i = xa->Items.size(); i-- > 0;) work.emplace_back(&xa->Items[i], &ya->Items[i]);
      continue;
    }
    const Object* xo = x->AsObject();
    const Object* yo = y->AsObject();
    // Equal lengths, together with every key of x being found in y, mean the key sets match;
    // insertion order plays no part.
    if (xo->Len() != yo->Len()) return false;
    for (auto it = xo->Entries().rbegin(); it != xo->Entries().rend(); ++it) {
      const Value* other = yo->Get(it->first);
      if (!other) return false;
      work.emplace_back(&it->second, other);
    }
  }
  return true;
}

}  // namespace tavik::runtime
