// Writes what a page carries for the browser test: the runtime as served, the runtime after
// MinifyJS, and the first javascript block of a source file compiled by the real compiler.
// Usage: tavik_browser_fixture <source.tavik> <output directory>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "jscompile/jscompile.h"
#include "jscompile/quote.h"
#include "jscompile/runtime.h"
#include "parser/parser.h"
#include "ssr/minify.h"

namespace {

// One test at the end also covers a file that could not be opened, since writing to a failed
// stream leaves it failed. Binary mode keeps line ends as given.
bool WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int Run(const std::string& source_path, const std::filesystem::path& dir) {
  std::ifstream in(source_path, std::ios::binary);
  std::stringstream source;
  source << in.rdbuf();
  // Can wait until after the copy: a failed open leaves `in` in a failed state.
  if (!in) {
    std::cerr << "cannot read " << source_path << "\n";
    return 1;
  }
  const tavik::parser::ParseResult parsed = tavik::parser::Parse(source_path, source.str());
  // Prints all parse errors before giving up, so one run shows the lot.
  for (const tavik::base::Error& e : parsed.errors) std::cerr << e.Message() << "\n";
  if (!parsed.errors.empty()) return 1;
  const tavik::ast::JavaScriptDecl* block = nullptr;
  for (const tavik::ast::Statement* s : parsed.program->statements) {
    // The assignment in the condition leaves `block` on the first match; later blocks are ignored.
    if ((block = s->As<tavik::ast::JavaScriptDecl>()) != nullptr) break;
  }
  auto compiled = tavik::jscompile::Compile(block);
  if (!compiled.ok()) {
    std::cerr << compiled.error().Message() << "\n";
    return 1;
  }
  namespace js = tavik::jscompile;
  std::filesystem::create_directories(dir);
  // ScriptSafe comes after MinifyJS, so the minifier cannot rewrite what it has escaped. The chain
  // stops at the first file that fails, leaving the remaining ones unwritten.
  const bool ok =
      WriteFile(dir / "runtime.js", js::ScriptSafe(js::Runtime())) &&
      WriteFile(dir / "runtime.min.js", js::ScriptSafe(tavik::ssr::MinifyJS(js::Runtime()))) &&
      WriteFile(dir / "block.js", js::ScriptSafe(compiled->source));
  if (!ok) std::cerr << "cannot write into " << dir << "\n";
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage exits with 2, which tells it apart from the 1 Run returns when reading, parsing,
  // compiling or writing fails.
  if (argc != 3) {
    std::cerr << "usage: tavik_browser_fixture <source.tavik> <output directory>\n";
    return 2;
  }
  return Run(argv[1], argv[2]);
}
