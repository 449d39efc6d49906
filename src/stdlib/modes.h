#pragma once

#include "runtime/module.h"

namespace tavik::stdlib {

// The factory module `modes`: the run's mode ("development" or "production"), built anew for
// every run that uses it.
runtime::Ref<runtime::Module> ModesModule();

}  // namespace tavik::stdlib
