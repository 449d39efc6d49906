/*
 * Converts between calendar dates and seconds since 1970, and reads and writes them as text by
 * walking a list of layout pieces. DateLayout or the form helpers build the Layout; Parse moves a
 * cursor through the text, checks the ranges once the walk is done and reaches seconds through
 * DaysFromCivil, while Write goes back through CivilFromSeconds. Seconds are UTC throughout: Parse
 * subtracts the zone offset and Write adds it. WriteRFC3339Seconds skips the layout walk, so its
 * text must stay equal to that of DateTimeForm('T', true); it keeps the last day's date per
 * thread.
 */
#include "kovra/catalog/temporal.h"

#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/format.h"

namespace kovra::catalog {

namespace base = tavik::base;

// Counts in years that start in March, so that a leap day falls at the end of its year, and in
// eras of 400 years, which have 146097 days each. For 1970-01-01, y becomes 1969, era 4, yoe 369,
// doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0. The month and day are not checked
// here, so callers pass a real date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: year -1
  // belongs to era -1 and yoe stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The inverse of DaysFromCivil, with the time of day split off first.
Civil CivilFromSeconds(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // A moment before 1970 leaves a negative remainder; borrowing a day makes it a time of day.
  // Second -1 becomes day -1 with 86399 seconds, which is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365; without these corrections the last day
  // of a leap year would count as the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0. A doy of 306 gives mp 10, hence January, and the day 306 -
  // 306 + 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year, so they belong to the next calendar year.
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1..12, since it indexes the table; Parse checks the month before it calls this.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `at`. On failure both `at` and `out` keep their values; the widest
// field here has four digits, so the int cannot overflow.
bool Digits(std::string_view s, size_t& at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!IsDigit(s[at + k])) return false;
    v = v * 10 + (s[at + k] - '0');
  }
  out = v;
  at += n;
  return true;
}

// Writes `v` zero-padded to `width` digits at `out` (at most 21 bytes); returns the new end.
char* Pad(char* out, int64_t v, int width) {
  if (v >= 0 && v < 100 && width == 2) {  // months, days, hours, minutes, seconds
    *out++ = static_cast<char>('0' + v / 10);
    *out++ = static_cast<char>('0' + v % 10);
    return out;
  }
  if (v >= 0 && v < 10000 && width == 4) {  // the common years
    for (int k = 3; k >= 0; --k, v /= 10) out[k] = static_cast<char>('0' + v % 10);
    return out + 4;
  }
  // Twenty digits hold the largest uint64_t; with a minus sign that makes the 21 bytes MaxText
  // allows per piece.
  char digits[20];
  // Negating as unsigned also works for the smallest int64_t, whose magnitude no int64_t can hold.
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  // The sign does not count toward the width: -5 at width 4 becomes -0005.
  if (v < 0) *out++ = '-';
  for (int n = static_cast<int>(end - digits); n < width; ++n) *out++ = '0';
  for (const char* d = digits; d != end; ++d) *out++ = *d;
  return out;
}

base::Error Bad(std::string_view text) { return base::Errorf("cannot read %q", text); }

Layout Make(std::initializer_list<Layout::Item> items, bool date, bool time) {
  Layout l;
  l.items = items;
  l.has_date = date;
  l.has_time = time;
  return l;
}

using P = LayoutPiece;
constexpr Layout::Item Lit(char c) { return {P::kLiteral, c}; }

Layout DateForm() {
  return Make({{P::kYear4}, Lit('-'), {P::kMonth}, Lit('-'), {P::kDay}}, true, false);
}
Layout TimeForm(bool seconds) {
  if (!seconds) return Make({{P::kHour}, Lit(':'), {P::kMinute}}, false, true);
  return Make({{P::kHour}, Lit(':'), {P::kMinute}, Lit(':'), {P::kSecond}}, false, true);
}
// The zone goes last, and FormatRFC3339 depends on that when it inserts the fraction before the
// final Z.
Layout DateTimeForm(char sep, bool zone) {
  Layout l = Make({{P::kYear4},
                   Lit('-'),
                   {P::kMonth},
                   Lit('-'),
                   {P::kDay},
                   Lit(sep),
                   {P::kHour},
                   Lit(':'),
                   {P::kMinute},
                   Lit(':'),
                   {P::kSecond}},
                  true, true);
  if (zone) l.items.push_back({P::kZone});
  return l;
}

}  // namespace

