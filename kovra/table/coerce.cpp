/*
 * Turns a loosely typed value into the form a field stores, checks that form against the field's
 * rules and renders it as text. Coerce picks a path by field type: integers pass through ToInt,
 * decimals become text built by DecimalCanon, and times become whole seconds from TemporalValue.
 * Validate expects what Coerce returned, because its range and enum checks read the stored form.
 * Refusals travel back as errors that begin with the field's name, and the functions here keep no
 * state of their own between calls.
 */
#include "kovra/table/coerce.h"

#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/utf8.h"
#include "kovra/catalog/names.h"
#include "kovra/catalog/regex_cache.h"

namespace kovra::table {
namespace {

using catalog::Field;
using tavik::base::Error;
using tavik::base::Errorf;
using tavik::base::Result;

constexpr int64_t kDay = 86400;

// The field name appears twice, as prefix and as subject: a bool given to int32 field n reads "n:
// n expects int32, got bool true".
Error TypeErr(const Field& f, const Value& v) {
  return Errorf("%s: %s expects %s, got %s", f.name, f.name, f.type, Describe(v));
}

// A fixed set of six ASCII characters, so trimming does not depend on the locale as std::isspace
// would.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Only `a` is lowered, so `b` must already be lower case or an upper-case letter in it can never
// match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// float64 from text: decimal, hexadecimal with a p exponent, inf/infinity/nan in any case.
std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = s;
  // from_chars takes no leading '+', so the sign is split off here and put back at the end.
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // from_chars would accept a '-' itself, so without this test "+-5" or "--5" would pass as a
  // number.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  auto fmt = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    // The p exponent is mandatory: "0x1p-2" reads as 0.25, while a bare "0x10" is refused.
    if (body.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    fmt = std::chars_format::hex;
  }
  // from_chars also knows spellings such as "nan(abc)"; this filter stops them, leaving the words
  // matched above as the only non-numeric input.
  for (char c : body) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == 'p' || c == 'P' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d, fmt);
  // The whole text must be consumed, so trailing characters as in "1.5e" or "1.2.3" are a failure
  // and not a shorter number.
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow reads as the nearest tiny value or zero.
    std::string copy(s);
    // from_chars leaves `d` untouched when out of range, so strtod reads the text again. The copy
    // is of `s`, with its sign and any 0x prefix, so the result is returned without applying
    // `neg`. "1e400" becomes infinite here and is refused.
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return std::nullopt;
    return d;
  }
  if (ec != std::errc()) return std::nullopt;
  return neg ? -d : d;
}

// from_chars handles '-' but not '+', so one '+' is dropped first, and "+-5" must be turned away
// by hand. Blanks are not skipped: "+7" gives 7, " 7" fails. Overflow of int64 fails too.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// Common entry for signed and unsigned fields. It guarantees an int64 and nothing narrower; Coerce
// then applies the limits of the field's own type.
Result<int64_t> ToInt(const Field& f, const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) {
    // Whole floats outside the signed range are refused like fractions.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 &&
        *d < 9223372036854775808.0) {
      return static_cast<int64_t>(*d);
    }
    return Errorf("%s: %s is not a whole number", f.name, FormatFloat(*d));
  }
  if (auto* u = std::get_if<uint64_t>(&v)) {
    // Everything passes through int64, so even a uint64 field holds at most 9223372036854775807.
    if (*u > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Errorf("%s: %d is too large", f.name, *u);
    }
    return int64_t(*u);
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    if (auto n = ParseInt(*s)) return *n;
    return Errorf("%s: '%s' is not a whole number", f.name, *s);
  }
  return TypeErr(f, v);
}

// Checks shape only: 36 characters, dashes at 8, 13, 18 and 23, hex digits elsewhere in either
// case.
bool IsGUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// The result is a double for float32 fields as well; 1e300 is kept, neither narrowed nor refused.
Result<Value> CoerceFloat(const Field& f, const Value& v) {
  double d = 0;
  if (auto* x = std::get_if<double>(&v)) {
    d = *x;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    d = double(*i);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    auto parsed = ParseFloat(*s);
    if (!parsed) return Errorf("%s: '%s' is not a number", f.name, *s);
    d = *parsed;
  } else {
    return TypeErr(f, v);
  }
  // NaN has no place in an ordered key; -0 is stored as +0 so keys and comparisons agree.
  if (std::isnan(d)) return Errorf("%s: NaN is not a storable number", f.name);
  // Not a no-op: -0.0 == 0 is true, so the assignment replaces negative zero with positive zero.
  if (d == 0) d = 0;
  return Value(d);
}

