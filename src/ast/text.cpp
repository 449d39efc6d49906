// Canonical text of the tree: for inspection and tests only.
#include <string>
#include <string_view>
#include <utility>

#include "ast/ast.h"
#include "base/quote.h"

namespace tavik::ast {

namespace {

// Writes the canonical text in one pass. A block's statements are indented by four blanks per
// level, and so is every line inside them, literal line breaks of strings included: the same
// text as indenting each statement's lines, without re-copying nested blocks at every level.
class Writer {
 public:
  std::string out;

  // Text that may hold line breaks.
  void Text(std::string_view s) {
    // With indent_ at four blanks, "a\nb" gives "a", a line break, four blanks and "b". When s
    // ends in a line break, start equals s.size() at the end and the last append adds nothing.
    size_t start = 0;
    for (size_t nl = s.find('\n'); nl != std::string_view::npos; nl = s.find('\n', start)) {
      out.append(s, start, nl - start);
      NewLine();
      start = nl + 1;
    }
    out.append(s, start);
  }
  void Put(std::string_view s) { out += s; }
  void Put(char c) { out += c; }
  void NewLine() {
    out += '\n';
    out += indent_;
  }

  // Expects the output to stand at the start of a line that already carries the outer indentation,
  // so adding four blanks reaches the new level. The deeper indent_ serves the lines that the
  // statement breaks itself. It is cut back before NewLine, so whatever follows the block, such as
  // "end if", starts at the outer column. An empty block writes nothing.
  void Block(List<const Statement*> block) {
    for (const Statement* s : block) {
      out += "    ";
      indent_ += "    ";
      Stmt(s);
      indent_.resize(indent_.size() - 4);
      NewLine();
    }
  }

  template <class T, class F>
  void Join(List<T> items, F write) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      write(items[i]);
    }
  }

  void Exprs(List<const Expression*> list) {
    Join(list, [&](const Expression* e) { Expr(e); });
  }

  // A nullable type named T gives "T?". Most callers test for null first, because they would
  // otherwise leave a bare " as " behind.
  void Type(const TypeRef* t) {
    if (t == nullptr) return;
    Text(t->name);
    if (t->nullable) out += '?';
  }

  // Serves declarations, methods and function literals alike. It stops right after "end func"
  // without a line break, which the caller adds where it needs one.
  void Func(const FuncDecl& f) {
    Put("func ");
    Text(f.name.text());
    Put('(');
    Join(f.params, [&](const Param& p) {
      Put('$');
      Text(p.name.text());
      if (p.type != nullptr) {
        Put(" as ");
        Type(p.type);
      }
    });
    Put(')');
    if (f.return_type != nullptr) {
      Put(" as ");
      Type(f.return_type);
    }
    NewLine();
    Block(f.body);
    Put("end func");
  }

  // Takes one of three shapes: use_lib with names, use with a quoted path and perhaps an alias, or
  // use with names. The library flag is tested first, so a path set beside it is not shown.
  void Use(const UseStmt& u) {
    auto names = [&] { Join(u.modules, [&](Symbol m) { Text(m.text()); }); };
    if (u.library) {
      Put("use_lib ");
      names();
    } else if (!u.path.empty()) {
      Put("use ");
      base::AppendQuoted(out, u.path);
      if (!u.alias.empty()) {
        Put(" as ");
        Text(u.alias.text());
      }
    } else {
      Put("use ");
      names();
    }
  }

  void If(const IfStmt& s) {
    // Block leaves the output on a fresh line at this statement's column, which is why the next
    // "else if", "else" or "end if" needs no NewLine before it.
    for (size_t i = 0; i < s.clauses.size(); ++i) {
      Put(i == 0 ? "if " : "else if ");
      Expr(s.clauses[i].cond);
      Put(" then");
      NewLine();
      Block(s.clauses[i].body);
    }
    // The flag decides, not the block's length: an else with an empty body still shows its line,
    // so the two trees give different texts.
    if (s.has_else) {
      Put("else");
      NewLine();
      Block(s.else_body);
    }
    Put("end if");
  }

  void Switch(const SwitchStmt& s) {
    Put("switch ");
    Expr(s.subject);
    NewLine();
    for (const SwitchCase& c : s.cases) {
      // A non-null `in` expression wins over the value list, so a case shows one form or the
      // other. Case lines stand at the column of the switch itself, with their bodies one level
      // deeper.
      if (c.in != nullptr) {
        Put("case in ");
        Expr(c.in);
      } else {
        Put("case ");
        Exprs(c.values);
      }
      NewLine();
      Block(c.body);
    }
    if (s.has_default) {
      Put("default");
      NewLine();
      Block(s.default_body);
    }
    Put("end switch");
  }

