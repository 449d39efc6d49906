#pragma once

#include <memory>

#include "stdlib/registry.h"

namespace tavik::library {

// The registry a served program sees: the library core, then every module and class that the
// web, connector and database packages add, then the placeholders of announced names.
std::unique_ptr<stdlib::Registry> Default();

}  // namespace tavik::library
