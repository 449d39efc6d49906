#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kovra::catalog {

// A point in time as read from text: whole seconds since 1970-01-01T00:00:00 UTC, the
// nanoseconds within that second and the zone offset it was written with. A time of day alone
// counts from midnight of 1970-01-01, so its seconds are the seconds of the day.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;
  int32_t offset = 0;  // seconds east of UTC

  bool operator==(const Instant&) const = default;
};

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped: 2026-03-05T09:00:00Z.
std::string FormatRFC3339(const Instant& t);
// The current time, in UTC.
Instant Now();

// One piece of a date layout.
enum class LayoutPiece : uint8_t {
  kYear4,
  kYear2,
  kMonth,
  kDay,
  kHour,
  kMinute,
  kSecond,
  kZone,
  kLiteral
};

// How a temporal value is read and written: its pieces, and whether it has a date and a time.
struct Layout {
  struct Item {
    LayoutPiece piece;
    char literal = 0;
  };
  std::vector<Item> items;
  bool has_date = false;
  bool has_time = false;

  // Reads `text` whole: fixed-width fields (the hour also takes one digit), a fraction of a
  // second right after the seconds, a two-digit year as 19yy from 69 on; no zone means UTC.
  tavik::base::Result<Instant> Parse(std::string_view text) const;
  // Writes `t` in its own offset with every field zero-padded.
  std::string Format(const Instant& t) const;
  // Format's text written at `out`, which has room for MaxText() bytes; returns its length.
  size_t Write(const Instant& t, char* out) const;
  size_t MaxText() const { return items.size() * 21; }
};

// The layout of a field format: "iso8601" or tokens (yyyy yy mm MM dd hh HH ii ss) and the
// separators - / . : blank T , ; `date` and `time` say which parts the value may have.
tavik::base::Result<Layout> DateLayout(std::string_view format, bool date, bool time);

// The ISO layout that writes a temporal type (the RFC 3339 date-time for datetime and timestamp).
Layout ISOLayout(std::string_view type);

// Whether `l` is the RFC 3339 date-time that ISOLayout gives datetime and timestamp fields.
bool IsRFC3339Seconds(const Layout& l);
// What that layout writes for `seconds` in UTC, written at `out` (room for 20 bytes) without
// walking the layout's pieces; returns 0, and writes nothing, for a year outside 0..9999.
size_t WriteRFC3339Seconds(int64_t seconds, char* out);

// Reads an ISO 8601 value of a temporal type, trying the type's forms in order.
tavik::base::Result<Instant> ParseTemporalISO(std::string_view type, std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace kovra::catalog
