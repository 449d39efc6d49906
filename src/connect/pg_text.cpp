/*
 * Turns the text PostgreSQL prints for a column into a typed cell, choosing the reading by type
 * number. DecodePgText is the entry point: scalar types go to small parsers that report failure as
 * an empty optional, and the caller then falls back to the raw text. Types outside its switch are
 * looked up as arrays, and ArrayReader calls DecodePgText again for each element that is not a
 * bare NULL. Only a time out of range is returned as an error, and it travels up through an array
 * unchanged.
 */
#include "connect/pg_text.h"

#include <charconv>
#include <cstdlib>

#include "base/format.h"
#include "runtime/value.h"
#include "stdlib/json.h"

namespace tavik::connect {

namespace {

struct ArrayType {
  uint32_t array;
  uint32_t element;
};

// No element type here is itself an array type, so decoding an element never starts a second
// ArrayReader. Nested braces are handled by List instead.
constexpr ArrayType kArrays[] = {
    {1000, pgtype::kBool},      {1001, pgtype::kBytea},       {1002, pgtype::kChar},
    {1003, pgtype::kName},      {1005, pgtype::kInt2},        {1007, pgtype::kInt4},
    {1009, pgtype::kText},      {1014, pgtype::kBpchar},      {1015, pgtype::kVarchar},
    {1016, pgtype::kInt8},      {1021, pgtype::kFloat4},      {1022, pgtype::kFloat8},
    {1041, pgtype::kInet},      {651, pgtype::kCidr},         {1182, pgtype::kDate},
    {1115, pgtype::kTimestamp}, {1185, pgtype::kTimestampTz}, {1231, pgtype::kNumeric},
    {2951, pgtype::kUuid},      {199, pgtype::kJson},         {3807, pgtype::kJsonb},
};

Cell Text(std::string_view s) { return Cell{std::string(s)}; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytea in the hex output form: \x then two digits a byte. The older escape form is decoded
// too (backslash and three octal digits, or a doubled backslash).
std::optional<std::string> Bytea(std::string_view s) {
  std::string out;
  // The prefix picks the form: after it only hex pairs are accepted, so 4a gives 4 << 4 | 10 = 74.
  // An odd digit count fails here, which keeps s[i + 1] in range below.
  if (s.starts_with("\\x")) {
    s.remove_prefix(2);
    if (s.size() % 2 != 0) return std::nullopt;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
      const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      // Skips the second backslash, which would otherwise start an escape of its own.
      ++i;
    } else if (i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
               s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Hyphens are skipped wherever they stand; exactly 32 hex digits must remain.
std::optional<Uuid> ParseUuid(std::string_view s) {
  Uuid u{};
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '-') continue;
    const int d = HexDigit(s[i]);
    // The count is checked before the write, so u[n / 2] never goes past index 15.
    if (d < 0 || n >= 32) return std::nullopt;
    // An even digit sets the high half of the byte, and the odd one after it fills the low half.
    u[n / 2] = static_cast<uint8_t>(n % 2 == 0 ? d << 4 : u[n / 2] | d);
    ++n;
  }
  if (n != 32) return std::nullopt;
  return u;
}

// `digits` decimal digits; false when they are not all digits or their value passes `max`.
bool ReadInt(std::string_view& s, size_t digits, int64_t& out, int64_t max = INT64_MAX) {
  if (s.size() < digits) return false;
  out = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Tests before multiplying, so `out` cannot overflow. With max 25, "27" fails at the 7 because
    // 2 > (25 - 7) / 10 = 1, while "25" passes because 2 > 2 is false.
    if (out > (max - (s[i] - '0')) / 10) return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(digits);
  return true;
}

bool Eat(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// One array literal level: {a,"b c",NULL,{...}} with elements read by `element`.
class ArrayReader {
 public:
  ArrayReader(std::string_view s, uint32_t element) : s_(s), element_(element) {}

  // array := [dims "="] "{" [item ("," item)*] "}"
  // nullopt when the text is not such a literal; an element's error ends the reading.
  std::optional<Cell> Read() {
    if (!s_.empty() && s_[0] == '[') {
      const size_t eq = s_.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      // The bounds are dropped: [0:1]={a,b} reads the same as {a,b}.
      s_.remove_prefix(eq + 1);
    }
    auto list = List(0);
    if (!list || !s_.empty() || error_) return std::nullopt;
    return list;
  }

  const base::Error& error() const { return error_; }

 private:
  // Depth counts from 0, so List accepts levels 0 to 8. The limit also bounds the recursion on
  // text made of many opening braces.
  static constexpr int kMaxDepth = 8;  // the server allows six dimensions

  std::optional<Cell> List(int depth) {
    if (depth > kMaxDepth || !Eat(s_, '{')) return std::nullopt;
    CellList items;
    // Empty braces are accepted only here; after a comma an item must follow.
    if (Eat(s_, '}')) return Cell{std::move(items)};
    for (;;) {
      std::optional<Cell> item;
      if (!s_.empty() && s_[0] == '{') {
        item = List(depth + 1);
      } else {
        item = Item();
      }
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      if (Eat(s_, '}')) return Cell{std::move(items)};
      if (!Eat(s_, ',')) return std::nullopt;
    }
  }

  // item := quoted | bare; a bare NULL is the null value.
  std::optional<Cell> Item() {
    std::string text;
    if (Eat(s_, '"')) {
      for (;;) {
        if (s_.empty()) return std::nullopt;
        char c = s_[0];
        s_.remove_prefix(1);
        if (c == '"') break;
        // The character after a backslash is taken as it stands, so an escaped quote does not end
        // the item.
        if (c == '\\') {
          if (s_.empty()) return std::nullopt;
          c = s_[0];
          s_.remove_prefix(1);
        }
        text.push_back(c);
      }
      return Element(text);
    }
    const size_t end = s_.find_first_of(",}");
    // An empty bare item, as in {a,}, or one with no delimiter after it is malformed. The
    // delimiter stays in s_ for List to consume.
    if (end == 0 || end == std::string_view::npos) return std::nullopt;
    const std::string_view bare = s_.substr(0, end);
    s_.remove_prefix(end);
    if (bare == "NULL") return Cell{};
    return Element(bare);
  }

  std::optional<Cell> Element(std::string_view text) {
    auto cell = DecodePgText(element_, text);
    if (!cell) {
      // Kept apart from the empty result, so DecodePgText can tell a failed element from text that
      // is no array literal.
      error_ = cell.error();
      return std::nullopt;
    }
    return std::move(*cell);
  }

  // The part not yet read. It is a view, so the caller's text must outlive the reader.
  std::string_view s_;
  uint32_t element_;
  base::Error error_;
};

}  // namespace

std::optional<uint32_t> PgArrayElement(uint32_t type) {
  for (const ArrayType& a : kArrays) {
    if (a.array == type) return a.element;
  }
  return std::nullopt;
}

base::Result<std::optional<TimePoint>> ParsePgTime(std::string_view text) {
  // time := yyyy-mm-dd [" " hh:mm:ss [.fraction] [zone]]; zone := (+|-) hh [:mm [:ss]]
  const std::optional<TimePoint> kNotATime;
  std::string_view s = text;
  // Years may have more than four digits, so their length is measured first.
  size_t year_digits = 0;
  while (year_digits < s.size() && s[year_digits] >= '0' && s[year_digits] <= '9') ++year_digits;
  if (year_digits < 4) return kNotATime;
  // Past this year the seconds since 1970 no longer fit in 64 bits.
  constexpr int64_t kMaxYear = 292'277'026'596;
  const auto too_far = [&] {
    return base::Errorf("point in time %q is too far from 1970 to be held", text);
  };
  int64_t year, month, day, hour = 0, minute = 0, second = 0;
  std::string_view digits = s.substr(0, year_digits);
  // The characters are known to be digits, so ReadInt can fail here only by passing kMaxYear. It
  // consumes `digits`, a separate view, hence the remove_prefix on `s` after it.
  if (!ReadInt(digits, year_digits, year, kMaxYear)) return too_far();
  s.remove_prefix(year_digits);
  if (!Eat(s, '-') || !ReadInt(s, 2, month) || !Eat(s, '-') || !ReadInt(s, 2, day) || month < 1 ||
      month > 12 || day < 1 || day > 31) {
    return kNotATime;
  }
  int64_t offset = 0;
  if (Eat(s, ' ')) {
    if (!ReadInt(s, 2, hour) || !Eat(s, ':') || !ReadInt(s, 2, minute) || !Eat(s, ':') ||
        !ReadInt(s, 2, second)) {
      return kNotATime;
    }
    if (Eat(s, '.')) {
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') s.remove_prefix(1);
    }
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      const int sign = s[0] == '-' ? -1 : 1;
      s.remove_prefix(1);
      int64_t oh, om = 0, os = 0;
      if (!ReadInt(s, 2, oh)) return kNotATime;
      if (Eat(s, ':') && !ReadInt(s, 2, om)) return kNotATime;
      if (Eat(s, ':') && !ReadInt(s, 2, os)) return kNotATime;
      // The sign covers all parts, and the offset is subtracted later: 12:00:00-03:30 has offset
      // -12600, giving 43200 + 12600 = 55800, or 15:30 UTC.
      offset = sign * (oh * 3600 + om * 60 + os);
    }
  }
  // Anything left over, such as a trailing " BC", means the text is not a time this function
  // holds.
  if (!s.empty()) return kNotATime;
  int64_t seconds;
  // The year limit is not enough alone, since the last days of that year still overflow; each step
  // is checked.
  if (__builtin_mul_overflow(DaysFromCivil(year, month, day), 86400, &seconds) ||
      __builtin_add_overflow(seconds, hour * 3600 + minute * 60 + second, &seconds) ||
      __builtin_sub_overflow(seconds, offset, &seconds)) {
    return too_far();
  }
  return std::optional<TimePoint>(TimePoint{seconds, 0});
}

base::Result<Cell> DecodePgText(uint32_t type, std::string_view text) {
  using namespace pgtype;
  switch (type) {
    case kInt2:
    case kInt4:
    case kInt8: {
      int64_t v;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be consumed, so "12a" stays text rather than becoming 12.
      if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return Text(text);
      return Cell{v};
    }
    case kFloat4:
    case kFloat8: {
      // The server writes "Infinity", "-Infinity" and "NaN"; strtod reads all three.
      // A float4 is read at its own precision and then widened.
      const std::string copy(text);
      char* end = nullptr;
      const double v = type == kFloat4 ? static_cast<double>(std::strtof(copy.c_str(), &end))
                                       : std::strtod(copy.c_str(), &end);
      // Empty text needs its own test: strtod would stop at the start, which is then also the end.
      if (end != copy.c_str() + copy.size() || copy.empty()) return Text(text);
      return Cell{v};
    }
    case kBool:
      if (text == "t") return Cell{true};
      if (text == "f") return Cell{false};
      return Text(text);
    case kBytea:
      if (auto b = Bytea(text)) return Cell{Bytes{std::move(*b)}};
      return Text(text);
    case kUuid:
      if (auto u = ParseUuid(text)) return Cell{*u};
      return Text(text);
    case kTimestamp:
    case kTimestampTz:
    case kDate: {
      auto t = ParsePgTime(text);
      // Three outcomes: an error is passed on, a time becomes a cell, and an empty optional such
      // as for "infinity" falls back to text.
      if (!t) return t.error();
      if (*t) return Cell{**t};
      return Text(text);
    }
    case kJson:
    case kJsonb: {
      auto v = stdlib::DecodeJSON(text);
      if (!v) return Text(text);
      return Cell{std::move(*v)};
    }
    default:
      break;
  }
  if (auto element = PgArrayElement(type)) {
    ArrayReader reader(text, *element);
    // An element that does not fit its type does not fail the list: {1,x} as int4 gives the
    // integer 1 and the text "x".
    if (auto list = reader.Read()) return std::move(*list);
    if (reader.error()) return reader.error();
  }
  // Text, names, numerics, network addresses and every other type: the server's own text.
  return Text(text);
}

}  // namespace tavik::connect
