// Expressions: a binding-power (Pratt) loop over prefix and infix forms.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "parser/parser_internal.h"

namespace tavik::parser {

using token::Kind;

namespace {

// The scanner has already reported literals that do not fit; they read as 0.
int64_t ParseIntText(std::string_view s) {
  // from_chars reads as much as it can and stops, so "12x" would give 12 with `end` at the x. The
  // check that `end` reached the last character turns such a partial read into 0 as well.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

double ParseFloatText(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// Relies on the declaration order of Kind: operators that build an InfixExpr must lie between PLUS
// and OR. One placed outside that range falls into ParseInfix's switch, which gives null for a
// kind it does not list.
bool IsBinary(Kind k) { return k >= Kind::PLUS && k <= Kind::OR; }

// An object entry may begin with a name, a quoted string or any keyword text.
bool IsKeyToken(const token::Token& t) {
  return t.kind == Kind::IDENT || t.kind == Kind::STRING || token::IsKeyword(t.literal);
}

// Used for both bounds, the recursion in ParseExpression and the height of chains in ParseInfix,
// so both give the same message. The %d takes ast::kMaxNesting.
constexpr std::string_view kTooDeep = "ifade cok derin ic ice (en fazla %d seviye)";

}  // namespace

// Higher numbers bind tighter. Power 8 belongs to no token: it is the limit passed for the operand
// of `-` and `not`, above `*` (7) and below calls, indexes and members (9). So `-$a.b` negates the
// member, while `-$a * $b` multiplies the negated $a. `as` is the loosest, so `1 + 2 as T` casts
// the sum.
int PrecedenceOf(Kind k) {
  switch (k) {
    case Kind::AS:
      return 1;
    case Kind::OR:
      return 2;
    case Kind::AND:
      return 3;
    case Kind::EQ:
    case Kind::NOT_EQ:
      return 4;
    case Kind::LT:
    case Kind::GT:
    case Kind::LT_EQ:
    case Kind::GT_EQ:
      return 5;
    case Kind::PLUS:
    case Kind::MINUS:
      return 6;
    case Kind::STAR:
    case Kind::SLASH:
    case Kind::PERCENT:
      return 7;
    case Kind::LPAREN:
    case Kind::LBRACKET:
    case Kind::DOT:
      return 9;
    default:
      // Zero is never above a min_power of 0 or more, so such a token ends the loop in
      // ParseExpression.
      return 0;
  }
}

// Takes operators only while they bind tighter than min_power. In `1 + 2 * 3` the right side of
// `+` is parsed with 6, and `*` (7) continues it, giving 1 + (2 * 3). In `1 - 2 - 3` the second
// `-` is not above 6, so the right side ends at 2 and the result is (1 - 2) - 3.
const ast::Expression* Parser::ParseExpression(int min_power) {
  if (!EnterNesting(kTooDeep)) return nullptr;
  // Made only after EnterNesting succeeded: a refused call has not raised the level, and a guard
  // would lower it once too often.
  NestingGuard guard(*this);
  const ast::Expression* left = ParsePrefix();
  if (left == nullptr) return nullptr;
  while (min_power < PrecedenceOf(Cur().kind)) {
    const ast::Expression* next = ParseInfix(left);
    // A failed infix form does not discard the operand before it. The caller receives `left` and
    // goes on at whatever token the failure stopped on.
    if (next == nullptr) return left;
    left = next;
  }
  return left;
}

const ast::Expression* Parser::ParsePrefix() {
  const Token t = Cur();
  switch (t.kind) {
    case Kind::IDENT:
      Advance();
      return Make<ast::Ident>(t.pos, 1, Intern(t.literal));
    case Kind::VAR:
      Advance();
      return Make<ast::Variable>(t.pos, 1, Intern(t.literal));
    case Kind::INT:
      Advance();
      return Make<ast::IntLit>(t.pos, 1, ParseIntText(t.literal), t.literal);
    case Kind::FLOAT:
      Advance();
      return Make<ast::FloatLit>(t.pos, 1, ParseFloatText(t.literal), t.literal);
    case Kind::STRING:
      Advance();
      return Make<ast::StringLit>(t.pos, 1, t.literal);
    case Kind::HTML:
      // No Advance here, nor for the object, array, `new` and function cases: the method called
      // consumes the opening token itself.
      return ParseTemplate();
    case Kind::TRUE:
    case Kind::FALSE:
      Advance();
      return Make<ast::BoolLit>(t.pos, 1, t.kind == Kind::TRUE);
    case Kind::NULL_:
      Advance();
      return Make<ast::NullLit>(t.pos, 1);
    case Kind::SELF:
      Advance();
      return Make<ast::SelfExpr>(t.pos, 1);
    case Kind::MINUS:
    case Kind::NOT: {
      Advance();
      // Only tokens of power 9 continue the operand. Repeated signs recurse through
      // ParseExpression, so a long run of `-` is stopped by the nesting bound.
      const ast::Expression* operand = ParseExpression(8);
      if (operand == nullptr) return nullptr;
      return Make<ast::PrefixExpr>(t.pos, Above(operand->height), t.kind, operand);
    }
    case Kind::LPAREN: {
      Advance();
      SkipStructural();
      const ast::Expression* inner = ParseExpression(0);
      if (inner == nullptr) return nullptr;
      SkipStructural();
      // A missing `)` is reported, but the inner expression is still returned, so the statement
      // around it can be completed.
      Expect(Kind::RPAREN);
      return inner;  // parentheses make no node
    }
    case Kind::LBRACE:
      return ParseObjectLit();
    case Kind::LBRACKET:
      return ParseArrayLit();
    case Kind::NEW:
      return ParseNew();
    case Kind::FUNC:
      return ParseFuncLit();
    case Kind::DOT:
      // The dot stays current: the loop reads it as a member access or index of the subject.
      if (with_depth_ > 0) return Make<ast::WithSubject>(t.pos, 1);
      break;
    default:
      break;
  }
  // Nothing is consumed on this path. Moving past the token is left to the statement's recovery,
  // otherwise a loop would meet the same token again.
  ErrorAt(t.pos, "ifade bekleniyordu, %s bulundu", Describe(t));
  return nullptr;
}

// Chains built here grow the tree without recursion, so their height is bounded here.
const ast::Expression* Parser::ParseInfix(const ast::Expression* left) {
  // Expects the current token to be the operator, as callers check through PrecedenceOf. Gives
  // null on failure and leaves it to the caller whether `left` is kept.
  const Token op = Cur();
  // Works on the height of the finished node. In `1 + 1 + 1 ...` the first operand has height 1
  // and each operator adds one, so the 1000th operator would reach 1001 and is refused with a
  // bound of 1000.
  auto too_deep = [&](int height) {
    if (height <= ast::kMaxNesting) return false;
    ErrorAt(op.pos, kTooDeep, ast::kMaxNesting);
    return true;
  };
  if (IsBinary(op.kind)) {
    Advance();
    SkipStructural();
    // Passing the operator's own power makes operators of equal power group to the left.
    const ast::Expression* right = ParseExpression(PrecedenceOf(op.kind));
    if (right == nullptr) return nullptr;
    const int height = Above(std::max(HeightOf(left), HeightOf(right)));
    if (too_deep(height)) return nullptr;
    return Make<ast::InfixExpr>(op.pos, height, op.kind, left, right);
  }
  switch (op.kind) {
    case Kind::LPAREN: {
      auto args = ParseCallArgs();
      const int height = Above(std::max(HeightOf(left), HeightOf(args)));
      if (too_deep(height)) return nullptr;
      return Make<ast::CallExpr>(op.pos, height, left, args);
    }
    case Kind::LBRACKET:
    case Kind::DOT: {
      Advance();
      if (op.kind == Kind::DOT && !CurIs(Kind::LBRACKET)) {
        const Token name = Cur();
        // Any token with text serves as a member name, not just IDENT, so keywords can be used
        // after the dot.
        if (name.literal.empty()) {
          ErrorAt(name.pos, "'.' sonrasinda alan adi bekleniyordu, %s bulundu", Describe(name));
          return nullptr;
        }
        Advance();
        const int height = Above(left->height);
        if (too_deep(height)) return nullptr;
        return Make<ast::MemberExpr>(op.pos, height, left, Intern(name.literal));
      }
      if (op.kind == Kind::DOT) Advance();  // `.[`: the same as `[`
      const ast::Expression* index = ParseExpression(0);
      if (index == nullptr) return nullptr;
      // The result is ignored on purpose of going on: without `]` the error is recorded and the
      // index node is built all the same.
      Expect(Kind::RBRACKET);
      const int height = Above(std::max(HeightOf(left), HeightOf(index)));
      if (too_deep(height)) return nullptr;
      return Make<ast::IndexExpr>(op.pos, height, left, index);
    }
    case Kind::AS: {
      Advance();
      const ast::TypeRef* type = ParseTypeRef();
      const int height = Above(left->height);
      if (too_deep(height)) return nullptr;
      return Make<ast::CastExpr>(op.pos, height, left, type);
    }
    default:
      return nullptr;
  }
}

// Nested lists share exprs_. For `f(a, g(b))` the outer list pushes a, the inner one marks above
// it, pushes b and takes it off again, and only then is the inner call pushed. The exits of the
// loop all lead to TakeExprs, which restores the stack. A comma before `)` is allowed.
ast::List<const ast::Expression*> Parser::ParseCallArgs() {
  Expect(Kind::LPAREN);
  const size_t mark = exprs_.Mark();
  while (true) {
    SkipStructural();
    if (Cur().Is({Kind::RPAREN, Kind::EOF_})) break;
    const ast::Expression* e = ParseExpression(0);
    if (e == nullptr) break;
    exprs_.Push(e);
    SkipStructural();
    if (!Accept(Kind::COMMA)) break;
  }
  Expect(Kind::RPAREN);
  return TakeExprs(mark);
}

const ast::Expression* Parser::ParseNew() {
  const Token kw = Advance();
  const Token* first = Expect(Kind::IDENT);
  if (first == nullptr) return nullptr;
  ast::Symbol class_name = Intern(first->literal);
  ast::Symbol ns;
  // The first name counts as the class until a dot follows; then it becomes the namespace. Only
  // one dot is taken here, so in `new a.B.c` the `.c` is a member access read by ParseExpression's
  // loop.
  if (Accept(Kind::DOT)) {
    const Token* second = Expect(Kind::IDENT);
    if (second == nullptr) return nullptr;
    ns = class_name;
    class_name = Intern(second->literal);
  }
  ast::List<const ast::Expression*> args;
  // The argument list is optional. Parentheses after it, as in `new C(1)(2)`, are left for the
  // loop, which calls the new object.
  if (CurIs(Kind::LPAREN)) args = ParseCallArgs();
  return Make<ast::NewExpr>(kw.pos, Above(HeightOf(args)), class_name, ns, args);
}

const ast::Expression* Parser::ParseArrayLit() {
  const Token open = Advance();
  const size_t mark = exprs_.Mark();
  while (true) {
    SkipStructural();
    if (Cur().Is({Kind::RBRACKET, Kind::EOF_})) break;
    const ast::Expression* e = ParseExpression(0);
    if (e == nullptr) break;
    exprs_.Push(e);
    SkipStructural();
    if (!Accept(Kind::COMMA)) break;
  }
  Expect(Kind::RBRACKET);
  auto elements = TakeExprs(mark);
  return Make<ast::ArrayLit>(open.pos, Above(HeightOf(elements)), elements);
}

// One token is not enough to tell, as a name could also be a stray expression; the colon after it
// marks a new entry.
bool Parser::StartsObjectKey() const { return IsKeyToken(Cur()) && Peek().kind == Kind::COLON; }

const ast::Expression* Parser::ParseObjectLit() {
  const Token open = Advance();
  SkipObjectSeparators();
  const size_t mark = pairs_.Mark();
  // Kept by hand because HeightOf works on lists of node pointers, and an ObjectPair is not a
  // node.
  int height = 0;
  while (true) {
    if (Cur().Is({Kind::RBRACE, Kind::EOF_})) break;
    // Reached only before the first entry, since later rounds have passed StartsObjectKey. The
    // Advance guarantees progress.
    if (!IsKeyToken(Cur())) {
      ErrorAt(Cur().pos, "alan adi bekleniyordu, %s bulundu", Describe(Cur()));
      Advance();
      continue;
    }
    const Token key = Advance();
    if (Expect(Kind::COLON) == nullptr) break;
    SkipObjectSeparators();
    const ast::Expression* value = ParseExpression(0);
    if (value == nullptr) break;
    // Pairs stay in source order, and a repeated key is kept as a second pair.
    pairs_.Push(ast::ObjectPair{key.pos, Intern(key.literal), value});
    height = std::max(height, HeightOf(value));
    // Entries may be separated by a comma, by line ends, or by nothing before `key:`.
    SkipObjectSeparators();
    Accept(Kind::COMMA);
    SkipObjectSeparators();
    if (Cur().Is({Kind::RBRACE, Kind::EOF_})) break;
    if (!StartsObjectKey()) {
      ErrorAt(Cur().pos, "nesnede alan adi ya da '}' bekleniyordu, %s bulundu", Describe(Cur()));
      break;
    }
  }
  Expect(Kind::RBRACE);
  auto pairs = pairs_.Take(mark, arena());
  return Make<ast::ObjectLit>(open.pos, Above(height), pairs);
}

// A backtick piece directly followed by a name or variable goes on with an interpolated
// expression and the next piece; pieces nest through the expressions.
const ast::Expression* Parser::ParseTemplate() {
  const Token first = Advance();
  const ast::Expression* head = Make<ast::HTMLLit>(first.pos, 1, first.literal);
  if (!first.template_open) return head;
  const size_t mark = exprs_.Mark();
  exprs_.Push(head);
  bool open = true;
  while (open) {
    // An HTML token has power 0, so the next piece ends the interpolated expression.
    const ast::Expression* e = ParseExpression(0);
    if (e == nullptr) break;
    exprs_.Push(e);
    if (!CurIs(Kind::HTML)) {
      ErrorAt(Cur().pos, "interpolasyondan sonra HTML parcasi bekleniyordu, %s bulundu",
              Describe(Cur()));
      break;
    }
    const Token piece = Advance();
    exprs_.Push(Make<ast::HTMLLit>(piece.pos, 1, piece.literal));
    open = piece.template_open;
  }
  // The first interpolation failed, so only the head is left. It must be dropped from the stack,
  // or an enclosing list with a lower mark would take it as its own item.
  if (exprs_.Size(mark) == 1) {
    exprs_.Drop(mark);
    return head;
  }
  auto parts = TakeExprs(mark);
  return Make<ast::TemplateLit>(first.pos, Above(HeightOf(parts)), parts);
}

}  // namespace tavik::parser
