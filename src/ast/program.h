#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ast/arena.h"
#include "ast/node.h"
#include "ast/stmt.h"
#include "ast/symbol.h"

namespace tavik::ast {

// Names one kind of fact kept in a Program's memo, of type T. Its address is its identity, so
// each slot is one namespace-scope constant.
template <class T>
struct MemoSlot {
  const char* name;
};

// The syntax tree of one source file. It owns everything its nodes point into (the source text,
// the decoded literals, the node arena), and is never changed once the parser has built it, so
// one Program is read by many threads at once without locks. Its memo of derived facts is the
// one exception, and is safe to use from any thread.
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

  // A fact derived from this program, computed by `make()` on first use and kept as long as the
  // program lives, so every run of the program shares it. `part` is a node of this program the
  // fact is about, or null for the whole program. Concurrent first uses compute it once (the
  // others wait); later uses take no lock. `make` must not ask for the same fact.
  template <class T, class Make>
  const T& Memo(const MemoSlot<T>& slot, const void* part, Make&& make) const;

 private:
  // One fact: published before it is computed, computed under its own once-flag.
  struct MemoEntry {
    MemoEntry(const void* s, const void* p, MemoEntry* n) : slot(s), part(p), next(n) {}
    const void* const slot;
    const void* const part;
    MemoEntry* const next;
    std::once_flag once;
    std::shared_ptr<const void> value;
  };
  MemoEntry& MemoFor(const void* slot, const void* part) const;

  std::string source_;
  std::deque<std::string> literals_;
  Arena arena_;
  // A list that only grows: readers walk it from the head without a lock; writers add at the
  // head under the mutex. The deque owns the entries and never moves them.
  mutable std::mutex memo_mu_;
  mutable std::deque<MemoEntry> memo_;
  mutable std::atomic<MemoEntry*> memo_head_{nullptr};
};

template <class T, class Make>
const T& Program::Memo(const MemoSlot<T>& slot, const void* part, Make&& make) const {
  MemoEntry& entry = MemoFor(&slot, part);
  std::call_once(entry.once, [&] { entry.value = std::make_shared<const T>(make()); });
  return *static_cast<const T*>(entry.value.get());
}

}  // namespace tavik::ast
