#pragma once

#include "runtime/module.h"

namespace tavik::stdlib {

// The ready module `url`: query-component escaping (encode, decode) and query strings (query).
runtime::Ref<runtime::Module> URLModule();

}  // namespace tavik::stdlib
