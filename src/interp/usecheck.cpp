/*
 * Finds the first bare name in a program that belongs to a library module the program has not
 * loaded, and turns it into an error at that name. A walk over the syntax tree gathers the names;
 * it depends on the program alone, so its result can be kept in the program's memo. A second step
 * holds that list against the provider and the interpreter's tables, which can differ from call to
 * call. The interpreter's method joins the two and hands a refusal on through Fail. Walk order
 * decides which name is reported.
 */
#include "interp/usecheck.h"

#include <unordered_set>

#include "ast/stmt.h"
#include "interp/interp.h"
#include "runtime/error.h"

namespace tavik::interp {

using runtime::Errorf;
using runtime::Func;
using runtime::GlobalTable;

using runtime::Provider;

namespace {

// Depth-first walk in the order of each node's fields. Javascript blocks are not entered (their
// functions run in the browser), and the program's function table is not walked: those
// functions are reached through the statement list.
class IdentWalker {
 public:
  // Moves the list out but leaves `seen_` filled, so a walker serves for one walk: names met
  // before would not be listed again.
  IdentList Take() { return std::move(idents_); }

  void Statements(ast::List<const ast::Statement*> list) {
    for (const ast::Statement* s : list) Statement(s);
  }

  void Statement(const ast::Statement* s) {
    if (!s) return;
    using K = ast::StmtKind;
    switch (s->kind) {
      case K::Package:
      case K::Use:
      case K::Break:
      case K::Continue:
      case K::JavaScriptDecl:
        // Names in a `package` or `use` line are not uses, so `use out` alone does not put `out`
        // on the list.
        return;
      case K::VarDecl:
        return Expr(static_cast<const ast::VarDecl*>(s)->value);
      case K::Assign: {
        const auto* a = static_cast<const ast::AssignStmt*>(s);
        // Target before value, so `$v[i] = j` lists i and then j.
        Expr(a->target);
        return Expr(a->value);
      }
      case K::Expression:
        return Expr(static_cast<const ast::ExpressionStmt*>(s)->x);
      case K::If: {
        const auto* n = static_cast<const ast::IfStmt*>(s);
        for (const ast::IfClause& c : n->clauses) {
          Expr(c.cond);
          Statements(c.body);
        }
        return Statements(n->else_body);
      }
      case K::For: {
        const auto* n = static_cast<const ast::ForStmt*>(s);
        Expr(n->iterable);
        return Statements(n->body);
      }
      case K::While: {
        const auto* n = static_cast<const ast::WhileStmt*>(s);
        Expr(n->cond);
        return Statements(n->body);
      }
      case K::With: {
        const auto* n = static_cast<const ast::WithStmt*>(s);
        Expr(n->subject);
        return Statements(n->body);
      }
      case K::Switch: {
        const auto* n = static_cast<const ast::SwitchStmt*>(s);
        Expr(n->subject);
        // Whichever of `values` and `in` a case lacks adds nothing, so both forms of case take the
        // same path.
        for (const ast::SwitchCase& c : n->cases) {
          Exprs(c.values);
          Expr(c.in);
          Statements(c.body);
        }
        return Statements(n->default_body);
      }
      case K::Try: {
        const auto* n = static_cast<const ast::TryStmt*>(s);
        Statements(n->body);
        Statements(n->catch_body);
        return Statements(n->finally_body);
      }
      case K::Return:
        return Expr(static_cast<const ast::ReturnStmt*>(s)->value);
      case K::FuncDecl:
        return Func(static_cast<const ast::FuncDecl*>(s));
      case K::ClassDecl: {
        const auto* n = static_cast<const ast::ClassDecl*>(s);
        for (const ast::ClassField& f : n->fields) Expr(f.default_value);
        for (const ast::FuncDecl* m : n->methods) Func(m);
        return;
      }
    }
  }

 private:
  void Func(const ast::FuncDecl* f) {
    if (!f) return;
    for (const ast::Param& p : f->params) Expr(p.default_value);
    Statements(f->body);
  }

  void Exprs(ast::List<const ast::Expression*> list) {
    for (const ast::Expression* e : list) Expr(e);
  }

