#pragma once

#include "runtime/module.h"

namespace tavik::stdlib {

// The ready module `math`: round, floor, ceil, abs, min and max.
runtime::Ref<runtime::Module> MathModule();

}  // namespace tavik::stdlib
