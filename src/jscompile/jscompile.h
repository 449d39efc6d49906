#pragma once

#include <string>
#include <vector>

#include "ast/stmt.h"
#include "base/error.h"
#include "base/result.h"
#include "token/token.h"

namespace tavik::jscompile {

// One compiled javascript block: a self-contained browser script that talks only to
// window.tavik and registers the block's functions with it.
struct Result {
  std::string name;
  std::string source;
  // The functions as written in source (not renamed), in source order.
  std::vector<std::string> functions;
};

// Why a block was refused, found again on the returned error with As<Error>().
struct Error : base::ErrorDetail {
  token::Position pos;  // all zero when no block was given
  std::string msg;

  // `msg` alone without a line, else "<position>: <msg>".
  std::string Text() const;
};

// Translates a javascript block into its browser script. Pure: the same node gives the same
// text. The first refusal ends the call. `decl` may be null (refused).
base::Result<Result> Compile(const ast::JavaScriptDecl* decl);

}  // namespace tavik::jscompile
