// The Context roads back into the interpreter: re-runs, includes, calls, modules and clean-ups.

#include "runtime/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "diag/diag.h"
#include "interp/interp.h"
#include "parser/parser.h"
#include "runtime/object.h"
#include "runtime/test_provider.h"

namespace tavik::interp {

using runtime::CapturedCleanups;
using runtime::Context;
using runtime::ContextData;
using runtime::Env;
using runtime::NewInt;
using runtime::NewObject;
using runtime::NewStr;
using runtime::Object;
using runtime::Ref;
using runtime::Value;

namespace {

namespace fs = std::filesystem;

// Serves both as the interpreter's loader and as the way Run reads its main file. The include
// tests compare against its message for a file that cannot be opened.
base::Result<std::shared_ptr<const ast::Program>> LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("dosya bulunamadi: %s", path);
  std::stringstream ss;
  ss << in.rdbuf();
  parser::ParseResult r = parser::Parse(path, ss.str());
  if (!r.errors.empty()) return diag::New(path, std::move(r.errors));
  return r.program;
}

// Script files in a temporary directory, and a top-level interpreter run over one of them.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel processes out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("tavik_context_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The interpreter goes first, while the stream and the provider it points to still exist.
    in_.reset();
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << "package t\n" << body;
    return p.string();
  }

  // Runs `file` in a new top-level interpreter; the run's error text, or "".
  std::string Run(const std::string& file, bool with_loader = true) {
    Options o;
    o.out = &out_;
    o.cwd = dir_.string();
    o.file = file;
    o.provider = &provider_;
    if (with_loader) o.loader = LoadFile;
    // Replaces the interpreter of an earlier Run in the same test. Clean-ups are not run here; a
    // test that wants them calls RunCleanups.
    in_ = New(std::move(o));
    auto program = LoadFile(file);
    if (!program.ok()) return program.error().Message();
    auto st = in_->Run(*program);
    return st.ok() ? "" : st.error().Message();
  }

  // The name must exist: the lookup's result is used without a check.
  Value Global(std::string_view name) { return in_->Globals().LookupLocal(name)->value; }

  fs::path dir_;
  std::ostringstream out_;
  runtime::testing::TestProvider provider_;
  // Declared last, so it is destroyed before `out_` and `provider_`, whose addresses its options
  // hold.
  std::shared_ptr<Interp> in_;
};

TEST_F(ContextTest, RerunHasItsOwnModulesAndItsCleanupsRunAfterTheCallback) {
  ASSERT_EQ(Run(Write("app.tavik", "use counter, probe\n$c = counter\nprobe.close(\"run\")\n")),
            "");
  Value seen;
  bool render_pass = false;
  auto st = in_->Root().RerunWith(NewStr("istek"), [&](Env& globals, const Context& root) {
    seen = globals.LookupLocal("c")->value;
    render_pass = root.RenderPass() && root.Request().text() == "istek";
    out_ << "callback\n";
    return base::Status();
  });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(render_pass);
  ASSERT_TRUE(seen.AsModule());
  EXPECT_FALSE(seen.SameAs(Global("c")));  // a factory module is built again for the re-run
  // The order is the point: the re-run's clean-up waits for the callback, which may still use what
  // the script opened. Only one `closed run` appears, as the first run's clean-up is still
  // pending.
  EXPECT_EQ(out_.str(), "callback\nclosed run\n");
  in_->RunCleanups();  // the first run's list is its own
  EXPECT_EQ(out_.str(), "callback\nclosed run\nclosed run\n");
}

TEST_F(ContextTest, FailingRerunStillRunsItsCleanups) {
  const std::string app = Write("app.tavik",
                                "use probe\n"
                                "probe.close(\"kaynak\")\n"
                                "if probe.rendering then\n"
                                "    probe.fail(\"bozuk\")\n"
                                "end if\n");
  ASSERT_EQ(Run(app), "");
  bool called = false;
  auto st = in_->Root().RerunWith(Value(), [&](Env&, const Context&) {
    called = true;
    return base::Status();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), app + ":5:15: bozuk");
  EXPECT_FALSE(called);
  EXPECT_EQ(out_.str(), "closed kaynak\n");

  out_.str("");
  ASSERT_EQ(Run(Write("ok.tavik", "use probe\nprobe.close(\"iki\")\n")), "");
  // The other way to fail: the script succeeds and the callback returns the error. The clean-ups
  // must run here too.
  st = in_->Root().RerunWith(Value(), [&](Env&, const Context& root) {
    return base::Status(root.Errorf("geri cagri bozuk"));
  });
  EXPECT_EQ(st.error().Message(), "geri cagri bozuk");
  EXPECT_EQ(out_.str(), "closed iki\n");
}

