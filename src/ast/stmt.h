#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ast/node.h"
#include "ast/symbol.h"

namespace tavik::ast {

// `package name`; the parser moves it into the Program and never lists it as a statement.
struct PackageStmt final : Statement {
  static constexpr StmtKind kKind = StmtKind::Package;
  PackageStmt(const NodeInfo& i, Symbol n) : Statement(kKind, i), name(n) {}
  const Symbol name;
};

// `use a, b`, `use_lib a` (library set) or `use "path" as alias`.
struct UseStmt final : Statement {
  static constexpr StmtKind kKind = StmtKind::Use;
  UseStmt(const NodeInfo& i, List<Symbol> m, std::string_view p, Symbol a, bool lib)
      : Statement(kKind, i), modules(m), path(p), alias(a), library(lib) {}
  const List<Symbol> modules;
  const std::string_view path;  // empty unless a file is used
  const Symbol alias;
  const bool library;
};

// `$name as type = value`, `$name *= value` or `$name as type *= value`.
struct VarDecl final : Statement {
  static constexpr StmtKind kKind = StmtKind::VarDecl;
  VarDecl(const NodeInfo& i, Symbol n, const TypeRef* t, bool c, const Expression* v)
      : Statement(kKind, i), name(n), type(t), constant(c), value(v) {}
  const Symbol name;
  const TypeRef* const type;  // optional
  const bool constant;
  const Expression* const value;
};

// `target = value`; positioned at the `=`.
struct AssignStmt final : Statement {
  static constexpr StmtKind kKind = StmtKind::Assign;
  AssignStmt(const NodeInfo& i, const Expression* t, const Expression* v)
      : Statement(kKind, i), target(t), value(v) {}
  const Expression* const target;
  const Expression* const value;
};

// An expression used as a statement.
struct ExpressionStmt final : Statement {
  static constexpr StmtKind kKind = StmtKind::Expression;
  ExpressionStmt(const NodeInfo& i, const Expression* e) : Statement(kKind, i), x(e) {}
  const Expression* const x;
};

// One `if` or `else if` arm.
struct IfClause {
  token::Position pos;
  const Expression* cond = nullptr;
  List<const Statement*> body;
};

// `if` with its `else if` arms and optional `else` block.
struct IfStmt final : Statement {
  static constexpr StmtKind kKind = StmtKind::If;
  IfStmt(const NodeInfo& i, List<IfClause> c, List<const Statement*> e, bool he)
      : Statement(kKind, i), clauses(c), else_body(e), has_else(he) {}
  const List<IfClause> clauses;
  const List<const Statement*> else_body;
  const bool has_else;
};

// `for $var in x` or `for $index_var, $var in x`.
struct ForStmt final : Statement {
  static constexpr StmtKind kKind = StmtKind::For;
  ForStmt(const NodeInfo& i, Symbol v, Symbol iv, const Expression* it, List<const Statement*> b)
      : Statement(kKind, i), var(v), index_var(iv), iterable(it), body(b) {}
  const Symbol var;
  const Symbol index_var;  // empty with one variable
  const Expression* const iterable;
  const List<const Statement*> body;
};

struct WhileStmt final : Statement {
  static constexpr StmtKind kKind = StmtKind::While;
  WhileStmt(const NodeInfo& i, const Expression* c, List<const Statement*> b)
      : Statement(kKind, i), cond(c), body(b) {}
  const Expression* const cond;
  const List<const Statement*> body;
};

// A block in which chains may begin with `.` (a WithSubject).
struct WithStmt final : Statement {
  static constexpr StmtKind kKind = StmtKind::With;
  WithStmt(const NodeInfo& i, const Expression* s, List<const Statement*> b)
      : Statement(kKind, i), subject(s), body(b) {}
  const Expression* const subject;
  const List<const Statement*> body;
};

// `case v1, v2` (values) or `case in x` (`in` set, no values).
struct SwitchCase {
  token::Position pos;
  List<const Expression*> values;
  const Expression* in = nullptr;
  List<const Statement*> body;
};

struct SwitchStmt final : Statement {
  static constexpr StmtKind kKind = StmtKind::Switch;
  SwitchStmt(const NodeInfo& i, const Expression* s, List<SwitchCase> c, bool hd,
             List<const Statement*> d)
      : Statement(kKind, i), subject(s), cases(c), has_default(hd), default_body(d) {}
  const Expression* const subject;
  const List<SwitchCase> cases;
  const bool has_default;
  const List<const Statement*> default_body;
};

// `try`, optional `catch` (with an optional variable) and optional `finally`.
struct TryStmt final : Statement {
  static constexpr StmtKind kKind = StmtKind::Try;
  TryStmt(const NodeInfo& i, List<const Statement*> b, bool hc, Symbol cv, List<const Statement*> c,
          bool hf, List<const Statement*> f)
      : Statement(kKind, i),
        body(b),
        has_catch(hc),
        catch_var(cv),
        catch_body(c),
        has_finally(hf),
        finally_body(f) {}
  const List<const Statement*> body;
  const bool has_catch;
  const Symbol catch_var;  // empty when the catch names none
  const List<const Statement*> catch_body;
  const bool has_finally;
  const List<const Statement*> finally_body;
};

struct ReturnStmt final : Statement {
  static constexpr StmtKind kKind = StmtKind::Return;
  ReturnStmt(const NodeInfo& i, const Expression* v) : Statement(kKind, i), value(v) {}
  const Expression* const value;  // null for a bare `return`
};

struct BreakStmt final : Statement {
  static constexpr StmtKind kKind = StmtKind::Break;
  explicit BreakStmt(const NodeInfo& i) : Statement(kKind, i) {}
};

struct ContinueStmt final : Statement {
  static constexpr StmtKind kKind = StmtKind::Continue;
  explicit ContinueStmt(const NodeInfo& i) : Statement(kKind, i) {}
};

// One function parameter: `$name`, `$name as type`, `$name = default`, or both.
struct Param {
  token::Position pos;
  Symbol name;
  const TypeRef* type = nullptr;              // optional
  const Expression* default_value = nullptr;  // optional
};

// A named function, a class method, a javascript-block function, or (with an empty name) the
// body of a function literal.
struct FuncDecl final : Statement {
  static constexpr StmtKind kKind = StmtKind::FuncDecl;
  FuncDecl(const NodeInfo& i, Symbol n, List<Param> p, const TypeRef* r, List<const Statement*> b)
      : Statement(kKind, i), name(n), params(p), return_type(r), body(b) {}
  const Symbol name;
  const List<Param> params;
  const TypeRef* const return_type;  // optional
  const List<const Statement*> body;
};

// 0 is a static class, 1 a dynamic class.
enum class ClassKind : uint8_t { Static = 0, Dynamic = 1 };

// "dynamic class" for Dynamic, "static class" otherwise.
std::string_view ClassKindText(ClassKind k);

// A field declaration of a class body.
struct ClassField {
  token::Position pos;
  Symbol name;
  const TypeRef* type = nullptr;              // optional
  const Expression* default_value = nullptr;  // optional
};

// `class`, `static class`, `dynamic class` or `module`.
struct ClassDecl final : Statement {
  static constexpr StmtKind kKind = StmtKind::ClassDecl;
  ClassDecl(const NodeInfo& i, Symbol n, ClassKind k, List<ClassField> f, List<const FuncDecl*> m)
      : Statement(kKind, i), name(n), class_kind(k), fields(f), methods(m) {}
  const Symbol name;
  const ClassKind class_kind;
  const List<ClassField> fields;
  const List<const FuncDecl*> methods;
};

// A `javascript` block: named functions compiled for the browser.
struct JavaScriptDecl final : Statement {
  static constexpr StmtKind kKind = StmtKind::JavaScriptDecl;
  JavaScriptDecl(const NodeInfo& i, Symbol n, List<const FuncDecl*> f)
      : Statement(kKind, i), name(n), funcs(f) {}
  const Symbol name;
  const List<const FuncDecl*> funcs;
};

}  // namespace tavik::ast
