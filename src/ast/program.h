#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ast/arena.h"
#include "ast/node.h"
#include "ast/stmt.h"
#include "ast/symbol.h"

namespace tavik::ast {

// The syntax tree of one source file. It owns everything its nodes point into (the source text,
// the decoded literals, the node arena), and is never changed once the parser has built it, so
// one Program is read by many threads at once without locks.
class Program {
 public:
  Program(std::string_view file, std::string source);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The `package` line's position, or line 1, column 1 of the file when there is none.
  token::Position pos;
  std::string file;
  Symbol package;  // empty when missing
  // `use`/`use_lib` declarations: those after `package`, then any misplaced later `use`.
  List<const UseStmt*> uses;
  List<const Statement*> statements;
  // Top-level function declarations by name (a later one replaces an earlier one); they stay in
  // `statements` too.
  std::unordered_map<Symbol, const FuncDecl*> functions;
  // Every node id of this Program is below this count.
  uint32_t node_count = 0;

  const token::Position& Pos() const { return pos; }
  // The canonical text: "package <name>", the uses, the statements, one per line.
  std::string String() const;

  // The text the tree was parsed from.
  std::string_view source() const { return source_; }

  // For the parser while it builds the tree.
  Arena& arena() { return arena_; }
  void KeepLiterals(std::deque<std::string> storage) { literals_ = std::move(storage); }

 private:
  std::string source_;
  std::deque<std::string> literals_;
  Arena arena_;
};

}  // namespace tavik::ast
