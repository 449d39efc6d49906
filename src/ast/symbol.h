#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tavik::ast {

// One interned name: a dense id and its text. Entries live for the whole process.
struct SymbolEntry {
  uint32_t id;
  std::string_view text;
};

// The entry of the empty name; id 0.
inline constexpr SymbolEntry kEmptySymbolEntry{0, {}};

// A name interned in the process-wide symbol table, so that names compare and hash by id.
// Trivially copyable; the default value is the empty name.
class Symbol {
 public:
  constexpr Symbol() = default;

  // The symbol of `text`, adding it to the table when new. Thread-safe.
  static Symbol Intern(std::string_view text);
  // The symbol of `text` when some name with that text was interned, else nothing. Never adds
  // to the table, so it suits texts that come from run-time data.
  static std::optional<Symbol> Find(std::string_view text);
  // Number of interned names, the empty one included: every id is below it.
  static size_t Count();

  uint32_t id() const { return entry_->id; }
  std::string_view text() const { return entry_->text; }
  bool empty() const { return entry_->id == 0; }

  friend bool operator==(Symbol a, Symbol b) { return a.entry_ == b.entry_; }

 private:
  explicit Symbol(const SymbolEntry* entry) : entry_(entry) {}

  const SymbolEntry* entry_ = &kEmptySymbolEntry;
};

struct SymbolHash {
  size_t operator()(Symbol s) const { return s.id(); }
};

}  // namespace tavik::ast

template <>
struct std::hash<tavik::ast::Symbol> {
  size_t operator()(tavik::ast::Symbol s) const { return s.id(); }
};
