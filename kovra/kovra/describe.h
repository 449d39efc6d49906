#pragma once

#include <cstdint>
#include <string>

#include "kovra/catalog/catalog.h"

namespace kovra {

// A partition boundary or period as the schema description writes it: decimal for a plain
// partition, a UTC date for a temporal point, "30d" or "1h0m0s" for a temporal period.
std::string PartValue(const catalog::Partition& p, int64_t v, bool period);

// A stored time in the local zone to the minute, as descriptions show it: 2024-05-01 14:30.
std::string LocalMinute(const catalog::Instant& t);

}  // namespace kovra
