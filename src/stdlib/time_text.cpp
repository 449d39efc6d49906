/*
 * Converts between text and time: ISO dates and duration texts are read, and moments are written
 * out by pattern or in ISO form. ParseISO checks the whole text and its ranges before it builds a
 * Moment, so a bad text never yields a partly filled one. ParseSpan eats its input from the front
 * and adds up nanoseconds as an unsigned magnitude, applying the sign last. The writing functions
 * first ask the moment's zone for its calendar fields, so the same instant prints differently in
 * another zone. Nothing is cached here; zone names are checked against the files of the zone
 * database on each lookup.
 */
#include "stdlib/time_text.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <limits>

#include "base/format.h"

namespace tavik::stdlib {

namespace {

// The range from tab to carriage return also takes in newline, vertical tab and form feed.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  // Still a view into the caller's text; nothing is copied.
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool Done() const { return i_ == s_.size(); }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  // Moves only on a match, so callers can try one character after another, as ParseISO does with
  // 'T' and then a space.
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  // On failure neither the position nor `out` changes. Callers ask for at most four digits, so the
  // int cannot overflow.
  bool Digits(size_t n, int& out) {
    if (s_.size() - i_ < n) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (!IsDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  // One digit, or two when a second follows.
  bool OneOrTwoDigits(int& out) {
    if (i_ >= s_.size() || !IsDigit(s_[i_])) return false;
    // The count is fixed before reading: "9:05" gives 9 and "20:20" gives 20. In "123:00" the 3 is
    // left over and fails the colon check that follows.
    const bool two = i_ + 1 < s_.size() && IsDigit(s_[i_ + 1]);
    return Digits(two ? 2 : 1, out);
  }
  // A point or comma and one or more digits; nanoseconds from the first nine.
  bool Fraction(int64_t& nanos) {
    // The separator and one digit must both be there before anything is consumed. In "54." the
    // point stays unread, and the caller then rejects it as a bad offset.
    if (i_ + 1 >= s_.size() || (s_[i_] != '.' && s_[i_] != ',') || !IsDigit(s_[i_ + 1])) {
      return false;
    }
    ++i_;
    int64_t v = 0;
    int used = 0;
    for (; i_ < s_.size() && IsDigit(s_[i_]); ++i_) {
      // Digits after the ninth are read past but not counted, so the value is cut and never rounds
      // up into the next second.
      if (used < 9) {
        v = v * 10 + (s_[i_] - '0');
        ++used;
      }
    }
    // Scales short fractions to nanoseconds: ",5" gives 5 with one digit used, then eight
    // multiplications make it 500000000.
    for (; used < 9; ++used) v *= 10;
    nanos = v;
    return true;
  }

 private:
  std::string_view s_;
  // Never passes the end of s_, which keeps the subtraction in Digits from wrapping around.
  size_t i_ = 0;
};

// 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; ParseISO checks that first.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

base::Error NotISO(std::string_view trimmed) {
  return base::Errorf(
      "%q ISO tarih degil (ornek: 2026-10-31T20:20:54Z, 2026-10-31 20:20:54, 2026-10-31)", trimmed);
}

// Quotes the untrimmed text, so the user sees exactly what was passed.
base::Error BadSpan(std::string_view raw) {
  return base::Error("gecersiz sure: " + std::string(raw) + " (ornek: 500ms, 30m, 24h)");
}

// The magnitude of INT64_MIN, one more than INT64_MAX. Both signs share the unsigned parse up to
// this limit, and ParseSpan settles the difference at its end.
constexpr uint64_t kTop = uint64_t{1} << 63;

// Leading decimal digits of `s` (consumed); false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying, so the product stays within 2^63 and adding a digit cannot wrap
    // 64 bits. The exact limit is checked after the digit is added: 9223372036854775808 passes,
    // and one more fails.
    if (x > kTop / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTop) return false;
  }
  // With no leading digits nothing is removed and x is 0, which still counts as success; ParseSpan
  // compares lengths to notice it.
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits of `s` (consumed) as a number and its scale; digits that no longer
// fit are read past without changing the value.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // The loop keeps going after an overflow so that `s` ends up at the unit. For "25" the result
    // is x = 25 and scale = 100.
    if (overflow) continue;
    if (x > (kTop - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTop) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // micro sign, Greek mu
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  // No real unit is zero, so 0 tells the caller that the unit is unknown or missing.
  return 0;
}

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  const bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, which has no positive
  // counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // Runs at least once, so zero still produces a digit. Digits come out last first and are
  // reversed at the end.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // The sign is not part of the width: -5 at width 4 becomes "-0005". Longer numbers are not cut.
  if (neg) out.push_back('-');
  for (int k = n; k < width; ++k) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

// The name is one that LoadZone accepts, so a zone name taken from a result can be passed back in.
TimeZone LocalZone() { return {absl::LocalTimeZone(), "Local"}; }

TimeZone UTCZone() { return {absl::UTCTimeZone(), "UTC"}; }

std::optional<TimeZone> LoadZone(std::string_view name) {
  if (name.empty() || name == "Local") return LocalZone();
  if (name == "UTC") return UTCZone();
  // Only names of the database: no paths, and none of the library's own special names.
  if (name.front() == '/' || name.find("..") != std::string_view::npos ||
      name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name.starts_with("Fixed/") || name == "localtime") {
    return std::nullopt;
  }
  // The zone library remembers every name it is asked for, found or not; names that scripts
  // take from requests would make that list grow without end, so only existing files go there.
  const char* tzdir = std::getenv("TZDIR");
  // An empty TZDIR counts as unset. "Europe/Istanbul" then leads to
  // /usr/share/zoneinfo/Europe/Istanbul.
  const std::string file =
      std::string(tzdir && *tzdir ? tzdir : "/usr/share/zoneinfo") + "/" + std::string(name);
  struct stat st {};
  // A directory such as "Europe" exists too, but it is not a zone. stat follows links, so linked
  // zone names are found.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  TimeZone zone{absl::UTCTimeZone(), std::string(name)};
  // Also fails for a regular file that holds no zone data.
  if (!absl::LoadTimeZone(absl::string_view(name.data(), name.size()), &zone.tz)) {
    return std::nullopt;
  }
  return zone;
}

// date [("T" | " ") hour ":" minute [":" second [fraction] [("Z" | sign hh ":" mm)]]]
base::Result<Moment> ParseISO(std::string_view text, const TimeZone& zone) {
  const std::string_view trimmed = TrimSpace(text);
  Cursor c(trimmed);
  // A date alone means midnight, and a time without seconds means second 0.
  int year, month, day, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  if (!c.Digits(4, year) || !c.Take('-') || !c.Digits(2, month) || !c.Take('-') ||
      !c.Digits(2, day)) {
    return NotISO(trimmed);
  }
  std::optional<int> offset;  // seconds east, when the text carries one
  if (!c.Done()) {
    if (!c.Take('T') && !c.Take(' ')) return NotISO(trimmed);
    if (!c.OneOrTwoDigits(hour) || !c.Take(':') || !c.Digits(2, minute)) return NotISO(trimmed);
    if (!c.Done()) {
      // An offset is possible only after the seconds, so "20:20Z" fails here for want of a colon.
      if (!c.Take(':') || !c.Digits(2, second)) return NotISO(trimmed);
      // The result is ignored because the fraction is optional; without one nanos stays 0.
      c.Fraction(nanos);
      if (!c.Done()) {
        if (c.Take('Z')) {
          offset = 0;
        } else {
          // Noted before Take consumes the sign. For "-01:30" the offset becomes -(3600 + 1800) =
          // -5400.
          const bool minus = c.Peek('-');
          int oh, om;
          if ((!c.Take('+') && !c.Take('-')) || !c.Digits(2, oh) || !c.Take(':') ||
              !c.Digits(2, om) || oh > 23 || om > 59) {
            return NotISO(trimmed);
          }
          offset = (minus ? -1 : 1) * (oh * 3600 + om * 60);
        }
        if (!c.Done()) return NotISO(trimmed);
      }
    }
  }
  // The month test comes before DaysIn, which relies on it. Without these checks CivilSecond would
  // normalize 30 February into March instead of failing.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return NotISO(trimmed);
  }
  Moment m;
  if (offset) {
    // "+00:00" is treated like "Z" and is named UTC; other offsets leave the name empty.
    m.zone.tz = *offset == 0 ? absl::UTCTimeZone() : absl::FixedTimeZone(*offset);
    if (*offset == 0) m.zone.name = "UTC";
  } else {
    m.zone = zone;
  }
  // A wall clock time that occurs twice when clocks go back is read with the offset from before
  // the change. Nanoseconds are added afterwards because civil seconds have no fraction.
  m.at = absl::FromCivil(absl::CivilSecond(year, month, day, hour, minute, second), m.zone.tz) +
         absl::Nanoseconds(nanos);
  return m;
}

// [sign] ("0" | (number unit)+), number = digits ["." digits] | "." digits
base::Result<int64_t> ParseSpan(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit. The sign is already gone, so "-0" passes as well.
  if (s == "0") return int64_t{0};
  if (s.empty()) return BadSpan(raw);
  uint64_t total = 0;
  while (!s.empty()) {
    if (s.front() != '.' && !IsDigit(s.front())) return BadSpan(raw);
    size_t before = s.size();
    uint64_t v;
    if (!LeadingInt(s, v)) return BadSpan(raw);
    const bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    // "1.h" has digits before the point and ".5m" after it, so both pass; ".s" has neither.
    if (!pre && !post) return BadSpan(raw);
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    // The unit runs up to the next digit or point, so "1h-5m" yields the unknown unit "h-" and
    // fails.
    const uint64_t unit = UnitNanos(s.substr(0, i));
    if (unit == 0) return BadSpan(raw);
    s.remove_prefix(i);
    // Dividing avoids an overflowing product: the limit for hours is 2562047, so 3000000h is
    // refused here.
    if (v > kTop / unit) return BadSpan(raw);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, which adds half of 3600000000000 to the whole hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTop) return BadSpan(raw);
    }
    total += v;
    if (total > kTop) return BadSpan(raw);
  }
  // Unsigned negation turns 2^63 into INT64_MIN; the next check refuses that magnitude without a
  // minus sign.
  if (neg) return static_cast<int64_t>(0 - total);
  if (total > kTop - 1) return BadSpan(raw);
  return static_cast<int64_t>(total);
}

