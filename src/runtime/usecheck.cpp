/*
 * Finds names that a program uses as library modules without having loaded them. A walk of the
 * syntax tree gathers the first occurrence of each identifier, and a process-wide cache keeps that
 * list per program, so repeated runs skip the walk. The check then asks the provider about names
 * that neither the run nor the library's globals account for. The interpreter's method ties these
 * together and turns an error into its own failure.
 */
#include "runtime/usecheck.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "ast/stmt.h"
#include "runtime/error.h"
#include "runtime/interp.h"

namespace tavik::runtime {

namespace {

// Depth-first walk in the order of each node's fields. Javascript blocks are not entered (their
// functions run in the browser), and the program's function table is not walked: those
// functions are reached through the statement list.
class IdentWalker {
 public:
  // Empties the list but not the set of names seen, so a walker serves for one walk: names already
  // met would not be listed again.
  IdentList Take() { return std::move(idents_); }

  void Statements(ast::List<const ast::Statement*> list) {
    for (const ast::Statement* s : list) Statement(s);
  }

  // Statements, functions and expressions call one another here, so the native stack depth follows
  // the nesting of the source. A null statement is skipped.
  void Statement(const ast::Statement* s) {
    if (!s) return;
    using K = ast::StmtKind;
    switch (s->kind) {
      case K::Package:
      case K::Use:
      case K::Break:
      case K::Continue:
      case K::JavaScriptDecl:
        return;
      case K::VarDecl:
        return Expr(static_cast<const ast::VarDecl*>(s)->value);
      case K::Assign: {
        const auto* a = static_cast<const ast::AssignStmt*>(s);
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
  // Default values are walked before the body, so a name used in both is reported at the default
  // value.
  void Func(const ast::FuncDecl* f) {
    if (!f) return;
    for (const ast::Param& p : f->params) Expr(p.default_value);
    Statements(f->body);
  }

  void Exprs(ast::List<const ast::Expression*> list) {
    for (const ast::Expression* e : list) Expr(e);
  }

  void Expr(const ast::Expression* e) {
    if (!e) return;
    using K = ast::ExprKind;
    switch (e->kind) {
      case K::Ident: {
        const auto* id = static_cast<const ast::Ident*>(e);
        // Keeps the first occurrence of a name in walk order, which gives an error its position:
        // `a + b + a` yields the first `a`, then `b`.
        if (seen_.insert(id->name.id()).second) idents_.push_back(id);
        return;
      }
      case K::TemplateLit:
        return Exprs(static_cast<const ast::TemplateLit*>(e)->parts);
      case K::ArrayLit:
        return Exprs(static_cast<const ast::ArrayLit*>(e)->elements);
      case K::ObjectLit:
        // The keys are not walked, so a name that serves as a key is not collected.
        for (const ast::ObjectPair& p : static_cast<const ast::ObjectLit*>(e)->pairs) Expr(p.value);
        return;
      case K::Member:
        // The name after the dot is left out: `out.line` yields `out` alone.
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
        // The class name is not collected, just the arguments.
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

// Identifier lists by program. An entry holds a weak reference to its program, which keeps the
// program's control block alive: a program at a reused address is never mistaken for an old
// one, and entries of dropped programs are swept as the table grows.
class IdentCache {
 public:
  // A miss walks the program with no lock held, so other threads can go on reading the cache. Two
  // threads may therefore build the list of one program at the same time; the later one replaces
  // the entry with an equal list, and the earlier list lives on with whoever holds it.
  std::shared_ptr<const IdentList> Get(const std::shared_ptr<const ast::Program>& program) {
    {
      std::shared_lock lock(mu_);
      if (auto hit = Find(program)) return hit;
    }
    auto idents = std::make_shared<const IdentList>(CollectIdents(*program));
    std::unique_lock lock(mu_);
    if (entries_.size() >= sweep_at_) Sweep();
    entries_[program.get()] = Entry{program, idents};
    return idents;
  }

 private:
  struct Entry {
    std::weak_ptr<const ast::Program> program;
    std::shared_ptr<const IdentList> idents;
  };

  // The caller must hold `mu_`, shared or exclusive. An entry whose program has gone counts as a
  // miss, even if a new program sits at the same address, and is then overwritten by the caller.
  std::shared_ptr<const IdentList> Find(const std::shared_ptr<const ast::Program>& program) const {
    const auto it = entries_.find(program.get());
    if (it == entries_.end()) return nullptr;
    const std::weak_ptr<const ast::Program>& held = it->second.program;
    // Neither side ordering before the other means that both share one control block. This works
    // on an expired weak pointer too, without locking it.
    const bool same = !held.owner_before(program) && !program.owner_before(held);
    return same ? it->second.idents : nullptr;
  }

  // Needs the exclusive lock. The next sweep waits until the table reaches twice the survivors, at
  // least 64: 100 left gives 200, 10 left gives 64. This spreads the cost of a full pass over many
  // insertions.
  void Sweep() {
    std::erase_if(entries_, [](const auto& e) { return e.second.program.expired(); });
    sweep_at_ = std::max<size_t>(64, entries_.size() * 2);
  }

  std::shared_mutex mu_;
  std::unordered_map<const ast::Program*, Entry> entries_;
  size_t sweep_at_ = 64;
};

}  // namespace

IdentList CollectIdents(const ast::Program& program) {
  IdentWalker walker;
  walker.Statements(program.statements);
  return walker.Take();
}

std::shared_ptr<const IdentList> ProgramIdents(const std::shared_ptr<const ast::Program>& program) {
  // One cache for all runs and threads; its first use constructs it, which the language makes
  // thread-safe.
  static IdentCache cache;
  return cache.Get(program);
}

base::Status CheckUses(const IdentList& idents, Provider* provider,
                       const std::function<bool(ast::Symbol)>& known) {
  if (!provider) return {};
  const GlobalTable& globals = provider->Globals();
  for (const ast::Ident* id : idents) {
    const std::string_view name = id->name.text();
    // The provider is asked last, since a factory module is built anew for each question. The name
    // `mode` passes without being loaded.
    if (name == "mode" || known(id->name) || globals.contains(name)) continue;
    if (provider->Module(name)) {
      // The first offending name ends the check. A name that the provider does not know either
      // passes here without an error.
      return Errorf(id->pos, "%q modulu yuklenmemis; dosyanin basina 'use %s' ekleyin", name, name);
    }
  }
  return {};
}

bool Interp::CheckUses(const ast::Program& program) {
  if (!provider_) return true;
  // The cache needs a shared pointer to tie an entry to its program's lifetime. Only the
  // interpreter's own program has one at hand; for another, known just by reference, the list is
  // collected afresh.
  const std::shared_ptr<const IdentList> idents =
      program_.get() == &program ? ProgramIdents(program_)
                                 : std::make_shared<const IdentList>(CollectIdents(program));
  const auto known = [this](ast::Symbol name) {
    return funcs_.contains(name) || js_blocks_.contains(name) || classes_.contains(name) ||
           imports_.contains(name) || modules_.contains(name);
  };
  // The qualification is needed because the member function of the same name hides the free one.
  if (base::Status st = runtime::CheckUses(*idents, provider_, known); !st.ok()) {
    return Fail(st.error());
  }
  return true;
}

}  // namespace tavik::runtime
