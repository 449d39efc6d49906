#pragma once

#include <cstdint>
#include <memory>

#include "ast/ast.h"
#include "runtime/func.h"

namespace tavik::interp {

using runtime::LoweredFunc;

// The lowering contract. A lowered body is the tree evaluator run faster, never a dialect of
// it: for every program it must agree with the tree on
//   - what is printed and returned, value for value and byte for byte;
//   - the order of evaluation and of every effect (operands left to right, calls, stores,
//     texts grown in place, clean-ups);
//   - every error: its message, its position and its kind, and whether a `catch` may take it;
//   - the limits: the stop signal looked at on loop turns and calls, the call depth, the
//     per-value caps and the request's memory budget, refused at the same points.
// Speed, allocation and which scopes exist may differ. A construct that cannot keep this has no
// lowered form, and its function stays on the tree (LowerFunction gives null).
// How the agreement is tested: FastPathsOn() switches lowering and the other fast paths off.
// The script fixtures run both ways (ExpectScriptOutputBothWays and FastPathsTest compare the
// two outputs with one expected text); random programs print the same both ways
// (RandomScriptsPrintTheSameOnBothPaths); and the test command runs every fixture-driven test,
// the manual's examples included, once more with TAVIK_FAST_PATHS=off.
//
// A function body is lowered once per program (a LoweredFunc) to nodes that know their
// variables' fixed slots, so that a call of it needs no scope objects and no name lookups. Built only for functions whose
// scope nothing can capture and whose every construct has a lowered form; the rest run on the
// tree. Loops the tree runs are lowered the same way, their variables staying in the tree's
// scopes. Shared read-only by every run and thread, like the program.

// The most variables a lowered function may use (one bit each in the frame's defined set).
inline constexpr uint32_t kMaxLoweredSlots = 64;

// The lowered form of `decl`, or null when some construct of it has none. `flags` are the
// program's analysis flags by node id.
std::unique_ptr<LoweredFunc> LowerFunction(const ast::FuncDecl* decl, const uint8_t* flags);

// The lowered form of a loop statement that the tree runs in its own scopes, or null.
std::unique_ptr<LoweredFunc> LowerStatement(const ast::Statement* s, const uint8_t* flags);

}  // namespace tavik::interp
