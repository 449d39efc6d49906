// Class declarations and javascript blocks: bodies that hold only members or functions.
#include "parser/parser_internal.h"

namespace tavik::parser {

using token::Kind;

// The opening keyword fixes both the class kind and the word that must follow `end`: `module M`
// closes with `end module`, while `dynamic class A` and `static class A` close with `end class`.
// Bad members are reported and skipped, and the node is still built. Null comes back only when the
// header fails, which happens before a mark is taken, so there is nothing to drop.
const ast::Statement* Parser::ParseClass() {
  const Token first = Advance();
  Kind closing = Kind::CLASS;
  ast::ClassKind class_kind = ast::ClassKind::Static;
  switch (first.kind) {
    case Kind::DYNAMIC:
      class_kind = ast::ClassKind::Dynamic;
      [[fallthrough]];
    case Kind::STATIC:
      if (Expect(Kind::CLASS) == nullptr) {
        Synchronize();
        return nullptr;
      }
      break;
    case Kind::MODULE:
      closing = Kind::MODULE;
      break;
    default:
      break;
  }
  const Token* name = Expect(Kind::IDENT);
  if (name == nullptr) {
    Synchronize();
    return nullptr;
  }
  const ast::Symbol class_name = Intern(name->literal);

  // Members gather on stacks that other rules push to as well. The marks record where this class
  // begins, so Take removes its own entries and leaves those below them.
  const size_t field_mark = fields_.Mark();
  const size_t method_mark = funcs_.Mark();
  int height = 0;
  while (true) {
    SkipTerminators();
    if (Cur().Is({Kind::EOF_, Kind::END}) || Capped()) {
      ExpectEnd(closing);
      break;
    }
    if (CurIs(Kind::VAR)) {
      ast::ClassField f = ParseClassField();
      height = std::max(height, HeightOf(f.default_value));
      fields_.Push(f);
    } else if (CurIs(Kind::FUNC)) {
      const size_t start = pos_;
      if (const ast::FuncDecl* m = ParseFuncDecl()) {
        height = std::max(height, HeightOf(m));
        funcs_.Push(m);
      } else {
        Recover(start);
      }
    } else {
      ErrorAt(Cur().pos,
              "sinif govdesinde yalnizca alan bildirimi ($ad as tip) ve fonksiyon olabilir, %s "
              "bulundu",
              Describe(Cur()));
      const size_t start = pos_;
      Synchronize();
      // Synchronize may stop on the token it started from. Without this forced step the loop would
      // report that token again and again.
      if (pos_ == start) Advance();
    }
  }
  auto fields = fields_.Take(field_mark, arena());
  auto methods = funcs_.Take(method_mark, arena());
  return Make<ast::ClassDecl>(first.pos, Above(height), class_name, class_kind, fields, methods);
}

// Type and default are both optional. `$x *= 1` matches neither, so EndStatement reports the `*=`
// and the field is kept with a null default.
ast::ClassField Parser::ParseClassField() {
  const Token var = Advance();
  ast::ClassField f;
  f.pos = var.pos;
  f.name = Intern(var.literal);
  if (Accept(Kind::AS)) f.type = ParseTypeRef();
  if (Accept(Kind::ASSIGN)) f.default_value = ParseExpression(0);
  EndStatement();
  return f;
}

const ast::Statement* Parser::ParseJavaScript() {
  const Token kw = Advance();
  const Token* name = Expect(Kind::IDENT);
  if (name == nullptr) {
    Synchronize();
    return nullptr;
  }
  const std::string_view block_name = name->literal;

  const size_t mark = funcs_.Mark();
  int height = 0;
  while (true) {
    SkipTerminators();
    if (Cur().Is({Kind::EOF_, Kind::END}) || Capped()) break;
    if (CurIs(Kind::FUNC)) {
      const size_t start = pos_;
      if (const ast::FuncDecl* f = ParseFuncDecl()) {
        height = std::max(height, HeightOf(f));
        funcs_.Push(f);
      } else {
        Recover(start);
      }
      continue;
    }
    ErrorAt(Cur().pos,
            "javascript blogunda yalnizca fonksiyon bildirimi olabilir, %s bulundu (blok "
            "tarayiciya derlenir; sunucu tarafi deyimler disarida kalmalidir)",
            Describe(Cur()));
    const size_t start = pos_;
    Synchronize();
    if (pos_ == start) Advance();
  }
  ExpectEnd(Kind::JAVASCRIPT);
  // Only functions that parsed are counted. In a block whose sole function is `func f(1)`, the
  // parameter fails, the function's `end` is taken for the block's, and the block is reported as
  // empty too.
  if (funcs_.Size(mark) == 0) {
    ErrorAt(kw.pos, "javascript blogu bos: %q en az bir fonksiyon icermelidir", block_name);
  }
  auto funcs = funcs_.Take(mark, arena());
  return Make<ast::JavaScriptDecl>(kw.pos, Above(height), Intern(block_name), funcs);
}

}  // namespace tavik::parser
