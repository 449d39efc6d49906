#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ast/ast.h"

namespace tavik::runtime {

// Facts about a parsed program that every run of it shares, indexed by node id. Computed once
// per program per process; never changed afterwards, so any thread may read them.
struct ProgramInfo {
  // Statement flag: running the statement can make something that holds the current scope (a
  // function literal, a function, class or javascript declaration), here or in a nested block.
  static constexpr uint8_t kCaptures = 1;
  // FuncDecl flag: running the body (or a parameter default) can capture the call's scope.
  static constexpr uint8_t kBodyCaptures = 2;

  std::vector<uint8_t> flags;

  bool Captures(const ast::Statement* s) const { return flags[s->id] & kCaptures; }
  bool BodyCaptures(const ast::FuncDecl* d) const { return flags[d->id] & kBodyCaptures; }
};

// The facts of `program`, from the process-wide cache.
std::shared_ptr<const ProgramInfo> InfoOf(const std::shared_ptr<const ast::Program>& program);

}  // namespace tavik::runtime
