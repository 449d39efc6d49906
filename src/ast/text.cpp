// Canonical text of the tree: for inspection and tests only.
#include <string>
#include <string_view>

#include "ast/ast.h"
#include "base/quote.h"

namespace tavik::ast {

namespace {

void WriteExpr(std::string& out, const Expression* e);
void WriteStmt(std::string& out, const Statement* s);

template <class T, class F>
void Join(std::string& out, List<T> items, F write) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    write(items[i]);
  }
}

void WriteExprs(std::string& out, List<const Expression*> list) {
  Join(out, list, [&](const Expression* e) { WriteExpr(out, e); });
}

void WriteType(std::string& out, const TypeRef* t) {
  if (t == nullptr) return;
  out += t->name;
  if (t->nullable) out += '?';
}

// Every line of every statement, indented by four blanks and ended by a line break.
void WriteBlock(std::string& out, List<const Statement*> block) {
  std::string text;
  for (const Statement* s : block) {
    text.clear();
    WriteStmt(text, s);
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      out += "    ";
      out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
      out += '\n';
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
}

void WriteFunc(std::string& out, const FuncDecl& f) {
  out += "func ";
  out += f.name.text();
  out += '(';
  Join(out, f.params, [&](const Param& p) {
    out += '$';
    out += p.name.text();
    if (p.type != nullptr) {
      out += " as ";
      WriteType(out, p.type);
    }
  });
  out += ')';
  if (f.return_type != nullptr) {
    out += " as ";
    WriteType(out, f.return_type);
  }
  out += '\n';
  WriteBlock(out, f.body);
  out += "end func";
}

void WriteUse(std::string& out, const UseStmt& u) {
  auto names = [&] { Join(out, u.modules, [&](Symbol m) { out += m.text(); }); };
  if (u.library) {
    out += "use_lib ";
    names();
  } else if (!u.path.empty()) {
    out += "use ";
    base::AppendQuoted(out, u.path);
    if (!u.alias.empty()) {
      out += " as ";
      out += u.alias.text();
    }
  } else {
    out += "use ";
    names();
  }
}

void WriteIf(std::string& out, const IfStmt& s) {
  for (size_t i = 0; i < s.clauses.size(); ++i) {
    out += i == 0 ? "if " : "else if ";
    WriteExpr(out, s.clauses[i].cond);
    out += " then\n";
    WriteBlock(out, s.clauses[i].body);
  }
  if (s.has_else) {
    out += "else\n";
    WriteBlock(out, s.else_body);
  }
  out += "end if";
}

void WriteSwitch(std::string& out, const SwitchStmt& s) {
  out += "switch ";
  WriteExpr(out, s.subject);
  out += '\n';
  for (const SwitchCase& c : s.cases) {
    if (c.in != nullptr) {
      out += "case in ";
      WriteExpr(out, c.in);
    } else {
      out += "case ";
      WriteExprs(out, c.values);
    }
    out += '\n';
    WriteBlock(out, c.body);
  }
  if (s.has_default) {
    out += "default\n";
    WriteBlock(out, s.default_body);
  }
  out += "end switch";
}

void WriteTry(std::string& out, const TryStmt& s) {
  out += "try\n";
  WriteBlock(out, s.body);
  if (s.has_catch) {
    if (s.catch_var.empty()) {
      out += "catch\n";
    } else {
      out += "catch($";
      out += s.catch_var.text();
      out += ")\n";
    }
    WriteBlock(out, s.catch_body);
  }
  if (s.has_finally) {
    out += "finally\n";
    WriteBlock(out, s.finally_body);
  }
  out += "end try";
}

void WriteClass(std::string& out, const ClassDecl& c) {
  out += ClassKindText(c.class_kind);
  out += ' ';
  out += c.name.text();
  out += '\n';
  for (const ClassField& f : c.fields) {
    out += "    $";
    out += f.name.text();
    if (f.type != nullptr) {
      out += " as ";
      WriteType(out, f.type);
    }
    out += '\n';
  }
  for (const FuncDecl* m : c.methods) {
    WriteFunc(out, *m);
    out += '\n';
  }
  out += "end class";
}

void WriteStmt(std::string& out, const Statement* s) {
  switch (s->kind) {
    case StmtKind::Package:
      out += "package ";
      out += static_cast<const PackageStmt*>(s)->name.text();
      return;
    case StmtKind::Use:
      return WriteUse(out, *static_cast<const UseStmt*>(s));
    case StmtKind::VarDecl: {
      auto* d = static_cast<const VarDecl*>(s);
      out += '$';
      out += d->name.text();
      if (d->type != nullptr) {
        out += " as ";
        WriteType(out, d->type);
      }
      out += d->constant ? " *= " : " = ";
      WriteExpr(out, d->value);
      return;
    }
    case StmtKind::Assign: {
      auto* a = static_cast<const AssignStmt*>(s);
      WriteExpr(out, a->target);
      out += " = ";
      WriteExpr(out, a->value);
      return;
    }
    case StmtKind::Expression:
      return WriteExpr(out, static_cast<const ExpressionStmt*>(s)->x);
    case StmtKind::If:
      return WriteIf(out, *static_cast<const IfStmt*>(s));
    case StmtKind::For: {
      auto* f = static_cast<const ForStmt*>(s);
      out += "for $";
      if (!f->index_var.empty()) {
        out += f->index_var.text();
        out += ", $";
      }
      out += f->var.text();
      out += " in ";
      WriteExpr(out, f->iterable);
      out += '\n';
      WriteBlock(out, f->body);
      out += "end for";
      return;
    }
    case StmtKind::While: {
      auto* w = static_cast<const WhileStmt*>(s);
      out += "while ";
      WriteExpr(out, w->cond);
      out += '\n';
      WriteBlock(out, w->body);
      out += "end while";
      return;
    }
    case StmtKind::With: {
      auto* w = static_cast<const WithStmt*>(s);
      out += "with ";
      WriteExpr(out, w->subject);
      out += '\n';
      WriteBlock(out, w->body);
      out += "end with";
      return;
    }
    case StmtKind::Switch:
      return WriteSwitch(out, *static_cast<const SwitchStmt*>(s));
    case StmtKind::Try:
      return WriteTry(out, *static_cast<const TryStmt*>(s));
    case StmtKind::Return: {
      auto* r = static_cast<const ReturnStmt*>(s);
      if (r->value == nullptr) {
        out += "return";
      } else {
        out += "return ";
        WriteExpr(out, r->value);
      }
      return;
    }
    case StmtKind::Break:
      out += "break";
      return;
    case StmtKind::Continue:
      out += "continue";
      return;
    case StmtKind::FuncDecl:
      return WriteFunc(out, *static_cast<const FuncDecl*>(s));
    case StmtKind::ClassDecl:
      return WriteClass(out, *static_cast<const ClassDecl*>(s));
    case StmtKind::JavaScriptDecl: {
      auto* j = static_cast<const JavaScriptDecl*>(s);
      out += "javascript ";
      out += j->name.text();
      out += '\n';
      for (const FuncDecl* f : j->funcs) {
        WriteFunc(out, *f);
        out += '\n';
      }
      out += "end javascript";
      return;
    }
  }
}

void WriteExpr(std::string& out, const Expression* e) {
  if (e == nullptr) return;
  switch (e->kind) {
    case ExprKind::IntLit:
      out += static_cast<const IntLit*>(e)->raw;
      return;
    case ExprKind::FloatLit:
      out += static_cast<const FloatLit*>(e)->raw;
      return;
    case ExprKind::StringLit:
      out += '"';
      out += static_cast<const StringLit*>(e)->value;
      out += '"';
      return;
    case ExprKind::BoolLit:
      out += static_cast<const BoolLit*>(e)->value ? "true" : "false";
      return;
    case ExprKind::NullLit:
      out += "null";
      return;
    case ExprKind::HTMLLit:
      out += '`';
      out += static_cast<const HTMLLit*>(e)->value;
      out += '`';
      return;
    case ExprKind::TemplateLit:
      for (const Expression* p : static_cast<const TemplateLit*>(e)->parts) WriteExpr(out, p);
      return;
    case ExprKind::ArrayLit:
      out += '[';
      WriteExprs(out, static_cast<const ArrayLit*>(e)->elements);
      out += ']';
      return;
    case ExprKind::ObjectLit:
      out += '{';
      Join(out, static_cast<const ObjectLit*>(e)->pairs, [&](const ObjectPair& p) {
        out += p.key.text();
        out += ": ";
        WriteExpr(out, p.value);
      });
      out += '}';
      return;
    case ExprKind::Variable:
      out += '$';
      out += static_cast<const Variable*>(e)->name.text();
      return;
    case ExprKind::Ident:
      out += static_cast<const Ident*>(e)->name.text();
      return;
    case ExprKind::Self:
      out += "self";
      return;
    case ExprKind::Member: {
      auto* m = static_cast<const MemberExpr*>(e);
      WriteExpr(out, m->x);
      out += '.';
      out += m->name.text();
      return;
    }
    case ExprKind::Index: {
      auto* i = static_cast<const IndexExpr*>(e);
      WriteExpr(out, i->x);
      out += '[';
      WriteExpr(out, i->index);
      out += ']';
      return;
    }
    case ExprKind::Call: {
      auto* c = static_cast<const CallExpr*>(e);
      WriteExpr(out, c->callee);
      out += '(';
      WriteExprs(out, c->args);
      out += ')';
      return;
    }
    case ExprKind::New: {
      auto* n = static_cast<const NewExpr*>(e);
      out += "new ";
      out += n->class_name.text();
      if (!n->args.empty()) {
        out += '(';
        WriteExprs(out, n->args);
        out += ')';
      }
      return;
    }
    case ExprKind::Prefix: {
      auto* p = static_cast<const PrefixExpr*>(e);
      out += '(';
      out += p->OpText();
      WriteExpr(out, p->right);
      out += ')';
      return;
    }
    case ExprKind::Infix: {
      auto* i = static_cast<const InfixExpr*>(e);
      out += '(';
      WriteExpr(out, i->left);
      out += ' ';
      out += i->OpText();
      out += ' ';
      WriteExpr(out, i->right);
      out += ')';
      return;
    }
    case ExprKind::Cast: {
      auto* c = static_cast<const CastExpr*>(e);
      WriteExpr(out, c->x);
      out += " as ";
      WriteType(out, c->type);
      return;
    }
    case ExprKind::FuncLit: {
      auto* f = static_cast<const FuncLit*>(e);
      if (f->decl == nullptr) {
        out += "func()";
      } else {
        WriteFunc(out, *f->decl);
      }
      return;
    }
    case ExprKind::WithSubject:
      return;
  }
}

}  // namespace

std::string Statement::String() const {
  std::string out;
  WriteStmt(out, this);
  return out;
}

std::string Expression::String() const {
  std::string out;
  WriteExpr(out, this);
  return out;
}

std::string TypeRef::String() const {
  std::string out;
  WriteType(out, this);
  return out;
}

std::string TypeText(const TypeRef* t) {
  std::string out;
  WriteType(out, t);
  return out;
}

std::string_view ClassKindText(ClassKind k) {
  return k == ClassKind::Dynamic ? "dynamic class" : "static class";
}

std::string Program::String() const {
  std::string out = "package ";
  out += package.text();
  out += '\n';
  for (const UseStmt* u : uses) {
    WriteUse(out, *u);
    out += '\n';
  }
  for (const Statement* s : statements) {
    WriteStmt(out, s);
    out += '\n';
  }
  return out;
}

}  // namespace tavik::ast