std::string FormatRFC3339(const Instant& t) {
  // The seconds are UTC already, so clearing the offset changes no moment; it makes Write print
  // the UTC fields and a Z.
  Instant utc = t;
  utc.offset = 0;
  std::string out = DateTimeForm('T', true).Format(utc);
  if (t.nanos != 0) {
    // Adding a billion keeps the leading zeros: 50000000 nanoseconds become 1050000000, then
    // 050000000 without the first digit, then 05 once the trailing zeros are gone.
    std::string frac = std::to_string(1'000'000'000 + static_cast<int64_t>(t.nanos)).substr(1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.insert(out.size() - 1, "." + frac);
  }
  return out;
}

Instant Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return Instant{ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000), 0};
}

// Fields are only collected during the walk and judged together after it. If a layout repeats a
// date piece, the later one wins.
base::Result<Instant> Layout::Parse(std::string_view s) const {
  // A piece that the layout lacks keeps its default, so a time alone lands on 1970-01-01 and a
  // date alone at midnight UTC.
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0, offset = 0;
  int32_t nanos = 0;
  size_t at = 0;
  for (const Item& it : items) {
    int v = 0;
    switch (it.piece) {
      case P::kYear4:
        if (!Digits(s, at, 4, v)) return Bad(s);
        year = v;
        break;
      case P::kYear2:
        if (!Digits(s, at, 2, v)) return Bad(s);
        // 69 reads as 1969 and 68 as 2068.
        year = v >= 69 ? 1900 + v : 2000 + v;
        break;
      case P::kMonth:
        if (!Digits(s, at, 2, month)) return Bad(s);
        break;
      case P::kDay:
        if (!Digits(s, at, 2, day)) return Bad(s);
        break;
      case P::kHour:
        // Takes two digits if the second character is a digit, else one: 9:05 and 09:05 both read
        // as hour 9.
        if (!Digits(s, at, at + 1 < s.size() && IsDigit(s[at + 1]) ? 2 : 1, hour)) return Bad(s);
        break;
      case P::kMinute:
        if (!Digits(s, at, 2, minute)) return Bad(s);
        break;
      case P::kSecond:
        if (!Digits(s, at, 2, second)) return Bad(s);
        // A point or comma is taken as a fraction only when a digit follows; otherwise it is left
        // for the next piece, or for the check that the text is used up.
        if (at + 1 < s.size() && (s[at] == '.' || s[at] == ',') && IsDigit(s[at + 1])) {
          ++at;
          // The first digit is worth 100000000 nanoseconds, so .5 gives 500000000. After nine
          // digits the scale is 0, and further digits are read but add nothing.
          int64_t scale = 100'000'000;
          while (at < s.size() && IsDigit(s[at])) {
            nanos += static_cast<int32_t>((s[at] - '0') * scale);
            scale /= 10;
            ++at;
          }
        }
        break;
      case P::kZone: {
        if (at < s.size() && s[at] == 'Z') {
          ++at;
          break;
        }
        if (at >= s.size() || (s[at] != '+' && s[at] != '-')) return Bad(s);
        const int sign = s[at] == '-' ? -1 : 1;
        ++at;
        int oh = 0, om = 0;
        // The order of the tests matters: the bound is checked before the colon is read, and
        // reading the colon moves the cursor on to the minutes.
        if (!Digits(s, at, 2, oh) || at >= s.size() || s[at++] != ':' || !Digits(s, at, 2, om) ||
            oh > 23 || om > 59) {
          return Bad(s);
        }
        offset = sign * (oh * 3600 + om * 60);
        break;
      }
      case P::kLiteral:
        if (at >= s.size() || s[at] != it.literal) return Bad(s);
        ++at;
        break;
    }
  }
  // Text left over after the last piece is an error, which is also what lets ParseTemporalISO tell
  // its forms apart.
  if (at != s.size()) return Bad(s);
  // The month is tested first because DaysInMonth indexes a table with it. A second of 60 is
  // refused, so leap seconds cannot be read.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return Bad(s);
  }
  Instant t;
  // An offset east of UTC is ahead of it, hence the subtraction: 1970-01-01T02:00:00+02:00 gives
  // 7200 - 7200 = 0.
  t.seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