  void Try(const TryStmt& s) {
    Put("try");
    NewLine();
    Block(s.body);
    if (s.has_catch) {
      // An empty name means that the catch binds no variable, and the parentheses go away with it.
      if (s.catch_var.empty()) {
        Put("catch");
      } else {
        Put("catch($");
        Text(s.catch_var.text());
        Put(')');
      }
      NewLine();
      Block(s.catch_body);
    }
    if (s.has_finally) {
      Put("finally");
      NewLine();
      Block(s.finally_body);
    }
    Put("end try");
  }

  void Class(const ClassDecl& c) {
    Put(ClassKindText(c.class_kind));
    Put(' ');
    Text(c.name.text());
    NewLine();
    for (const ClassField& f : c.fields) {
      // Fields get their four blanks by hand, as each takes one line and needs no change of
      // indent_.
      Put("    $");
      Text(f.name.text());
      if (f.type != nullptr) {
        Put(" as ");
        Type(f.type);
      }
      NewLine();
    }
    // Methods start at the column of the class line, one level left of the fields.
    for (const FuncDecl* m : c.methods) {
      Func(*m);
      NewLine();
    }
    Put("end class");
  }

  // A head line, a block and the end line.
  void Compound(std::string_view head, const Expression* x, List<const Statement*> body,
                std::string_view end) {
    Put(head);
    Expr(x);
    NewLine();
    Block(body);
    Put(end);
  }

  // Relies on `kind` naming the real type of the node, since the casts are unchecked. There is no
  // default branch: a kind without a case would write nothing. The text ends without a line break,
  // which Block or Program::String adds.
  void Stmt(const Statement* s) {
    switch (s->kind) {
      case StmtKind::Package:
        Put("package ");
        Text(static_cast<const PackageStmt*>(s)->name.text());
        return;
      case StmtKind::Use:
        return Use(*static_cast<const UseStmt*>(s));
      case StmtKind::VarDecl: {
        auto* d = static_cast<const VarDecl*>(s);
        Put('$');
        Text(d->name.text());
        if (d->type != nullptr) {
          Put(" as ");
          Type(d->type);
        }
        // The sign alone tells the two apart: a constant reads "$x *= 1" and a variable "$x = 1".
        Put(d->constant ? " *= " : " = ");
        return Expr(d->value);
      }
      case StmtKind::Assign: {
        auto* a = static_cast<const AssignStmt*>(s);
        Expr(a->target);
        Put(" = ");
        return Expr(a->value);
      }
      case StmtKind::Expression:
        return Expr(static_cast<const ExpressionStmt*>(s)->x);
      case StmtKind::If:
        return If(*static_cast<const IfStmt*>(s));
      case StmtKind::For: {
        auto* f = static_cast<const ForStmt*>(s);
        Put("for $");
        // The index comes first when there is one, as in "for $i, $v in $list".
        if (!f->index_var.empty()) {
          Text(f->index_var.text());
          Put(", $");
        }
        Text(f->var.text());
        Put(" in ");
        // The head is empty because the loop variables are already written; Compound goes on with
        // the iterable.
        return Compound("", f->iterable, f->body, "end for");
      }
      case StmtKind::While: {
        auto* w = static_cast<const WhileStmt*>(s);
        return Compound("while ", w->cond, w->body, "end while");
      }
      case StmtKind::With: {
        auto* w = static_cast<const WithStmt*>(s);
        return Compound("with ", w->subject, w->body, "end with");
      }
      case StmtKind::Switch:
        return Switch(*static_cast<const SwitchStmt*>(s));
      case StmtKind::Try:
        return Try(*static_cast<const TryStmt*>(s));
      case StmtKind::Return: {
        auto* r = static_cast<const ReturnStmt*>(s);
        // Tested here although Expr accepts null, so that a plain return has no blank at its end.
        if (r->value == nullptr) return Put("return");
        Put("return ");
        return Expr(r->value);
      }
      case StmtKind::Break:
        return Put("break");
      case StmtKind::Continue:
        return Put("continue");
      case StmtKind::FuncDecl:
        return Func(*static_cast<const FuncDecl*>(s));
      case StmtKind::ClassDecl:
        return Class(*static_cast<const ClassDecl*>(s));
      case StmtKind::JavaScriptDecl: {
        auto* j = static_cast<const JavaScriptDecl*>(s);
        Put("javascript ");
        Text(j->name.text());
        NewLine();
        for (const FuncDecl* f : j->funcs) {
          Func(*f);
          NewLine();
        }
        return Put("end javascript");
      }
    }
  }

