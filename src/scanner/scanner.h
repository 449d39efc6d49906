#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "token/token.h"

namespace tavik::scanner {

// A lexical error; its text is "%s: %s" (position, message).
struct Error {
  token::Position pos;
  std::string msg;

  std::string Text() const;
};

// The scanner's output. Token literals view either the source text passed to Tokenize (which
// must outlive them) or strings kept in `storage` (decoded string literals), so a Tokens value
// must outlive every use of its tokens.
struct Tokens {
  std::vector<token::Token> tokens;  // always ends with EOF
  std::vector<Error> errors;
  std::deque<std::string> storage;
};

// Scans one source file. Never fails: refused characters become ILLEGAL tokens.
Tokens Tokenize(std::string_view file, std::string_view src);

}  // namespace tavik::scanner
