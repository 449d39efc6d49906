#pragma once

#include <cstdint>
#include <memory>

#include "ast/ast.h"

namespace tavik::runtime {

// A function body lowered once per program to nodes that know their variables' fixed slots, so
// that a call of it needs no scope objects and no name lookups. Built only for functions whose
// scope nothing can capture and whose every construct has a lowered form; the rest run on the
// tree. Loops the tree runs are lowered the same way, their variables staying in the tree's
// scopes. Shared read-only by every run and thread, like the program.
class LoweredFunc {
 public:
  virtual ~LoweredFunc() = default;
  uint32_t params = 0;  // slots 0..params-1 hold the parameters
  uint32_t slots = 0;
};

// The most variables a lowered function may use (one bit each in the frame's defined set).
inline constexpr uint32_t kMaxLoweredSlots = 64;

// The lowered form of `decl`, or null when some construct of it has none. `flags` are the
// program's analysis flags by node id.
std::unique_ptr<LoweredFunc> LowerFunction(const ast::FuncDecl* decl, const uint8_t* flags);

// The lowered form of a loop statement that the tree runs in its own scopes, or null.
std::unique_ptr<LoweredFunc> LowerStatement(const ast::Statement* s, const uint8_t* flags);

}  // namespace tavik::runtime
