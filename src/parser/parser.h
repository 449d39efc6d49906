#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ast/program.h"
#include "base/error.h"
#include "token/token.h"

namespace tavik::parser {

// A positioned scanner or parser error, found again on a list entry with As<Error>().
struct Error : base::ErrorDetail {
  token::Position pos;
  std::string msg;

  // "%s: %s": the position's text, then the message.
  std::string Text() const;
};

// What one parse gives: the tree, complete or not, and every error of the file.
struct ParseResult {
  std::shared_ptr<const ast::Program> program;
  // Scanner errors first, then at most 25 parser errors. Each entry's message is the Error's
  // text ("file:line:col: message"), ready for diag::New(file, errors). Empty when the file is
  // free of errors; a file with any error must not be run.
  std::vector<base::Error> errors;
};

// Scans and parses one source file. Never fails as a whole; thread-safe.
ParseResult Parse(std::string_view file, std::string_view src);

}  // namespace tavik::parser
