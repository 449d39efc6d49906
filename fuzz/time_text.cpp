// Reads arbitrary bytes as an ISO date text, a duration and a format pattern. An accepted date
// must print back, in its own offset, as a text that reads as the same second; a pattern
// without any token letter must come out unchanged.
#include "stdlib/time_text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tavik::stdlib::TimeZone utc = tavik::stdlib::UTCZone();
  if (auto m = tavik::stdlib::ParseISO(text, utc)) {
    const std::string iso = tavik::stdlib::ISOText(*m);
    auto again = tavik::stdlib::ParseISO(iso, utc);
    if (!again || absl::ToUnixSeconds(again->at) != absl::ToUnixSeconds(m->at)) std::abort();
  }
  (void)tavik::stdlib::ParseSpan(text);
  const tavik::stdlib::Moment now{absl::FromUnixSeconds(1793467254), utc};
  const std::string out = tavik::stdlib::Format(now, text);
  if (text.find_first_of("YMDHms") == std::string_view::npos && out != text) std::abort();
  return 0;
}
