#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/result.h"

// Zones, moments, ISO date texts, durations and format patterns of the time module.
namespace tavik::stdlib {

// A zone of the system's database with the name scripts see ("Local", "UTC", "Europe/Istanbul");
// a fixed offset read from a text has no name.
struct TimeZone {
  absl::TimeZone tz;
  std::string name;
};

// A point in time and the zone it is shown in.
struct Moment {
  absl::Time at;
  TimeZone zone;
};

TimeZone LocalZone();
TimeZone UTCZone();
// "" and "Local" give the local zone; any other name is looked up in the zone database. Names
// that are paths rather than zone names (absolute, with "..") are not found.
std::optional<TimeZone> LoadZone(std::string_view name);

// The first of the seven ISO forms that the trimmed text matches; forms without an offset are
// read in `zone`. Out-of-range fields fail the form; nothing carries over.
base::Result<Moment> ParseISO(std::string_view text, const TimeZone& zone);

// A duration text ("500ms", "1.5h", "2h45m", "-1m", "0") in nanoseconds.
base::Result<int64_t> ParseSpan(std::string_view text);

// Appends `pattern` with its tokens (YYYY YY MMMM MMM MM DD HH mm ss) replaced in one pass.
void AppendFormat(std::string& out, const Moment& m, std::string_view pattern);
std::string Format(const Moment& m, std::string_view pattern);

// RFC 3339 with seconds and no fraction: 2026-10-31T20:20:54Z, 2026-10-31T23:20:54+03:00.
std::string ISOText(const Moment& m);

// 1 for Monday to 7 for Sunday, in the moment's zone.
int ISOWeekday(const Moment& m);

}  // namespace tavik::stdlib
