// Runs the scripts of testdata/scripts/members and testdata/scripts/imports and compares what
// each prints with the text beside it (name.tavik, name.out). A run that fails prints
// "error: <text>" after its output. Paths under the repository read as relative. Files whose
// name begins with "lib_" are only imported by the others.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "interp/script_runner.h"
#include "runtime/test_provider.h"

namespace tavik::interp {

using runtime::Args;
using runtime::Context;
using runtime::GlobalTable;
using runtime::Module;
using runtime::NewModule;
using runtime::NewStr;
using runtime::Provider;
using runtime::Ref;
using runtime::Value;

namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(TAVIK_SOURCE_DIR) / "testdata" / "scripts";

using testing::ReadFile;

// The interpreter's test provider plus an `inc` module that includes a file beside the script
// and a `clock` module that a library global of the same name shadows.
class ImportTestProvider final : public Provider {
 public:
  ImportTestProvider() : globals_(base_.Globals()) {
    Ref<runtime::Module> inc = NewModule("inc");
    inc->Call = [](const Context& ctx, Args args) -> base::Result<Value> {
      auto env = ctx.Include(ctx.Cwd() + "/" + args[0].Display());
      if (!env.ok()) return env.error();
      return Value::Null();
    };
    inc_ = Value(inc);
    clock_ = Value(NewModule("clock"));
    globals_["clock"] = NewStr("global clock");
  }

  base::Result<Value> Construct(const Context& ctx, std::string_view class_name,
                                Args args) override {
    return base_.Construct(ctx, class_name, args);
  }
  const GlobalTable& Globals() override { return globals_; }
  std::optional<Value> Module(std::string_view name) override {
    if (name == "inc") return inc_;
    if (name == "clock") return clock_;
    return base_.Module(name);
  }
  std::vector<std::string> ModuleNames() override {
    std::vector<std::string> names = base_.ModuleNames();
    names.insert(names.end(), {"clock", "inc"});
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  runtime::testing::TestProvider base_;
  GlobalTable globals_;
  Value inc_;
  Value clock_;
};

// Runs `file`, then re-runs it `reruns` times as a request would, each after a "--" line.
std::string RunScript(const fs::path& file, int reruns = 0) {
  ImportTestProvider provider;
  return testing::RunScriptFile(file, &provider, file.parent_path(),
                                [reruns](Interp& in, std::ostream& out) {
                                  for (int i = 0; i < reruns; ++i) {
                                    out << "--\n";
                                    auto again = in.Root().Rerun(Value());
                                    if (!again.ok())
                                      out << "error: " << again.error().Message() << '\n';
                                  }
                                });
}

std::vector<std::string> ScriptNames() {
  std::vector<std::string> names;
  for (const char* dir : {"members", "imports"}) {
    for (const std::string& name : testing::ScriptNames(kScripts / dir, true)) {
      names.push_back((fs::path(dir) / name).string());
    }
  }
  return names;
}

class SubdirScriptTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SubdirScriptTest, PrintsTheExpectedOutput) {
  const fs::path script = kScripts / (GetParam() + ".tavik");
  EXPECT_EQ(RunScript(script), ReadFile(kScripts / (GetParam() + ".out")));
}

TEST(Import, RunsTheFileOncePerRunAndOncePerRerun) {
  const fs::path script = kScripts / "imports" / "twice.tavik";
  const std::string once = ReadFile(fs::path(script).replace_extension(".out"));
  EXPECT_EQ(RunScript(script, 2), once + "--\n" + once + "--\n" + once);
}

INSTANTIATE_TEST_SUITE_P(Scripts, SubdirScriptTest, ::testing::ValuesIn(ScriptNames()),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name;
                         });

}  // namespace
}  // namespace tavik::interp
