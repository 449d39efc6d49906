#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavik::base {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant together with the UTC offset it is shown in, so that a time read back from a
// record or an index prints in the zone it was written in.
struct ZonedTime {
  SysNanos at{};
  int32_t offset_seconds = 0;  // east of UTC

  bool operator==(const ZonedTime&) const = default;
};

// The calendar fields of a ZonedTime in its own offset.
struct CivilTime {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};

// `at` in the machine's local zone (offset from the C library's zone data).
ZonedTime InLocalZone(SysNanos at);
ZonedTime LocalNow();
CivilTime Civil(const ZonedTime& t);

// RFC 3339 with the fraction of a second to nanoseconds, trailing zeros dropped (none when
// zero), and "Z" for a zero offset: 2024-05-01T09:03:07.5+03:00.
std::string FormatRFC3339Nano(const ZonedTime& t);
// Reads what FormatRFC3339Nano writes (any number of fraction digits, "Z" or an offset).
Result<ZonedTime> ParseRFC3339(std::string_view text);
// "2024-05-01 09:03:07"
std::string FormatDateTime(const ZonedTime& t);

}  // namespace tavik::base
