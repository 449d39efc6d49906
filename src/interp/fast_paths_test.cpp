// Every script fixture prints the same bytes whether the interpreter takes its fast paths
// (lowered bodies and loops, plain calls, text built in place) or runs the plain tree alone.

#include "runtime/fast_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "interp/script_runner.h"
#include "runtime/test_provider.h"

namespace tavik::interp {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(TAVIK_SOURCE_DIR) / "testdata" / "scripts";

std::string RunWith(bool fast, const fs::path& file) {
  runtime::testing::TestProvider provider;
  return testing::RunScriptFileWithFastPaths(fast, file, &provider);
}

class FastPathsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FastPathsTest, ChangeNothingAScriptPrints) {
  const fs::path script = kScripts / (GetParam() + ".tavik");
  EXPECT_EQ(RunWith(true, script), RunWith(false, script));
}

INSTANTIATE_TEST_SUITE_P(Scripts, FastPathsTest,
                         ::testing::ValuesIn(testing::ScriptNames(kScripts, true)),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '/') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tavik::interp
