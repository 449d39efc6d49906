/*
 * Converts between instants carrying a UTC offset and their calendar text. Formatting goes through
 * Civil, which adds the offset and splits the shifted instant into fields. Parsing goes the other
 * way: it reads fields from left to right through a shared position, checks them, and subtracts
 * the offset. The stored instant is therefore independent of the offset it is shown in.
 */
#include "base/zonedtime.h"

#include <time.h>

#include <cstdio>

#include "base/format.h"
#include "base/quote.h"

namespace tavik::base {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int& value) {
  // `pos` moves only on success; after a failure `value` may hold a partial number and must not be
  // used.
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

// A mismatch leaves `pos` in place, so a caller can try another character, as with 'T' and then
// 't'.
bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

ZonedTime InLocalZone(SysNanos at) {
  // Rounding down rather than toward zero keeps instants before 1970 in their own second: -0.5 s
  // gives -1, not 0.
  const time_t secs = static_cast<time_t>(floor<seconds>(at).time_since_epoch().count());
  struct tm tm {};
  localtime_r(&secs, &tm);
  // tm_gmtoff is the offset in force at this instant, daylight saving included.
  return ZonedTime{at, static_cast<int32_t>(tm.tm_gmtoff)};
}

ZonedTime LocalNow() {
  return InLocalZone(std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()));
}

CivilTime Civil(const ZonedTime& t) {
  const SysNanos local = t.at + seconds(t.offset_seconds);
  // Flooring gives the midnight at or before `local`, so the time of day below is never negative,
  // even before 1970.
  const auto day = floor<days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<nanoseconds> hms{local - day};
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())),
                   static_cast<int>(hms.hours().count()),
                   static_cast<int>(hms.minutes().count()),
                   static_cast<int>(hms.seconds().count()),
                   static_cast<int64_t>(hms.subseconds().count())};
}

std::string FormatRFC3339Nano(const ZonedTime& t) {
  const CivilTime c = Civil(t);
  std::string s =
      Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Example: 500000000 shortens to "5". Since nanos is not zero here, the trimming stops at a
    // non-zero digit.
    std::string frac = Sprintf("%09d", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  if (t.offset_seconds == 0) {
    s += 'Z';
  } else {
    const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    // Example: -19800 gives 19800 / 3600 = 5 and 330 % 60 = 30, hence "-05:30".
    s += Sprintf("%s%02d:%02d", t.offset_seconds < 0 ? "-" : "+", off / 3600, off / 60 % 60);
  }
  return s;
}

Result<ZonedTime> ParseRFC3339(std::string_view text) {
  const Error bad = Errorf("gecersiz zaman: %q", text);
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day) ||
      !(Expect(text, pos, 'T') || Expect(text, pos, 't')) || !Digits(text, pos, 2, hour) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !Digits(text, pos, 2, second)) {
    return bad;
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // The first fraction digit is worth 100000000 ns: ".25" adds 200000000 and 50000000. After
    // nine digits the scale reaches 0, so further digits are accepted but add nothing.
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad;
  }
  int offset = 0;
  if (Expect(text, pos, 'Z') || Expect(text, pos, 'z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return bad;
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad;
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != text.size()) return bad;
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Digits checked only the form. Here 2023-02-29 fails as a date, and an hour of 24 or a second
  // of 60 is refused.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad;
  const SysNanos local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                         std::chrono::minutes(minute) + seconds(second) + nanoseconds(nanos);
  // Example: 12:00 at +03:00 is stored as the instant 09:00 UTC, with offset 10800.
  return ZonedTime{local - seconds(offset), offset};
}

std::string FormatDateTime(const ZonedTime& t) {
  const CivilTime c = Civil(t);
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                 c.second);
}

}  // namespace tavik::base
