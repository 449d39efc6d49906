/*
 * Walks a program's statements depth first, in source order, for the first one that gives a name
 * its value inside a try, catch or finally block, and puts its line into a hint text.
 * AssignedInTry goes through a list and InStatement opens a single statement; they call each
 * other, handing `in_try` down, and the first match ends the walk. `in_try` starts false and turns
 * true below a try statement.
 */
#include "interp/scope_hint.h"

#include "ast/expr.h"
#include "ast/stmt.h"
#include "base/format.h"

namespace tavik::interp {

namespace {

// The first statement inside a try, catch or finally block of `body` (at any depth) that
// first gives `name` a value; null when none does.
const ast::Statement* AssignedInTry(ast::List<const ast::Statement*> body, ast::Symbol name,
                                    bool in_try);

// Only a declaration or an assignment to the plain variable counts. A store into a member or an
// index of it does not, as that creates no variable.
bool Assigns(const ast::Statement* s, ast::Symbol name) {
  if (s->kind == ast::StmtKind::VarDecl) return static_cast<const ast::VarDecl*>(s)->name == name;
  if (s->kind != ast::StmtKind::Assign) return false;
  const ast::Expression* target = static_cast<const ast::AssignStmt*>(s)->target;
  return target->kind == ast::ExprKind::Variable &&
         static_cast<const ast::Variable*>(target)->name == name;
}

const ast::Statement* InStatement(const ast::Statement* s, ast::Symbol name, bool in_try) {
  using K = ast::StmtKind;
  switch (s->kind) {
    case K::If: {
      const auto* i = static_cast<const ast::IfStmt*>(s);
      for (const ast::IfClause& c : i->clauses) {
        if (auto* f = AssignedInTry(c.body, name, in_try)) return f;
      }
      return AssignedInTry(i->else_body, name, in_try);
    }
    case K::For:
      return AssignedInTry(static_cast<const ast::ForStmt*>(s)->body, name, in_try);
    case K::While:
      return AssignedInTry(static_cast<const ast::WhileStmt*>(s)->body, name, in_try);
    case K::With:
      return AssignedInTry(static_cast<const ast::WithStmt*>(s)->body, name, in_try);
    case K::Switch: {
      const auto* sw = static_cast<const ast::SwitchStmt*>(s);
      for (const ast::SwitchCase& c : sw->cases) {
        if (auto* f = AssignedInTry(c.body, name, in_try)) return f;
      }
      return AssignedInTry(sw->default_body, name, in_try);
    }
    case K::Try: {
      const auto* t = static_cast<const ast::TryStmt*>(s);
      if (auto* f = AssignedInTry(t->body, name, true)) return f;
      if (auto* f = AssignedInTry(t->catch_body, name, true)) return f;
      return AssignedInTry(t->finally_body, name, true);
    }
    case K::FuncDecl:
      // A function's body starts again with false even when it is declared inside a try block,
      // because its variables belong to the function's scope. A try within the body sets the flag
      // again.
      return AssignedInTry(static_cast<const ast::FuncDecl*>(s)->body, name, false);
    default:
      // Compound statements were opened above and are not tested themselves, so the loop variable
      // of a `for` is not counted as an assignment.
      return in_try && Assigns(s, name) ? s : nullptr;
  }
}

const ast::Statement* AssignedInTry(ast::List<const ast::Statement*> body, ast::Symbol name,
                                    bool in_try) {
  for (const ast::Statement* s : body) {
    if (auto* f = InStatement(s, name, in_try)) return f;
  }
  return nullptr;
}

}  // namespace

std::string UndefinedVariableHint(const ast::Program& program, ast::Symbol name) {
  const ast::Statement* at = AssignedInTry(program.statements, name, false);
  if (at == nullptr) return {};
  return base::Sprintf(
      "$%s %d. satirda bir try/catch blogunun icinde atandi; blogun icinde atanan degisken "
      "blok bitince yok olur. Bloktan once bir deger verin ($%s = null), sonra blokta atayin",
      name.text(), at->pos.line, name.text());
}

}  // namespace tavik::interp
