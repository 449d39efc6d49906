#pragma once

#include <string>

#include "ast/program.h"
#include "ast/symbol.h"

namespace tavik::interp {

// A hint for "tanimsiz degisken: $name": when the program assigns the name inside a try, catch
// or finally block, that assignment lived only in the block. Empty when there is none.
std::string UndefinedVariableHint(const ast::Program& program, ast::Symbol name);

}  // namespace tavik::interp
