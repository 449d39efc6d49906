#pragma once

// The Parser shared by the files of this package; not part of its interface.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "base/format.h"
#include "parser/parser.h"
#include "token/token.h"

namespace tavik::parser {

inline constexpr size_t kMaxErrors = 25;

// A stack of list items shared by all nested lists of one kind: a list pushes its items on top
// and takes them off into the arena when it is complete, so building a list allocates nothing.
template <class T>
class Scratch {
 public:
  size_t Mark() const { return items_.size(); }
  void Push(const T& item) { items_.push_back(item); }
  size_t Size(size_t mark) const { return items_.size() - mark; }
  const T& At(size_t i) const { return items_[i]; }
  // The items above `mark`, copied into the arena and popped.
  ast::List<T> Take(size_t mark, ast::Arena& arena) {
    auto list = arena.Copy(std::span<const T>(items_).subspan(mark));
    Drop(mark);
    return list;
  }
  void Drop(size_t mark) {
    while (items_.size() > mark) items_.pop_back();
  }

 private:
  std::vector<T> items_;
};

// The state of one parse: recursive descent for statements, binding powers for expressions.
class Parser {
 public:
  Parser(std::string_view file, std::span<const token::Token> tokens, ast::Program& program);

  // Fills the Program from the whole token list.
  void ParseProgram();
  const std::vector<Error>& errors() const { return errors_; }

 private:
  using Kind = token::Kind;
  using Token = token::Token;

  // Token primitives.
  const Token& Cur() const { return pos_ < tokens_.size() ? tokens_[pos_] : Last(); }
  const Token& Peek() const { return pos_ + 1 < tokens_.size() ? tokens_[pos_ + 1] : Last(); }
  const Token& Last() const { return tokens_.empty() ? eof_ : tokens_.back(); }
  Token Advance();
  bool CurIs(Kind k) const { return Cur().kind == k; }
  bool Accept(Kind k);
  // The consumed token, or nullptr after reporting "%s bekleniyordu, %s bulundu".
  const Token* Expect(Kind k);
  bool Capped() const { return errors_.size() >= kMaxErrors; }
  template <class... A>
  void ErrorAt(const token::Position& pos, std::string_view fmt, const A&... args) {
    if (Capped()) return;
    errors_.push_back(Error{});
    errors_.back().pos = pos;
    errors_.back().msg = base::Sprintf(fmt, args...);
  }
  void SkipStructural();
  void SkipTerminators();
  void SkipObjectSeparators();

  // Statement boundaries and recovery.
  void EndStatement();
  void Synchronize();
  void Recover(size_t start);

  // Top level and simple statements.
  const ast::PackageStmt* ParsePackage();
  const ast::UseStmt* ParseUse();
  const ast::Statement* ParseStatement();
  ast::List<const ast::Statement*> ParseBlock();
  void ExpectEndKeyword(Kind k);
  void ExpectEnd(Kind k);
  const ast::Statement* ParseVarStatement();
  const ast::Statement* ParseWithChain();
  const ast::Statement* ParseExpressionStatement();
  const ast::Statement* ParseReturn();
  const ast::Statement* ParseBreakContinue();

  // Classes and javascript blocks.
  const ast::Statement* ParseClass();
  ast::ClassField ParseClassField();
  const ast::Statement* ParseJavaScript();

  // Control statements, functions, type references.
  const ast::Statement* ParseIf();
  const ast::Statement* ParseSwitch();
  bool ParseSwitchCase();  // pushes the case on cases_
  const ast::Statement* ParseFor();
  const ast::Statement* ParseWhile();
  const ast::Statement* ParseTry();
  const ast::Statement* ParseWith();
  const ast::FuncDecl* ParseFuncDecl();
  const ast::Expression* ParseFuncLit();
  const ast::FuncDecl* ParseFuncRest(const token::Position& pos, ast::Symbol name, bool literal);
  const ast::TypeRef* ParseTypeRef();

  // Expressions.
  const ast::Expression* ParseExpression(int min_power);
  const ast::Expression* ParsePrefix();
  const ast::Expression* ParseInfix(const ast::Expression* left);
  ast::List<const ast::Expression*> ParseCallArgs();
  const ast::Expression* ParseNew();
  const ast::Expression* ParseArrayLit();
  const ast::Expression* ParseObjectLit();
  bool StartsObjectKey() const;
  const ast::Expression* ParseTemplate();

  // Node construction.
  template <class T, class... A>
  const T* Make(const token::Position& pos, int height, A&&... args) {
    ast::NodeInfo info{pos, next_id_++, static_cast<uint16_t>(height < 65535 ? height : 65535)};
    return program_.arena().New<T>(info, std::forward<A>(args)...);
  }
  ast::Symbol Intern(std::string_view text) { return ast::Symbol::Intern(text); }
  // The list's items above `mark` on the statement or expression scratch stack.
  ast::List<const ast::Statement*> TakeStmts(size_t mark) { return stmts_.Take(mark, arena()); }
  ast::List<const ast::Expression*> TakeExprs(size_t mark) { return exprs_.Take(mark, arena()); }
  ast::Arena& arena() { return program_.arena(); }

  // Bounds the recursion of blocks and expressions together: EnterNesting raises the level, or
  // reports `message` and gives false at the bound; a NestingGuard lowers it again.
  bool EnterNesting(std::string_view message);
  class NestingGuard {
   public:
    explicit NestingGuard(Parser& p) : p_(p) {}
    ~NestingGuard() { --p_.nesting_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

   private:
    Parser& p_;
  };

  std::span<const token::Token> tokens_;
  ast::Program& program_;
  Token eof_;
  size_t pos_ = 0;
  std::vector<Error> errors_;
  int with_depth_ = 0;
  int loop_depth_ = 0;
  int func_depth_ = 0;
  int nesting_ = 0;
  uint32_t next_id_ = 0;

  Scratch<const ast::Statement*> stmts_;
  Scratch<const ast::Expression*> exprs_;
  Scratch<ast::IfClause> clauses_;
  Scratch<ast::SwitchCase> cases_;
  Scratch<ast::Param> params_;
  Scratch<ast::ObjectPair> pairs_;
  Scratch<ast::ClassField> fields_;
  Scratch<const ast::FuncDecl*> funcs_;
  Scratch<ast::Symbol> names_;
};

// The text messages use for a token found where something else was expected.
std::string Describe(const token::Token& t);

// The binding power of a token kind as an infix operator; 0 for every other kind.
int PrecedenceOf(token::Kind k);

// Height of a node one level above `children`.
inline int Above(int h) { return h + 1; }
template <class N>
int HeightOf(const N* n) {
  return n == nullptr ? 0 : n->height;
}
template <class N>
int HeightOf(ast::List<const N*> list) {
  int h = 0;
  for (const N* n : list) h = h > HeightOf(n) ? h : HeightOf(n);
  return h;
}

}  // namespace tavik::parser
