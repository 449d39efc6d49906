// Runs the scripts of testdata/scripts/members and testdata/scripts/imports and compares what
// each prints with the text beside it (name.tavik, name.out). A run that fails prints
// "error: <text>" after its output. Paths under the repository read as relative. Files whose
// name begins with "lib_" are only imported by the others.

#include <gtest/gtest.h>

#include <algorithm>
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
  testing::TestProvider base_;
  GlobalTable globals_;
  Value inc_;
  Value clock_;
};

// Runs `file`, then re-runs it `reruns` times as a request would, each after a "--" line.
std::string RunScript(const fs::path& file, int reruns = 0) {
  ImportTestProvider provider;
  std::ostringstream out;
  RunOnLargeStack([&] {
    Options o;
    o.out = &out;
    o.err = &out;
    o.cwd = file.parent_path().string();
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
    for (int i = 0; i < reruns; ++i) {
      out << "--\n";
      auto again = in->Root().Rerun(Value());
      if (!again.ok()) out << "error: " << again.error().Message() << '\n';
    }
    in->RunCleanups();
  });
  std::string text = out.str();
  const std::string root = std::string(TAVIK_SOURCE_DIR) + "/";
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.erase(at, root.size());
  return text;
}

std::vector<std::string> ScriptNames() {
  std::vector<std::string> names;
  for (const char* dir : {"members", "imports"}) {
    if (!fs::is_directory(kScripts / dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(kScripts / dir)) {
      const fs::path& p = entry.path();
      if (p.extension() != ".tavik" || p.filename().string().starts_with("lib_")) continue;
      names.push_back(fs::relative(p, kScripts).replace_extension().string());
    }
  }
  std::sort(names.begin(), names.end());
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
}  // namespace tavik::runtime
