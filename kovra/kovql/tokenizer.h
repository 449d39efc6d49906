#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// The tokens of a valid UTF-8 script one at a time, so that a long script (a bulk insert) is
// never held as a list of tokens; after the end, every call gives the end-of-input token.
class TokenStream {
 public:
  // `start` is the position of the text's first byte (a part of a longer script).
  explicit TokenStream(std::string_view text, Pos start = {});
  ~TokenStream();
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;
  tavik::base::Result<Token> Next();
  // Goes on from byte `offset` of the text, which lies at `pos` (past text read by other means).
  void Seek(size_t offset, Pos pos);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits a script into tokens ending with one end-of-input token, or the first positioned error.
tavik::base::Result<std::vector<Token>> Tokenize(std::string_view text);

}  // namespace kovra::kovql
