#pragma once

#include "runtime/module.h"

namespace tavik::stdlib {

// The factory module `crypto`: password hashing and checking, random tokens, digests and the
// fixed-format text encryption. Each module value carries its own settings, so `config.set`
// lasts for the run that made it.
runtime::Ref<runtime::Module> CryptoModule();

}  // namespace tavik::stdlib
