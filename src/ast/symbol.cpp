/*
 * Interns names into one shared table and hands out pointers to its entries, so equal texts give
 * equal pointers. Lookups run under a shared lock, and a text they miss goes on to the exclusive
 * one. The empty name stays outside the table.
 */
#include "ast/symbol.h"

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tavik::ast {

namespace {

// The process-wide table: append-only, so entries and their texts never move.
class SymbolTable {
 public:
  const SymbolEntry* Find(std::string_view text) const {
    if (text.empty()) return &kEmptySymbolEntry;
    std::shared_lock lock(mu_);
    auto it = index_.find(text);
    return it == index_.end() ? nullptr : it->second;
  }

  const SymbolEntry* Intern(std::string_view text) {
    if (const SymbolEntry* e = Find(text)) return e;
    std::unique_lock lock(mu_);
    // Looks again because another thread may have added the text between the two locks; one text
    // would then get two entries.
    auto it = index_.find(text);
    if (it != index_.end()) return it->second;
    const std::string& stored = texts_.emplace_back(text);
    // The first entry gets 0 + 1 = 1, leaving 0 to the empty name.
    const SymbolEntry& e =
        entries_.emplace_back(SymbolEntry{static_cast<uint32_t>(entries_.size() + 1), stored});
    index_.emplace(e.text, &e);
    return &e;
  }

  size_t Count() const {
    std::shared_lock lock(mu_);
    return entries_.size() + 1;
  }

 private:
  mutable std::shared_mutex mu_;
  std::deque<std::string> texts_;
  std::deque<SymbolEntry> entries_;
  std::unordered_map<std::string_view, const SymbolEntry*> index_;
};

SymbolTable& Table() {
  static SymbolTable table;
  return table;
}

}  // namespace

Symbol Symbol::Intern(std::string_view text) { return Symbol(Table().Intern(text)); }

std::optional<Symbol> Symbol::Find(std::string_view text) {
  const SymbolEntry* e = Table().Find(text);
  if (e == nullptr) return std::nullopt;
  return Symbol(e);
}

size_t Symbol::Count() { return Table().Count(); }

}  // namespace tavik::ast
