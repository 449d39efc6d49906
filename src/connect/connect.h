#pragma once

#include "stdlib/registry.h"

namespace tavik::connect {

// Adds the classes `postgres` and `mysql` (the modules of those names stay the core's).
void Register(stdlib::Registry& registry);

}  // namespace tavik::connect
