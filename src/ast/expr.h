#pragma once

#include <cstdint>
#include <string_view>

#include "ast/node.h"
#include "ast/symbol.h"
#include "token/token.h"

namespace tavik::ast {

struct FuncDecl;

// An integer literal: its value and its digits as written.
struct IntLit final : Expression {
  static constexpr ExprKind kKind = ExprKind::IntLit;
  IntLit(const NodeInfo& i, int64_t v, std::string_view r)
      : Expression(kKind, i), value(v), raw(r) {}
  const int64_t value;
  const std::string_view raw;
};

// A decimal literal: its value and its text as written.
struct FloatLit final : Expression {
  static constexpr ExprKind kKind = ExprKind::FloatLit;
  FloatLit(const NodeInfo& i, double v, std::string_view r)
      : Expression(kKind, i), value(v), raw(r) {}
  const double value;
  const std::string_view raw;
};

// A quoted string, decoded.
struct StringLit final : Expression {
  static constexpr ExprKind kKind = ExprKind::StringLit;
  StringLit(const NodeInfo& i, std::string_view v) : Expression(kKind, i), value(v) {}
  const std::string_view value;
};

// `true` or `false`.
struct BoolLit final : Expression {
  static constexpr ExprKind kKind = ExprKind::BoolLit;
  BoolLit(const NodeInfo& i, bool v) : Expression(kKind, i), value(v) {}
  const bool value;
};

// `null`.
struct NullLit final : Expression {
  static constexpr ExprKind kKind = ExprKind::NullLit;
  explicit NullLit(const NodeInfo& i) : Expression(kKind, i) {}
};

// The raw content of a backtick literal (no escapes).
struct HTMLLit final : Expression {
  static constexpr ExprKind kKind = ExprKind::HTMLLit;
  HTMLLit(const NodeInfo& i, std::string_view v) : Expression(kKind, i), value(v) {}
  const std::string_view value;
};

// An HTML literal with interpolations: HTMLLit pieces alternating with the interpolated
// expressions, beginning with an HTMLLit. Never a single part (that is a plain HTMLLit).
struct TemplateLit final : Expression {
  static constexpr ExprKind kKind = ExprKind::TemplateLit;
  TemplateLit(const NodeInfo& i, List<const Expression*> p) : Expression(kKind, i), parts(p) {}
  const List<const Expression*> parts;
};

// `[a, b, ...]`.
struct ArrayLit final : Expression {
  static constexpr ExprKind kKind = ExprKind::ArrayLit;
  ArrayLit(const NodeInfo& i, List<const Expression*> e) : Expression(kKind, i), elements(e) {}
  const List<const Expression*> elements;
};

// One object-literal entry; positioned at its key.
struct ObjectPair {
  token::Position pos;
  Symbol key;
  const Expression* value = nullptr;
};

// `{key: value, ...}`, pairs in source order (duplicates kept).
struct ObjectLit final : Expression {
  static constexpr ExprKind kKind = ExprKind::ObjectLit;
  ObjectLit(const NodeInfo& i, List<ObjectPair> p) : Expression(kKind, i), pairs(p) {}
  const List<ObjectPair> pairs;
};

// A `$` variable; the name is without `$`.
struct Variable final : Expression {
  static constexpr ExprKind kKind = ExprKind::Variable;
  Variable(const NodeInfo& i, Symbol n) : Expression(kKind, i), name(n) {}
  const Symbol name;
};

// A bare name.
struct Ident final : Expression {
  static constexpr ExprKind kKind = ExprKind::Ident;
  Ident(const NodeInfo& i, Symbol n) : Expression(kKind, i), name(n) {}
  const Symbol name;
};

// `self`.
struct SelfExpr final : Expression {
  static constexpr ExprKind kKind = ExprKind::Self;
  explicit SelfExpr(const NodeInfo& i) : Expression(kKind, i) {}
};

// `x.name`.
struct MemberExpr final : Expression {
  static constexpr ExprKind kKind = ExprKind::Member;
  MemberExpr(const NodeInfo& i, const Expression* e, Symbol n)
      : Expression(kKind, i), x(e), name(n) {}
  const Expression* const x;
  const Symbol name;
};

// `x[index]` (also written `x.[index]`).
struct IndexExpr final : Expression {
  static constexpr ExprKind kKind = ExprKind::Index;
  IndexExpr(const NodeInfo& i, const Expression* e, const Expression* idx)
      : Expression(kKind, i), x(e), index(idx) {}
  const Expression* const x;
  const Expression* const index;
};

// `callee(args...)`; positioned at the `(`.
struct CallExpr final : Expression {
  static constexpr ExprKind kKind = ExprKind::Call;
  CallExpr(const NodeInfo& i, const Expression* c, List<const Expression*> a)
      : Expression(kKind, i), callee(c), args(a) {}
  const Expression* const callee;
  const List<const Expression*> args;
};

// `new Class(args)` or `new ns.Class(args)`; `ns` is empty when not written.
struct NewExpr final : Expression {
  static constexpr ExprKind kKind = ExprKind::New;
  NewExpr(const NodeInfo& i, Symbol c, Symbol n, List<const Expression*> a)
      : Expression(kKind, i), class_name(c), ns(n), args(a) {}
  const Symbol class_name;
  const Symbol ns;
  const List<const Expression*> args;
};

// `-x` or `not x`; `op` is token::Kind::MINUS or token::Kind::NOT.
struct PrefixExpr final : Expression {
  static constexpr ExprKind kKind = ExprKind::Prefix;
  PrefixExpr(const NodeInfo& i, token::Kind o, const Expression* r)
      : Expression(kKind, i), op(o), right(r) {}
  const token::Kind op;
  const Expression* const right;
  // "-" or "not".
  std::string_view OpText() const { return token::KindName(op); }
};

// `left op right`; `op` is the operator's token kind ("&&" arrives as AND, "||" as OR).
struct InfixExpr final : Expression {
  static constexpr ExprKind kKind = ExprKind::Infix;
  InfixExpr(const NodeInfo& i, token::Kind o, const Expression* l, const Expression* r)
      : Expression(kKind, i), op(o), left(l), right(r) {}
  const token::Kind op;
  const Expression* const left;
  const Expression* const right;
  // The display name of the operator's kind: "+", "==", "and", ...
  std::string_view OpText() const { return token::KindName(op); }
};

// `x as type`.
struct CastExpr final : Expression {
  static constexpr ExprKind kKind = ExprKind::Cast;
  CastExpr(const NodeInfo& i, const Expression* e, const TypeRef* t)
      : Expression(kKind, i), x(e), type(t) {}
  const Expression* const x;
  const TypeRef* const type;  // never null
};

// A function literal; its declaration has an empty name.
struct FuncLit final : Expression {
  static constexpr ExprKind kKind = ExprKind::FuncLit;
  FuncLit(const NodeInfo& i, const FuncDecl* d) : Expression(kKind, i), decl(d) {}
  const FuncDecl* const decl;
};

// The implicit subject at the start of a chain written with a leading `.` inside `with`.
struct WithSubject final : Expression {
  static constexpr ExprKind kKind = ExprKind::WithSubject;
  explicit WithSubject(const NodeInfo& i) : Expression(kKind, i) {}
};

}  // namespace tavik::ast
