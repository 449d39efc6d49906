/*
 * Turns expression nodes into JavaScript source text, from the leaves up. Expr picks the
 * translation by node kind, and the methods it hands over to call back into it for their
 * subexpressions, so one refusal deep in a tree travels out through JSC_ASSIGN_OR_RETURN and no
 * partial text is kept. Conversions, truth tests and equality are emitted as calls on __tavik,
 * which leaves them to run time in the browser. Names depend on state shared with the rest of
 * Compiler: Variable looks in scopes_, Ident consults function_names_, and FuncLit adds a scope
 * before its body is translated.
 */
#include <cmath>
#include <string>
#include <utility>

#include "base/floattext.h"
#include "base/format.h"
#include "jscompile/compiler.h"
#include "jscompile/names.h"
#include "jscompile/quote.h"
#include "types/types.h"

namespace tavik::jscompile {
namespace {

// JavaScript has no literal for NaN or infinity, so these come out as the global names. The
// negative case is parenthesised to keep its minus sign apart from whatever text surrounds it.
std::string FloatLiteral(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "(-Infinity)" : "Infinity";
  return base::FloatText(v);
}

}  // namespace

std::string_view ExprTypeName(ast::ExprKind kind) {
  switch (kind) {
    case ast::ExprKind::IntLit:
      return "IntLit";
    case ast::ExprKind::FloatLit:
      return "FloatLit";
    case ast::ExprKind::StringLit:
      return "StringLit";
    case ast::ExprKind::BoolLit:
      return "BoolLit";
    case ast::ExprKind::NullLit:
      return "NullLit";
    case ast::ExprKind::HTMLLit:
      return "HTMLLit";
    case ast::ExprKind::TemplateLit:
      return "TemplateLit";
    case ast::ExprKind::ArrayLit:
      return "ArrayLit";
    case ast::ExprKind::ObjectLit:
      return "ObjectLit";
    case ast::ExprKind::Variable:
      return "Variable";
    case ast::ExprKind::Ident:
      return "Ident";
    case ast::ExprKind::Self:
      return "SelfExpr";
    case ast::ExprKind::Member:
      return "MemberExpr";
    case ast::ExprKind::Index:
      return "IndexExpr";
    case ast::ExprKind::Call:
      return "CallExpr";
    case ast::ExprKind::New:
      return "NewExpr";
    case ast::ExprKind::Prefix:
      return "PrefixExpr";
    case ast::ExprKind::Infix:
      return "InfixExpr";
    case ast::ExprKind::Cast:
      return "CastExpr";
    case ast::ExprKind::FuncLit:
      return "FuncLit";
    case ast::ExprKind::WithSubject:
      return "WithSubject";
  }
  // Reached only by a value outside the enumerators above; having no default label lets the
  // compiler warn when a new kind is not listed.
  return "Expression";
}

Text Compiler::Truthy(const ast::Expression& x) {
  JSC_ASSIGN_OR_RETURN(const std::string e, Expr(x));
  return "__tavik.truthy(" + e + ")";
}

// Joins the translations in source order with ", ". An empty list gives empty text, so a call
// without arguments becomes f() and an empty array [].
Text Compiler::ExprList(ast::List<const ast::Expression*> xs) {
  std::string out;
  for (const ast::Expression* x : xs) {
    JSC_ASSIGN_OR_RETURN(const std::string e, Expr(*x));
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

Text Compiler::Expr(const ast::Expression& x) {
  switch (x.kind) {
    case ast::ExprKind::IntLit:
      return std::to_string(static_cast<const ast::IntLit&>(x).value);
    case ast::ExprKind::FloatLit:
      return FloatLiteral(static_cast<const ast::FloatLit&>(x).value);
    case ast::ExprKind::StringLit:
      return Quote(static_cast<const ast::StringLit&>(x).value);
    case ast::ExprKind::BoolLit:
      return std::string(static_cast<const ast::BoolLit&>(x).value ? "true" : "false");
    case ast::ExprKind::NullLit:
      return std::string("null");
    case ast::ExprKind::HTMLLit:
      return "__tavik.raw(" + Quote(static_cast<const ast::HTMLLit&>(x).value) + ")";
    case ast::ExprKind::TemplateLit: {
      JSC_ASSIGN_OR_RETURN(const std::string parts,
                           ExprList(static_cast<const ast::TemplateLit&>(x).parts));
      return "__tavik.concat([" + parts + "])";
    }
    case ast::ExprKind::ArrayLit: {
      JSC_ASSIGN_OR_RETURN(const std::string items,
                           ExprList(static_cast<const ast::ArrayLit&>(x).elements));
      return "[" + items + "]";
    }
    case ast::ExprKind::ObjectLit:
      return ObjectLit(static_cast<const ast::ObjectLit&>(x));
    case ast::ExprKind::Variable:
      return Variable(static_cast<const ast::Variable&>(x));
    case ast::ExprKind::Ident:
      return Ident(static_cast<const ast::Ident&>(x).name);
    case ast::ExprKind::Member: {
      const auto& m = static_cast<const ast::MemberExpr&>(x);
      JSC_ASSIGN_OR_RETURN(const std::string obj, Expr(*m.x));
      return "__tavik.get(" + obj + ", " + Quote(m.name.text()) + ")";
    }
    case ast::ExprKind::Index: {
      const auto& ix = static_cast<const ast::IndexExpr&>(x);
      JSC_ASSIGN_OR_RETURN(const std::string obj, Expr(*ix.x));
      JSC_ASSIGN_OR_RETURN(const std::string index, Expr(*ix.index));
      return "__tavik.at(" + obj + ", " + index + ")";
    }
    case ast::ExprKind::Call:
      return Call(static_cast<const ast::CallExpr&>(x));
    case ast::ExprKind::Prefix:
      return Prefix(static_cast<const ast::PrefixExpr&>(x));
    case ast::ExprKind::Infix:
      return Infix(static_cast<const ast::InfixExpr&>(x));
    // The operand is translated before the type is looked at, so a refusal inside it is reported
    // ahead of one about the type.
    case ast::ExprKind::Cast: {
      const auto& c = static_cast<const ast::CastExpr&>(x);
      JSC_ASSIGN_OR_RETURN(std::string inner, Expr(*c.x));
      return Coerce(std::move(inner), *c.type, c.pos);
    }
    case ast::ExprKind::FuncLit:
      return FuncLit(static_cast<const ast::FuncLit&>(x));
    case ast::ExprKind::New:
      return Refuse(x.pos, base::Sprintf("'new %s' javascript blogunda kullanilamaz; siniflar "
                                         "sunucu tarafidir",
                                         static_cast<const ast::NewExpr&>(x).class_name.text()));
    case ast::ExprKind::WithSubject:
      return Refuse(x.pos, "'with' javascript blogunda kullanilamaz");
    // Of the kinds that ExprTypeName knows, only Self has no case above and ends here.
    default:
      return Refuse(x.pos,
                    base::Sprintf("bu ifade javascript'e cevrilemiyor: %s", ExprTypeName(x.kind)));
  }
}

// Keys are emitted quoted, so a key that is a JavaScript word needs no renaming and keeps its
// spelling at run time.
Text Compiler::ObjectLit(const ast::ObjectLit& x) {
  std::string out = "{";
  bool first = true;
  for (const ast::ObjectPair& pair : x.pairs) {
    JSC_ASSIGN_OR_RETURN(const std::string v, Expr(*pair.value));
    if (!first) out += ", ";
    out += Quote(pair.key.text()) + ": " + v;
    first = false;
  }
  return out + "}";
}

Text Compiler::Variable(const ast::Variable& x) {
  // Scopes come first, so a declared variable called doc hides the built-in one; only an
  // undeclared $doc falls through to the next line.
  if (const std::string* known = Lookup(x.name)) return *known;
  if (x.name.text() == "doc") return std::string("doc");
  return Refuse(x.pos, base::Sprintf("javascript blogunda tanimsiz degisken: $%s. Blok tarayicida "
                                     "calisir, sunucudaki degiskenler oraya tasinmaz; belge icin "
                                     "$%s kullanin",
                                     x.name.text(), "doc"));
}

std::string Compiler::Ident(ast::Symbol name) const {
  // The block's own functions take precedence over browser names. With a function json in the
  // block, json is emitted as json_; without one it stays json and means the browser's object.
  // Unknown names are not refused here, unlike in Variable.
  if (function_names_.contains(name)) return JsName(name.text());
  if (IsBrowserName(name.text())) return std::string(name.text());
  return JsName(name.text());
}

Text Compiler::Call(const ast::CallExpr& x) {
  std::string callee;
  // A member callee is handled before Expr can see it, since Expr would emit __tavik.get and the
  // call would lose its receiver. For a.b(1, 2) the object and the quoted name go to
  // __tavik.method, and its result is called with (1, 2).
  if (const auto* m = x.callee->As<ast::MemberExpr>()) {
    JSC_ASSIGN_OR_RETURN(const std::string obj, Expr(*m->x));
    callee = "__tavik.method(" + obj + ", " + Quote(m->name.text()) + ")";
  } else {
    // The braces around this branch are required, because the macro expands to several statements.
    JSC_ASSIGN_OR_RETURN(callee, Expr(*x.callee));
  }
  JSC_ASSIGN_OR_RETURN(const std::string args, ExprList(x.args));
  return callee + "(" + args + ")";
}

Text Compiler::Prefix(const ast::PrefixExpr& x) {
  JSC_ASSIGN_OR_RETURN(const std::string r, Expr(*x.right));
  // The helper call and parentheses keep nested signs apart: two minuses on x give
  // (-__tavik.number((-__tavik.number(x)))), never the decrement token "--".
  if (x.op == token::Kind::MINUS) return "(-__tavik.number(" + r + "))";
  if (x.op == token::Kind::NOT) return "(!__tavik.truthy(" + r + "))";
  return Refuse(x.pos, base::Sprintf("javascript blogunda desteklenmeyen tekli operator: %s",
                                     QuoteForMessage(x.OpText())));
}

Text Compiler::Infix(const ast::InfixExpr& x) {
  JSC_ASSIGN_OR_RETURN(const std::string l, Expr(*x.left));
  JSC_ASSIGN_OR_RETURN(const std::string r, Expr(*x.right));
  using token::Kind;
  switch (x.op) {
    case Kind::PLUS:
      return "__tavik.add(" + l + ", " + r + ")";
    case Kind::MINUS:
    case Kind::STAR:
    case Kind::SLASH:
    case Kind::PERCENT:
    case Kind::LT:
    case Kind::GT:
    case Kind::LT_EQ:
    case Kind::GT_EQ:
      // The operator's own text is copied into the output, so an operator may join this group only
      // if JavaScript spells it the same. The outer parentheses preserve the tree's grouping: (1 +
      // 2) * 3 becomes (__tavik.number(__tavik.add(1, 2)) * __tavik.number(3)).
      return "(__tavik.number(" + l + ") " + std::string(x.OpText()) + " __tavik.number(" + r +
             "))";
    case Kind::EQ:
      return "__tavik.eq(" + l + ", " + r + ")";
    case Kind::NOT_EQ:
      return "(!__tavik.eq(" + l + ", " + r + "))";
    case Kind::AND:
      // JavaScript's && still skips the right side when the left decides, but the result is the
      // helper's truth value, not an operand. The same holds for OR below.
      return "(__tavik.truthy(" + l + ") && __tavik.truthy(" + r + "))";
    case Kind::OR:
      return "(__tavik.truthy(" + l + ") || __tavik.truthy(" + r + "))";
    default:
      return Refuse(x.pos, base::Sprintf("javascript blogunda desteklenmeyen operator: %s",
                                         QuoteForMessage(x.OpText())));
  }
}

Text Compiler::FuncLit(const ast::FuncLit& x) {
  // Parameters are declared in this scope, on top of the enclosing ones, and it is popped on
  // refusals too.
  ScopeGuard scope(*this);
  // A loop outside the literal is not a loop of its body: JavaScript refuses such a break when it
  // parses the script, which would stop every function of the block.
  const int outer_loops = std::exchange(loop_depth_, 0);
  const DepthRestore restore(loop_depth_, outer_loops);
  std::string params;
  for (const ast::Param& p : x.decl->params) {
    JSC_ASSIGN_OR_RETURN(const std::string name, DeclareChecked(p.name, p.pos));
    if (!params.empty()) params += ", ";
    params += name;
  }
  // The parameters must be declared by now, or the body's uses of them would be refused as
  // undefined.
  JSC_ASSIGN_OR_RETURN(const std::string body, Block(x.decl->body, "  "));
  return "function (" + params + ") {\n" + body + "}";
}

Text Compiler::Coerce(std::string text, const ast::TypeRef& type, const token::Position& pos) {
  const std::optional<types::Kind> kind = types::Lookup(type.name);
  if (!kind) {
    return Refuse(pos, base::Sprintf("bilinmeyen tip: %s", QuoteForMessage(type.name)));
  }
  // The groups below are ranges over the numeric values of types::Kind, so inserting or reordering
  // enumerators there silently moves types between conversions. A value of 9 fails the first test
  // and becomes __tavik.float; 15 to 21 leave the text unconverted; 0 or 22 is refused.
  const auto k = static_cast<int>(*kind);
  if (k >= 1 && k <= 8) return "__tavik.int(" + text + ")";
  if (k >= 9 && k <= 10) return "__tavik.float(" + text + ")";
  if (k >= 11 && k <= 12) return "__tavik.text(" + text + ")";
  if (k >= 13 && k <= 14) return "__tavik.bool(" + text + ")";
  if (k >= 15 && k <= 21) return text;
  return Refuse(
      pos, base::Sprintf("%s tipi javascript blogunda kullanilamaz", QuoteForMessage(type.name)));
}

}  // namespace tavik::jscompile
