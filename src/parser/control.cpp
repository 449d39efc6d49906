// Compound statements, functions and type references.
#include <algorithm>
#include <string>

#include "parser/parser_internal.h"
#include "types/types.h"

namespace tavik::parser {

using token::Kind;

namespace {

// The twenty writable type names in table order, for the unknown-type message.
const std::string& ValidTypeNames() {
  // Built once, on the first call. The loop steps through the enum by number, so the writable
  // kinds must stay contiguous from Int8 to Event.
  static const std::string names = [] {
    std::string s;
    for (int k = static_cast<int>(types::Kind::Int8); k <= static_cast<int>(types::Kind::Event);
         ++k) {
      if (!s.empty()) s += ", ";
      s += types::KindName(static_cast<types::Kind>(k));
    }
    return s;
  }();
  return names;
}

int MaxHeight(int a, int b) { return std::max(a, b); }

}  // namespace

// An `else if` chain becomes one flat clause list closed by a single `end if`. For `if $a then A
// else if $b then B else C end if` the loop runs twice, giving two clauses and C as the else body.
// A condition that fails to parse in any clause drops the whole statement, including the clauses
// already read.
const ast::Statement* Parser::ParseIf() {
  const token::Position pos = Cur().pos;
  const size_t mark = clauses_.Mark();
  int height = 0;
  ast::List<const ast::Statement*> else_body;
  bool has_else = false;
  while (true) {
    const Token kw = Advance();
    const ast::Expression* cond = ParseExpression(0);
    if (cond == nullptr) {
      clauses_.Drop(mark);
      Synchronize();
      return nullptr;
    }
    // A condition line that only lacks `then` loses nothing else.
    if (Expect(Kind::THEN) == nullptr) Synchronize();
    ast::IfClause clause;
    clause.pos = kw.pos;
    clause.cond = cond;
    clause.body = ParseBlock();
    height = MaxHeight(height, MaxHeight(cond->height, HeightOf(clause.body)));
    clauses_.Push(clause);
    if (!CurIs(Kind::ELSE)) break;
    Advance();
    // The chain goes on only if `if` directly follows `else`. With a line end between them,
    // ParseBlock reads a nested `if` that needs its own `end if`.
    if (CurIs(Kind::IF)) continue;
    has_else = true;
    else_body = ParseBlock();
    height = MaxHeight(height, HeightOf(else_body));
    break;
  }
  ExpectEnd(Kind::IF);
  auto clauses = clauses_.Take(mark, arena());
  return Make<ast::IfStmt>(pos, Above(height), clauses, else_body, has_else);
}

const ast::Statement* Parser::ParseSwitch() {
  const Token kw = Advance();
  const ast::Expression* subject = ParseExpression(0);
  if (subject == nullptr) {
    Synchronize();
    return nullptr;
  }
  EndStatement();
  const size_t mark = cases_.Mark();
  bool has_default = false;
  ast::List<const ast::Statement*> default_body;
  int height = subject->height;
  while (true) {
    SkipTerminators();
    const Token& t = Cur();
    if (t.kind == Kind::CASE) {
      // The misplaced case is reported but still parsed and kept, so its body is checked and the
      // rest of the switch stays in step.
      if (has_default) ErrorAt(t.pos, "'default' son dal olmalidir");
      if (!ParseSwitchCase()) {
        cases_.Drop(mark);
        return nullptr;
      }
      // ParseSwitchCase has just pushed its case, and Mark() is the current stack size, so this
      // index is that newest entry.
      const ast::SwitchCase& c = cases_.At(cases_.Mark() - 1);
      height = MaxHeight(
          height, MaxHeight(HeightOf(c.in), MaxHeight(HeightOf(c.values), HeightOf(c.body))));
    } else if (t.kind == Kind::DEFAULT) {
      const Token d = Advance();
      // A second `default` is read in full and its body replaces the first one. The height still
      // covers both.
      if (has_default) ErrorAt(d.pos, "'switch' icinde yalnizca bir 'default' olabilir");
      Accept(Kind::COLON);
      EndStatement();
      has_default = true;
      default_body = ParseBlock();
      height = MaxHeight(height, HeightOf(default_body));
    } else if (t.Is({Kind::END, Kind::EOF_})) {
      if (cases_.Size(mark) == 0 && !has_default) {
        ErrorAt(kw.pos, "'switch' en az bir 'case' istiyor");
      }
      ExpectEnd(Kind::SWITCH);
      break;
    } else {
      // Any other statement here abandons the whole switch. Its `end switch` is then left over, so
      // further errors follow for the stray `end` and for the `switch` after it, which starts a
      // statement without a subject.
      ErrorAt(t.pos, "'switch' icinde yalnizca 'case' ve 'default' bulunur, %s bulundu",
              Describe(t));
      cases_.Drop(mark);
      Synchronize();
      return nullptr;
    }
  }
  auto cases = cases_.Take(mark, arena());
  return Make<ast::SwitchStmt>(kw.pos, Above(height), subject, cases, has_default, default_body);
}

// Reads either `case in <expression>` or a comma-separated value list, so one of `in` and `values`
// stays unset. On failure it has already resynchronised and pushed nothing; the caller only drops
// the earlier cases and returns.
bool Parser::ParseSwitchCase() {
  const Token kw = Advance();
  ast::SwitchCase c;
  c.pos = kw.pos;
  if (Accept(Kind::IN)) {
    c.in = ParseExpression(0);
    if (c.in == nullptr) {
      Synchronize();
      return false;
    }
  } else {
    const size_t mark = exprs_.Mark();
    while (true) {
      const ast::Expression* v = ParseExpression(0);
      if (v == nullptr) {
        exprs_.Drop(mark);
        Synchronize();
        return false;
      }
      exprs_.Push(v);
      if (!Accept(Kind::COMMA)) break;
      SkipStructural();
    }
    c.values = TakeExprs(mark);
  }
  Accept(Kind::COLON);
  EndStatement();
  c.body = ParseBlock();
  // Pushed only after the body is parsed. A switch nested in the body has taken its own cases off
  // the stack by then, so the cases of this one stay adjacent.
  cases_.Push(c);
  return true;
}

const ast::Statement* Parser::ParseFor() {
  const Token kw = Advance();
  const Token* first = Expect(Kind::VAR);
  if (first == nullptr) {
    Synchronize();
    return nullptr;
  }
  ast::Symbol var = Intern(first->literal);
  ast::Symbol index_var;
  if (Accept(Kind::COMMA)) {
    const Token* second = Expect(Kind::VAR);
    if (second == nullptr) {
      Synchronize();
      return nullptr;
    }
    // With two names the first is the index: `for $i, $v in $xs` gives index_var i and var v. With
    // one name index_var stays default-constructed.
    index_var = var;
    var = Intern(second->literal);
  }
  if (Expect(Kind::IN) == nullptr) {
    Synchronize();
    return nullptr;
  }
  const ast::Expression* iterable = ParseExpression(0);
  if (iterable == nullptr) {
    Synchronize();
    return nullptr;
  }
  // Raised only around the body and after the last early return, so the count stays balanced when
  // the header fails.
  ++loop_depth_;
  auto body = ParseBlock();
  --loop_depth_;
  ExpectEnd(Kind::FOR);
  return Make<ast::ForStmt>(kw.pos, Above(MaxHeight(iterable->height, HeightOf(body))), var,
                            index_var, iterable, body);
}

const ast::Statement* Parser::ParseWhile() {
  const Token kw = Advance();
  const ast::Expression* cond = ParseExpression(0);
  if (cond == nullptr) {
    Synchronize();
    return nullptr;
  }
  Accept(Kind::THEN);
  ++loop_depth_;
  auto body = ParseBlock();
  --loop_depth_;
  ExpectEnd(Kind::WHILE);
  return Make<ast::WhileStmt>(kw.pos, Above(MaxHeight(cond->height, HeightOf(body))), cond, body);
}

// One `catch` at most is read, then one `finally`. A second `catch` is therefore met where `end
// try` is expected and is reported there. With neither branch the error is raised but the node is
// still built.
const ast::Statement* Parser::ParseTry() {
  const Token kw = Advance();
  Accept(Kind::COLON);
  auto body = ParseBlock();
  int height = HeightOf(body);

  bool has_catch = false;
  ast::Symbol catch_var;
  ast::List<const ast::Statement*> catch_body;
  if (CurIs(Kind::CATCH)) {
    Advance();
    has_catch = true;
    if (Accept(Kind::LPAREN)) {
      if (CurIs(Kind::VAR)) {
        catch_var = Intern(Advance().literal);
      } else {
        // The offending token is not consumed, so `catch (5)` gives a second error at the same
        // place when `)` is expected.
        ErrorAt(Cur().pos, "catch parametresi bir degisken olmalidir, %s bulundu", Describe(Cur()));
      }
      Expect(Kind::RPAREN);
    } else if (CurIs(Kind::VAR)) {
      catch_var = Intern(Advance().literal);
    }
    Accept(Kind::COLON);
    catch_body = ParseBlock();
    height = MaxHeight(height, HeightOf(catch_body));
  }

  bool has_finally = false;
  ast::List<const ast::Statement*> finally_body;
  if (CurIs(Kind::FINALLY)) {
    Advance();
    Accept(Kind::COLON);
    has_finally = true;
    finally_body = ParseBlock();
    height = MaxHeight(height, HeightOf(finally_body));
  }

  if (!has_catch && !has_finally) {
    ErrorAt(kw.pos, "try blogu en az bir 'catch' ya da 'finally' icermelidir");
  }
  ExpectEnd(Kind::TRY);
  return Make<ast::TryStmt>(kw.pos, Above(height), body, has_catch, catch_var, catch_body,
                            has_finally, finally_body);
}

const ast::Statement* Parser::ParseWith() {
  const Token kw = Advance();
  const ast::Expression* subject = ParseExpression(0);
  if (subject == nullptr) {
    Synchronize();
    return nullptr;
  }
  // The subject is parsed before this, so it still belongs to the enclosing `with`, if there is
  // one.
  ++with_depth_;
  auto body = ParseBlock();
  --with_depth_;
  ExpectEnd(Kind::WITH);
  return Make<ast::WithStmt>(kw.pos, Above(MaxHeight(subject->height, HeightOf(body))), subject,
                             body);
}

const ast::FuncDecl* Parser::ParseFuncDecl() {
  const Token kw = Advance();
  const Token* name = Expect(Kind::IDENT);
  if (name == nullptr) {
    Synchronize();
    return nullptr;
  }
  return ParseFuncRest(kw.pos, Intern(name->literal), false);
}

// A name after `func` is reported and stepped over, so the rest of the literal parses normally and
// the mistake costs one error.
const ast::Expression* Parser::ParseFuncLit() {
  const Token kw = Advance();
  if (CurIs(Kind::IDENT)) {
    ErrorAt(Cur().pos,
            "isimsiz fonksiyon ifadesinde ad olmaz: %q. Adli fonksiyon tanimlamak istiyorsaniz "
            "bunu bir deyim olarak yazin",
            Cur().literal);
    Advance();
  }
  const ast::FuncDecl* decl = ParseFuncRest(kw.pos, ast::Symbol(), true);
  if (decl == nullptr) return nullptr;
  return Make<ast::FuncLit>(kw.pos, Above(decl->height), decl);
}

const ast::FuncDecl* Parser::ParseFuncRest(const token::Position& pos, ast::Symbol name,
                                           bool literal) {
  if (Expect(Kind::LPAREN) == nullptr) {
    Synchronize();
    return nullptr;
  }
  // A default value may itself hold a function literal that pushes to params_. The mark keeps the
  // two lists apart, and each failure path must drop back to it.
  const size_t mark = params_.Mark();
  int height = 0;
  while (!Cur().Is({Kind::RPAREN, Kind::EOF_})) {
    const Token* var = Expect(Kind::VAR);
    if (var == nullptr) {
      params_.Drop(mark);
      Synchronize();
      return nullptr;
    }
    ast::Param p;
    p.pos = var->pos;
    p.name = Intern(var->literal);
    if (Accept(Kind::AS)) p.type = ParseTypeRef();
    if (Accept(Kind::ASSIGN)) p.default_value = ParseExpression(0);
    height = MaxHeight(height, HeightOf(p.default_value));
    params_.Push(p);
    // After a comma the loop condition is tested again, so a trailing comma as in `($a, )` is
    // accepted.
    if (!Accept(Kind::COMMA)) break;
  }
  if (Expect(Kind::RPAREN) == nullptr) {
    params_.Drop(mark);
    Synchronize();
    return nullptr;
  }
  auto params = params_.Take(mark, arena());
  const ast::TypeRef* return_type = Accept(Kind::AS) ? ParseTypeRef() : nullptr;
  ++func_depth_;
  auto body = ParseBlock();
  --func_depth_;
  if (literal) {
    // The literal goes on as part of its expression after `end func`.
    ExpectEndKeyword(Kind::FUNC);
  } else {
    ExpectEnd(Kind::FUNC);
  }
  height = MaxHeight(height, HeightOf(body));
  return Make<ast::FuncDecl>(pos, Above(height), name, params, return_type, body);
}

// The result is not null, even after an error. An unknown name is consumed along with its `?`, so
// `$x as int = 1` reports the type alone and the assignment still parses.
const ast::TypeRef* Parser::ParseTypeRef() {
  const Token t = Cur();
  ast::TypeRef ref;
  ref.pos = t.pos;
  if (t.kind == Kind::IDENT) {
    ref.name = t.literal;
  } else if (t.kind == Kind::NULL_) {
    ref.name = "null";
  } else {
    ErrorAt(t.pos, "tip adi bekleniyordu, %s bulundu", Describe(t));
    // The token stays unread for the caller, so `$x as 5 = 1` gives two errors at the `5`: a type
    // name is missing, and so is the `=` after it.
    ref.name = "any";
    ref.type = types::Type{types::Kind::Any, false};
    return arena().New<ast::TypeRef>(ref);
  }
  Advance();
  ref.nullable = Accept(Kind::QUESTION);
  if (std::optional<types::Kind> kind = types::Lookup(ref.name)) {
    ref.type = types::Type{*kind, ref.nullable};
  } else {
    ErrorAt(t.pos, "bilinmeyen tip: %q (gecerli tipler: %s)", ref.name, ValidTypeNames());
  }
  return arena().New<ast::TypeRef>(ref);
}

}  // namespace tavik::parser
