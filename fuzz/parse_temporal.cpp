// Reads arbitrary text as a temporal value of every type and through field formats: no crash,
// and a value read in the ISO form writes back to text that reads as the same instant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kovra/catalog/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line, when there is one, is the field format; the rest the value.
  std::string_view format;
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    format = in.substr(0, nl);
    in.remove_prefix(nl + 1);
  }
  for (const char* type : {"date", "datetime", "time", "timestamp"}) {
    kovra::catalog::Field f;
    f.name = "f";
    f.type = type;
    f.format = std::string(format);
    auto t = kovra::catalog::ParseTemporal(f, in);
    (void)kovra::catalog::FieldLayout(f);
    auto iso = kovra::catalog::ParseTemporalISO(type, in);
    if (!iso.ok()) continue;
    const auto layout = kovra::catalog::ISOLayout(type);
    auto back = layout.Parse(layout.Format(*iso));
    if (!back.ok() || back->seconds != iso->seconds) std::abort();
  }
  return 0;
}
