#include "ast/program.h"

#include <utility>

namespace tavik::ast {

// The arena starts near the size a typical tree of this source needs, so that most parses
// allocate its memory once or twice.
Program::Program(std::string_view file_name, std::string source)
    : file(file_name), source_(std::move(source)), arena_(4096 + source_.size() * 6) {
  pos = token::Position{token::InternFile(file_name), 1, 1};
}

}  // namespace tavik::ast
