/*
 * Drives the engine through whole runs against a backend that interprets nothing: FakeBackend and
 * the interpreters it hands out note each call in a shared Journal, and the tests compare that
 * list with the expected order. The fixture gives each test a temporary application directory and
 * cache directory, and collects the engine's two streams in buffers that another thread can read.
 * Tests of serving or watch mode run the engine on a second thread, poll the journal or the
 * streams until it has reached the wanted state, then request a stop and join before reading what
 * that thread left behind.
 */
#include "engine/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <algorithm>
#include <thread>

#include "base/locked_stringbuf.h"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An output stream that test threads can read while the engine writes.
class SyncStream : public std::ostream {
 public:
  // The base is constructed before buf_, so it gets the address of a buffer that does not exist
  // yet; the ostream constructor only stores it.
  SyncStream() : std::ostream(&buf_) {}
  std::string Text() { return buf_.Text(); }
  // Waits (up to 20 s) until the text contains `want` `times` times.
  bool WaitFor(const std::string& want, int times = 1) {
    for (int i = 0; i < 2000; ++i) {
      // More occurrences than asked for also end the wait; a test that needs an exact number calls
      // Count afterwards.
      if (Count(want) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int Count(const std::string& want) {
    // One copy is searched, so the positions stay valid while the engine goes on writing.
    const std::string text = Text();
    int n = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t at = text.find(want); at != std::string::npos; at = text.find(want, at + 1)) ++n;
    return n;
  }

 private:
  base::LockedStringBuf buf_;
};

// Records every step the engine takes, in order; each run prints "run N" and may "serve"
// until its stop signal.
struct Journal {
  // The engine's thread appends steps while a test polls them, so both sides go through Add and
  // Steps, which lock. fail_run and serve are read without the lock; tests set them before the run
  // starts.
  std::mutex mu;
  std::vector<std::string> steps;
  // The settings of the latest run, replaced by each NewInterpreter. They include the run's own
  // stop token, which WaitForServers looks at.
  RunSettings last;
  bool fail_run = false;
  bool serve = false;
  int runs = 0;
  // Whether the run's own stop had fired when the servers stopped waiting, and at the clean-ups.
  bool run_stopped_in_wait = false;
  // Written without the lock, so a test reads it after joining the thread that ran the engine.
  bool run_stopped_at_cleanups = false;
  void Add(std::string s) {
    std::lock_guard l(mu);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> Steps() {
    std::lock_guard l(mu);
    return steps;
  }
};

class FakeInterpreter : public Interpreter {
 public:
  FakeInterpreter(Journal& j, RunSettings s) : j_(j), s_(std::move(s)) {}
  base::Status Run(const std::shared_ptr<const ast::Program>& program) override {
    j_.Add("run");
    int n;
    {
      std::lock_guard l(j_.mu);
      // The counter lives in the journal because each run gets a new interpreter; the second run
      // of one engine therefore prints "run 2".
      n = ++j_.runs;
    }
    *s_.out << "run " << n << " " << (program ? "program" : "none") << "\n";
    // The failure comes after the step and the output line, so a failed run still shows up in
    // both.
    if (j_.fail_run) return base::Error("betik hatasi");
    return {};
  }
  void RunCleanups() override {
    j_.Add("cleanups");
    // This is the token from the run's settings, not the one given to Execute, so it shows whether
    // the engine passed the stop on.
    j_.run_stopped_at_cleanups = s_.stop.stop_requested();
  }

 private:
  Journal& j_;
  RunSettings s_;
};

// The engine owns the backend, but the journal is only referenced and belongs to the fixture, so
// it outlives both.
class FakeBackend : public Backend {
 public:
  explicit FakeBackend(Journal& j) : j_(j) {}
  std::unique_ptr<Interpreter> NewInterpreter(RunSettings s) override {
    j_.Add("new");
    {
      std::lock_guard l(j_.mu);
      // Copied here because `s` is moved into the interpreter below.
      j_.last = s;
    }
    return std::make_unique<FakeInterpreter>(j_, std::move(s));
  }
  void ResetServers() override { j_.Add("reset"); }
  base::Status WaitForServers(std::stop_token stop) override {
    j_.Add("wait");
    if (j_.serve) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is never true and nobody notifies, so only a stop request on `stop` ends
      // this wait. Without `serve` the function returns at once, like a script that started no
      // server.
      cv.wait(lock, stop, [] { return false; });
    }
    std::lock_guard l(j_.mu);
    // Sampled after the servers' stop has arrived but before control returns to the engine, which
    // is the moment when the run's own stop must still be quiet.
    j_.run_stopped_in_wait = j_.last.stop.stop_requested();
    return {};
  }
  void CloseKovra() override { j_.Add("kovra"); }
  void CloseServices() override { j_.Add("services"); }

 private:
  Journal& j_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "engine-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the mutable string; its result points into that
    // string and is copied into root_.
    root_ = ::mkdtemp(tmpl.data());
    app_ = root_ + "/app";
    fs::create_directories(app_);
    ::setenv("TAVIK_CACHE_DIR", (root_ + "/cache").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAVIK_CACHE_DIR");
    fs::remove_all(root_);
  }
  std::string Write(const std::string& rel, const std::string& text, long sec = 0) {
    const std::string path = app_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the text is written before the
    // time is set below; a later flush would overwrite that time.
    std::ofstream(path, std::ios::trunc) << text;
    if (sec != 0) {
      timespec ts[2] = {{sec, 0}, {sec, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
    }
    return path;
  }
  // The engine keeps pointers to the fixture's streams and must be gone before the fixture is.
  // When New fails, the failure is recorded and the result is null.
  std::unique_ptr<Engine> Make(const std::string& file, bool watch) {
    auto e = Engine::New(file, &out_, &err_, 8080, watch, "production",
                         std::make_unique<FakeBackend>(journal_));
    EXPECT_TRUE(e.ok()) << e.error().Message();
    return e.ok() ? std::move(*e) : nullptr;
  }
  // The watcher's first scan may come after the first edit; edit again (newer time) until
  // `want` shows up in `stream`.
  bool EditUntil(const std::string& rel, const std::string& text, SyncStream& stream,
                 const std::string& want) {
    // Up to ten edits with times 1700000100 to 1700000109, each given 200 waits of 10 ms, or about
    // 2 s. All are newer than the 1700000000 that the watch tests start from.
    for (long sec = 1700000100; sec < 1700000110; ++sec) {
      Write(rel, text, sec);
      for (int i = 0; i < 200; ++i) {
        if (stream.Count(want) > 0) return true;
        std::this_thread::sleep_for(10ms);
      }
    }
    return false;
  }
  std::string IndexPath() { return root_ + "/cache/" + cache::AppKey(app_) + "/index.json"; }

  std::string root_, app_;
  SyncStream out_, err_;
  Journal journal_;
};

constexpr char kGood[] = "package main\n$x = 1\n";

TEST_F(EngineTest, NewChecksTheFile) {
  // The directory has a valid extension and the next file differs only in case, so each reaches
  // exactly the check it is meant for.
  fs::create_directories(app_ + "/dir.tavik");
  Write("APP.TAVIK", kGood);
  Write("noext", kGood);
  const fs::path old = fs::current_path();
  // The arguments are relative, and the messages must repeat them as given rather than as absolute
  // paths.
  fs::current_path(app_);
  const std::pair<std::string, std::string> cases[] = {
      {"", "calistirilacak dosya belirtilmedi"},
      {" \t", "calistirilacak dosya belirtilmedi"},
      {"missing.tavik", "dosya bulunamadi: missing.tavik"},
      {"dir.tavik", "dir.tavik bir dizin; bir .tavik ya da .tvx dosyasi verin"},
      {"APP.TAVIK",
       "desteklenmeyen uzanti \".TAVIK\"; .tavik (uygulama) ya da .tvx (sayfa) bekleniyor"},
      {"noext", "desteklenmeyen uzanti \"\"; .tavik (uygulama) ya da .tvx (sayfa) bekleniyor"},
  };
  for (const auto& [arg, want] : cases) {
    auto e = Engine::New(arg, nullptr, nullptr, 0, false, "development",
                         std::make_unique<FakeBackend>(journal_));
    ASSERT_FALSE(e.ok()) << arg;
    EXPECT_EQ(e.error().Message(), want);
  }
  Write("page.tvx", kGood);
  auto page = Engine::New("page.tvx", nullptr, nullptr, 0, false, "development",
                          std::make_unique<FakeBackend>(journal_));
  fs::current_path(old);
  ASSERT_TRUE(page.ok());
  // The working directory is already restored here, so an absolute path shows that New resolved it
  // rather than this accessor.
  EXPECT_EQ((*page)->File(), app_ + "/page.tvx");
  EXPECT_EQ((*page)->AppDir(), app_);
  // Constructing an engine must not touch the backend; the steps start with a run.
  EXPECT_TRUE(journal_.Steps().empty());
}

TEST_F(EngineTest, ExecuteStepsInOrder) {
  auto engine = Make(Write("main.tavik", kGood), false);
  std::stop_source stop;
  EXPECT_TRUE(engine->Execute(stop.get_token()).ok());
  // Servers are waited for before anything is closed, and the interpreter's clean-ups come last.
  EXPECT_EQ(journal_.Steps(), (std::vector<std::string>{"reset", "new", "run", "wait", "kovra",
                                                        "services", "cleanups"}));
  const RunSettings s = journal_.last;
  EXPECT_EQ(s.work_dir, app_);
  EXPECT_EQ(s.file, app_ + "/main.tavik");
  EXPECT_EQ(s.port, 8080);
  EXPECT_EQ(s.mode, "production");
  EXPECT_EQ(s.out, &out_);
  // A run that ended on its own was never asked to stop.
  EXPECT_FALSE(s.stop.stop_requested());
  // The loader is the engine's cache.
  auto lib = s.loader(Write("lib.tavik", kGood));
  ASSERT_TRUE(lib.ok());
  // One entry is the main script of the run, the other lib.tavik, loaded through the run's loader
  // just above.
  EXPECT_EQ(engine->Cache().Entries().size(), 2u);
}

// While servers serve, the stop goes to them alone (their requests in flight finish); the run
// sees it once they are done, before its clean-ups.
TEST_F(EngineTest, TheStopReachesTheRunAfterTheServers) {
  journal_.serve = true;
  auto engine = Make(Write("main.tavik", kGood), false);
  std::stop_source stop;
  std::jthread exec([&] { EXPECT_TRUE(engine->Execute(stop.get_token()).ok()); });
  // Polls for up to 1000 times 5 ms, about 5 s, until the engine is in the server wait; an earlier
  // stop would test a different moment.
  for (int i = 0; i < 1000; ++i) {
    const auto steps = journal_.Steps();
    if (std::find(steps.begin(), steps.end(), "wait") != steps.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop.request_stop();
  // The join comes first because both flags are written on the engine's thread.
  exec.join();
  EXPECT_FALSE(journal_.run_stopped_in_wait);
  EXPECT_TRUE(journal_.run_stopped_at_cleanups);
}

TEST_F(EngineTest, AFailedRunNeverServes) {
  journal_.fail_run = true;
  auto engine = Make(Write("main.tavik", kGood), false);
  const base::Status st = engine->Execute({});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "betik hatasi");
  // Only "wait" is missing compared with a successful run: closing and clean-ups happen after a
  // failure too.
  EXPECT_EQ(journal_.Steps(),
            (std::vector<std::string>{"reset", "new", "run", "kovra", "services", "cleanups"}));
}

TEST_F(EngineTest, ALoadErrorStopsBeforeAnythingRuns) {
  auto engine = Make(Write("main.tavik", "$x = = 1\n"), false);
  const base::Status st = engine->Run({});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with(app_ + "/main.tavik: 2 hata bulundu"));
  // Not even "reset" is there, so loading comes before the first call to the backend.
  EXPECT_TRUE(journal_.Steps().empty());
  // The index is written after the run all the same.
  EXPECT_TRUE(fs::exists(IndexPath()));
}

TEST_F(EngineTest, RunWritesTheIndexAndWarnsWhenItCannot) {
  ::unsetenv("TAVIK_CACHE_DIR");
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", root_.c_str(), 1);
  // A regular file under the name of the wanted directory blocks its creation whatever the user's
  // permissions are, so the test also works for root.
  std::ofstream(root_ + "/.tavik") << "blocks the home candidate";
  Write(".tavik", "blocks the application candidate");
  auto engine = Make(Write("main.tavik", kGood), false);
  EXPECT_TRUE(engine->Run({}).ok());
  ::setenv("HOME", old_home.c_str(), 1);
  EXPECT_TRUE(err_.Text().starts_with(
      "[tavik] uyari: cache indeksi yazilamadi: cache dizini yazilamiyor, disk kaydi kapatildi"))
      << err_.Text();
  // The index failure is only a warning: the script ran and Run succeeded.
  EXPECT_EQ(out_.Text(), "run 1 program\n");
}

TEST_F(EngineTest, RelPaths) {
  EXPECT_EQ(RelPaths("/app", {"/app/a.tavik", "/app/lib/b.tvx", "rel.tavik"}),
            (std::vector<std::string>{"a.tavik", "lib/b.tvx", "rel.tavik"}));
}

TEST_F(EngineTest, WatchRerunsOnChangesAndEndsWithSuccess) {
  // Each run stays in its server wait, so a change has to stop the current run before the next can
  // print.
  journal_.serve = true;
  const std::string main = Write("main.tavik", kGood, 1700000000);
  Write("lib/util.tavik", kGood, 1700000000);
  auto engine = Make(main, true);
  std::stop_source ctx;
  // Starts as an error, so the final check passes only if Run assigned a success.
  base::Status result = base::Error("not returned");
  std::jthread runner([&] { result = engine->Run(ctx.get_token()); });

  ASSERT_TRUE(out_.WaitFor("run 1"));
  ASSERT_TRUE(EditUntil("main.tavik", "package main\n$x = 2\n", out_, "run 2"));
  EXPECT_EQ(err_.Count("[tavik] degisiklik: main.tavik\n"), 1);

  // Two files in one scan: one line naming both.
  Write("main.tavik", kGood, 1700000200);
  Write("lib/util.tavik", "package main\n", 1700000200);
  ASSERT_TRUE(out_.WaitFor("run 3"));
  // The order of the names is not fixed; the sum accepts either order, but only one such line.
  EXPECT_TRUE(err_.Count("[tavik] degisiklik: main.tavik, lib/util.tavik\n") +
                  err_.Count("[tavik] degisiklik: lib/util.tavik, main.tavik\n") ==
              1)
      << err_.Text();

  // A file of another extension, or under an ignored directory, starts nothing.
  Write("style.css", "x");
  Write("node_modules/m.tavik", kGood);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(out_.Count("run "), 3);

  ctx.request_stop();
  runner.join();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(err_.Count("[tavik] hata"), 0);
  EXPECT_TRUE(err_.Text().starts_with("[tavik] izleme acik: " + app_ + " (cikmak icin Ctrl+C)\n"));
  EXPECT_TRUE(fs::exists(IndexPath()));
}

TEST_F(EngineTest, WatchReportsErrorsAndWaitsForAFix) {
  const std::string main = Write("main.tavik", "$x = = 1\n", 1700000000);
  auto engine = Make(main, true);
  std::stop_source ctx;
  base::Status result = base::Error("not returned");
  std::jthread runner([&] { result = engine->Run(ctx.get_token()); });

  ASSERT_TRUE(err_.WaitFor("[tavik] hata: " + main + ": 2 hata bulundu"));
  // This is the first number although it is the second attempt: the broken script failed to load,
  // so no interpreter moved the counter.
  ASSERT_TRUE(EditUntil("main.tavik", kGood, out_, "run 1"));
  // A run that ends by itself is followed by an idle wait: nothing more happens.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(out_.Count("run "), 1);
  EXPECT_EQ(err_.Count("[tavik] hata"), 1);
  ctx.request_stop();
  runner.join();
  EXPECT_TRUE(result.ok());
}

}  // namespace
}  // namespace tavik::engine