std::string Layout::Format(const Instant& t) const {
  char stack[256];
  // The longest built-in form has 12 pieces, and 12 * 21 = 252 bytes fit the stack buffer; only
  // longer token formats need the heap.
  if (MaxText() <= sizeof stack) return std::string(stack, Write(t, stack));
  std::string heap(MaxText(), '\0');
  heap.resize(Write(t, heap.data()));
  return heap;
}

// Nanoseconds are not written, so a fraction that Parse read does not come back from here;
// FormatRFC3339 adds it by itself.
size_t Layout::Write(const Instant& t, char* buf) const {
  const Civil c = CivilFromSeconds(t.seconds + t.offset);
  char* out = buf;
  for (const Item& it : items) {
    switch (it.piece) {
      case P::kYear4:
        out = Pad(out, c.year, 4);
        break;
      case P::kYear2:
        // The second modulo keeps negative years within 0..99: year -1 gives 99.
        out = Pad(out, ((c.year % 100) + 100) % 100, 2);
        break;
      case P::kMonth:
        out = Pad(out, c.month, 2);
        break;
      case P::kDay:
        out = Pad(out, c.day, 2);
        break;
      case P::kHour:
        out = Pad(out, c.hour, 2);
        break;
      case P::kMinute:
        out = Pad(out, c.minute, 2);
        break;
      case P::kSecond:
        out = Pad(out, c.second, 2);
        break;
      case P::kZone:
        if (t.offset == 0) {
          *out++ = 'Z';
        } else {
          // The offset is written in hours and minutes; seconds within the minute are dropped.
          const int32_t a = t.offset < 0 ? -t.offset : t.offset;
          *out++ = t.offset < 0 ? '-' : '+';
          out = Pad(out, a / 3600, 2);
          *out++ = ':';
          out = Pad(out, a / 60 % 60, 2);
        }
        break;
      case P::kLiteral:
        *out++ = it.literal;
        break;
    }
  }
  return static_cast<size_t>(out - buf);
}

base::Result<Layout> DateLayout(std::string_view format, bool date, bool time) {
  if (format == "iso8601") {
    if (date && time) return DateTimeForm('T', true);
    if (date) return DateForm();
    return TimeForm(true);
  }
  if (format.empty()) return base::Errorf("date format is empty");
  struct Token {
    std::string_view text;
    LayoutPiece piece;
    bool is_date;
  };
  // The first match wins, so yyyy must stand before yy, or a four-digit year would be read as two
  // short ones. Both mm and MM mean the month; minutes are ii.
  static constexpr Token kTokens[] = {
      {"yyyy", P::kYear4, true}, {"yy", P::kYear2, true},   {"mm", P::kMonth, true},
      {"MM", P::kMonth, true},   {"dd", P::kDay, true},     {"hh", P::kHour, false},
      {"HH", P::kHour, false},   {"ii", P::kMinute, false}, {"ss", P::kSecond, false},
  };
  Layout l;
  for (size_t at = 0; at < format.size();) {
    const std::string_view rest = format.substr(at);
    const Token* hit = nullptr;
    for (const Token& t : kTokens) {
      if (rest.starts_with(t.text)) {
        hit = &t;
        break;
      }
    }
    if (hit != nullptr) {
      if (hit->is_date && !date) {
        return base::Errorf("format '%s': '%s' is a date part; this value has only a time", format,
                            hit->text);
      }
      if (!hit->is_date && !time) {
        return base::Errorf(
            "format '%s': '%s' is a time part; a date has no time (use datetime or timestamp)",
            format, hit->text);
      }
      l.items.push_back({hit->piece});
      (hit->is_date ? l.has_date : l.has_time) = true;
      at += hit->text.size();
      continue;
    }
    const char c = format[at];
    // Characters that start no token must be one of these separators and are then matched
    // literally.
    if (std::string_view("-/.: T,").find(c) == std::string_view::npos) {
      return base::Errorf(
          "format '%s': unexpected '%c' (tokens: yyyy yy mm dd hh ii ss, e.g. 'dd-mm-yyyy "
          "hh:ii:ss')",
          format, static_cast<int64_t>(static_cast<unsigned char>(c)));
    }
    l.items.push_back(Lit(c));
    ++at;
  }
  return l;
}

