// Runs every script under testdata/web with the library core and the web package and compares
// what it prints with the text beside it (name.tavik, name.out).

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/script_runner.h"
#include "stdlib/args.h"
#include "stdlib/registry.h"
#include "web/html_document.h"
#include "web/layout.h"
#include "web/register.h"

namespace tavik::web {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(TAVIK_SOURCE_DIR) / "testdata" / "web";

// with_layout($doc, $path): the page laid out as the road lays out a sent document.
base::Result<runtime::Value> WithLayout(const runtime::Context& ctx, runtime::Args args) {
  if (auto st = stdlib::WantArgs(ctx, "with_layout", args, 2, 2); !st.ok()) return st.error();
  auto doc = DocumentFrom(ctx, args[0]);
  if (!doc.ok()) return doc.error();
  auto page = ApplyLayout(ctx, *doc, args[1].text());
  if (!page.ok()) return page.error();
  return runtime::Value::Raw(std::move(*page));
}

std::string RunScript(const fs::path& file) {
  std::unique_ptr<stdlib::Registry> registry = stdlib::Default();
  Register(*registry);
  registry->RegisterGlobal("with_layout",
                           runtime::Value(runtime::NewNative("with_layout", WithLayout)));
  // The fixtures' directory is their working directory, not the process's.
  return runtime::testing::RunScriptFile(file, registry.get(), kScripts);
}

class WebScriptTest : public ::testing::TestWithParam<std::string> {};

// With TAVIK_UPDATE_SCRIPTS=1 the expected texts are written from the actual output instead.
TEST_P(WebScriptTest, PrintsTheExpectedOutput) {
  const fs::path script = kScripts / (GetParam() + ".tavik");
  const fs::path expected = kScripts / (GetParam() + ".out");
  runtime::testing::ExpectScriptOutput(RunScript(script), expected);
}

INSTANTIATE_TEST_SUITE_P(Scripts, WebScriptTest,
                         ::testing::ValuesIn(runtime::testing::ScriptNames(kScripts, false)),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavik::web