  void Expr(const ast::Expression* e) {
    // Absent parts of a node, such as the default of a parameter that has none, arrive as null;
    // callers pass their fields on without testing them.
    if (!e) return;
    using K = ast::ExprKind;
    switch (e->kind) {
      case K::Ident: {
        const auto* id = static_cast<const ast::Ident*>(e);
        // The insert tells whether the id is new, so a repeat is dropped and the kept node is the
        // first one, whose position a refusal will carry.
        if (seen_.insert(id->name.id()).second) idents_.push_back(id);
        return;
      }
      case K::TemplateLit:
        return Exprs(static_cast<const ast::TemplateLit*>(e)->parts);
      case K::ArrayLit:
        return Exprs(static_cast<const ast::ArrayLit*>(e)->elements);
      case K::ObjectLit:
        // Keys are labels, not uses: `{k: e}` lists e and not k.
        for (const ast::ObjectPair& p : static_cast<const ast::ObjectLit*>(e)->pairs) Expr(p.value);
        return;
      case K::Member:
        // The name after the dot is left out: `a.b` lists a alone.
        return Expr(static_cast<const ast::MemberExpr*>(e)->x);
      case K::Index: {
        const auto* n = static_cast<const ast::IndexExpr*>(e);
        Expr(n->x);
        return Expr(n->index);
      }
      case K::Call: {
        const auto* n = static_cast<const ast::CallExpr*>(e);
        Expr(n->callee);
        return Exprs(n->args);
      }
      case K::New:
        // The class name is not collected: `new Thing(c)` lists c.
        return Exprs(static_cast<const ast::NewExpr*>(e)->args);
      case K::Prefix:
        return Expr(static_cast<const ast::PrefixExpr*>(e)->right);
      case K::Infix: {
        const auto* n = static_cast<const ast::InfixExpr*>(e);
        Expr(n->left);
        return Expr(n->right);
      }
      case K::Cast:
        return Expr(static_cast<const ast::CastExpr*>(e)->x);
      case K::FuncLit:
        return Func(static_cast<const ast::FuncLit*>(e)->decl);
      case K::IntLit:
      case K::FloatLit:
      case K::StringLit:
      case K::BoolLit:
      case K::NullLit:
      case K::HTMLLit:
      case K::Variable:
      case K::Self:
      case K::WithSubject:
        return;
    }
  }

  std::unordered_set<uint32_t> seen_;
  IdentList idents_;
};

// The identifier list is kept in the program's own memo.
constexpr ast::MemoSlot<IdentList> kIdentsSlot{"identifiers"};

}  // namespace

IdentList CollectIdents(const ast::Program& program) {
  IdentWalker walker;
  walker.Statements(program.statements);
  return walker.Take();
}

std::shared_ptr<const IdentList> ProgramIdents(const std::shared_ptr<const ast::Program>& program) {
  const IdentList& idents =
      program->Memo(kIdentsSlot, nullptr, [&] { return CollectIdents(*program); });
  // Shares the program's ownership: the list lives as long as the program does.
  return std::shared_ptr<const IdentList>(program, &idents);
}

base::Status CheckUses(const IdentList& idents, Provider* provider,
                       const std::function<bool(ast::Symbol)>& known) {
  if (!provider) return {};
  const GlobalTable& globals = provider->Globals();
  for (const ast::Ident* id : idents) {
    const std::string_view name = id->name.text();
    // A name accounted for here skips the module lookup below, so a file may have a function of
    // its own that is named like a module.
    if (name == "mode" || known(id->name) || globals.contains(name)) continue;
    // A name that is no module either is passed over, so a misspelt function name does not end in
    // this error.
    if (provider->Module(name)) {
      return Errorf(id->pos, "%q modulu yuklenmemis; dosyanin basina 'use %s' ekleyin", name, name);
    }
  }
  return {};
}

bool Interp::CheckUses(const ast::Program& program) {
  if (!provider_) return true;
  // Tying the list to the program takes shared ownership, which the interpreter has for
  // `program_`. Another program comes as a bare reference, so it is walked afresh and the list
  // gets an owner of its own.
  const std::shared_ptr<const IdentList> idents =
      program_.get() == &program ? ProgramIdents(program_)
                                 : std::make_shared<const IdentList>(CollectIdents(program));
  const auto known = [this](ast::Symbol name) {
    // The tables are read as they stand at the call, so the file's declarations and `use` lines
    // have to be registered by then; otherwise a name shared with a module would be refused.
    return funcs_.contains(name) || js_blocks_.contains(name) || classes_.contains(name) ||
           imports_.contains(name) || modules_.contains(name);
  };
  // The qualification is needed: inside the class the plain name finds this method, which hides
  // the free function.
  if (base::Status st = interp::CheckUses(*idents, provider_, known); !st.ok()) {
    return Fail(st.error());
  }
  return true;
}

}  // namespace tavik::interp