Result<Value> CoerceDecimal(const Field& f, const Value& v) {
  std::string text;
  if (auto* d = std::get_if<double>(&v)) {
    char buf[400];
    // Fixed notation without a precision gives the shortest digits that read back to the same
    // double, so 0.1 becomes "0.1" and not its long binary expansion. The largest doubles need 309
    // integer digits, hence the big buffer. Infinity and NaN come out as words, which DecimalCanon
    // then refuses.
    auto r = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
    text.assign(buf, r.ptr);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    text = std::to_string(*i);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else {
    return TypeErr(f, v);
  }
  Result<std::string> canon = DecimalCanon(f, text);
  if (!canon.ok()) return canon.error();
  Value out(std::in_place_type<std::string>);
  std::get<std::string>(out).swap(*canon);
  return out;
}

Result<Value> CoerceTemporal(const Field& f, const Value& v) {
  if (auto* t = std::get_if<catalog::Instant>(&v)) return Value(TemporalValue(f.type, *t));
  if (auto* s = std::get_if<std::string>(&v)) {
    auto t = catalog::ParseTemporal(f, *s);
    if (!t.ok()) return Errorf("%s: %v", f.name, t.error());
    return Value(TemporalValue(f.type, *t));
  }
  // An integer is taken as already stored seconds and is not reduced to a day: 90000 in a time
  // field stays 90000.
  if (auto* i = std::get_if<int64_t>(&v)) return Value(*i);
  return TypeErr(f, v);
}

// Brings a stored value onto the double scale used by range checks. The string branch matters for
// decimals, which are stored as text.
double Number(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return double(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return double(*u);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return ParseFloat(*s).value_or(0);
  return 0;
}

double Bound(const Field& f, const std::string& text) {
  if (catalog::IsTemporal(f.type)) {
    // Only name and type are copied, so a display format set on the field has no part in how the
    // bound's text is read. The result is in stored seconds: "2026-01-01" for a date gives
    // 1767225600, comparable with Number.
    Field plain;
    plain.name = f.name;
    plain.type = f.type;
    auto t = catalog::ParseTemporal(plain, text);
    return t.ok() ? double(TemporalValue(f.type, *t)) : 0;
  }
  return ParseFloat(text).value_or(0);
}

// An empty Error means the check passed. Kinds other than enum, range and regex fall through to
// the end and pass, as password_hash does.
Error CheckOne(const Field& f, const catalog::Check& c, const Value& v) {
  if (c.kind == "enum") {
    const std::string text = PlainText(v);
    std::string list;
    for (const auto& item : c.enum_items) {
      // Keys are compared as text, so integer 5 matches the key "5".
      if (item.key == text) return Error();
      if (!list.empty()) list += ", ";
      list += item.key + " (" + item.label + ")";
    }
    return Errorf("%s: %s is not one of %s", f.name, text, list);
  }
  if (c.kind == "range") {
    const double n = Number(v);
    // Both limits are inclusive and either may be absent: with min 0, the value 0 passes and -1
    // fails.
    if (c.min && n < Bound(f, *c.min)) {
      return Errorf("%s: %s is below min %s", f.name, Display(f, v), *c.min);
    }
    if (c.max && n > Bound(f, *c.max)) {
      return Errorf("%s: %s is above max %s", f.name, Display(f, v), *c.max);
    }
    return Error();
  }
  if (c.kind == "regex") {
    std::string why;
    auto re = catalog::CompiledRegex(c.pattern, &why);
    const std::string text = PlainText(v);
    // The schema compiler refuses bad patterns; one that slips through matches nothing.
    if (!re || !catalog::RegexFinds(*re, text)) {
      return Errorf("%s: '%s' does not match %s", f.name, text, c.pattern);
    }
  }
  return Error();
}

}  // namespace

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest scientific text supplies both the digits and the exponent; plain notation is then
  // built by moving the point. 2.5 arrives as "2.5e+00", giving digits "25" and exponent 0.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  const size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp > 5) return std::string(sci);
  std::string out;
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // Three positions for the point. 0.0001 has exponent -4, so three zeros follow "0." before the
  // digit. 100 has digit "1" and exponent 2, so two zeros are appended. 2.5 is split after its
  // first digit.
  if (exp < 0) {
    out += "0.";
    out.append(size_t(-exp - 1), '0');
    out += digits;
  } else if (size_t(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(size_t(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(exp) + 1);
    out += '.';
    out += digits.substr(size_t(exp) + 1);
  }
  return out;
}

std::string Describe(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return "integer " + std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return "integer " + std::to_string(*u);
  if (auto* b = std::get_if<bool>(&v)) return std::string("bool ") + (*b ? "true" : "false");
  if (auto* d = std::get_if<double>(&v)) return "number " + FormatFloat(*d);
  if (auto* s = std::get_if<std::string>(&v)) return "string '" + *s + "'";
  if (std::holds_alternative<Binary>(v)) return "bytes";
  if (std::holds_alternative<catalog::Instant>(v)) return "time";
  if (std::holds_alternative<Missing>(v)) return "missing";
  return "null";
}

std::string PlainText(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* d = std::get_if<double>(&v)) return FormatFloat(*d);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<Binary>(&v)) return std::string(b->bytes.begin(), b->bytes.end());
  if (auto* t = std::get_if<catalog::Instant>(&v)) return catalog::FormatRFC3339(*t);
  return "null";
}

