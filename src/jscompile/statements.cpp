/*
 * Turns a block's statement trees into JavaScript source text. Statement dispatches on the node
 * kind, and the methods for compound statements come back to it through Block or ScopedBlock, with
 * a deeper indent. A part that is refused ends the translation of everything around it, as the
 * error is handed up instead of text. The methods share the compiler's scopes, which decide
 * between declaring and assigning a name, and its loop and switch depths; guards hold both for the
 * extent of a body.
 */
#include <string>

#include "base/format.h"
#include "jscompile/compiler.h"
#include "jscompile/names.h"
#include "jscompile/quote.h"

namespace tavik::jscompile {
namespace {

std::string Plus2(std::string_view indent) { return std::string(indent) + "  "; }

// How a statement without a translation is named in its refusal.
std::string_view StatementLabel(const ast::Statement& s) {
  switch (s.kind) {
    case ast::StmtKind::Use:
      return "'use' (moduller sunucu tarafidir)";
    case ast::StmtKind::Package:
      return "'package'";
    case ast::StmtKind::ClassDecl:
      return "ClassDecl";
    case ast::StmtKind::JavaScriptDecl:
      return "JavaScriptDecl";
    default:
      return "Statement";
  }
}

}  // namespace

// Opens no scope of its own, so For and Try can declare their variable first and have the body
// share its scope.
Text Compiler::Block(ast::List<const ast::Statement*> statements, std::string_view indent) {
  std::string out;
  for (const ast::Statement* s : statements) {
    JSC_ASSIGN_OR_RETURN(const std::string text, Statement(*s, indent));
    out += text;
  }
  return out;
}

// The guard lives until Block has returned, so names declared in this body are gone for the next
// one, such as an else after its if.
Text Compiler::ScopedBlock(ast::List<const ast::Statement*> statements, std::string_view indent) {
  ScopeGuard scope(*this);
  return Block(statements, indent);
}

Text Compiler::Statement(const ast::Statement& s, std::string_view indent) {
  const std::string I(indent);
  switch (s.kind) {
    case ast::StmtKind::VarDecl:
      return VarDecl(static_cast<const ast::VarDecl&>(s), indent);
    case ast::StmtKind::Assign:
      return Assign(static_cast<const ast::AssignStmt&>(s), indent);
    case ast::StmtKind::If:
      return If(static_cast<const ast::IfStmt&>(s), indent);
    case ast::StmtKind::While:
      return While(static_cast<const ast::WhileStmt&>(s), indent);
    case ast::StmtKind::For:
      return For(static_cast<const ast::ForStmt&>(s), indent);
    case ast::StmtKind::Switch:
      return Switch(static_cast<const ast::SwitchStmt&>(s), indent);
    case ast::StmtKind::Try:
      return Try(static_cast<const ast::TryStmt&>(s), indent);
    case ast::StmtKind::Return: {
      const auto& r = static_cast<const ast::ReturnStmt&>(s);
      if (r.value == nullptr) return I + "return;\n";
      JSC_ASSIGN_OR_RETURN(const std::string v, Expr(*r.value));
      return I + "return " + v + ";\n";
    }
    case ast::StmtKind::Break:
      // Switches do not count here: they are emitted as if chains, so a break inside a case of a
      // switch in a loop leaves the loop.
      if (loop_depth_ > 0) return I + "break;\n";
      return Refuse(s.pos, "'break' yalnizca dongu icinde kullanilabilir");
    case ast::StmtKind::Continue:
      if (loop_depth_ > 0) return I + "continue;\n";
      return Refuse(s.pos, "'continue' yalnizca dongu icinde kullanilabilir");
    case ast::StmtKind::Expression: {
      JSC_ASSIGN_OR_RETURN(const std::string x,
                           Expr(*static_cast<const ast::ExpressionStmt&>(s).x));
      return I + x + ";\n";
    }
    case ast::StmtKind::With:
      return Refuse(s.pos,
                    "'with' javascript blogunda kullanilamaz; zincirleme yerine cagrilar tek tek "
                    "yazilir");
    case ast::StmtKind::FuncDecl:
      return Refuse(
          s.pos, base::Sprintf("javascript blogunda ic ice fonksiyon tanimlanamaz: %s "
                               "blogun en ust seviyesine alinmalidir",
                               QuoteForMessage(static_cast<const ast::FuncDecl&>(s).name.text())));
    default:
      return Refuse(s.pos,
                    base::Sprintf("bu deyim javascript'e cevrilemiyor: %s", StatementLabel(s)));
  }
}

Text Compiler::VarDecl(const ast::VarDecl& s, std::string_view indent) {
  // The value is translated before the name is declared, so the new binding does not yet exist
  // while its own initialiser is compiled.
  JSC_ASSIGN_OR_RETURN(std::string v, Expr(*s.value));
  if (s.type != nullptr) {
    JSC_ASSIGN_OR_RETURN(v, Coerce(std::move(v), *s.type, s.pos));
  }
  // A second let of one name in one block (or of a parameter's name in the function's body)
  // makes the browser refuse the whole script, so a re-declaration assigns the binding that is
  // already there.
  if (const std::string* bound = BoundInBlock(s.name); bound && s.name.text() != "doc") {
    return std::string(indent) + *bound + " = " + v + ";\n";
  }
  JSC_ASSIGN_OR_RETURN(const std::string n, DeclareChecked(s.name, s.pos));
  return std::string(indent) + (s.constant ? "const " : "let ") + n + " = " + v + ";\n";
}

Text Compiler::Assign(const ast::AssignStmt& s, std::string_view indent) {
  const std::string I(indent);
  JSC_ASSIGN_OR_RETURN(const std::string v, Expr(*s.value));
  const ast::Expression& target = *s.target;
  switch (target.kind) {
    case ast::ExprKind::Variable: {
      const ast::Symbol name = static_cast<const ast::Variable&>(target).name;
      // A name that Lookup finds is assigned; an unknown one is declared where it is first
      // assigned. So `total` set to 1 and then 2 in one block gives "let total = 1;" and "total =
      // 2;".
      if (const std::string* known = Lookup(name)) return I + *known + " = " + v + ";\n";
      if (name.text() == "doc") {
        return Refuse(s.pos, base::Sprintf("$%s belgeyi gosterir, uzerine yazilamaz", "doc"));
      }
      return I + "let " + Declare(name) + " = " + v + ";\n";
    }
    case ast::ExprKind::Member: {
      const auto& m = static_cast<const ast::MemberExpr&>(target);
      JSC_ASSIGN_OR_RETURN(const std::string x, Expr(*m.x));
      // The member name becomes a string literal, so members and indexes go through the same
      // runtime call: setting `name` on x to 1 gives __tavik.set(x, "name", 1).
      return I + "__tavik.set(" + x + ", " + Quote(m.name.text()) + ", " + v + ");\n";
    }
    case ast::ExprKind::Index: {
      const auto& ix = static_cast<const ast::IndexExpr&>(target);
      JSC_ASSIGN_OR_RETURN(const std::string x, Expr(*ix.x));
      JSC_ASSIGN_OR_RETURN(const std::string i, Expr(*ix.index));
      return I + "__tavik.set(" + x + ", " + i + ", " + v + ");\n";
    }
    default:
      // Any other target would be a syntax error that stops the whole block in the browser.
      return Refuse(target.pos, base::Sprintf("bu ifade javascript'e cevrilemiyor: %s",
                                              ExprTypeName(target.kind)));
  }
}

Text Compiler::If(const ast::IfStmt& s, std::string_view indent) {
  const std::string I(indent);
  std::string out;
  bool first = true;
  for (const ast::IfClause& clause : s.clauses) {
    JSC_ASSIGN_OR_RETURN(const std::string c, Truthy(*clause.cond));
    JSC_ASSIGN_OR_RETURN(const std::string b, ScopedBlock(clause.body, Plus2(indent)));
    // Each clause writes the brace that closes the one before it; the last brace comes from the
    // return below.
    out += I + (first ? "if (" : "} else if (") + c + ") {\n" + b;
    first = false;
  }
  if (s.has_else) {
    JSC_ASSIGN_OR_RETURN(const std::string b, ScopedBlock(s.else_body, Plus2(indent)));
    out += I + "} else {\n" + b;
  }
  return out + I + "}\n";
}

Text Compiler::While(const ast::WhileStmt& s, std::string_view indent) {
  JSC_ASSIGN_OR_RETURN(const std::string c, Truthy(*s.cond));
  DepthGuard loop(loop_depth_);
  JSC_ASSIGN_OR_RETURN(const std::string b, ScopedBlock(s.body, Plus2(indent)));
  const std::string I(indent);
  return I + "while (" + c + ") {\n" + b + I + "}\n";
}

Text Compiler::For(const ast::ForStmt& s, std::string_view indent) {
  const std::string I(indent);
  // The iterable is translated outside the new scope, so a name in it is not resolved to the
  // loop's own variables.
  JSC_ASSIGN_OR_RETURN(const std::string it, Expr(*s.iterable));
  ScopeGuard scope(*this);
  JSC_ASSIGN_OR_RETURN(const std::string v, DeclareChecked(s.var, s.pos, Binds::kInHead));
  const std::string k = s.index_var.empty() ? std::string() : Declare(s.index_var, Binds::kInHead);
  DepthGuard loop(loop_depth_);
  JSC_ASSIGN_OR_RETURN(const std::string b, Block(s.body, Plus2(indent)));
  if (!s.index_var.empty()) {
    return I + "for (const [" + k + ", " + v + "] of __tavik.entries(" + it + ")) {\n" + b + I +
           "}\n";
  }
  return I + "for (const " + v + " of __tavik.iter(" + it + ")) {\n" + b + I + "}\n";
}

Text Compiler::Switch(const ast::SwitchStmt& s, std::string_view indent) {
  const std::string I(indent);
  const std::string I2 = Plus2(indent);
  const std::string I4 = Plus2(I2);
  JSC_ASSIGN_OR_RETURN(const std::string subject, Expr(*s.subject));
  DepthGuard depth(switch_depth_);
  const std::string name = "__sw" + std::to_string(switch_depth_);
  // The subject is held in a constant so that it is evaluated once, however many cases compare
  // with it. The outer braces keep that constant local, so two switches in a row can use the same
  // name.
  std::string out = I + "{\n" + I2 + "const " + name + " = " + subject + ";\n";
  bool first = true;
  for (const ast::SwitchCase& c : s.cases) {
    JSC_ASSIGN_OR_RETURN(const std::string cond, SwitchCondition(c, name));
    JSC_ASSIGN_OR_RETURN(const std::string b, ScopedBlock(c.body, I4));
    out += I2 + (first ? "if (" : "} else if (") + cond + ") {\n" + b;
    first = false;
  }
  if (s.has_default) {
    JSC_ASSIGN_OR_RETURN(const std::string b, ScopedBlock(s.default_body, I4));
    // With no case before it the default has no if to attach to, so it becomes "if (true)"; the
    // brace handling below then stays the same.
    out += I2 + (first ? "if (true) {\n" : "} else {\n") + b;
    first = false;
  }
  // If `first` is still true there was neither case nor default: no inner brace is open, and what
  // remains is the evaluation of the subject.
  if (!first) out += I2 + "}\n";
  return out + I + "}\n";
}

Text Compiler::SwitchCondition(const ast::SwitchCase& c, std::string_view name) {
  if (c.in != nullptr) {
    JSC_ASSIGN_OR_RETURN(const std::string list, Expr(*c.in));
    return "__tavik.includes(" + list + ", " + std::string(name) + ")";
  }
  std::string out;
  // Values are joined with ||, so later ones are not evaluated after a match: 1 and 2 against
  // __sw1 give __tavik.eq(__sw1, 1) || __tavik.eq(__sw1, 2).
  for (const ast::Expression* value : c.values) {
    JSC_ASSIGN_OR_RETURN(const std::string v, Expr(*value));
    if (!out.empty()) out += " || ";
    out += "__tavik.eq(" + std::string(name) + ", " + v + ")";
  }
  return out;
}

Text Compiler::Try(const ast::TryStmt& s, std::string_view indent) {
  const std::string I(indent);
  JSC_ASSIGN_OR_RETURN(const std::string body, ScopedBlock(s.body, Plus2(indent)));
  std::string out = I + "try {\n" + body;
  if (s.has_catch) {
    std::string c;
    std::string var;
    {
      // This scope ends before the finally body is translated, so the catch variable is not
      // visible there.
      ScopeGuard scope(*this);
      if (!s.catch_var.empty()) var = Declare(s.catch_var);
      JSC_ASSIGN_OR_RETURN(c, Block(s.catch_body, Plus2(indent)));
    }
    out += I + "} catch (__err) {\n";
    // The raw exception stays under __err; the script's variable gets what the runtime makes of
    // it, and must stand before the body that uses it.
    if (!var.empty()) out += I + "  const " + var + " = __tavik.error(__err);\n";
    out += c;
  }
  // JavaScript rejects a try with neither catch nor finally, so one that has no catch gets a
  // finally block in any case.
  if (s.has_finally || !s.has_catch) {
    JSC_ASSIGN_OR_RETURN(const std::string f, ScopedBlock(s.finally_body, Plus2(indent)));
    out += I + "} finally {\n" + f;
  }
  return out + I + "}\n";
}

}  // namespace tavik::jscompile
