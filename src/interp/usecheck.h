#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ast/expr.h"
#include "ast/program.h"
#include "base/result.h"
#include "runtime/provider.h"

namespace tavik::interp {

using runtime::Provider;

// The bare names of a program outside its javascript blocks, one node per distinct name: the
// first met by a depth-first walk in field order.
using IdentList = std::vector<const ast::Ident*>;

// The identifier list of `program`, walked once per parsed program and kept while the program
// lives (the parse cache hands out the same program until its file changes). Thread-safe.
std::shared_ptr<const IdentList> ProgramIdents(const std::shared_ptr<const ast::Program>& program);

// The walk itself, uncached.
IdentList CollectIdents(const ast::Program& program);

// Refuses the first identifier that names a library module which the file did not bring in with
// `use`: "%q modulu yuklenmemis; dosyanin basina 'use %s' ekleyin" at that identifier. A name is
// accepted when `known` says the file defines or loaded it (functions, javascript blocks,
// classes, imports, modules), when it is a library global, or when it is "mode". Without a
// provider there is nothing to check.
base::Status CheckUses(const IdentList& idents, Provider* provider,
                       const std::function<bool(ast::Symbol)>& known);

}  // namespace tavik::interp
