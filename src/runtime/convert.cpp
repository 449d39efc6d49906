/*
 * Turns runtime values into declared types and words the errors for those that do not fit. Coerce
 * settles an any target and null values first, then passes integer, float, string and bool targets
 * to one helper each and handles the remaining kinds itself. The integer and float helpers read
 * text through ParseInt and ParseFloat, and only for an explicit conversion. Failures come back as
 * errors carrying the caller's position.
 */
#include "runtime/convert.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/floattext.h"
#include "base/utf8.h"
#include "runtime/error.h"
#include "runtime/instance.h"

namespace tavik::runtime {

using types::Kind;
using types::Type;

// The limit counts the escaped text, where a newline takes two bytes, and the dots come on top, so
// a result can reach limit + 3 bytes.
std::string Truncate(std::string_view text, size_t limit) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      s += "\\n";
    } else {
      s += c;
    }
  }
  if (s.size() <= limit) return s;
  std::string out(base::TruncateUTF8(s, limit));
  out += "...";
  return out;
}

std::string DescribeType(const Value& v) {
  if (v.absent()) return "null";
  return v.Type().String() + " (" + Truncate(v.Display(), 40) + ")";
}

base::Error TypeError(const token::Position& pos, const Value& v, Type target) {
  return Errorf(pos, "%s degeri %s tipine atanamaz", DescribeType(v), target.String());
}