// Literal characters are compared only on literal pieces. A format built from tokens cannot match,
// as no token yields a zone piece.
bool IsRFC3339Seconds(const Layout& l) {
  static const Layout kForm = DateTimeForm('T', true);
  if (l.items.size() != kForm.items.size()) return false;
  for (size_t i = 0; i < l.items.size(); ++i) {
    if (l.items[i].piece != kForm.items[i].piece ||
        (l.items[i].piece == P::kLiteral && l.items[i].literal != kForm.items[i].literal)) {
      return false;
    }
  }
  return true;
}

size_t WriteRFC3339Seconds(int64_t seconds, char* out) {
  // Reads and writes whole: every answer row of a datetime column comes through here.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  auto pair = [&](size_t at, unsigned v) {
    out[at] = kPairs[2 * v];
    out[at + 1] = kPairs[2 * v + 1];
  };
  // The rows of an answer mostly share their day: its date is worked out once per thread and
  // day.
  struct Day {
    // No number of seconds divides down to this day, so a thread's first call misses and fills the
    // text.
    int64_t days = INT64_MIN;
    char text[10];
  };
  thread_local Day last;
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Rounds down as CivilFromSeconds does; the two must agree on the day, or the cached date would
  // be paired with the wrong time.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  if (days == last.days) {
    std::memcpy(out, last.text, sizeof last.text);
  } else {
    const Civil c = CivilFromSeconds(seconds);
    // Leaves before `out` or the cache is touched. A cached day has passed this test, so a hit
    // needs no check of the year.
    if (c.year < 0 || c.year > 9999) return 0;
    const unsigned year = static_cast<unsigned>(c.year);
    pair(0, year / 100);
    pair(2, year % 100);
    out[4] = '-';
    pair(5, c.month);
    out[7] = '-';
    pair(8, c.day);
    std::memcpy(last.text, out, sizeof last.text);
    last.days = days;
  }
  const unsigned r = static_cast<unsigned>(rem);
  out[10] = 'T';
  pair(11, r / 3600);
  out[13] = ':';
  pair(14, r / 60 % 60);
  out[16] = ':';
  pair(17, r % 60);
  out[19] = 'Z';
  return 20;
}

Layout ISOLayout(std::string_view type) {
  if (type == "date") return DateForm();
  if (type == "time") return TimeForm(true);
  return DateTimeForm('T', true);
}

// Each form must use up the text, so no text fits two of them. The errors of the single forms are
// dropped for one message with an example. A blank between date and time is accepted without a
// zone only.
base::Result<Instant> ParseTemporalISO(std::string_view type, std::string_view text) {
  std::vector<Layout> forms;
  std::string_view example;
  if (type == "date") {
    forms = {DateForm()};
    example = "2006-01-02";
  } else if (type == "time") {
    forms = {TimeForm(true), TimeForm(false)};
    example = "15:04:05";
  } else {
    forms = {DateTimeForm('T', true), DateTimeForm('T', false), DateTimeForm(' ', false),
             DateForm()};
    example = "2006-01-02T15:04:05Z07:00";
  }
  for (const Layout& l : forms) {
    base::Result<Instant> t = l.Parse(text);
    if (t.ok()) return t;
  }
  return base::Errorf("'%s' is not a valid %s (ISO 8601, e.g. %s)", text, type, example);
}

}  // namespace kovra::catalog
