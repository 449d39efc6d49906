// Properties of whole trees: dense unique ids, every node kind reachable, shared use by threads.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ast/ast.h"
#include "parser/parser.h"

namespace tavik::parser {
namespace {

// Walks every statement and expression, recording ids and kinds.
class Walker {
 public:
  // A multiset keeps repeated ids, so a node numbered twice, or reached twice, shows up as a
  // difference in size from a plain set.
  std::multiset<uint32_t> ids;
  // Sets, because the test asks only how many different kinds were met.
  std::set<ast::StmtKind> stmt_kinds;
  std::set<ast::ExprKind> expr_kinds;

  void Block(ast::List<const ast::Statement*> list) {
    for (const ast::Statement* s : list) Stmt(s);
  }

  // Records the node before descending, so a parent is counted even when it has no children. The
  // switch has no default, which lets a compiler warn when a new statement kind is not handled
  // here.
  void Stmt(const ast::Statement* s) {
    ids.insert(s->id);
    stmt_kinds.insert(s->kind);
    switch (s->kind) {
      case ast::StmtKind::Package:
      case ast::StmtKind::Use:
      case ast::StmtKind::Break:
      case ast::StmtKind::Continue:
        return;
      case ast::StmtKind::VarDecl:
        // Passed on without a null check: a declaration in the walked program must have a value.
        return Expr(static_cast<const ast::VarDecl*>(s)->value);
      case ast::StmtKind::Assign: {
        auto* a = static_cast<const ast::AssignStmt*>(s);
        Expr(a->target);
        return Expr(a->value);
      }
      case ast::StmtKind::Expression:
        return Expr(static_cast<const ast::ExpressionStmt*>(s)->x);
      case ast::StmtKind::If: {
        auto* i = static_cast<const ast::IfStmt*>(s);
        for (const ast::IfClause& c : i->clauses) {
          Expr(c.cond);
          Block(c.body);
        }
        return Block(i->else_body);
      }
      case ast::StmtKind::For: {
        auto* f = static_cast<const ast::ForStmt*>(s);
        Expr(f->iterable);
        return Block(f->body);
      }
      case ast::StmtKind::While: {
        auto* w = static_cast<const ast::WhileStmt*>(s);
        Expr(w->cond);
        return Block(w->body);
      }
      case ast::StmtKind::With: {
        auto* w = static_cast<const ast::WithStmt*>(s);
        Expr(w->subject);
        return Block(w->body);
      }
      case ast::StmtKind::Switch: {
        auto* w = static_cast<const ast::SwitchStmt*>(s);
        Expr(w->subject);
        for (const ast::SwitchCase& c : w->cases) {
          // A case carries either a list of values or an `in` expression. The loop simply does
          // nothing for the second form, and `in` is null for the first.
          for (const ast::Expression* v : c.values) Expr(v);
          if (c.in != nullptr) Expr(c.in);
          Block(c.body);
        }
        return Block(w->default_body);
      }
      case ast::StmtKind::Try: {
        auto* t = static_cast<const ast::TryStmt*>(s);
        Block(t->body);
        Block(t->catch_body);
        return Block(t->finally_body);
      }
      case ast::StmtKind::Return:
        // A bare `return` has a null value, which Expr would dereference.
        if (auto* v = static_cast<const ast::ReturnStmt*>(s)->value) Expr(v);
        return;
      case ast::StmtKind::FuncDecl: {
        auto* f = static_cast<const ast::FuncDecl*>(s);
        for (const ast::Param& p : f->params) {
          if (p.default_value != nullptr) Expr(p.default_value);
        }
        return Block(f->body);
      }
      case ast::StmtKind::ClassDecl: {
        auto* c = static_cast<const ast::ClassDecl*>(s);
        for (const ast::ClassField& f : c->fields) {
          if (f.default_value != nullptr) Expr(f.default_value);
        }
        // Methods hang only on their class and not on the program's statement list, so they must
        // be visited from here to be counted.
        for (const ast::FuncDecl* m : c->methods) Stmt(m);
        return;
      }
      case ast::StmtKind::JavaScriptDecl:
        for (const ast::FuncDecl* f : static_cast<const ast::JavaScriptDecl*>(s)->funcs) Stmt(f);
        return;
    }
  }

  void Exprs(ast::List<const ast::Expression*> list) {
    for (const ast::Expression* e : list) Expr(e);
  }