void AppendFormat(std::string& out, const Moment& m, std::string_view p) {
  const absl::TimeZone::CivilInfo ci = m.zone.tz.At(m.at);
  const absl::CivilSecond& cs = ci.cs;
  size_t i = 0;
  // Near the end substr returns a shorter piece, which simply does not match.
  auto at = [&](std::string_view token) { return p.substr(i, token.size()) == token; };
  while (i < p.size()) {
    // Longer tokens are tried before their prefixes; with YY first, "YYYY" would print "2626".
    // Inserted text goes to `out` and is not scanned again, so the M of "March" stays as it is.
    if (at("YYYY")) {
      AppendPadded(out, cs.year(), 4);
      i += 4;
    } else if (at("YY")) {
      AppendPadded(out, cs.year() % 100, 2);
      i += 2;
    } else if (at("MMMM")) {
      out += kMonths[cs.month() - 1];
      i += 4;
    } else if (at("MMM")) {
      out += kMonths[cs.month() - 1].substr(0, 3);
      i += 3;
    } else if (at("MM")) {
      AppendPadded(out, cs.month(), 2);
      i += 2;
    } else if (at("DD")) {
      AppendPadded(out, cs.day(), 2);
      i += 2;
    } else if (at("HH")) {
      AppendPadded(out, cs.hour(), 2);
      i += 2;
    } else if (at("mm")) {
      AppendPadded(out, cs.minute(), 2);
      i += 2;
    } else if (at("ss")) {
      AppendPadded(out, cs.second(), 2);
      i += 2;
    } else {
      // Copies one byte. Tokens are plain ASCII, so the bytes of a multi-byte letter pass through
      // unchanged.
      out.push_back(p[i++]);
    }
  }
}

