#pragma once

#include "runtime/module.h"
#include "stdlib/registry.h"

// The script module through which programs reach a Kovra database.
namespace tavik::kovraconn {

// The module value `kovra`: version, connect and the expression functions.
runtime::Ref<runtime::Module> KovraModule();

// Registers `kovra` as a ready module of the registry.
void Register(stdlib::Registry& registry);

// Closes every database opened by scripts since the last call; the application host calls it
// at the end of every run.
void CloseKovra();

}  // namespace tavik::kovraconn
