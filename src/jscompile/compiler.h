#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ast/ast.h"
#include "base/depth_guard.h"
#include "base/result.h"
#include "token/token.h"

// Assigns the value of a base::Result to `lhs`, or returns its error from the enclosing function.
#define JSC_ASSIGN_OR_RETURN(lhs, expr) \
  JSC_ASSIGN_OR_RETURN_IMPL(JSC_CONCAT(_r, __LINE__), lhs, expr)
#define JSC_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.error();              \
  lhs = std::move(*tmp)
#define JSC_CONCAT(a, b) JSC_CONCAT_IMPL(a, b)
#define JSC_CONCAT_IMPL(a, b) a##b

namespace tavik::jscompile {

using Text = base::Result<std::string>;

// A refusal at `pos` with message `msg`.
base::Error Refuse(const token::Position& pos, std::string msg);

// The node type's name, as refusals of untranslatable expressions show it ("SelfExpr").
std::string_view ExprTypeName(ast::ExprKind kind);

// The state of one Compile call: scopes of emitted names, the block's function names and how
// deep the statement being translated sits in loops and switches.
class Compiler {
 public:
  explicit Compiler(const ast::JavaScriptDecl& decl);

  Text Function(const ast::FuncDecl& decl);

 private:
  friend class ScopeGuard;

  // Where the JavaScript binding of a declared name lives: in the block that the scope's
  // statements are emitted into (a let or const line, a parameter), or in a loop's head, which
  // encloses that block.
  enum class Binds { kInBlock, kInHead };
  struct Name {
    std::string js;
    Binds binds;
  };

  void Push() { scopes_.emplace_back(); }
  void Pop() { scopes_.pop_back(); }
  const std::string* Lookup(ast::Symbol name) const;
  // The emitted name when the innermost scope already binds `name` in its own block, else null.
  const std::string* BoundInBlock(ast::Symbol name) const;
  std::string Declare(ast::Symbol name, Binds binds = Binds::kInBlock);
  Text DeclareChecked(ast::Symbol name, const token::Position& pos, Binds binds = Binds::kInBlock);

  Text Block(ast::List<const ast::Statement*> statements, std::string_view indent);
  Text ScopedBlock(ast::List<const ast::Statement*> statements, std::string_view indent);
  Text Statement(const ast::Statement& s, std::string_view indent);
  Text VarDecl(const ast::VarDecl& s, std::string_view indent);
  Text Assign(const ast::AssignStmt& s, std::string_view indent);
  Text If(const ast::IfStmt& s, std::string_view indent);
  Text While(const ast::WhileStmt& s, std::string_view indent);
  Text For(const ast::ForStmt& s, std::string_view indent);
  Text Switch(const ast::SwitchStmt& s, std::string_view indent);
  Text SwitchCondition(const ast::SwitchCase& c, std::string_view name);
  Text Try(const ast::TryStmt& s, std::string_view indent);

  Text Expr(const ast::Expression& x);
  Text Truthy(const ast::Expression& x);
  Text ExprList(ast::List<const ast::Expression*> xs);
  Text Variable(const ast::Variable& x);
  std::string Ident(ast::Symbol name) const;
  Text Call(const ast::CallExpr& x);
  Text Prefix(const ast::PrefixExpr& x);
  Text Infix(const ast::InfixExpr& x);
  Text FuncLit(const ast::FuncLit& x);
  Text ObjectLit(const ast::ObjectLit& x);
  Text Coerce(std::string text, const ast::TypeRef& type, const token::Position& pos);

  std::vector<std::unordered_map<ast::Symbol, Name>> scopes_;
  std::unordered_set<ast::Symbol> function_names_;
  int loop_depth_ = 0;
  int switch_depth_ = 0;
};

// Pushes a scope for its lifetime, so every way out of a construct pops it.
class ScopeGuard {
 public:
  explicit ScopeGuard(Compiler& c) : c_(c) { c_.Push(); }
  ~ScopeGuard() { c_.Pop(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  Compiler& c_;
};

using base::DepthGuard;

// Puts a depth counter back to a saved value when it goes out of scope.
class DepthRestore {
 public:
  DepthRestore(int& depth, int saved) : depth_(depth), saved_(saved) {}
  ~DepthRestore() { depth_ = saved_; }
  DepthRestore(const DepthRestore&) = delete;
  DepthRestore& operator=(const DepthRestore&) = delete;

 private:
  int& depth_;
  int saved_;
};

}  // namespace tavik::jscompile
