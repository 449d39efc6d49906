// Runs every script under testdata/scripts and compares what it prints with the text beside it
// (name.tavik, name.out). A run that fails prints "error: <text>" after its output; clean-ups
// (destructors, probe.close) print after that. Paths under the repository read as relative.
// Files named lib_*.tavik are helpers that the scripts include.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "diag/diag.h"
#include "parser/parser.h"
#include "runtime/interp.h"
#include "runtime/stack.h"
#include "runtime/test_provider.h"

namespace tavik::runtime {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(TAVIK_SOURCE_DIR) / "testdata" / "scripts";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Result<std::shared_ptr<const ast::Program>> LoadFile(const std::string& path) {
  if (!fs::is_regular_file(path)) return base::Errorf("dosya bulunamadi: %s", path);
  parser::ParseResult r = parser::Parse(path, ReadFile(path));
  if (!r.errors.empty()) return diag::New(path, std::move(r.errors));
  return r.program;
}

std::string RunScript(const fs::path& file) {
  testing::TestProvider provider;
  std::ostringstream out;
  RunOnLargeStack([&] {
    Options o;
    o.out = &out;
    o.err = &out;
    o.cwd = kScripts.string();
    o.file = file.string();
    o.provider = &provider;
    o.loader = LoadFile;
    std::shared_ptr<Interp> in = New(std::move(o));
    auto program = LoadFile(file.string());
    if (!program.ok()) {
      out << "error: " << program.error().Message() << '\n';
      return;
    }
    if (auto st = in->Run(*program); !st.ok()) out << "error: " << st.error().Message() << '\n';
    in->RunCleanups();
  });
  std::string text = out.str();
  const std::string root = std::string(TAVIK_SOURCE_DIR) + "/";
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.erase(at, root.size());
  return text;
}

std::vector<std::string> ScriptNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kScripts)) {
    // Files named lib_* are only included by the others.
    if (entry.path().extension() == ".tavik" && !entry.path().stem().string().starts_with("lib_")) {
      names.push_back(entry.path().stem().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ScriptTest : public ::testing::TestWithParam<std::string> {};

// With TAVIK_UPDATE_SCRIPTS=1 the expected texts are written from the actual output instead
// (review the diff before committing it).
TEST_P(ScriptTest, PrintsTheExpectedOutput) {
  const fs::path script = kScripts / (GetParam() + ".tavik");
  const fs::path expected = kScripts / (GetParam() + ".out");
  const std::string actual = RunScript(script);
  if (const char* update = std::getenv("TAVIK_UPDATE_SCRIPTS"); update && *update == '1') {
    std::ofstream(expected, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, ReadFile(expected));
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptTest, ::testing::ValuesIn(ScriptNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavik::runtime
