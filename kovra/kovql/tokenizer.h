#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/kovql/ast.h"

namespace kovra::kovql {

enum class TokKind { kEOF = 0, kIdent, kString, kNumber, kDuration, kParam, kPunct };

// One token: its kind, its text (decoded content for strings), where it starts, and that start
// as a byte offset into the script (for statement sources).
struct Token {
  TokKind kind = TokKind::kEOF;
  std::string text;
  Pos pos;
  size_t offset = 0;
};

// Nanoseconds of a duration unit, or 0 when `unit` is none.
int64_t DurationUnit(std::string_view unit);

// Splits a script into tokens ending with one end-of-input token, or the first positioned error.
tavik::base::Result<std::vector<Token>> Tokenize(std::string_view text);

}  // namespace kovra::kovql
