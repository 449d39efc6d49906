/*
 * Runs the records, the registry, process starting and stopping, and the signal handling against
 * real files, processes and signals. The process tests copy a system program under the name
 * "tavik", start it with Spawn and build a record around the returned number, which Stop, Prune
 * and the identity checks then judge. Environment variables, signal actions and the descriptor
 * limit belong to the whole test process, so the tests that change them unset or restore them
 * afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/temp_dir_testing.h"
#include "procs/process.h"
#include "procs/record.h"
#include "procs/registry.h"
#include "procs/signals.h"

namespace tavik::procs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = tavik::base::test::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

base::ZonedTime Now() { return base::LocalNow(); }

// A record of `pid` started now.
Record Rec(int64_t pid) {
  // The script and directory stay empty, which the registry tests can live with; a record meant
  // for Stop needs both filled in, as StartFakeRun does.
  Record r;
  r.pid = pid;
  // Taken after the process was started, so the process is no younger than its record, as
  // IsRecordedRun demands.
  r.started_at = Now();
  return r;
}

TEST(Record, EncodesKeysInOrderAndOmitsZeroFields) {
  using namespace std::chrono;
  // Sets every field, so each optional line shows up in the text. The values are positional and
  // must follow the declaration order of Record.
  const Record full{4242,
                    "/app/main.tavik",
                    "/app",
                    {"serve", "/app/main.tavik", "--port", "8080"},
                    8080,
                    true,
                    "/app/.logs/20240501.log",
                    true,
                    "production",
                    {sys_days(2024y / 5 / 1) + 9h + 3min + 7s + 250ms, 0}};
  // The 250 ms come out as ".25" because trailing zeros are dropped, and the zero offset as "Z".
  EXPECT_EQ(EncodeRecord(full),
            "{\n  \"pid\": 4242,\n  \"file\": \"/app/main.tavik\",\n  \"dir\": \"/app\",\n"
            "  \"args\": [\n    \"serve\",\n    \"/app/main.tavik\",\n    \"--port\",\n"
            "    \"8080\"\n  ],\n  \"port\": 8080,\n  \"watch\": true,\n"
            "  \"log\": \"/app/.logs/20240501.log\",\n  \"background\": true,\n"
            "  \"env\": \"production\",\n  \"started_at\": \"2024-05-01T09:03:07.25Z\"\n}");
  Record bare = Rec(7);
  bare.file = "/a.tavik";
  bare.dir = "/";
  bare.args = {"serve", "a.tavik"};
  // The first value is the UTC instant and the second the offset in seconds: midnight UTC at 3 *
  // 3600 is written as 03:00:00+03:00.
  bare.started_at = {sys_days(2024y / 1 / 2), 3 * 3600};
  EXPECT_EQ(EncodeRecord(bare),
            "{\n  \"pid\": 7,\n  \"file\": \"/a.tavik\",\n  \"dir\": \"/\",\n  \"args\": [\n"
            "    \"serve\",\n    \"a.tavik\"\n  ],\n  \"log\": \"\",\n"
            "  \"started_at\": \"2024-01-02T03:00:00+03:00\"\n}");

  // The two texts are compared because Record has no equality operator. The bare record also shows
  // that the keys left out come back as zero values.
  for (const Record& r : {full, bare}) {
    auto back = DecodeRecord(EncodeRecord(r));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(EncodeRecord(*back), EncodeRecord(r));
  }
  EXPECT_EQ(full.Placement(), "arkaplan");
  EXPECT_EQ(bare.Placement(), "onplan");
  EXPECT_EQ(bare.Environment(), "development");
  // 2 min 5 s 999 ms is 125.999 s, and the fraction is cut off, not rounded.
  EXPECT_EQ(bare.Uptime(bare.started_at.at + 2min + 5s + 999ms), 125s);
}

TEST(Record, DecodeIgnoresUnknownKeysAndRefusesWrongTypes) {
  auto r = DecodeRecord(R"({"pid": 3, "extra": [1, {"x": null}], "watch": true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->pid, 3);
  EXPECT_TRUE(r->watch);
  EXPECT_TRUE(r->file.empty());
  // A number in quotes is refused, not converted.
  EXPECT_FALSE(DecodeRecord(R"({"pid": "3"})").ok());
  EXPECT_FALSE(DecodeRecord(R"({"started_at": "yesterday"})").ok());
  EXPECT_FALSE(DecodeRecord("[]").ok());
}

TEST(Registry, LoadListRemove) {
  TempDir dir;
  Registry reg(dir.path());
  EXPECT_EQ(reg.Load(12).error().Message(), "pid 12 icin kayit bulunamadi");
  // Broken JSON under a valid name. It stays in the directory, so the List below has to skip it as
  // well.
  WriteFile(reg.Path(13), "{");
  auto bad = reg.Load(13);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("kayit okunamadi (pid 13): "))
      << bad.error().Message();
  // Two more entries that List must pass over: a name that is not a number, and a numeric name
  // that is a directory.
  WriteFile(dir.path() + "/notes.json", "{}");
  fs::create_directory(dir.path() + "/99.json");
  // Saved out of order, with numbers whose text order (200, 30, 5) differs from the numeric order
  // expected below.
  for (int64_t pid : {30, 5, 200}) {
    ASSERT_TRUE(reg.Save(Rec(pid)).ok());
  }
  auto list = reg.List();
  ASSERT_TRUE(list.ok());
  std::vector<int64_t> pids;
  for (const Record& r : *list) pids.push_back(r.pid);
  EXPECT_EQ(pids, (std::vector<int64_t>{5, 30, 200}));
  EXPECT_TRUE(reg.Remove(30).ok());
  EXPECT_TRUE(reg.Remove(30).ok());
  EXPECT_FALSE(fs::exists(reg.Path(30)));
}

TEST(Registry, OpenCreatesPrivateRunDirectoryUnderHome) {
  // With nothing, the home, or the home and its run directory there already.
  for (int present = 0; present <= 2; ++present) {
    TempDir dir;
    const std::string home = dir.path() + "/home";
    if (present >= 1) {
      ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    }
    if (present >= 2) {
      ASSERT_EQ(::mkdir((home + "/run").c_str(), 0700), 0);
    }
    ::setenv("TAVIK_HOME", home.c_str(), 1);
    auto reg = Registry::Open();
    ::unsetenv("TAVIK_HOME");
    // Checked only after the variable is unset, so that a failed assertion cannot leave it behind
    // for later tests.
    ASSERT_TRUE(reg.ok()) << present << ": " << reg.error().Message();
    EXPECT_EQ(reg->Dir(), home + "/run");
    struct stat st {};
    ASSERT_EQ(::stat(reg->Dir().c_str(), &st), 0);
    // Only the run directory has to be private; the home made above with 0755 keeps its mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << present;
  }
}

TEST(Registry, OpenFailsWhenTheHomeIsAFile) {
  TempDir dir;
  const std::string home = dir.path() + "/home";
  std::ofstream(home) << "x";
  ::setenv("TAVIK_HOME", home.c_str(), 1);
  auto reg = Registry::Open();
  ::unsetenv("TAVIK_HOME");
  ASSERT_FALSE(reg.ok());
  // The message names the run directory, whichever of the steps in Open failed.
  EXPECT_TRUE(reg.error().Message().starts_with("surec kayit dizini olusturulamadi: mkdir " + home +
                                                "/run: "))
      << reg.error().Message();
}

// A copy of a system program named "tavik", so that it passes as a recorded run.
std::string FakeTavik(const TempDir& dir, const char* program) {
  const std::string exe = dir.path() + "/tavik";
  // Throws when the target exists, so a second copy in the same directory needs the first one
  // removed.
  fs::copy_file(program, exe);
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

TEST(Registry, PruneRemovesEndedAndReusedNumbers) {
  TempDir dir;
  Registry reg(dir.path());
  const std::string exe = FakeTavik(dir, "/bin/sleep");
  // Sleeps long enough to outlive the checks; the test kills it at the end.
  auto child = Spawn(exe, {"30"}, dir.path(), dir.path() + "/log", {});
  ASSERT_TRUE(child.ok()) << child.error().Message();
  ASSERT_TRUE(reg.Save(Rec(child->pid)).ok());
  // Alive, but not a tavik run: this test binary.
  ASSERT_TRUE(reg.Save(Rec(::getpid())).ok());
  // Ended long ago.
  ASSERT_TRUE(reg.Save(Rec(999999999)).ok());
  // Under another number's name: goes with its own file, whether its process lives or not.
  ASSERT_TRUE(reg.Save(Rec(999999998)).ok());
  // File 42.json now holds the record of 999999998, so its name and content disagree.
  fs::rename(reg.Path(999999998), reg.Path(42));
  ASSERT_TRUE(reg.Save(Rec(child->pid)).ok());
  // The record in 43.json describes a live run, yet it must go: only the file named by the child's
  // own number may stay.
  fs::copy_file(reg.Path(child->pid), reg.Path(43));
  auto removed = reg.Prune();
  ASSERT_TRUE(removed.ok());
  // Prune reports in the order of the recorded numbers, not of the file numbers, hence the sort.
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<int64_t>{42, 43, ::getpid(), 999999999}));
  auto again = reg.Prune();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(reg.Load(child->pid).ok());
  ::kill(static_cast<pid_t>(child->pid), SIGKILL);
  // Returns once the background thread has reaped the child, so no process outlasts the test.
  child->exited.wait();
}

TEST(Spawn, RunsDetachedWithLogAndEnvironment) {
  TempDir dir;
  ::setenv("TAVIK_DAEMON", "0", 1);
  // Each output line proves one promise of Spawn: the extra entry replaces the inherited value 0,
  // the working directory is set, and read meets end of file on /dev/null. Field 6 of
  // /proc/PID/stat is the session number, which equals the process number only for a session
  // leader.
  auto child = Spawn("/bin/sh",
                     {"-c",
                      "echo daemon=$TAVIK_DAEMON; pwd; read x || echo no-input; "
                      "[ $(cut -d' ' -f6 /proc/$$/stat) = $$ ] && echo session-leader"},
                     dir.path(), dir.path() + "/out.log", {"TAVIK_DAEMON=1"});
  ::unsetenv("TAVIK_DAEMON");
  ASSERT_TRUE(child.ok()) << child.error().Message();
  // Waits for the shell to end, so the log is complete when it is read next.
  EXPECT_EQ(child->exited.get(), 0);
  EXPECT_EQ(ReadFile(dir.path() + "/out.log"),
            "daemon=1\n" + dir.path() + "\nno-input\nsession-leader\n");
  EXPECT_FALSE(Alive(child->pid));

  auto no_dir = Spawn("/bin/true", {}, dir.path(), dir.path() + "/missing/x.log", {});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_TRUE(no_dir.error().Message().starts_with("log dosyasi acilamadi: "));
  // A program that cannot be executed is reported by Spawn itself, not through the exit status of
  // a child.
  auto no_exe = Spawn(dir.path() + "/nothing", {}, dir.path(), dir.path() + "/x.log", {});
  ASSERT_FALSE(no_exe.ok());
  EXPECT_TRUE(no_exe.error().Message().starts_with("surec baslatilamadi: "));
}

// A fake run of the script `dir/app.tavik`: a shell named "tavik" reading that file, so that
// its command line names the script as `tavik serve app.tavik` would. The script must not end
// in a simple command, which the shell would exec in its own place.
struct FakeRun {
  Child child;
  Record rec;
};
FakeRun StartFakeRun(const TempDir& dir, const std::string& body, const std::string& arg) {
  const std::string script = dir.path() + "/app.tavik";
  WriteFile(script, body);
  auto child = Spawn(FakeTavik(dir, "/bin/sh"), {arg}, dir.path(), dir.path() + "/log", {});
  EXPECT_TRUE(child.ok());
  // The spawn returns while the kernel still sets up the new program's argument list.
  while (ReadFile(base::Sprintf("/proc/%d/cmdline", child->pid)).empty()) {
    std::this_thread::sleep_for(1ms);
  }
  // Built only after the command line is readable; before that RunsRecordedScript would have
  // nothing to match.
  Record r = Rec(child->pid);
  r.file = script;
  r.dir = dir.path();
  return {*child, r};
}

TEST(Stop, TerminatesThenReportsNotRunning) {
  TempDir dir;
  // Named relative to the run's own directory and absolutely.
  for (const std::string& arg : {std::string("app.tavik"), dir.path() + "/./app.tavik"}) {
    FakeRun run = StartFakeRun(dir, "sleep 30; true\n", arg);
    ASSERT_TRUE(IsRecordedRun(run.rec));
    ASSERT_TRUE(RunsRecordedScript(run.rec));
    EXPECT_TRUE(Stop(run.rec, 5s).ok()) << arg;
    // The run died of the request itself: the 5 s are an upper limit, and no SIGKILL was needed.
    EXPECT_TRUE(WTERMSIG(run.child.exited.get()) == SIGTERM);
    EXPECT_TRUE(IsNotRunning(Stop(run.rec, 5s).error()));
    // Makes room for the copy that the next round creates under the same name.
    fs::remove(dir.path() + "/tavik");
  }
  EXPECT_EQ(ErrNotRunning().Message(), "surec calismiyor");
}

TEST(Stop, KillsARunThatIgnoresTermination) {
  TempDir dir;
  // The script prints "ready" after setting its trap. Waiting for that output keeps SIGTERM from
  // arriving while it would still end the shell.
  FakeRun run =
      StartFakeRun(dir, "trap '' TERM; echo ready; while :; do sleep 0.05; done\n", "app.tavik");
  while (ReadFile(dir.path() + "/log").empty()) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Stop(run.rec, 200ms).ok());
  EXPECT_EQ(WTERMSIG(run.child.exited.get()), SIGKILL);
}

TEST(Stop, LeavesAProcessThatIsNotTheRecordedRun) {
  TempDir dir;
  FakeRun run = StartFakeRun(dir, "sleep 30; true\n", "app.tavik");
  Record older = run.rec;  // the number was handed to this process later
  // The process now seems to have started an hour after its record, as it would with a reused
  // number.
  older.started_at.at -= std::chrono::hours(1);
  Record future = run.rec;
  future.started_at.at += std::chrono::hours(1);
  Record other_script = run.rec;  // edited by hand to name another application's run
  WriteFile(dir.path() + "/other.tavik", "");
  other_script.file = dir.path() + "/other.tavik";
  Record no_script = run.rec;
  no_script.file.clear();
  for (const Record& r : {older, future, other_script, no_script}) {
    EXPECT_TRUE(IsNotRunning(Stop(r, 5s).error())) << r.file;
  }
  EXPECT_FALSE(IsRecordedRun(future));
  // None of the four refused calls may have signalled the process.
  EXPECT_TRUE(Alive(run.child.pid));
  ::kill(static_cast<pid_t>(run.child.pid), SIGKILL);
  run.child.exited.wait();
}

TEST(SignalStop, TurnsSignalsIntoAStopRequestWhileItLives) {
  // SIGTERM starts out ignored, so that the end of the test can tell a restored action from a mere
  // reset to the default.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ::sigaction(SIGTERM, &ignore, &before);
  // A later one in the same process works like the first.
  for (const int sig : {SIGTERM, SIGINT}) {
    SignalStop stop;
    EXPECT_FALSE(stop.token().stop_requested());
    ::raise(sig);
    // The request comes from the watcher thread some time after the signal, so this polls for up
    // to 500 * 10 ms = 5 s.
    for (int i = 0; i < 500 && !stop.token().stop_requested(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(stop.token().stop_requested()) << sig;
    ::raise(SIGINT);  // swallowed
    ::raise(SIGTERM);
  }
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  ::sigaction(SIGTERM, &before, &now);
  // The call above puts the first action back and reports the one it replaced, which is what the
  // SignalStop objects left behind.
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  std::stop_source parent;
  SignalStop linked(parent.get_token());
  // Stop callbacks run inside request_stop, so the linked token can be checked at once without
  // polling.
  parent.request_stop();
  EXPECT_TRUE(linked.token().stop_requested());
}

TEST(SignalStop, LeavesSignalsAloneWhenItCannotWatchThem) {
  // No descriptor left for its pipe.
  const int lowest_free = ::dup(0);
  // dup returns the lowest free number, so every descriptor below it is in use.
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  // The limit is one more than the highest number allowed: with 3 as the lowest free one, only 0
  // to 2 remain and the pipe cannot be made. The hard limit is left alone, so the soft one can be
  // raised again.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  {
    SignalStop stop;
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    // The default action is still in place, so SIGTERM would end the process instead of vanishing
    // unseen.
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
}  // namespace tavik::procs
