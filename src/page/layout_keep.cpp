#include "page/layout_keep.h"

#include <unordered_set>

#include "ast/expr.h"
#include "ast/stmt.h"

namespace tavik::page {

namespace {

using ast::Expression;
using ast::ExprKind;
using ast::Statement;
using ast::StmtKind;
using ast::Symbol;

// Walks a layout's top level in order, knowing which variables it has set so far.
class Walk {
 public:
  // A value that is the same on every run: literals, raw(), html_document.types, members and
  // operators of such values, variables set above, and add or prepend on them.
  bool Fixed(const Expression* e) const {
    switch (e->kind) {
      case ExprKind::IntLit:
      case ExprKind::FloatLit:
      case ExprKind::StringLit:
      case ExprKind::BoolLit:
      case ExprKind::NullLit:
      case ExprKind::HTMLLit:
        return true;
      case ExprKind::TemplateLit:
        return All(static_cast<const ast::TemplateLit*>(e)->parts);
      case ExprKind::ArrayLit:
        return All(static_cast<const ast::ArrayLit*>(e)->elements);
      case ExprKind::ObjectLit:
        for (const ast::ObjectPair& p : static_cast<const ast::ObjectLit*>(e)->pairs) {
          if (!Fixed(p.value)) return false;
        }
        return true;
      case ExprKind::Variable:
        return set_.contains(static_cast<const ast::Variable*>(e)->name);
      case ExprKind::Ident:
        // Alone, only the module (html_document.types, .escape): `mode` and the library's
        // other names are not fixed, and a call is looked at as a whole below.
        return static_cast<const ast::Ident*>(e)->name == html_document_;
      case ExprKind::Member:
        return Fixed(static_cast<const ast::MemberExpr*>(e)->x);
      case ExprKind::Index: {
        const auto* ix = static_cast<const ast::IndexExpr*>(e);
        return Fixed(ix->x) && Fixed(ix->index);
      }
      case ExprKind::Infix: {
        const auto* in = static_cast<const ast::InfixExpr*>(e);
        return Fixed(in->left) && Fixed(in->right);
      }
      case ExprKind::Prefix:
        return Fixed(static_cast<const ast::PrefixExpr*>(e)->right);
      case ExprKind::New: {
        const auto* n = static_cast<const ast::NewExpr*>(e);
        return n->ns.empty() && n->class_name == html_document_ && All(n->args);
      }
      case ExprKind::Call: {
        const auto* c = static_cast<const ast::CallExpr*>(e);
        if (!All(c->args)) return false;
        if (const auto* name = c->callee->As<ast::Ident>()) return name->name == raw_;
        // A section's (or an array's) add and prepend; no other method, since some read
        // files or the clock.
        if (const auto* m = c->callee->As<ast::MemberExpr>()) {
          return (m->name == add_ || m->name == prepend_) && Fixed(m->x);
        }
        return false;
      }
      default:
        return false;
    }
  }

  bool Statement(const ast::Statement* s) {
    if (const auto* a = s->As<ast::AssignStmt>()) {
      if (!Fixed(a->value)) return false;
      if (const auto* v = a->target->As<ast::Variable>()) {
        set_.insert(v->name);
        return true;
      }
      if (const auto* m = a->target->As<ast::MemberExpr>()) return Fixed(m->x);
      if (const auto* ix = a->target->As<ast::IndexExpr>()) return Fixed(ix->x) && Fixed(ix->index);
      return false;
    }
    if (const auto* x = s->As<ast::ExpressionStmt>()) return Fixed(x->x);
    return false;
  }

 private:
  bool All(ast::List<const Expression*> list) const {
    for (const Expression* e : list) {
      if (!Fixed(e)) return false;
    }
    return true;
  }

  const Symbol html_document_ = Symbol::Intern("html_document");
  const Symbol raw_ = Symbol::Intern("raw");
  const Symbol add_ = Symbol::Intern("add");
  const Symbol prepend_ = Symbol::Intern("prepend");
  std::unordered_set<Symbol> set_;
};

constexpr ast::MemoSlot<KeptLayout> kKeptLayout{"kept layout"};

}  // namespace

bool LayoutDependsOnNothing(const ast::Program& program) {
  const Symbol html_document = Symbol::Intern("html_document");
  for (const ast::UseStmt* use : program.uses) {
    if (use->library || !use->path.empty()) return false;
    for (Symbol m : use->modules) {
      if (m != html_document) return false;
    }
  }
  if (!program.functions.empty()) return false;
  Walk walk;
  for (const ast::Statement* s : program.statements) {
    if (!walk.Statement(s)) return false;
  }
  return true;
}

const JoinedPage* KeptLayout::Keep(JoinedPage page) const {
  std::lock_guard lock(mu_);
  if (!owned_) {
    owned_ = std::make_unique<const JoinedPage>(std::move(page));
    page_.store(owned_.get(), std::memory_order_release);
  }
  return owned_.get();
}

const KeptLayout& KeptLayout::Of(const ast::Program& program) {
  return program.Memo(kKeptLayout, nullptr,
                      [&] { return KeptLayout(LayoutDependsOnNothing(program)); });
}

}  // namespace tavik::page
