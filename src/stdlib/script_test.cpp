// Runs every script under testdata/stdlib through the interpreter with the standard registry and
// compares what it prints with the text beside it (name.tavik, name.out). A failed run prints
// "error: <text>" after its output.

#include <gtest/gtest.h>

#include <filesystem>

#include "interp/script_runner.h"
#include "stdlib/registry.h"

namespace tavik::stdlib {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(TAVIK_SOURCE_DIR) / "testdata" / "stdlib";

std::string RunScript(const fs::path& file) {
  const std::unique_ptr<Registry> registry = Default();
  return interp::testing::RunScriptFile(file, registry.get(), kScripts);
}

class StdlibScriptTest : public ::testing::TestWithParam<std::string> {};

// With TAVIK_UPDATE_SCRIPTS=1 the expected texts are written from the actual output instead.
TEST_P(StdlibScriptTest, PrintsTheExpectedOutput) {
  const fs::path script = kScripts / (GetParam() + ".tavik");
  const fs::path expected = kScripts / (GetParam() + ".out");
  interp::testing::ExpectScriptOutputBothWays([&] { return RunScript(script); }, expected);
}

INSTANTIATE_TEST_SUITE_P(Scripts, StdlibScriptTest,
                         ::testing::ValuesIn(interp::testing::ScriptNames(kScripts, false)),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavik::stdlib