TEST_F(ContextTest, RerunKeepsItsGlobalScopeWholeWhileHeld) {
  // `$me` and `$list` name the same array, so the last line stores the array in its own first
  // slot. Display has to cut that cycle, hence `[...]`.
  ASSERT_EQ(Run(Write("app.tavik", "$list = [1, [2, 3]]\n$me = $list\n$me[0] = $list\n")), "");
  auto scope = in_->Root().Rerun(NewStr("r"));
  ASSERT_TRUE(scope.ok()) << scope.error().Message();
  // Read while `scope` is still held, which must keep the re-run's globals and the cyclic array
  // intact.
  EXPECT_EQ(scope->globals->LookupLocal("list")->value.Display(), "[[...], [2, 3]]");
  EXPECT_EQ(scope->globals->Names(), (std::vector<std::string>{"list", "me"}));
}

// A missing loader and a missing file are refused with messages of their own. The null callback is
// harmless, since the refusal comes before it would be called.
TEST_F(ContextTest, RerunNeedsALoaderAndAFile) {
  ASSERT_EQ(Run(Write("app.tavik", "$x = 1\n"), /*with_loader=*/false), "");
  EXPECT_FALSE(in_->Root().CanRerun());
  EXPECT_EQ(in_->Root().RerunWith(Value(), nullptr).error().Message(),
            "bu baglamda yeniden calistirma yapilamaz");
  Options o;
  o.loader = LoadFile;
  auto no_file = New(std::move(o));
  EXPECT_FALSE(no_file->Root().CanRerun());
  EXPECT_EQ(no_file->Root().RerunWith(Value(), nullptr).error().Message(),
            "yeniden calistirilacak dosya bilinmiyor");
  // A context over empty data belongs to no interpreter. Each road must answer with an error or an
  // empty result instead of following a null pointer.
  const Context detached(std::make_shared<ContextData>());
  EXPECT_FALSE(detached.CanRerun());
  EXPECT_EQ(detached.Call(NewInt(1), {}).error().Message(), "bu baglamda fonksiyon cagrilamaz");
  EXPECT_EQ(detached.Include("x.tavik").error().Message(), "bu baglamda dosya dahil edilemez");
  EXPECT_FALSE(detached.Module("out").has_value());
  EXPECT_EQ(detached.Owner(), nullptr);
}

TEST_F(ContextTest, IncludesShareTheirDataAndRefuseCycles) {
  const std::string part = Write("part.tavik", "$data.seen = true\n$local = 5\n");
  ASSERT_EQ(Run(Write("app.tavik", "$x = 1\n")), "");
  Ref<Object> data = NewObject();
  // The object is passed as `$data` and shared, not copied. The result is the included file's
  // global scope, where `$local` can be read.
  auto env = in_->Root().IncludeWith(part, Value(data));
  ASSERT_TRUE(env.ok()) << env.error().Message();
  EXPECT_EQ(Value(data).Display(), "{seen: true}");  // the includer sees the change
  EXPECT_EQ((*env)->LookupLocal("local")->value.int_value(), 5);
  // Without data the name `$data` is not defined at all, so the file's first own line fails.
  EXPECT_EQ(in_->Root().Include(part).error().Message(), part + ":2:1: tanimsiz degisken: $data");

  // A file that includes itself runs once as a child; the child's include of it is refused and
  // the error travels out through both.
  const std::string self =
      Write("self.tavik", "use out, probe\nout(\"once\")\nprobe.include(\"self.tavik\")\n");
  auto cycle = in_->Root().Include(dir_.string() + "/x/../self.tavik");
  ASSERT_FALSE(cycle.ok());
  EXPECT_EQ(cycle.error().Message(),
            self + ":4:14: dongusel include: " + self + " zaten dahil edilme zincirinde");
  // One line of output shows that the child ran once and the second include was refused before
  // running anything.
  EXPECT_EQ(out_.str(), "once\n");

  const std::string missing = (dir_ / "yok.tavik").string();
  EXPECT_EQ(in_->Root().Include(missing).error().Message(), "dosya bulunamadi: " + missing);

  // What a failed include registered still runs with the run's clean-ups.
  out_.str("");
  const std::string broken =
      Write("broken.tavik", "use probe\nprobe.close(\"inc\")\nprobe.fail(\"x\")\n");
  EXPECT_FALSE(in_->Root().Include(broken).ok());
  // The earlier includes registered no clean-ups, so the single line must come from the failed
  // one.
  in_->RunCleanups();
  EXPECT_EQ(out_.str(), "closed inc\n");
}