int64_t TemporalValue(std::string_view type, const catalog::Instant& t) {
  const int64_t s = t.seconds;
  // % keeps the sign of the dividend, so kDay is added to bring times before 1970 into 0..86399.
  // Second -1 gives 86399, and its date is -86400, the start of the previous day.
  const int64_t in_day = ((s % kDay) + kDay) % kDay;
  if (type == "date") return s - in_day;
  if (type == "time") return in_day;
  return s;
}

std::string FormatTemporal(int64_t seconds, const catalog::Layout& layout) {
  return layout.Format(catalog::Instant{seconds, 0, 0});
}

Result<std::string> DecimalCanon(const Field& f, std::string_view text) {
  const std::string_view trimmed = Trim(text);
  std::string_view s = trimmed;
  const bool neg = !s.empty() && s.front() == '-';
  if (neg) s.remove_prefix(1);
  const size_t dot = s.find('.');
  std::string_view ip = s.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // At least one side of the point needs a digit: ".5" and "5." pass, "." and "-" do not. A second
  // point lands in `fp` and fails the digit test, as do '+' and exponents.
  bool digits = !(ip.empty() && fp.empty());
  for (char c : ip) digits = digits && c >= '0' && c <= '9';
  for (char c : fp) digits = digits && c >= '0' && c <= '9';
  if (!digits) return Errorf("%s: '%s' is not a decimal number", f.name, trimmed);
  while (!ip.empty() && ip.front() == '0') ip.remove_prefix(1);
  while (!fp.empty() && fp.back() == '0') fp.remove_suffix(1);
  // Counted after stripping zeros, so "007" and "12.000" are not penalised. Digits are never
  // rounded away: decimal(5, 2) allows three integer digits and two fractional, which refuses both
  // 1234 and 1.005.
  if (int64_t(ip.size()) > f.precision - f.scale || int64_t(fp.size()) > f.scale) {
    return Errorf("%s: %s does not fit decimal(%d, %d)", f.name, trimmed, f.precision, f.scale);
  }
  std::string out = ip.empty() ? "0" : std::string(ip);
  if (f.scale > 0) {
    out += '.';
    out += fp;
    // The size test above guarantees `fp` is no longer than the scale, so this subtraction cannot
    // wrap.
    out.append(size_t(f.scale) - fp.size(), '0');
  }
  // The sign returns only if a nonzero digit remains, so "-0.00" and "0.00" share one text.
  if (neg && (!ip.empty() || !fp.empty())) out.insert(out.begin(), '-');
  return out;
}

