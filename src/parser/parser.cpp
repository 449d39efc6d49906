/*
 * Turns one source text into a Program plus one list of errors, and holds the token, recovery and
 * simple statement parts of the Parser. Parse scans the whole text first; ParseProgram then reads
 * the package line, the uses and the statements in that order, moving one shared cursor, pos_. A
 * statement parser ends with EndStatement when it succeeds; when it fails it reports, skips ahead
 * with Synchronize and gives null, and the loop that called it uses Recover to be sure of
 * progress. Lists are collected on scratch stacks and copied to the Program's arena when complete.
 * Blocks and expressions draw on the same nesting count.
 */
#include "parser/parser.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "parser/parser_internal.h"
#include "scanner/scanner.h"

namespace tavik::parser {

using token::Kind;

std::string Error::Text() const { return base::Sprintf("%s: %s", pos.String(), msg); }

namespace {

base::Error ToValue(token::Position pos, std::string msg) {
  auto detail = std::make_shared<Error>();
  detail->pos = pos;
  detail->msg = std::move(msg);
  // Built before the return because `detail` is moved in that call, and the order in which
  // arguments are evaluated is not fixed.
  std::string text = detail->Text();
  return base::Error(std::move(text), std::move(detail));
}

}  // namespace

ParseResult Parse(std::string_view file, std::string_view src) {
  // The Program gets its own copy of the text and the scanner reads that copy, so literals that
  // point into it do not depend on the caller's buffer.
  auto program = std::make_shared<ast::Program>(file, std::string(src));
  scanner::Tokens scanned = scanner::Tokenize(file, program->source());
  Parser parser(file, scanned.tokens, *program);
  parser.ParseProgram();
  // Nodes keep literal texts, so the scanner's storage for them has to move into the Program;
  // otherwise it would end with `scanned` when this function returns.
  program->KeepLiterals(std::move(scanned.storage));

  ParseResult result;
  result.errors.reserve(scanned.errors.size() + parser.errors().size());
  for (const scanner::Error& e : scanned.errors) result.errors.push_back(ToValue(e.pos, e.msg));
  for (const Error& e : parser.errors()) result.errors.push_back(ToValue(e.pos, e.msg));
  result.program = std::move(program);
  return result;
}

std::string Describe(const token::Token& t) {
  switch (t.kind) {
    case Kind::EOF_:
      return "dosya sonu";
    case Kind::NEWLINE:
      return "satir sonu";
    case Kind::INDENT:
      return "girinti";
    case Kind::DEDENT:
      return "girinti azalmasi";
    case Kind::IDENT:
    case Kind::VAR:
    case Kind::INT:
    case Kind::FLOAT:
    case Kind::STRING:
      return base::Quote(t.literal);
    // Template pieces land here too, so a message names their kind and does not quote a long
    // stretch of HTML.
    default:
      return token::KindString(t.kind);
  }
}

Parser::Parser(std::string_view file, std::span<const token::Token> tokens, ast::Program& program)
    : tokens_(tokens), program_(program) {
  // Stands in for the current token when the token list is empty. Its position, 1:1, is also the
  // Program's position until a package statement replaces it.
  eof_.kind = Kind::EOF_;
  eof_.pos = token::Position{token::InternFile(file), 1, 1};
}

// ---- Token primitives ----

token::Token Parser::Advance() {
  // At the end the cursor stays at tokens_.size() and Cur keeps giving the last token, so extra
  // calls do no harm. Loops in this class stop on EOF_, so a list that is not empty must end with
  // one.
  Token t = Cur();
  if (pos_ < tokens_.size()) ++pos_;
  return t;
}

bool Parser::Accept(Kind k) {
  if (!CurIs(k)) return false;
  Advance();
  return true;
}

const token::Token* Parser::Expect(Kind k) {
  if (CurIs(k)) {
    // Points into the token list or at eof_, not at the cursor, so it remains valid after Advance.
    const Token* t = &Cur();
    Advance();
    return t;
  }
  // The unexpected token is not consumed; the caller decides whether to go on from it or to
  // synchronise.
  ErrorAt(Cur().pos, "%s bekleniyordu, %s bulundu", token::KindString(k), Describe(Cur()));
  return nullptr;
}

// Passes over changes of indentation only. A line end still stops the construct that called it.
void Parser::SkipStructural() {
  while (Cur().Is({Kind::INDENT, Kind::DEDENT})) Advance();
}

// The widest of the three skips: a colon separates statements just as a semicolon or a line end
// does.
void Parser::SkipTerminators() {
  while (Cur().Is({Kind::NEWLINE, Kind::SEMICOLON, Kind::COLON, Kind::INDENT, Kind::DEDENT})) {
    Advance();
  }
}

// Leaves out the colon, which in an object belongs between key and value and must not be swallowed
// as a separator.
void Parser::SkipObjectSeparators() {
  while (Cur().Is({Kind::NEWLINE, Kind::SEMICOLON, Kind::INDENT, Kind::DEDENT})) Advance();
}

// ---- Statement boundaries ----

void Parser::EndStatement() {
  const Token& t = Cur();
  if (t.Is({Kind::EOF_, Kind::NEWLINE, Kind::INDENT, Kind::DEDENT, Kind::COLON, Kind::SEMICOLON})) {
    SkipTerminators();
    return;
  }
  // A statement may share its line with the keyword that closes or divides its block.
  if (t.Is({Kind::ELSE, Kind::END})) return;
  // The caller still returns its finished statement; only the tokens left over behind it are
  // skipped.
  ErrorAt(t.pos, "deyim sonu bekleniyordu, %s bulundu", Describe(t));
  Synchronize();
}

// Stops in two ways: before a listed keyword, which stays current so that a block can start or
// close there, or just after a line end, colon or semicolon. In the first case it may not move at
// all, so a loop cannot rely on it alone for progress.
void Parser::Synchronize() {
  while (true) {
    const Token& t = Cur();
    if (t.Is({Kind::EOF_, Kind::IF, Kind::ELSE, Kind::END, Kind::FOR, Kind::WHILE, Kind::WITH,
              Kind::FUNC})) {
      return;
    }
    Advance();
    // `t` refers to the token just consumed, not to the new current one.
    if (t.Is({Kind::NEWLINE, Kind::COLON, Kind::SEMICOLON})) return;
  }
}

// Every statement parser that gives none has synchronised already, so this skips a second time,
// from the first token after the failed statement.
void Parser::Recover(size_t start) {
  Synchronize();
  // A stray `end` at top level shows the need: ParseStatement reports it, and Synchronize stops in
  // front of it both times. Without this step the loop would report the same token until the error
  // cap.
  if (pos_ == start) Advance();
}

// ---- Nesting bound ----

// Raises the nesting level; past the bound reports `message` at the current token and gives
// false (the level is then already lowered again).
bool Parser::EnterNesting(std::string_view message) {
  // Levels 1 to kMaxNesting are allowed. With a bound of 1000, the call that finds nesting_ at
  // 1000 is refused and leaves the count as it is, so the caller must not create a NestingGuard.
  // `message` needs one %d for the bound.
  if (nesting_ >= ast::kMaxNesting) {
    ErrorAt(Cur().pos, message, ast::kMaxNesting);
    return false;
  }
  ++nesting_;
  return true;
}

// ---- Top level ----

void Parser::ParseProgram() {
  ast::Program& prog = program_;
  prog.pos = eof_.pos;

  SkipTerminators();
  if (CurIs(Kind::PACKAGE)) {
    if (const ast::PackageStmt* p = ParsePackage()) {
      prog.pos = p->pos;
      prog.package = p->name;
    }
  } else {
    // Nothing is skipped here: the rest of the file is still parsed, so its own errors are
    // reported in the same run.
    ErrorAt(Cur().pos, "dosya 'package <isim>' ile baslamalidir");
  }

  // Taken only at the end, so a misplaced `use` found among the statements still joins the list.
  Scratch<const ast::UseStmt*> uses;
  while (true) {
    SkipTerminators();
    if (!Cur().Is({Kind::USE, Kind::USE_LIB})) break;
    if (const ast::UseStmt* u = ParseUse()) uses.Push(u);
  }

  const size_t mark = stmts_.Mark();
  while (true) {
    SkipTerminators();
    // Once the cap is reached no further error would be recorded, so parsing stops and the Program
    // keeps the statements read so far.
    if (CurIs(Kind::EOF_) || Capped()) break;
    if (CurIs(Kind::USE)) {
      ErrorAt(Cur().pos,
              "'use' bildirimleri dosyanin basinda, package'dan hemen sonra yer almalidir");
      if (const ast::UseStmt* u = ParseUse()) uses.Push(u);
      continue;
    }
    const size_t start = pos_;
    const ast::Statement* s = ParseStatement();
    if (s == nullptr) {
      Recover(start);
      continue;
    }
    stmts_.Push(s);
    // Only top-level declarations are entered. If a name is declared twice the later one replaces
    // the earlier in this table, while both stay in the statement list.
    if (const auto* f = s->As<ast::FuncDecl>()) prog.functions[f->name] = f;
  }
  prog.uses = uses.Take(0, arena());
  prog.statements = TakeStmts(mark);
  // Ids are handed out from 0, so each id is below this count. Nodes made and then abandoned after
  // an error have used ids too, so it can exceed the number of nodes in the tree.
  prog.node_count = next_id_;
}

const ast::PackageStmt* Parser::ParsePackage() {
  const Token kw = Advance();
  const Token* name = Expect(Kind::IDENT);
  if (name == nullptr) {
    Synchronize();
    return nullptr;
  }
  const auto* p = Make<ast::PackageStmt>(kw.pos, 1, Intern(name->literal));
  EndStatement();
  return p;
}

// Reads a quoted path with an optional `as` name, or a comma-separated list of names; `use_lib`
// allows only the second. The node is built with an empty name list in the first form and an empty
// path in the second.
const ast::UseStmt* Parser::ParseUse() {
  const Token kw = Advance();
  const bool library = kw.kind == Kind::USE_LIB;
  if (CurIs(Kind::STRING)) {
    if (library) {
      ErrorAt(Cur().pos, "use_lib bir kutuphane adi bekler, dosya yolu degil");
      Synchronize();
      return nullptr;
    }
    const Token path = Advance();
    // Reported without giving up: the statement is still read to its end, so a blank path causes
    // no follow-up errors.
    if (base::TrimSpace(path.literal).empty()) ErrorAt(path.pos, "dosya yolu bos olamaz");
    ast::Symbol alias;
    if (Accept(Kind::AS)) {
      const Token* name = Expect(Kind::IDENT);
      if (name == nullptr) {
        Synchronize();
        return nullptr;
      }
      alias = Intern(name->literal);
    }
    const auto* u =
        Make<ast::UseStmt>(kw.pos, 1, ast::List<ast::Symbol>{}, path.literal, alias, false);
    EndStatement();
    return u;
  }
  const size_t mark = names_.Mark();
  while (true) {
    const Token* name = Expect(Kind::IDENT);
    if (name == nullptr) {
      // Takes the names already pushed off the shared stack, so it is back at its mark before the
      // early return.
      names_.Drop(mark);
      Synchronize();
      return nullptr;
    }
    names_.Push(Intern(name->literal));
    if (!Accept(Kind::COMMA)) break;
    SkipStructural();
  }
  const auto* u = Make<ast::UseStmt>(kw.pos, 1, names_.Take(mark, arena()), std::string_view(),
                                     ast::Symbol(), library);
  EndStatement();
  return u;
}

// ---- Statements and blocks ----

const ast::Statement* Parser::ParseStatement() {
  // The first token alone selects the parser, and it is still current when that parser starts.
  // Null means there is no statement to add, and the calling loop must then use Recover.
  switch (Cur().kind) {
    case Kind::VAR:
      return ParseVarStatement();
    case Kind::DOT:
      return ParseWithChain();
    case Kind::PACKAGE:
      ErrorAt(Cur().pos, "'package' yalnizca dosyanin ilk deyimi olabilir");
      Synchronize();
      return nullptr;
    // ParseBlock stops at `end` before it gets here, so this is an `end` with no open block.
    // Synchronize does not pass it; Recover does.
    case Kind::END:
      ErrorAt(Cur().pos, "eslesmeyen 'end'");
      Synchronize();
      return nullptr;
    case Kind::IF:
      return ParseIf();
    case Kind::FOR:
      return ParseFor();
    case Kind::WHILE:
      return ParseWhile();
    case Kind::WITH:
      return ParseWith();
    case Kind::FUNC:
      return ParseFuncDecl();
    case Kind::RETURN:
      return ParseReturn();
    case Kind::BREAK:
    case Kind::CONTINUE:
      return ParseBreakContinue();
    case Kind::TRY:
      return ParseTry();
    case Kind::SWITCH:
      return ParseSwitch();
    case Kind::JAVASCRIPT:
      return ParseJavaScript();
    case Kind::CLASS:
    case Kind::STATIC:
    case Kind::DYNAMIC:
    case Kind::MODULE:
      return ParseClass();
    default:
      return ParseExpressionStatement();
  }
}

// Reads up to a closing or dividing keyword and leaves it current for the caller to check. The
// keyword is not matched to the block's own kind: a `case` ends the innermost block whatever
// opened it, and the caller then finds its closer missing.
ast::List<const ast::Statement*> Parser::ParseBlock() {
  // Past the bound the list is empty and no token has been consumed, so the caller continues at
  // the start of the refused body.
  if (!EnterNesting("deyimler cok derin ic ice (en fazla %d seviye)")) return {};
  NestingGuard guard(*this);
  const size_t mark = stmts_.Mark();
  while (true) {
    SkipTerminators();
    if (Cur().Is({Kind::EOF_, Kind::END, Kind::ELSE, Kind::CATCH, Kind::FINALLY, Kind::CASE,
                  Kind::DEFAULT}) ||
        Capped()) {
      break;
    }
    const size_t start = pos_;
    if (const ast::Statement* s = ParseStatement()) {
      stmts_.Push(s);
    } else {
      Recover(start);
    }
  }
  return TakeStmts(mark);
}

// If `end` is missing nothing is consumed. If the word after it is wrong, `end` is gone but that
// word stays current.
void Parser::ExpectEndKeyword(Kind k) {
  if (!CurIs(Kind::END)) {
    ErrorAt(Cur().pos, "'end %s' bekleniyordu, %s bulundu", token::KindString(k), Describe(Cur()));
    return;
  }
  Advance();
  if (Accept(k)) return;
  ErrorAt(Cur().pos, "'end' sonrasinda %s bekleniyordu, %s bulundu", token::KindString(k),
          Describe(Cur()));
}

void Parser::ExpectEnd(Kind k) {
  ExpectEndKeyword(k);
  EndStatement();
}

// ---- Simple statements ----

const ast::Statement* Parser::ParseVarStatement() {
  // With power 0 instead of 8, `$x as T = 1` would have its `as T` read as a cast and never reach
  // the annotation case below.
  const Token start = Cur();
  // Power 8: only calls, indexes and member accesses continue the target.
  const ast::Expression* target = ParseExpression(8);
  if (target == nullptr) {
    Synchronize();
    return nullptr;
  }
  // Only a bare variable can be declared. For `$a.b` or `$a[0]` a type or `*=` is an error, while
  // `=` is accepted.
  const bool plain = target->kind == ast::ExprKind::Variable;
  const ast::Statement* stmt = nullptr;
  switch (Cur().kind) {
    case Kind::AS: {
      if (!plain) {
        ErrorAt(Cur().pos, "tip anotasyonu yalnizca degisken bildiriminde kullanilabilir");
        Synchronize();
        return nullptr;
      }
      Advance();
      const ast::TypeRef* type = ParseTypeRef();
      if (!Cur().Is({Kind::ASSIGN, Kind::CONST_ASSIGN})) {
        ErrorAt(Cur().pos, "tip anotasyonundan sonra '=' veya '*=' bekleniyor");
        Synchronize();
        return nullptr;
      }
      const bool constant = Advance().kind == Kind::CONST_ASSIGN;
      // Parsed with power 0, so an `as` in the value is a cast of that value.
      const ast::Expression* value = ParseExpression(0);
      if (value == nullptr) {
        Synchronize();
        return nullptr;
      }
      // The name comes from the first token, which is the whole target when `plain` holds.
      stmt = Make<ast::VarDecl>(start.pos, Above(value->height), Intern(start.literal), type,
                                constant, value);
      break;
    }
    case Kind::CONST_ASSIGN: {
      if (!plain) {
        ErrorAt(Cur().pos, "'*=' yalnizca degisken bildiriminde kullanilabilir");
        Synchronize();
        return nullptr;
      }
      Advance();
      const ast::Expression* value = ParseExpression(0);
      if (value == nullptr) {
        Synchronize();
        return nullptr;
      }
      stmt = Make<ast::VarDecl>(start.pos, Above(value->height), Intern(start.literal), nullptr,
                                true, value);
      break;
    }
    case Kind::ASSIGN: {
      const Token eq = Advance();
      const ast::Expression* value = ParseExpression(0);
      if (value == nullptr) {
        Synchronize();
        return nullptr;
      }
      // A plain `$x = 1` becomes an assignment, not a VarDecl, and its position is that of the `=`
      // sign, not of the variable.
      stmt = Make<ast::AssignStmt>(eq.pos, Above(std::max(HeightOf(target), HeightOf(value))),
                                   target, value);
      break;
    }
    default:
      stmt = Make<ast::ExpressionStmt>(start.pos, Above(target->height), target);
      break;
  }
  EndStatement();
  return stmt;
}

const ast::Statement* Parser::ParseWithChain() {
  const Token dot = Cur();
  if (with_depth_ == 0) {
    ErrorAt(dot.pos, "nokta ile baslayan zincir yalnizca 'with' blogu icinde kullanilabilir");
    Synchronize();
    return nullptr;
  }
  // The dot stays current: ParseInfix reads it as the first member access or index.
  const ast::Expression* chain = Make<ast::WithSubject>(dot.pos, 1);
  // Has the effect of ParseExpression's loop with power 0, but starts from a subject already made.
  // For `.a.b = 1` it runs twice and stops at `=`, which has power 0.
  while (PrecedenceOf(Cur().kind) != 0) {
    chain = ParseInfix(chain);
    // Unlike ParseExpression, which keeps the part before a failed infix form, this gives up the
    // whole statement.
    if (chain == nullptr) {
      Synchronize();
      return nullptr;
    }
  }
  const ast::Statement* stmt = nullptr;
  if (CurIs(Kind::ASSIGN)) {
    const Token eq = Advance();
    const ast::Expression* value = ParseExpression(0);
    if (value == nullptr) {
      Synchronize();
      return nullptr;
    }
    stmt = Make<ast::AssignStmt>(eq.pos, Above(std::max(HeightOf(chain), HeightOf(value))), chain,
                                 value);
  } else {
    stmt = Make<ast::ExpressionStmt>(dot.pos, Above(chain->height), chain);
  }
  EndStatement();
  return stmt;
}

const ast::Statement* Parser::ParseExpressionStatement() {
  const token::Position start = Cur().pos;
  const ast::Expression* x = ParseExpression(0);
  if (x == nullptr) {
    Synchronize();
    return nullptr;
  }
  const ast::Statement* stmt = nullptr;
  if (CurIs(Kind::ASSIGN)) {
    const Token eq = Advance();
    const ast::Expression* value = ParseExpression(0);
    if (value == nullptr) {
      Synchronize();
      return nullptr;
    }
    stmt = Make<ast::AssignStmt>(eq.pos, Above(std::max(HeightOf(x), HeightOf(value))), x, value);
  } else {
    stmt = Make<ast::ExpressionStmt>(start, Above(x->height), x);
  }
  EndStatement();
  return stmt;
}

const ast::Statement* Parser::ParseReturn() {
  const Token kw = Advance();
  // Only reported: the statement is still parsed, so its value does not cause further errors.
  if (func_depth_ == 0) ErrorAt(kw.pos, "'return' yalnizca fonksiyon govdesinde kullanilabilir");
  const ast::Expression* value = nullptr;
  // These tokens mean a bare `return`. Without the check, ParseExpression would report a missing
  // expression.
  if (!Cur().Is(
          {Kind::NEWLINE, Kind::SEMICOLON, Kind::COLON, Kind::EOF_, Kind::END, Kind::DEDENT})) {
    value = ParseExpression(0);
  }
  // `value` is null for a bare `return` and also after a failed expression; HeightOf counts null
  // as 0, so the node has height 1. EndStatement then deals with whatever tokens a failure left
  // behind.
  const auto* stmt = Make<ast::ReturnStmt>(kw.pos, Above(HeightOf(value)), value);
  EndStatement();
  return stmt;
}

const ast::Statement* Parser::ParseBreakContinue() {
  const Token kw = Advance();
  const bool is_break = kw.kind == Kind::BREAK;
  if (loop_depth_ == 0) {
    ErrorAt(kw.pos, is_break ? "'break' yalnizca dongu icinde kullanilabilir"
                             : "'continue' yalnizca dongu icinde kullanilabilir");
  }
  // The cast gives both arms of the conditional one type, as pointers to two different node types
  // do not convert to each other.
  const ast::Statement* stmt =
      is_break ? static_cast<const ast::Statement*>(Make<ast::BreakStmt>(kw.pos, 1))
               : Make<ast::ContinueStmt>(kw.pos, 1);
  EndStatement();
  return stmt;
}

}  // namespace tavik::parser
