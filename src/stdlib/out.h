#pragma once

#include "runtime/module.h"

namespace tavik::stdlib {

// The ready module `out`: line and write put values on the run's output stream (never into an
// HTTP answer); calling the module itself is line.
runtime::Ref<runtime::Module> OutModule();

}  // namespace tavik::stdlib