std::string Format(const Moment& m, std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  AppendFormat(out, m, pattern);
  return out;
}

std::string ISOText(const Moment& m) {
  const absl::TimeZone::CivilInfo ci = m.zone.tz.At(m.at);
  const absl::CivilSecond& cs = ci.cs;
  std::string out;
  // The length of a text with a four-digit year and a numeric offset.
  out.reserve(25);
  AppendPadded(out, cs.year(), 4);
  out.push_back('-');
  AppendPadded(out, cs.month(), 2);
  out.push_back('-');
  AppendPadded(out, cs.day(), 2);
  out.push_back('T');
  AppendPadded(out, cs.hour(), 2);
  out.push_back(':');
  AppendPadded(out, cs.minute(), 2);
  out.push_back(':');
  AppendPadded(out, cs.second(), 2);
  // Depends on the offset at this moment, not on the zone's name, so London gets "Z" in winter.
  if (ci.offset == 0) {
    out.push_back('Z');
    return out;
  }
  out.push_back(ci.offset < 0 ? '-' : '+');
  // The sign is already written, so the division works on the magnitude: -5400 seconds is 90
  // minutes, printed as 01:30.
  const int a = (ci.offset < 0 ? -ci.offset : ci.offset) / 60;
  AppendPadded(out, a / 60, 2);
  out.push_back(':');
  AppendPadded(out, a % 60, 2);
  return out;
}

int ISOWeekday(const Moment& m) {
  // The day is taken in the moment's zone, since one instant can fall on different weekdays in
  // different zones.
  const absl::CivilDay day(m.zone.tz.At(m.at).cs);
  // Abseil numbers the days from Monday = 0.
  return static_cast<int>(absl::GetWeekday(day)) + 1;
}

}  // namespace tavik::stdlib
