#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ast/ast.h"
#include "interp/lowered.h"

namespace tavik::interp {

using runtime::LoweredFunc;

// Facts about a parsed program that every run of it shares, indexed by node id. Computed once
// per program per process; never changed afterwards, so any thread may read them.
struct ProgramInfo {
  // Statement flag: running the statement can make something that holds the current scope (a
  // function literal, a function, class or javascript declaration), here or in a nested block.
  static constexpr uint8_t kCaptures = 1;
  // FuncDecl flag: running the body (or a parameter default) can capture the call's scope.
  static constexpr uint8_t kBodyCaptures = 2;
  // Flags of a whole block, kept on its first statement: some statement of the block can
  // capture the block's scope; some statement of the block defines a name in it (a
  // declaration, or an assignment to a variable, which may make a new one). A block without
  // definitions can share its parent's scope: its own would stay empty.
  static constexpr uint8_t kBlockCaptures = 4;
  static constexpr uint8_t kBlockDefines = 8;
  // FuncDecl flag: no parameter types or defaults, no return type, and a body that cannot
  // capture its scope; a call of it needs nothing but its arguments bound on the native stack.
  static constexpr uint8_t kPlainFunc = 16;

  // FuncDecl flag: the function has a lowered form (in `lowered`).
  static constexpr uint8_t kLowered = 32;
  // While and For flag: the loop has a lowered form (in `lowered_loops`).
  static constexpr uint8_t kLoweredLoop = 64;
  // Assign flag: the value is a chain `target + a + …` that starts by reading the target, built
  // with the target's text kept apart (TextSum).
  static constexpr uint8_t kTextChain = 128;

  // Whether the fast forms above were made (the tree alone runs the program otherwise).
  bool fast = true;
  std::vector<uint8_t> flags;
  std::unordered_map<const ast::FuncDecl*, std::unique_ptr<LoweredFunc>> lowered;
  std::unordered_map<const ast::Statement*, std::unique_ptr<LoweredFunc>> lowered_loops;

  // The lowered form of the loop `s`, or null.
  const LoweredFunc* LoweredLoop(const ast::Statement* s) const {
    if (!(flags[s->id] & kLoweredLoop)) return nullptr;
    return lowered_loops.find(s)->second.get();
  }
  // The lowered form of `d`, or null.
  const LoweredFunc* Lowered(const ast::FuncDecl* d) const {
    if (!(flags[d->id] & kLowered)) return nullptr;
    return lowered.find(d)->second.get();
  }

  bool Captures(const ast::Statement* s) const { return flags[s->id] & kCaptures; }
  bool BodyCaptures(const ast::FuncDecl* d) const { return flags[d->id] & kBodyCaptures; }
  uint8_t BlockFlags(ast::List<const ast::Statement*> body) const {
    return body.empty() ? 0 : flags[body[0]->id];
  }
};

// Whether a while loop runs nothing but its own operators, item reads and stores: no call, no
// member, no declaration, no construct that could run other code or bind a name anywhere but
// in the loop's own blocks. Then, while it runs, nothing else can see the variables it uses,
// and `names` gets them (each once).
bool PlainLoop(const ast::WhileStmt* s, std::vector<ast::Symbol>& names);

// The facts of `program`, from the process-wide cache.
std::shared_ptr<const ProgramInfo> InfoOf(const std::shared_ptr<const ast::Program>& program);

}  // namespace tavik::interp
