#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ast/symbol.h"
#include "token/token.h"
#include "types/types.h"

namespace tavik::ast {

// Lists of a tree keep source order and view memory owned by the Program.
template <class T>
using List = std::span<const T>;

// The concrete type of a Statement, for dispatch with a switch and static_cast.
enum class StmtKind : uint8_t {
  Package,
  Use,
  VarDecl,
  Assign,
  Expression,
  If,
  For,
  While,
  With,
  Switch,
  Try,
  Return,
  Break,
  Continue,
  FuncDecl,
  ClassDecl,
  JavaScriptDecl,
};

// The concrete type of an Expression, for dispatch with a switch and static_cast.
enum class ExprKind : uint8_t {
  IntLit,
  FloatLit,
  StringLit,
  BoolLit,
  NullLit,
  HTMLLit,
  TemplateLit,
  ArrayLit,
  ObjectLit,
  Variable,
  Ident,
  Self,
  Member,
  Index,
  Call,
  New,
  Prefix,
  Infix,
  Cast,
  FuncLit,
  WithSubject,
};

// Deepest tree the parser builds below an expression, and the deepest nesting of blocks and
// brackets it follows, so that every recursive walk of a tree stays within a few thousand frames.
inline constexpr int kMaxNesting = 1000;

// What every node carries besides its own fields: position, dense id within its Program, and
// height (1 for a leaf; one more than its tallest child).
struct NodeInfo {
  token::Position pos;
  uint32_t id = 0;
  uint16_t height = 1;
};

// Base of the 17 statement nodes. Consumers switch on `kind` and static_cast (see As).
struct Statement {
  const StmtKind kind;
  const uint16_t height;
  // Dense per-Program index, shared with expressions: below Program::node_count, so side tables
  // can be indexed by it.
  const uint32_t id;
  const token::Position pos;

  const token::Position& Pos() const { return pos; }
  // The canonical text of the node.
  std::string String() const;

  // This node as T when its kind is T's, else nullptr.
  template <class T>
  const T* As() const {
    return kind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  Statement(StmtKind k, const NodeInfo& info)
      : kind(k), height(info.height), id(info.id), pos(info.pos) {}
};

// Base of the 21 expression nodes. Consumers switch on `kind` and static_cast (see As).
struct Expression {
  const ExprKind kind;
  const uint16_t height;
  // Dense per-Program index, shared with statements.
  const uint32_t id;
  const token::Position pos;

  const token::Position& Pos() const { return pos; }
  std::string String() const;

  template <class T>
  const T* As() const {
    return kind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  Expression(ExprKind k, const NodeInfo& info)
      : kind(k), height(info.height), id(info.id), pos(info.pos) {}
};

// A type annotation as written: the name and a trailing "?". `type` is the name looked up in the
// type-name table once at parse time (kind Any for the placeholder "any" that the parser puts
// where no name was written; kind Invalid for an unknown name, which is a parse error).
struct TypeRef {
  token::Position pos;
  std::string_view name;
  bool nullable = false;
  types::Type type;

  const token::Position& Pos() const { return pos; }
  // The name, followed by "?" when nullable.
  std::string String() const;
};

// Text of an optional type: empty when absent.
std::string TypeText(const TypeRef* t);

}  // namespace tavik::ast