namespace {

base::Error UnreadableText(const token::Position& pos, const Value& v, Type target) {
  return Errorf(pos, "%q metni %s tipine cevrilemiyor", v.text(), target.String());
}

// A base-10 integer with an optional sign, nothing else, within 64 bits.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars reads a leading minus but not a plus, so the plus is taken off here. What follows
  // must not be a minus, or "+-5" would read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer catches leftovers: "4.2" stops at the point with v = 4 and is refused. A
  // number beyond int64 fails through the error code.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool IsDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

constexpr size_t kBad = static_cast<size_t>(-1);

// Copies the digits of `s` from `i` to `out`, stepping over single underscores that stand
// between two digits (or after a base prefix); the number of digits, or kBad.
size_t ScanDigits(std::string_view s, size_t& i, bool hex, std::string& out, bool after_prefix) {
  size_t count = 0;
  // A base prefix counts as a digit here, so "0x_1p0" reads while "_1" does not.
  bool after_digit = after_prefix;
  while (i < s.size()) {
    if (IsDigit(s[i], hex)) {
      out += s[i];
      ++count;
      after_digit = true;
    } else if (s[i] == '_') {
      // An underscore needs a digit on both sides: "1__0" fails at its first underscore and "1_"
      // at the end of the text.
      if (!after_digit || i + 1 >= s.size() || !IsDigit(s[i + 1], hex)) return kBad;
      after_digit = false;
    } else {
      break;
    }
    ++i;
  }
  return count;
}

// A floating-point literal: decimal with an optional exponent, or hexadecimal with its binary
// exponent, an optional sign, underscores between digits, inf, infinity and nan in any case.
// Empty when the text does not read or is too large for 64 bits.
std::optional<double> ParseFloat(std::string_view s) {
  // Collects the text without underscores for strtod: "1_000.5e-1" becomes "1000.5e-1" and reads
  // as 100.05.
  std::string clean;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  const std::string_view rest = s.substr(i);
  if (EqualsLower(rest, "inf") || EqualsLower(rest, "infinity")) {
    return clean == "-" ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
  }
  if (EqualsLower(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  const bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (hex) {
    clean += "0x";
    i += 2;
  }
  const size_t whole = ScanDigits(s, i, hex, clean, hex);
  if (whole == kBad) return std::nullopt;
  size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    clean += '.';
    ++i;
    fraction = ScanDigits(s, i, hex, clean, false);
    if (fraction == kBad) return std::nullopt;
  }
  if (whole + fraction == 0) return std::nullopt;
  // In hexadecimal e is a digit, so p marks the exponent, whose own digits are decimal in both
  // forms.
  const char mark = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == mark || s[i] == mark - 'a' + 'A')) {
    clean += mark;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    const size_t digits = ScanDigits(s, i, false, clean, false);
    if (digits == kBad || digits == 0) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) return std::nullopt;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE must go
  // first.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  // ERANGE can also report a result too close to zero; that one is kept, and only overflow such as
  // "1e400" is refused.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// Brings the accepted kinds to an int64 first, so one range test at the end serves all integer
// targets. A uint64 target therefore takes nothing above 2^63 - 1: 1e19 is refused although it is
// below 2^64.
base::Result<Value> CoerceInt(const Value& v, Type target, const token::Position& pos,
                              bool explicit_conversion) {
  int64_t n = 0;
  switch (v.kind()) {
    case ValueKind::Int:
      n = v.int_value();
      break;
    case ValueKind::Float: {
      const double f = v.float_value();
      if (std::isnan(f) || (!std::isinf(f) && std::trunc(f) != f)) {
        return Errorf(pos, "%s degeri %s tipine kayipsiz cevrilemiyor", v.Display(),
                      target.String());
      }
      // 2^63 is the first double beyond int64; -2^63 is the last one inside.
      if (std::isinf(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) {
        return Errorf(pos, "%s degeri %s araligi disinda", v.Display(), target.String());
      }
      // Casting a NaN or a double outside int64 is undefined, so the checks above must stay ahead
      // of this line.
      n = static_cast<int64_t>(f);
      break;
    }
    case ValueKind::Str:
      if (!explicit_conversion) return TypeError(pos, v, target);
      if (auto parsed = ParseInt(base::TrimSpace(v.text()))) {
        n = *parsed;
        break;
      }
      return UnreadableText(pos, v, target);
    case ValueKind::Bool:
      if (!explicit_conversion) return TypeError(pos, v, target);
      n = v.bool_value() ? 1 : 0;
      break;
    default:
      return TypeError(pos, v, target);
  }
  const types::IntRange range = *types::IntRangeOf(target.kind);
  // Only a positive n is compared as unsigned: -5 cast to uint64_t would be a huge number and fail
  // against int8's maximum of 127.
  if (n < range.min || (n > 0 && static_cast<uint64_t>(n) > range.max)) {
    return Errorf(pos, "%d degeri %s araligi disinda", n, target.String());
  }
  return Value::Int(n, target.kind);
}

base::Result<Value> CoerceFloat(const Value& v, Type target, const token::Position& pos,
                                bool explicit_conversion) {
  double f = 0;
  switch (v.kind()) {
    case ValueKind::Int:
      f = static_cast<double>(v.int_value());
      break;
    case ValueKind::Float:
      f = v.float_value();
      break;
    case ValueKind::Str:
      if (!explicit_conversion) return TypeError(pos, v, target);
      if (auto parsed = ParseFloat(base::TrimSpace(v.text()))) {
        f = *parsed;
        break;
      }
      return UnreadableText(pos, v, target);
    default:
      return TypeError(pos, v, target);
  }
  if (target.kind == Kind::Float64) return Value::Float(f, Kind::Float64);
  // The bound is the largest finite float32. Infinity and NaN skip the test and pass through.
  if (std::isfinite(f) && std::fabs(f) > 3.4028234663852886e38) {
    return Errorf(pos, "%v degeri float32 araligi disinda", f);
  }
  // Rounds to float32 precision now, so the value holds what its type can: 16777217 becomes
  // 16777216.
  return Value::Float(static_cast<double>(static_cast<float>(f)), Kind::Float32);
}

// Takes no explicit flag, since numbers, bools and checks turn into text without one. Raw values
// come back untouched even for a string target.
base::Result<Value> CoerceString(const Value& v, Type target, const token::Position& pos) {
  switch (v.kind()) {
    case ValueKind::Raw:
      return v;
    case ValueKind::Str:
      if (v.sub_kind() == target.kind) return v;
      return Value::Str(v.text(), target.kind);
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Bool:
    case ValueKind::Check:
      return Value::Str(v.Display(), target.kind);
    default:
      return TypeError(pos, v, target);
  }
}

base::Result<Value> CoerceBool(const Value& v, Type target, const token::Position& pos,
                               bool explicit_conversion) {
  if (v.is(ValueKind::Bool)) return v;
  // Comes before the explicit test, so a check without a value fails even in an explicit
  // conversion instead of going through Truthy.
  if (v.is(ValueKind::Check)) {
    if (auto c = v.check_value()) return Value::Bool(*c);
    return Errorf(pos, "null durumundaki check degeri bool tipine atanamaz");
  }
  if (explicit_conversion) return Value::Bool(v.Truthy());
  return TypeError(pos, v, target);
}

}  // namespace

base::Result<Value> Coerce(const Value& v, Type target, const token::Position& pos,
                           bool explicit_conversion) {
  // Comes before the null handling, so an any target keeps a null or absent value as it is.
  if (target.kind == Kind::Any) return v;
  // Null is settled here for all other targets, so explicit_conversion never makes it a bool or a
  // number.
  if (v.is(ValueKind::Null) || v.absent()) {
    if (target.kind == Kind::Check) return Value::Check(std::nullopt);
    if (target.nullable || target.kind == Kind::Null || target.kind == Kind::Void) {
      return Value::Null();
    }
    return Errorf(pos, "null degeri %s tipine atanamaz; nullable icin '%s?' yazin", target.String(),
                  types::KindName(target.kind));
  }
  if (types::IsInteger(target.kind)) return CoerceInt(v, target, pos, explicit_conversion);
  if (types::IsFloat(target.kind)) return CoerceFloat(v, target, pos, explicit_conversion);
  if (types::IsString(target.kind)) return CoerceString(v, target, pos);
  switch (target.kind) {
    case Kind::Bool:
      return CoerceBool(v, target, pos, explicit_conversion);
    case Kind::Check:
      if (v.is(ValueKind::Check)) return v;
      if (v.is(ValueKind::Bool)) return Value::Check(v.bool_value());
      return TypeError(pos, v, target);
    case Kind::Object:
      if (v.is(ValueKind::Object) || v.is(ValueKind::Instance)) return v;
      return TypeError(pos, v, target);
    case Kind::Array:
      if (v.is(ValueKind::Array)) return v;
      return TypeError(pos, v, target);
    case Kind::Null:
      return Errorf(pos, "null tipine yalnizca null atanabilir, %s bulundu", v.Type().String());
    case Kind::Void:
      return Errorf(pos, "void bir deger tasimaz; %s dondurulemez", DescribeType(v));
    default:
      return TypeError(pos, v, target);
  }
}

}  // namespace tavik::runtime