  // The counterpart of Stmt for expressions. The two call each other, since statements hold
  // expressions and a function literal holds a declaration.
  void Expr(const ast::Expression* e) {
    ids.insert(e->id);
    expr_kinds.insert(e->kind);
    switch (e->kind) {
      case ast::ExprKind::TemplateLit:
        return Exprs(static_cast<const ast::TemplateLit*>(e)->parts);
      case ast::ExprKind::ArrayLit:
        return Exprs(static_cast<const ast::ArrayLit*>(e)->elements);
      case ast::ExprKind::ObjectLit:
        // Only the values are expressions with ids; the keys are not walked.
        for (const ast::ObjectPair& p : static_cast<const ast::ObjectLit*>(e)->pairs) {
          Expr(p.value);
        }
        return;
      case ast::ExprKind::Member:
        return Expr(static_cast<const ast::MemberExpr*>(e)->x);
      case ast::ExprKind::Index: {
        auto* i = static_cast<const ast::IndexExpr*>(e);
        Expr(i->x);
        return Expr(i->index);
      }
      case ast::ExprKind::Call: {
        auto* c = static_cast<const ast::CallExpr*>(e);
        Expr(c->callee);
        return Exprs(c->args);
      }
      case ast::ExprKind::New:
        return Exprs(static_cast<const ast::NewExpr*>(e)->args);
      case ast::ExprKind::Prefix:
        return Expr(static_cast<const ast::PrefixExpr*>(e)->right);
      case ast::ExprKind::Infix: {
        auto* i = static_cast<const ast::InfixExpr*>(e);
        Expr(i->left);
        return Expr(i->right);
      }
      case ast::ExprKind::Cast:
        return Expr(static_cast<const ast::CastExpr*>(e)->x);
      case ast::ExprKind::FuncLit:
        // A literal gives two nodes, itself and the function declaration inside it, and both are
        // recorded.
        return Stmt(static_cast<const ast::FuncLit*>(e)->decl);
      // Kinds without child expressions end here. A new kind that has children needs its own case,
      // or those children go unvisited and their ids are missed.
      default:
        return;
    }
  }
};

// One program with every statement and expression kind.
constexpr char kEveryKind[] = R"(package demo
use http
$n as int64 = 1 + 2.5 * -3
$s *= "a"
$t = `<p>`$s`</p>` + `<br>`
$o = {a: [true, false, null], b: new Box(1)}
$o.a[0] = self
with $o
    .b = not .a
end with
if $n > 1 then
    out($n as string)
else
    out(x)
end if
for $i, $x in $o.a
    if $x then
        continue
    end if
    break
end for
while false
end while
switch $n
case 1, 2
    out(1)
case in [3]
    out(3)
default
    out(0)
end switch
try
    risky()
catch ($e)
finally
end try
func f($a = 1)
    return func($b)
        return $a + $b
    end func
end func
class Box
    $v = 0
    func __construct($v)
        self.v = $v
    end func
end class
javascript ui
    func click()
    end func
end javascript
)";

// The parser hands out ids from a counter. Walking everything reachable must give no repeats, no
// id at or above the count, and hardly any gaps.
TEST(TreeTest, IdsAreDenseUniqueAndEveryKindIsBuilt) {
  ParseResult r = Parse("t.tavik", kEveryKind);
  // The message is built only on failure, so `errors[0]` exists whenever it is read.
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].Message();
  Walker w;
  // Uses are stored apart from the statements, so Block alone would miss their kind.
  for (const ast::UseStmt* u : r.program->uses) w.Stmt(u);
  w.Block(r.program->statements);

  EXPECT_EQ(w.stmt_kinds.size(), 16u);  // all but PackageStmt, which never enters a list
  EXPECT_EQ(w.expr_kinds.size(), 21u);
  // No id is used twice, and all are below the count (a few, such as the package statement's,
  // belong to no reachable node).
  EXPECT_EQ(w.ids.size(), std::set<uint32_t>(w.ids.begin(), w.ids.end()).size());
  // The multiset is sorted, so its last element is the largest id.
  EXPECT_LT(*w.ids.rbegin(), r.program->node_count);
  // Allows at most three ids without a reachable node: with a count of 100, at least 97 must have
  // been recorded.
  EXPECT_GE(w.ids.size() + 3, r.program->node_count);
}

// A variable, a bare name and a member all spelled `count`, taken from two separate parses, must
// share one symbol, so names can be compared across programs without their text.
TEST(TreeTest, NamesAreInterned) {
  ParseResult a = Parse("a.tavik", "package p\n$count = count\n");
  ParseResult b = Parse("b.tavik", "package q\n$x = $count.count\n");
  auto* decl = a.program->statements[0]->As<ast::AssignStmt>();
  auto* member = b.program->statements[0]->As<ast::AssignStmt>()->value->As<ast::MemberExpr>();
  const ast::Symbol var = decl->target->As<ast::Variable>()->name;
  EXPECT_EQ(var, decl->value->As<ast::Ident>()->name);
  EXPECT_EQ(var, member->name);
  EXPECT_EQ(var, member->x->As<ast::Variable>()->name);
  EXPECT_EQ(var.id(), ast::Symbol::Intern("count").id());
}

TEST(TreeTest, OneTreeIsReadByManyThreads) {
  ParseResult r = Parse("t.tavik", kEveryKind);
  // Rendered before the threads start, as the single-threaded reference.
  const std::string want = r.program->String();
  // One slot for each thread, sized up front, so the threads write to different elements and need
  // no lock.
  std::vector<std::string> got(4);
  {
    // A jthread joins in its destructor, so closing this scope guarantees that every slot is
    // written before the loop below reads it.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      // `i` is copied because the loop goes on changing it; the rest is captured by reference and
      // outlives the threads.
      threads.emplace_back([&, i] {
        // Parsing at the same time interns the same names concurrently.
        ParseResult own = Parse("t.tavik", kEveryKind);
        // The shared tree is rendered only if the thread's own parse matched. Otherwise the marker
        // makes the final comparison fail.
        got[i] = own.program->String() == want ? r.program->String() : "differs";
      });
    }
  }
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

TEST(TreeTest, ProgramOwnsItsText) {
  // Declared outside the scope so that it outlives both the source string and the parse result.
  std::shared_ptr<const ast::Program> p;
  {
    std::string src = "package p\n$s = \"a\\tb\"\n$h = `<i>`\n$n = name\n";
    p = Parse("t.tavik", src).program;
    // Overwrites the characters in place, so a view still pointing into the source would show up
    // as a run of x and not pass by luck.
    src.assign(src.size(), 'x');
  }
  // The source held the escape `\t`, while the printed string holds a real tab.
  EXPECT_EQ(p->String(), "package p\n$s = \"a\tb\"\n$h = `<i>`\n$n = name\n");
}

}  // namespace
}  // namespace tavik::parser