Result<Value> Coerce(const Field& f, const Value& v) {
  // Null passes for any type; whether the field permits it is decided in Validate.
  if (IsNull(v)) return v;
  const std::string& t = f.type;
  if (catalog::IsSigned(t)) {
    auto n = ToInt(f, v);
    if (!n.ok()) return n.error();
    const auto r = catalog::IntRangeOf(t);
    if (*n < r.min || *n > r.max) return Errorf("%s: %d does not fit %s", f.name, *n, t);
    return Value(*n);
  }
  if (catalog::IsUnsigned(t)) {
    auto n = ToInt(f, v);
    if (!n.ok()) return n.error();
    if (*n < 0 || *n > catalog::IntRangeOf(t).max) {
      return Errorf("%s: %d does not fit %s", f.name, *n, t);
    }
    // The cast picks the uint64_t alternative, so unsigned fields store a different variant type
    // from signed ones even for equal numbers.
    return Value(uint64_t(*n));
  }
  if (catalog::IsFloat(t)) return CoerceFloat(f, v);
  if (t == "decimal") return CoerceDecimal(f, v);
  if (t == "string" || t == "text") {
    if (std::holds_alternative<std::string>(v)) return v;
    return TypeErr(f, v);
  }
  if (t == "bool") {
    if (std::holds_alternative<bool>(v)) return v;
    if (auto* s = std::get_if<std::string>(&v)) {
      // Only these exact spellings count: "yes" is refused, and so is the integer 1.
      if (*s == "1" || *s == "t" || *s == "T" || *s == "TRUE" || *s == "true" || *s == "True") {
        return Value(true);
      }
      if (*s == "0" || *s == "f" || *s == "F" || *s == "FALSE" || *s == "false" || *s == "False") {
        return Value(false);
      }
    }
    return TypeErr(f, v);
  }
  if (catalog::IsTemporal(t)) return CoerceTemporal(f, v);
  if (t == "guid") {
    if (auto* s = std::get_if<std::string>(&v); s && IsGUID(*s)) {
      std::string lower = *s;
      // Lower case makes two spellings of one guid equal as stored strings.
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      return Value(std::move(lower));
    }
    return Errorf("%s: '%s' is not a guid (8-4-4-4-12 hex)", f.name, PlainText(v));
  }
  if (catalog::IsBytes(t)) {
    if (std::holds_alternative<Binary>(v)) return v;
    if (auto* s = std::get_if<std::string>(&v)) {
      return Value(Binary{std::vector<uint8_t>(s->begin(), s->end())});
    }
    return TypeErr(f, v);
  }
  return TypeErr(f, v);
}

// Stops at the first failure: null first, then string rules, then the checks in their listed
// order. A permitted null skips the checks altogether.
Error Validate(const Field& f, const Value& v) {
  if (IsNull(v)) {
    if (f.nullable) return Error();
    return Errorf("%s is required (not nullable)", f.name);
  }
  if (auto* s = std::get_if<std::string>(&v); s && (f.type == "string" || f.type == "text")) {
    if (Error e = catalog::CheckString(f, *s)) return e;
  }
  for (const auto& c : f.checks) {
    if (Error e = CheckOne(f, c, v)) return e;
  }
  return Error();
}

std::string Display(const Field& f, const Value& v) {
  if (IsNull(v)) return "null";
  if (auto* i = std::get_if<int64_t>(&v)) {
    // Stored times are plain integers, so the field's type alone decides whether a number is shown
    // as a date or as digits.
    if (catalog::IsTemporal(f.type)) return FormatTemporal(*i, catalog::FieldLayout(f));
    return std::to_string(*i);
  }
  if (auto* b = std::get_if<Binary>(&v)) {
    std::string_view s(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
    // Bytes that form valid UTF-8 are shown as text; otherwise only their count appears, so raw
    // binary does not end up in messages.
    if (tavik::base::IsValidUTF8(s)) return std::string(s);
    return tavik::base::Sprintf("<%d bytes>", b->bytes.size());
  }
  return PlainText(v);
}

}  // namespace kovra::table