  void Expr(const Expression* e) {
    // Absent operands add nothing, while the signs around them stay.
    if (e == nullptr) return;
    switch (e->kind) {
      case ExprKind::IntLit:
        return Put(static_cast<const IntLit*>(e)->raw);
      case ExprKind::FloatLit:
        return Put(static_cast<const FloatLit*>(e)->raw);
      case ExprKind::StringLit:
        Put('"');
        Text(static_cast<const StringLit*>(e)->value);
        return Put('"');
      case ExprKind::BoolLit:
        return Put(static_cast<const BoolLit*>(e)->value ? "true" : "false");
      case ExprKind::NullLit:
        return Put("null");
      case ExprKind::HTMLLit:
        Put('`');
        Text(static_cast<const HTMLLit*>(e)->value);
        return Put('`');
      case ExprKind::TemplateLit:
        // Parts follow each other with no separator, and string parts bring their own quotes: the
        // string hi and the variable x give "hi"$x.
        for (const Expression* p : static_cast<const TemplateLit*>(e)->parts) Expr(p);
        return;
      case ExprKind::ArrayLit:
        Put('[');
        Exprs(static_cast<const ArrayLit*>(e)->elements);
        return Put(']');
      case ExprKind::ObjectLit:
        Put('{');
        Join(static_cast<const ObjectLit*>(e)->pairs, [&](const ObjectPair& p) {
          Text(p.key.text());
          Put(": ");
          Expr(p.value);
        });
        return Put('}');
      case ExprKind::Variable:
        Put('$');
        return Text(static_cast<const Variable*>(e)->name.text());
      case ExprKind::Ident:
        return Text(static_cast<const Ident*>(e)->name.text());
      case ExprKind::Self:
        return Put("self");
      case ExprKind::Member: {
        auto* m = static_cast<const MemberExpr*>(e);
        Expr(m->x);
        Put('.');
        return Text(m->name.text());
      }
      case ExprKind::Index: {
        auto* i = static_cast<const IndexExpr*>(e);
        Expr(i->x);
        Put('[');
        Expr(i->index);
        return Put(']');
      }
      case ExprKind::Call: {
        auto* c = static_cast<const CallExpr*>(e);
        Expr(c->callee);
        Put('(');
        Exprs(c->args);
        return Put(')');
      }
      case ExprKind::New: {
        auto* n = static_cast<const NewExpr*>(e);
        Put("new ");
        Text(n->class_name.text());
        // Without arguments the parentheses are left out, giving "new Name".
        if (n->args.empty()) return;
        Put('(');
        Exprs(n->args);
        return Put(')');
      }
      case ExprKind::Prefix: {
        auto* p = static_cast<const PrefixExpr*>(e);
        // Prefix and infix expressions are always put in parentheses, so the text shows how the
        // tree nests without any precedence rules: a product as the right operand of a sum gives
        // "(1 + (2 * 3))".
        Put('(');
        Put(p->OpText());
        Expr(p->right);
        return Put(')');
      }
      case ExprKind::Infix: {
        auto* i = static_cast<const InfixExpr*>(e);
        Put('(');
        Expr(i->left);
        Put(' ');
        Put(i->OpText());
        Put(' ');
        Expr(i->right);
        return Put(')');
      }
      case ExprKind::Cast: {
        auto* c = static_cast<const CastExpr*>(e);
        // A cast adds no parentheses of its own. "(1 + 2) as T" casts the sum, while "(1 + 2 as
        // T)" casts the 2.
        Expr(c->x);
        Put(" as ");
        return Type(c->type);
      }
      case ExprKind::FuncLit: {
        auto* f = static_cast<const FuncLit*>(e);
        if (f->decl == nullptr) return Put("func()");
        // A literal is written in full, body included. Its inner lines use the indent_ of the
        // statement around it, so "end func" lines up with that statement.
        return Func(*f->decl);
      }
      case ExprKind::WithSubject:
        // The subject is implied and writes nothing, so a member of it reads ".name".
        return;
    }
  }

 private:
  // Holds the blanks of the current level. Block adds four and removes the same four, so it is
  // empty again after a top-level statement.
  std::string indent_;
};

}  // namespace

// Starts from a fresh Writer, so even a statement taken from deep inside a tree begins at column
// zero.
std::string Statement::String() const {
  Writer w;
  w.Stmt(this);
  // The move is spelled out because `out` is a member, and returning a member would copy it.
  return std::move(w.out);
}

std::string Expression::String() const {
  Writer w;
  w.Expr(this);
  return std::move(w.out);
}

std::string TypeRef::String() const { return TypeText(this); }

// Accepts null, for which the text is empty.
std::string TypeText(const TypeRef* t) {
  Writer w;
  w.Type(t);
  return std::move(w.out);
}

std::string_view ClassKindText(ClassKind k) {
  return k == ClassKind::Dynamic ? "dynamic class" : "static class";
}

// Uses and statements each end with a line break here, so the whole text does too, unlike that of
// a single statement. The package line is written even when the name is empty.
std::string Program::String() const {
  Writer w;
  w.Put("package ");
  w.Text(package.text());
  w.NewLine();
  for (const UseStmt* u : uses) {
    w.Use(*u);
    w.NewLine();
  }
  for (const Statement* s : statements) {
    w.Stmt(s);
    w.NewLine();
  }
  return std::move(w.out);
}

}  // namespace tavik::ast
