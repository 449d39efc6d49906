#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavik::token {

// The 70 token kinds; each is referred to by its display name (Kind::String).
enum class Kind : uint8_t {
  ILLEGAL,
  EOF_,
  NEWLINE,
  INDENT,
  DEDENT,
  IDENT,
  VAR,
  INT,
  FLOAT,
  STRING,
  HTML,
  ASSIGN,        // =
  CONST_ASSIGN,  // *=
  PLUS,
  MINUS,
  STAR,
  SLASH,
  PERCENT,
  EQ,
  NOT_EQ,
  LT,
  GT,
  LT_EQ,
  GT_EQ,
  AND,
  OR,
  NOT,
  LPAREN,
  RPAREN,
  LBRACE,
  RBRACE,
  LBRACKET,
  RBRACKET,
  COMMA,
  COLON,
  DOT,
  QUESTION,
  SEMICOLON,
  PACKAGE,
  USE,
  NEW,
  AS,
  IF,
  THEN,
  ELSE,
  END,
  FOR,
  WHILE,
  WITH,
  FUNC,
  RETURN,
  IN,
  TRUE,
  FALSE,
  NULL_,
  BREAK,
  CONTINUE,
  TRY,
  CATCH,
  FINALLY,
  SWITCH,
  CASE,
  DEFAULT,
  JAVASCRIPT,
  CLASS,
  STATIC,
  DYNAMIC,
  MODULE,
  SELF,
  USE_LIB,
};

inline constexpr int kKindCount = 70;

// Display name; a value outside 0-69 gives "Kind(%d)".
std::string KindString(Kind k);
std::string_view KindName(Kind k);  // empty outside the table

// Keyword kind of `text`, or IDENT. Exact and case-sensitive; "and"/"or"/"not" included.
Kind LookupIdent(std::string_view text);
bool IsKeyword(std::string_view text);

// Interns a file path for positions: the returned text lives for the whole process.
const std::string* InternFile(std::string_view path);

// Where a token, node or script error starts. Line and column are 1-based; columns count
// characters. Trivially copyable: the file name is interned.
struct Position {
  const std::string* file = nullptr;
  int64_t line = 0;
  int64_t column = 0;

  std::string_view File() const { return file ? std::string_view(*file) : std::string_view(); }
  // "%s:%d:%d", or "%d:%d" without a file.
  std::string String() const;
  bool operator==(const Position& o) const {
    return File() == o.File() && line == o.line && column == o.column;
  }
};

// One token. `literal` views the source or storage owned by the token list that holds it.
struct Token {
  Kind kind = Kind::ILLEGAL;
  std::string_view literal;
  Position pos;
  bool template_open = false;  // HTML only: a name or variable follows the closing backtick

  bool Is(std::initializer_list<Kind> kinds) const {
    for (Kind k : kinds) {
      if (k == kind) return true;
    }
    return false;
  }
  bool Is(Kind k) const { return kind == k; }
};

}  // namespace tavik::token
