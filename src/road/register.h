#pragma once

#include "stdlib/registry.h"

namespace tavik::road {

// Adds the web library's modules and classes to the registry (replacing placeholders).
void Register(stdlib::Registry& registry);

}  // namespace tavik::road
