// Runs every script under testdata/scripts and compares what it prints with the text beside it
// (name.tavik, name.out). A run that fails prints "error: <text>" after its output; clean-ups
// (destructors, probe.close) print after that. Paths under the repository read as relative.
// Files named lib_*.tavik are helpers that the scripts include.

#include <gtest/gtest.h>

#include <filesystem>

#include "interp/script_runner.h"
#include "runtime/test_provider.h"

namespace tavik::interp {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(TAVIK_SOURCE_DIR) / "testdata" / "scripts";

std::string RunScript(const fs::path& file) {
  runtime::testing::TestProvider provider;
  return testing::RunScriptFile(file, &provider, kScripts);
}

class ScriptTest : public ::testing::TestWithParam<std::string> {};

// With TAVIK_UPDATE_SCRIPTS=1 the expected texts are written from the actual output instead.
TEST_P(ScriptTest, PrintsTheExpectedOutput) {
  const fs::path script = kScripts / (GetParam() + ".tavik");
  const fs::path expected = kScripts / (GetParam() + ".out");
  testing::ExpectScriptOutput(RunScript(script), expected);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptTest,
                         ::testing::ValuesIn(testing::ScriptNames(kScripts, false)),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavik::interp