TEST_F(ContextTest, CallsModulesAndOwners) {
  ASSERT_EQ(Run(Write("app.tavik",
                      "use out\n"
                      "$one = func($a) return $a end func\n"
                      "$three = func($a, $b, $c = 3) return [$a, $b, $c] end func\n")),
            "");
  const Context& root = in_->Root();
  const Value args[] = {NewInt(1), NewInt(2)};
  // CallTrimmed drops the arguments a script function has no parameter for: `one` gets only 1,
  // while `three` gets both and fills `$c` from its default.
  EXPECT_EQ(root.CallTrimmed(Global("one"), args)->Display(), "1");
  EXPECT_EQ(root.CallTrimmed(Global("three"), args)->Display(), "[1, 2, 3]");
  // The root context has no call position: the literal's own place names the function.
  const std::string message = root.Call(Global("one"), args).error().Message();
  EXPECT_TRUE(message.ends_with("app.tavik:3:8:  en fazla 1 parametre alir, 2 verildi")) << message;
  auto out_module = root.Module("out");
  ASSERT_TRUE(out_module.has_value());
  EXPECT_TRUE(root.CallTrimmed(*out_module, args).ok());  // a built-in gets every argument
  EXPECT_EQ(out_.str(), "1 2\n");
  EXPECT_EQ(root.Call(NewInt(1), {}).error().Message(), "int8 tipi cagrilamaz");

  EXPECT_FALSE(root.Module("yok").has_value());
  auto counter = root.Module("counter");  // loaded now, then the same value on every ask
  ASSERT_TRUE(counter.has_value());
  EXPECT_TRUE(counter->SameAs(*root.Module("counter")));

  const Context copy = root;
  // A copied context still answers with the same owner, while another interpreter's context has a
  // different one.
  EXPECT_EQ(copy.Owner(), root.Owner());
  auto other = New(Options{});
  EXPECT_NE(other->Root().Owner(), root.Owner());
}

TEST_F(ContextTest, CaptureCleanupsTakesWhatIsRegisteredMeanwhile) {
  ASSERT_EQ(Run(Write("app.tavik", "use probe\nprobe.close(\"kalan\")\n")), "");
  const Context& root = in_->Root();
  std::atomic<bool> stop = false;
  std::thread other([&] {  // OnClose may come from any thread while the list is swapped
    while (!stop) root.OnClose([] {});
  });
  CapturedCleanups captured = root.CaptureCleanups([&] {
    root.OnClose([this] { out_ << "first\n"; });
    root.OnClose([this] { out_ << "second\n"; });
    // The work fails on purpose: what it registered must still be handed over along with the
    // error.
    return base::Status(root.Errorf("is bitmedi"));
  });
  // No ASSERT may stand between the thread's start and its join: an early return would destroy a
  // joinable thread, which ends the process.
  stop = true;
  other.join();
  EXPECT_EQ(captured.status.error().Message(), "is bitmedi");
  // At least two, not exactly two: the other thread's empty clean-ups may have been captured as
  // well.
  ASSERT_GE(captured.cleanups.size(), 2u);
  // Captured clean-ups are not run by the capture; that is left to the caller, who finds them in
  // the order they were registered.
  EXPECT_EQ(out_.str(), "");
  for (auto& fn : captured.cleanups) fn();
  EXPECT_EQ(out_.str(), "first\nsecond\n");
  out_.str("");
  in_->RunCleanups();
  EXPECT_EQ(out_.str(), "closed kalan\n");  // the run's own list kept its clean-up
}

}  // namespace
}  // namespace tavik::interp
