#pragma once

#include "runtime/module.h"
#include "stdlib/registry.h"

namespace tavik::websec {

// The factory module `session`: a fresh, unstarted session over Redis for every run.
runtime::Ref<runtime::Module> SessionModule();

// Registers the `session` factory and gives the `security` factory its `csrf` member.
void RegisterSessions(stdlib::Registry& registry);

}  // namespace tavik::websec
