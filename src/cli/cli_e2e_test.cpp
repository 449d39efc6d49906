// End-to-end tests of the built program: dispatch, help, version, serve, the process commands
// and the cache command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>

#include "base/quote.h"
#include "base/zonedtime.h"
#include "cache/cache.h"
#include "cli/run_testing.h"
#include "crypto/digest.h"
#include "logs/logs.h"
#include "procs/process.h"
#include "procs/registry.h"
#include "version/version.h"

namespace tavik::cli {
namespace {

namespace fs = std::filesystem;
using testing::Ran;
using testing::Sandbox;

// These 20 bytes are the size the cache test expects; `sizeof kApp - 1` leaves out the terminating
// NUL. That test's table row is padded for a two-digit size, so a text of 100 bytes or more would
// break it.
constexpr char kApp[] = "package main\n$x = 1\n";
// Gives two parse errors: there is no package line, and the second `=` stands at column 6, where
// an expression must begin.
constexpr char kBad[] = "$x = = 1\n";

// gtest builds a new fixture for each test, so tests share no sandbox. The helpers read the
// registry directly instead of running `tavik status`, which would remove the records of ended
// runs and so change what is being checked.
class CliTest : public ::testing::Test {
 protected:
  // Runs before box_ is destroyed, so the registry under its home can still be read; gtest calls
  // it after a failed ASSERT too.
  void TearDown() override {
    // Background children outlive their tests otherwise.
    auto list = procs::Registry(box_.home() + "/run").List();
    if (list.ok()) {
      for (const procs::Record& r : *list) {
        // A record can outlast its process and the system can reuse the pid, so the record is
        // checked before the signal. SIGKILL cannot be caught, which ends even a script stuck in a
        // loop.
        if (procs::IsRecordedRun(r)) ::kill(static_cast<pid_t>(r.pid), SIGKILL);
      }
    }
  }
  std::vector<procs::Record> Records() {
    auto list = procs::Registry(box_.home() + "/run").List();
    return list.ok() ? *list : std::vector<procs::Record>{};
  }
  // The pid printed by `serve --background`.
  static int64_t PidOf(const std::string& out) {
    const std::string value = After(out, "  pid : ", "\n");
    return value.empty() ? 0 : std::stoll(value);
  }
  // The text between the first `start` and the next `end` after it; "" when missing.
  static std::string After(const std::string& text, const std::string& start,
                           const std::string& end) {
    const size_t at = text.find(start);
    if (at == std::string::npos) return "";
    const size_t from = at + start.size();
    const size_t to = text.find(end, from);
    return to == std::string::npos ? "" : text.substr(from, to - from);
  }
  // The number after "(pid " in a start line.
  static int64_t ParsePid(const std::string& line) {
    const std::string value = After(line, "(pid ", ",");
    return value.empty() ? -1 : std::stoll(value);
  }
  // Polls up to 2000 times with 10 ms between, about 20 seconds plus the time `done` takes. The
  // first check comes before any sleep, and a timeout returns false rather than failing the test,
  // so callers wrap it in an assertion.
  static bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Sandbox box_;
};

TEST_F(CliTest, UsageHelpAndUnknownCommands) {
  const Ran bare = box_.Run({});
  EXPECT_EQ(bare.status, 1);
  EXPECT_TRUE(
      bare.out.starts_with("tavik 0.2.0 - AT, CALISTIR\n\nkullanim:\n  tavik <komut> "
                           "[argumanlar]\n\nkomutlar:\n  help [komut]  "))
      << bare.out;
  EXPECT_NE(bare.out.find("\n  update [tavik@latest|tavik@beta|tavik@X.Y.Z] [--check] [--force]"
                          "  tavik'i yayindaki surume gunceller\n"),
            std::string::npos);
  // The synopsis column is 64 wide, the length of the `update` row above. "stop <pid>" takes 10,
  // so 54 spaces fill it before the two-space gap. A longer synopsis in the command table would
  // shift this.
  EXPECT_NE(bare.out.find("\n  stop <pid>" + std::string(64 - 10, ' ') +
                          "  calisan bir sureci durdurur\n"),
            std::string::npos);
  EXPECT_TRUE(
      bare.out.ends_with("\nnot: Tavikdil derlenmez. 'build' ve 'run' komutlari yoktur;\n"
                         "     'tavik serve <dosya>' dosyayi okuyup dogrudan "
                         "calistirir.\n"));
  for (const char* help : {"help", "-h", "--help"}) {
    const Ran r = box_.Run({help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out, bare.out) << help;
  }

  struct Case {
    std::string word, suggestion;
  };
  // "st" ties `status` and `stop` at two bytes and the earlier table row wins, while "sto" shares
  // three with `stop`. "x" and "-help" share fewer than two bytes with a command name, so no
  // suggestion line is expected. "ve\t" matches `version` on its first two bytes.
  for (const Case& c : {Case{"stat", "status"}, Case{"st", "status"}, Case{"sto", "stop"},
                        Case{"x", ""}, Case{"-help", ""}, Case{"ve\t", "version"},
                        // A program without the command: serving it.
                        Case{"main.tavik", "serve main.tavik"}, Case{"page.tvx", "serve page.tvx"}}) {
    const Ran r = box_.Run({c.word});
    EXPECT_EQ(r.status, 1);
    std::string want = "tavik: bilinmeyen komut " + base::Quote(c.word) + "\n";
    if (!c.suggestion.empty()) want += "  bunu mu demek istediniz: tavik " + c.suggestion + "\n";
    want += "  komut listesi icin: tavik help\n";
    EXPECT_EQ(r.err, want);
  }

  // The suggestion repeats the flags after the file, so the printed command can be run as it
  // stands.
  const Ran with_flags = box_.Run({"app.tavik", "--port", "8081"});
  EXPECT_EQ(with_flags.err,
            "tavik: bilinmeyen komut \"app.tavik\"\n  bunu mu demek istediniz: tavik serve app.tavik "
            "--port 8081\n  komut listesi icin: tavik help\n");

  const Ran nope = box_.Run({"help", "nope"});
  EXPECT_EQ(nope.status, 1);
  EXPECT_EQ(nope.err, "tavik: bilinmeyen komut: \"nope\"\n");
  const Ran logs = box_.Run({"help", "logs"});
  EXPECT_EQ(logs.out,
            "kullanim: tavik logs <pid> [--lines N] [--follow]\n\nsurecin log dosyasini "
            "gosterir\n\nbayraklar:\n  --lines N   gosterilecek son satir sayisi (varsayilan "
            "50)\n  --follow    yeni satirlari beklemeye devam eder\n\nlog dosyalari "
            "uygulamanin kendi dizinindedir: .logs/YYYYMMDD.log\n");
  EXPECT_EQ(box_.Run({"help", "version"}).out,
            "kullanim: tavik version\n\nsurum bilgisini yazar\n");
}

// The machine's architecture in the updater's names, read from the kernel rather than the build.
std::string MachineArch() {
  utsname u{};
  uname(&u);
  const std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

TEST_F(CliTest, Version) {
  EXPECT_EQ(box_.Run({"version"}).out, "tavik 0.2.0\n");
  EXPECT_EQ(box_.Run({"-v"}).out, "tavik 0.2.0\n");
  // Extra arguments are ignored, and --full counts just when it comes first: here it follows
  // "extra" and the short form is printed, while below `--full extra` gives the long one.
  EXPECT_EQ(box_.Run({"version", "extra", "--full"}).out, "tavik 0.2.0\n");
  const std::string want = "tavik 0.2.0 (Faz 1)\ncommit:  " + std::string(version::Commit()) +
                           "\ntarih:   " + std::string(version::BuildTime()) +
                           "\nruntime: " + version::Toolchain() + " linux/" + MachineArch() + "\n";
  EXPECT_EQ(box_.Run({"version", "--full", "extra"}).out, want);
  EXPECT_EQ(box_.Run({"--version", "-full"}).out, want);
  EXPECT_TRUE(version::Toolchain().starts_with("g++ ")) << version::Toolchain();
}

TEST_F(CliTest, CommandsWithoutHttpNeverLoadLibcurlOrLibarchive) {
  box_.Write("app.tavik", "package main\nuse out\nout.line(\"tamam\")\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, {"help"}, {"serve", "app.tavik"}}) {
    // The loader names every library it maps.
    const Ran r = box_.Run(args, "", {"LD_DEBUG=files"});
    EXPECT_EQ(r.status, 0) << args[0] << r.err;
    // LD_DEBUG=files makes the loader write its trace to stderr. Finding libc there proves the
    // trace is on; without this check the two absence checks below would pass on an empty trace.
    EXPECT_NE(r.err.find("file=libc.so.6"), std::string::npos) << args[0];
    EXPECT_EQ(r.err.find("file=libcurl"), std::string::npos) << args[0];
    EXPECT_EQ(r.err.find("file=libarchive"), std::string::npos) << args[0];
  }
}

TEST_F(CliTest, ServeArgumentsAndFlags) {
  box_.Write("x.TAVIK", kApp);
  // Flags are listed by name with one dash, whichever form was typed. The text is expected alone
  // on a help request, and between two copies of the message on a bad flag: the flag set prints
  // the message and the usage, then the returned error is printed again after "tavik: ".
  const std::string usage =
      "Usage of serve:\n"
      "  -background\n    \tarka planda calistir, ciktiyi .logs dizinine yaz\n"
      "  -log string\n    \tcikti dosyasi (uretim kipinde varsayilan: out.log)\n"
      "  -port int\n    \tCLI portu (uygulama ayarini ezer)\n"
      "  -production\n    \turetim kipi: hata ayrintilari ekrana degil log dosyasina\n"
      "  -watch\n    \tdosya degisikliklerini aninda izle\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Nothing here creates a.tavik, so its flag and count errors show that these checks come before
  // the file is looked up. x.TAVIK does exist, which leaves its upper-case extension as the reason
  // for the failure.
  const Case cases[] = {
      {{"serve", "-h"}, 0, usage},
      {{"serve", "a.tavik", "--help"}, 0, usage},
      {{"serve"},
       1,
       "tavik: calistirilacak dosya belirtilmedi\n  kullanim: tavik serve <dosya> [--port N] "
       "[--watch] [--background]\n"},
      {{"serve", "a.tavik", "b.tavik"}, 1, "tavik: tek bir dosya bekleniyor, 2 verildi\n"},
      {{"serve", "x.TAVIK"},
       1,
       "tavik: desteklenmeyen uzanti \".TAVIK\"; .tavik (uygulama) ya da .tvx (sayfa) "
       "bekleniyor\n"},
      {{"serve", "missing.tavik", "--watch"},
       1,
       "tavik: dosya bulunamadi: " + box_.app() + "/missing.tavik\n"},
      {{"serve", "--port", "abc", "a.tavik"},
       1,
       "invalid value \"abc\" for flag -port: parse error\n" + usage +
           "tavik: invalid value \"abc\" for flag -port: parse error\n"},
      {{"serve", "a.tavik", "--bogus"},
       1,
       "flag provided but not defined: -bogus\n" + usage +
           "tavik: flag provided but not defined: -bogus\n"},
      {{"serve", "a.tavik", "--watch=maybe"},
       1,
       "invalid boolean value \"maybe\" for -watch: parse error\n" + usage +
           "tavik: invalid boolean value \"maybe\" for -watch: parse error\n"},
      {{"serve", "a.tavik", "--port"},
       1,
       "flag needs an argument: -port\n" + usage + "tavik: flag needs an argument: -port\n"},
  };
  for (const Case& c : cases) {
    const Ran r = box_.Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

TEST_F(CliTest, AScriptThatOnlyPrintsRunsOnceAndSucceeds) {
  box_.Write("lib/greet.tavik",
             "package greet\n\nfunc hello($name)\n  return \"merhaba \" + $name\nend func\n");
  box_.Write(
      "app.tavik",
      "package main\nuse out\nuse \"lib/greet.tavik\" as g\nout.line(g.hello(\"dunya\"), 42)\n");
  const Ran r = box_.Run({"serve", "app.tavik"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "merhaba dunya 42\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Records().empty());
  // Both files went through the cache and are in its index.
  const Ran list = box_.Run({"cache", "list"});
  EXPECT_NE(list.out.find("  app.tavik\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  lib/greet.tavik\n"), std::string::npos) << list.out;

  // A child of serve --background or restart prints its start line instead of recording itself.
  const Ran child = box_.Run({"serve", "app.tavik"}, "", {"TAVIK_DAEMON=1"});
  EXPECT_EQ(child.status, 0);
  EXPECT_TRUE(child.err.starts_with("[tavik] ")) << child.err;
  const int64_t child_pid = ParsePid(child.err);
  EXPECT_GT(child_pid, 0);
  // The pid differs from run to run, so it is read from the line itself and then put back into the
  // expected text; the positive check above catches a line without one.
  EXPECT_TRUE(child.err.ends_with(" baslatildi: " + box_.app() + "/app.tavik (pid " +
                                  std::to_string(child_pid) + ", kip: development)\n"))
      << child.err;
  EXPECT_TRUE(Records().empty());

  // `nope` parses but fails when it is reached, so the line printed before it must be kept on
  // stdout. The 4:1 in the error is the line and column of that name.
  const std::string bad =
      box_.Write("err.tavik", "package main\nuse out\nout.line(\"once\")\nnope\n");
  const Ran fail = box_.Run({"serve", "err.tavik"});
  EXPECT_EQ(fail.status, 1);
  EXPECT_EQ(fail.out, "once\n");
  EXPECT_EQ(fail.err, "tavik: " + bad + ":4:1: tanimsiz isim: \"nope\"\n");
}

TEST_F(CliTest, ParseErrorsAreListedAndFail) {
  const std::string bad = box_.Write("bad.tavik", kBad);
  const Ran r = box_.Run({"serve", "bad.tavik"});
  EXPECT_EQ(r.status, 1);
  // Parsing goes on after the first error, so a single run reports both mistakes in kBad.
  EXPECT_EQ(r.err, "tavik: " + bad + ": 2 hata bulundu\n  - " + bad +
                       ":1:1: dosya 'package <isim>' ile baslamalidir\n  - " + bad +
                       ":1:6: ifade bekleniyordu, = bulundu\n");
  // The index is still written after a failed parse, but as an empty list: a file with errors must
  // not count as remembered.
  EXPECT_EQ(testing::ReadText(box_.cache() + "/" + cache::AppKey(box_.app()) + "/index.json"),
            "[]");
  EXPECT_TRUE(Records().empty());
}

TEST_F(CliTest, CacheIndexAfterARunAndTheCacheCommand) {
  const std::string app = box_.Write("main.tavik", kApp);
  const Ran none = box_.Run({"cache", "list"});
  EXPECT_EQ(none.out, "bellenen dosya yok (" + box_.app() + ")\n");
  box_.Run({"serve", "main.tavik"});

  const std::string dir = box_.cache() + "/" + cache::AppKey(box_.app());
  const std::string index = testing::ReadText(dir + "/index.json");
  struct stat st {};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  // Seconds and nanoseconds are joined because the index keeps the modification time with its
  // fraction; whole seconds alone would not match when the file's time has one.
  const base::ZonedTime mod = base::InLocalZone(base::SysNanos(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The moment of parsing cannot be known in advance, so it is taken from the index, checked to be
  // a valid RFC 3339 time and reused in the expected text. The rest of the index is still compared
  // byte for byte.
  const std::string parsed_at = After(index, "\"parsed_at\": \"", "\"");
  ASSERT_TRUE(base::ParseRFC3339(parsed_at).ok()) << index;
  EXPECT_EQ(index, "[\n  {\n    \"path\": \"" + app + "\",\n    \"mod_time\": \"" +
                       base::FormatRFC3339Nano(mod) +
                       "\",\n    \"size\": " + std::to_string(sizeof kApp - 1) +
                       ",\n    \"hash\": \"" + crypto::Sha256Hex(kApp) +
                       "\",\n    \"parsed_at\": \"" + parsed_at + "\"\n  }\n]");

  const Ran list = box_.Run({"cache", "list"});
  // "20" and five spaces fill the seven characters of the "BOYUT  " heading. The file is shown
  // relative to the application directory, and the hash is cut to its first 12 hex digits.
  EXPECT_EQ(list.out, "BOYUT  DEGISIM              OZET          DOSYA\n" +
                          std::to_string(sizeof kApp - 1) + "     " + base::FormatDateTime(mod) +
                          "  " + crypto::Sha256Hex(kApp).substr(0, 12) + "  main.tavik\n");
  // Run from the sandbox root, so --dir alone must lead to the application.
  const Ran info = box_.Run({"cache", "info", "--dir", box_.app()}, box_.root());
  EXPECT_EQ(info.out,
            "uygulama dizini : " + box_.app() + "\ncache dizini    : " + dir +
                "\nbellenen dosya  : 1\nkaynak boyutu   : " + std::to_string(sizeof kApp - 1) +
                " bayt\n\nmodel: SOURCE -> LEX -> PARSE -> AST -> CACHE -> "
                "EXECUTE\ngecerlilik: dosya degisiklik zamani ve boyutu\n");

  const Ran clear = box_.Run({"cache", "clear"});
  EXPECT_EQ(clear.status, 0);
  EXPECT_EQ(clear.out, "cache temizlendi: " + dir + "\n");
  EXPECT_FALSE(fs::exists(dir));

  EXPECT_EQ(box_.Run({"cache"}).err,
            "tavik: alt komut belirtilmedi\n  kullanim: tavik cache <list|info|clear> [--dir "
            "yol]\n");
  EXPECT_EQ(box_.Run({"cache", "a", "b"}).err, "tavik: tek bir alt komut bekleniyor, 2 verildi\n");
  EXPECT_EQ(box_.Run({"cache", "purge"}).err,
            "tavik: bilinmeyen alt komut: \"purge\" (list, info, clear)\n");
}

// A foreground run given --log has a log, and `tavik logs` shows it.
TEST_F(CliTest, AForegroundRunWithALogShowsIt) {
  box_.Write("app.tavik", "package main\nuse out\nout.line(\"calisti\")\n");
  // Start returns while the program is still running, so the record and the output below are
  // waited for instead of read at once. --watch keeps the process alive after the script has
  // ended, so that `logs` finds its record.
  auto p = box_.Start({"serve", "--watch", "app.tavik", "--log", "run.log"});
  ASSERT_TRUE(WaitUntil([&] { return Records().size() == 1; }));
  const procs::Record rec = Records()[0];
  EXPECT_FALSE(rec.background);
  ASSERT_TRUE(WaitUntil([&] {
    return testing::ReadText(box_.app() + "/run.log").find("calisti\n") != std::string::npos;
  }));
  const Ran logs = box_.Run({"logs", std::to_string(rec.pid)});
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_NE(logs.out.find("calisti\n"), std::string::npos) << logs.out;
  EXPECT_NE(logs.err.find(box_.app() + "/run.log"), std::string::npos) << logs.err;
  p->Signal(SIGINT);
  EXPECT_TRUE(p->WaitFor(std::chrono::seconds(10)));
}

TEST_F(CliTest, WatchModeRerunsOnEditsAndEndsOnInterrupt) {
  const std::string app = box_.Write("app.tavik", "package main\nuse out\nout.line(\"calisti\")\n");
  auto p = box_.Start({"serve", "--watch", "app.tavik"});
  ASSERT_TRUE(p->WaitErr("[tavik] izleme acik: " + box_.app() + " (cikmak icin Ctrl+C)\n"));
  // Recorded as a foreground run while it lives.
  ASSERT_TRUE(WaitUntil([&] { return Records().size() == 1; }));
  const procs::Record rec = Records()[0];
  EXPECT_EQ(rec.args, (std::vector<std::string>{"serve", "--watch", "app.tavik"}));
  EXPECT_EQ(rec.file, app);
  EXPECT_TRUE(rec.watch);
  EXPECT_FALSE(rec.background);
  const Ran status = box_.Run({"status"});
  EXPECT_NE(status.out.find("onplan  development  -     evet   " + app), std::string::npos)
      << status.out;
  EXPECT_EQ(box_.Run({"logs", std::to_string(rec.pid)}).err,
            "tavik: pid " + std::to_string(rec.pid) +
                " on planda calisiyor; ciktisi terminalinde. Log dosyasi icin 'tavik serve " + app +
                " --background' ile baslatin\n");

  // A run without a log file cannot be restarted; it keeps running.
  const Ran restart = box_.Run({"restart", std::to_string(rec.pid)});
  EXPECT_EQ(restart.err, "tavik: log dosyasi acilamadi: open : no such file or directory\n");
  EXPECT_TRUE(procs::IsRecordedRun(rec));

  // Edit until the watcher has seen it (its first scan may come after the first edit).
  for (int i = 0; i < 10 && !p->WaitErr("[tavik] degisiklik: app.tavik\n", 1, 200); ++i) {
    box_.Write("app.tavik",
               "package main\nuse out\nout.line(\"yeniden\")\n" + std::string(i, '\n'));
  }
  ASSERT_TRUE(p->WaitErr("[tavik] degisiklik: app.tavik\n"));
  ASSERT_TRUE(WaitUntil([&] { return p->Out() == "calisti\nyeniden\n"; })) << p->Out();

  // Two files saved within one scan give one change line naming both.
  const std::string before = p->Err();
  box_.Write("app.tavik", "package main\nuse out\nout.line(\"iki\")\n");
  box_.Write("page.tvx", "package main\n");
  ASSERT_TRUE(WaitUntil([&] { return p->Out().ends_with("iki\n"); })) << p->Out();
  std::this_thread::sleep_for(std::chrono::milliseconds(900));  // two more scans
  const std::string added = p->Err().substr(before.size());
  // Either order of the two names will do, but a second change line, given time to appear by the
  // sleep, fails the test.
  EXPECT_TRUE(added == "[tavik] degisiklik: app.tavik, page.tvx\n" ||
              added == "[tavik] degisiklik: page.tvx, app.tavik\n")
      << added;

  p->Signal(SIGINT);
  // Interrupting a watch is the normal way to end it, so the status is 0 and the record is gone.
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_TRUE(Records().empty());
}

TEST_F(CliTest, ABusyScriptObeysSignalsAndChanges) {
  const std::string busy = "package main\nuse out\nout.line(\"basladi\")\nwhile true\nend while\n";
  box_.Write("app.tavik", busy);
  for (const int sig : {SIGTERM, SIGINT}) {
    auto p = box_.Start({"serve", "app.tavik"});
    ASSERT_TRUE(WaitUntil([&] { return p->Out() == "basladi\n"; })) << p->Err();
    p->Signal(sig);
    const std::optional<int> status = p->WaitFor(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "still running after signal " << sig;
    // A script cut short counts as failed, unlike the watch session below, which returns 0 on
    // SIGINT.
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(p->Err(), "tavik: " + box_.app() + "/app.tavik:4:1: calisma durduruldu: durdurma " +
                            "istegi geldi\n");
  }

  // In watch mode an edit ends the busy run and starts the new one.
  auto p = box_.Start({"serve", "--watch", "app.tavik"});
  ASSERT_TRUE(WaitUntil([&] { return p->Out() == "basladi\n"; })) << p->Err();
  for (int i = 0; i < 10 && !p->WaitErr("[tavik] degisiklik: app.tavik\n", 1, 200); ++i) {
    box_.Write("app.tavik",
               "package main\nuse out\nout.line(\"yeniden\")\n" + std::string(i, '\n'));
  }
  ASSERT_TRUE(WaitUntil([&] { return p->Out() == "basladi\nyeniden\n"; })) << p->Err();
  // The stopped run is reported as an error, yet the watcher lives on and starts the edited
  // script.
  EXPECT_NE(p->Err().find("[tavik] hata: " + box_.app() + "/app.tavik:4:1: calisma durduruldu"),
            std::string::npos)
      << p->Err();
  p->Signal(SIGINT);
  EXPECT_EQ(p->WaitFor(std::chrono::seconds(20)), std::optional<int>(0));
}

TEST_F(CliTest, ARunThatRunsOutOfMemoryEndsWithAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is missing";
  // Doubling a text or an array forty times, under a 400 MB address space.
  for (const std::string grow : {"$v = \"x\"\n", "$v = [1]\n"}) {
    // Each step doubles `$v`: a text of one byte would reach 2^29 = 536,870,912 bytes at the 29th
    // doubling, past the limit, so the loop cannot finish its forty steps.
    box_.Write("app.tavik",
               "package main\n" + grow +
                   "$i = 0\nwhile $i < 40\n    $v = $v + $v\n    $i = $i + 1\nend while\n");
    const Ran r = box_.RunVia({"/usr/bin/prlimit", "--as=400000000", "--"}, {"serve", "app.tavik"});
    EXPECT_EQ(r.status, 1) << grow << r.err;
    EXPECT_EQ(r.err, "tavik: bellek yetmedi: calisma durduruldu\n") << grow;
  }
}

TEST_F(CliTest, BackgroundStatusLogsAndStop) {
  const std::string app = box_.Write("app.tavik", kApp);
  // Running in the background overrides --log: the output goes to the day's log and ignored.txt is
  // not created.
  const Ran started = box_.Run(
      {"serve", "app.tavik", "--background", "--watch", "--port", "8081", "--log", "ignored.txt"});
  ASSERT_EQ(started.status, 0) << started.err;
  const int64_t pid = PidOf(started.out);
  const std::string day_log = logs::Today(box_.app());
  EXPECT_EQ(started.out, "arka planda baslatildi\n  pid : " + std::to_string(pid) + "\n  log : " +
                             day_log + "\n  dur : tavik stop " + std::to_string(pid) + "\n");
  // There is no wait here, so the record must exist by the time the launching command returns.
  ASSERT_EQ(Records().size(), 1u);
  const procs::Record rec = Records()[0];
  // The recorded arguments are rebuilt rather than copied: the file becomes absolute, the flags
  // follow it, and --background and --log are dropped. An absolute file lets the run be repeated
  // from another directory.
  EXPECT_EQ(rec.args, (std::vector<std::string>{"serve", app, "--port", "8081", "--watch"}));
  EXPECT_EQ(rec.log, day_log);
  EXPECT_TRUE(rec.background);
  EXPECT_FALSE(fs::exists(box_.app() + "/ignored.txt"));

  const Ran status = box_.Run({"status"});
  EXPECT_TRUE(status.out.starts_with("PID")) << status.out;
  EXPECT_NE(status.out.find(std::to_string(pid)), std::string::npos);
  EXPECT_NE(status.out.find("arkaplan  development  8081  evet   " + app + "\n"), std::string::npos)
      << status.out;

  // The child writes its log in its own time, so `logs` is tried once the watch line is there. The
  // start line checked below must come before it in the log.
  ASSERT_TRUE(WaitUntil(
      [&] { return testing::ReadText(day_log).find("[tavik] izleme acik") != std::string::npos; }));
  const Ran logs = box_.Run({"logs", "--lines", "5", std::to_string(pid)});
  EXPECT_EQ(logs.status, 0);
  EXPECT_EQ(logs.err, "==> " + day_log + " <==\n");
  // "[tavik] 2024-05-01 09:03:07 baslatildi: <file> (pid N, kip: development)"
  const std::string when = After(logs.out, "[tavik] ", " baslatildi: ");
  // The time itself cannot be predicted, so its shape is checked: 19 characters as in the example
  // above, with marks at indexes 4, 10 and 16.
  EXPECT_TRUE(when.size() == 19 && when[4] == '-' && when[10] == ' ' && when[16] == ':') << when;
  EXPECT_TRUE(logs.out.starts_with("[tavik] " + when + " baslatildi: " + app + " (pid " +
                                   std::to_string(pid) + ", kip: development)\n"))
      << logs.out;
  EXPECT_EQ(box_.Run({"logs", std::to_string(pid), "--lines", "0"}).out, "");

  const Ran stop = box_.Run({"stop", std::to_string(pid)});
  EXPECT_EQ(stop.out, "durduruldu: pid " + std::to_string(pid) + " (" + app + ")\n");
  EXPECT_TRUE(Records().empty());
  // Checked without a wait, so `stop` must not return before the process has ended.
  EXPECT_FALSE(procs::Alive(pid));
  const Ran again = box_.Run({"stop", std::to_string(pid)});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "tavik: pid " + std::to_string(pid) + " icin kayit bulunamadi\n");
}

TEST_F(CliTest, RestartStartsTheSameApplicationFromAnywhere) {
  const std::string app = box_.Write("app.tavik", kApp);
  const int64_t pid = PidOf(box_.Run({"serve", "app.tavik", "--background", "--watch"}).out);
  ASSERT_GT(pid, 0);
  // Runs from the sandbox root, so the application must be found through the record and not
  // through the current directory.
  const Ran r = box_.Run({"restart", std::to_string(pid)}, box_.root());
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Records().size(), 1u);
  const procs::Record next = Records()[0];
  EXPECT_EQ(r.out, "yeniden baslatildi: " + std::to_string(pid) + " -> " +
                       std::to_string(next.pid) + " (" + app +
                       ")\n  log : " + logs::Today(box_.app()) + "\n");
  EXPECT_FALSE(procs::Alive(pid));
  EXPECT_TRUE(procs::IsRecordedRun(next));
  EXPECT_TRUE(next.background);
  EXPECT_TRUE(next.watch);

  // A missing application is found out before the running one is stopped.
  fs::rename(app, box_.app() + "/moved.tavik");
  const Ran fail = box_.Run({"restart", std::to_string(next.pid)});
  EXPECT_EQ(fail.status, 1);
  EXPECT_EQ(fail.err, "tavik: dosya bulunamadi: " + app + "\n");
  EXPECT_TRUE(procs::IsRecordedRun(next));
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(CliTest, RestartOfAForegroundRunTypedRelatively) {
  box_.Write("app.tavik", "package main\nuse out\nout.line(\"basladi\")\n");
  auto fg = box_.Start({"serve", "app.tavik", "--watch", "--log", "run.log"});
  ASSERT_TRUE(WaitUntil([&] { return Records().size() == 1; }));
  const procs::Record old = Records()[0];
  // The typed words and the relative log are recorded as they are, so a restart has to resolve
  // them against the application directory rather than the caller's.
  EXPECT_EQ(old.args,
            (std::vector<std::string>{"serve", "app.tavik", "--watch", "--log", "run.log"}));
  EXPECT_EQ(old.log, "run.log");

  // From another directory: the log and the file are the application's own.
  const Ran r = box_.Run({"restart", std::to_string(old.pid)}, box_.root());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fg->Wait(), 0);  // the old run shut down on SIGTERM
  ASSERT_TRUE(WaitUntil([&] { return Records().size() == 1 && Records()[0].pid != old.pid; }));
  const procs::Record next = Records()[0];
  // The rebuilt arguments carry no --log; that the new run keeps the old log is shown by the path
  // printed and by the two lines counted below.
  EXPECT_EQ(next.args, (std::vector<std::string>{"serve", box_.app() + "/app.tavik", "--watch"}));
  EXPECT_TRUE(procs::IsRecordedRun(next));
  const std::string log = box_.app() + "/run.log";
  EXPECT_NE(r.out.find("  log : " + log + "\n"), std::string::npos) << r.out;
  // Two "basladi" lines, one per run, show that the restart appended to the log instead of
  // emptying it.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = testing::ReadText(log);
    size_t n = 0;
    for (size_t at = text.find("basladi"); at != std::string::npos;
         at = text.find("basladi", at + 1))
      ++n;
    return n == 2;
  })) << testing::ReadText(log);
}

TEST_F(CliTest, ProductionBackgroundNamesTheLogItWritesTo) {
  box_.Write("app.tavik", kApp);
  // The environment value has blanks around it and a capital letter; it must be trimmed and
  // lowered to give the "production" found in the record.
  const Ran started =
      box_.Run({"serve", "app.tavik", "--background", "--watch"}, "", {"TAVIK_ENV= Production "});
  ASSERT_EQ(started.status, 0) << started.err;
  const std::string out_log = box_.app() + "/out.log";
  EXPECT_NE(started.out.find("  log : " + out_log + "\n"), std::string::npos) << started.out;
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].log, out_log);
  EXPECT_EQ(Records()[0].env, "production");
  // The mode goes into the arguments too, so it is kept with the record and a repeat of them does
  // not hang on the environment.
  EXPECT_EQ(Records()[0].args.back(), "--production");
  ASSERT_TRUE(WaitUntil(
      [&] { return testing::ReadText(out_log).find("[tavik] izleme acik") != std::string::npos; }));
  // In production the day's log holds a single line telling where the output went; the start line
  // and the watch line are found in out.log.
  EXPECT_EQ(testing::ReadText(logs::Today(box_.app())),
            "[tavik] kip: production, cikti: " + out_log + "\n");
  const Ran logs = box_.Run({"logs", std::to_string(Records()[0].pid)});
  EXPECT_EQ(logs.err, "==> " + out_log + " <==\n");
  EXPECT_NE(logs.out.find("kip: production)"), std::string::npos) << logs.out;
}

TEST_F(CliTest, ForegroundLogIsTakenAgainstTheApplicationDirectory) {
  box_.Write("app.tavik", kBad);
  // The caller's directory is the sandbox root while --log is relative, so the two possible places
  // for the log differ. The test does not create the `logs` directory itself.
  const Ran r =
      box_.Run({"serve", box_.app() + "/app.tavik", "--log", "logs/run.txt"}, box_.root());
  const std::string log = box_.app() + "/logs/run.txt";
  EXPECT_TRUE(r.err.starts_with("[tavik] kip: development, cikti: " + log +
                                "\ntavik: " + box_.app() + "/app.tavik: 2 hata bulundu\n  - "))
      << r.err;
  // The parse errors went to stderr and the script did not run, so nothing reached the log.
  EXPECT_TRUE(testing::ReadText(log).empty());
}

TEST_F(CliTest, ProcessCommandArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A pid must be a whole positive number: "0" and "-3" are refused, and "4x2" is not read as 4.
  // `stop` takes "-3" as a pid and not as a flag. Nothing is recorded in this sandbox, so pid 42
  // ends in the no-record error with the flag on either side.
  const Case cases[] = {
      {{"stop"}, "tavik: pid belirtilmedi\n  kullanim: tavik stop <pid>\n"},
      {{"restart"}, "tavik: pid belirtilmedi\n  kullanim: tavik restart <pid>\n"},
      {{"stop", "1", "2"}, "tavik: tek bir pid bekleniyor, 2 verildi\n"},
      {{"stop", "0"}, "tavik: gecersiz pid: \"0\"\n"},
      {{"stop", "-3"}, "tavik: gecersiz pid: \"-3\"\n"},
      {{"restart", "abc"}, "tavik: gecersiz pid: \"abc\"\n"},
      {{"logs"}, "tavik: pid belirtilmedi\n  kullanim: tavik logs <pid> [--lines N] [--follow]\n"},
      {{"logs", "42", "43"}, "tavik: tek bir pid bekleniyor, 2 verildi\n"},
      {{"logs", "4x2"}, "tavik: gecersiz pid: \"4x2\"\n"},
      {{"logs", "42", "--lines", "5"}, "tavik: pid 42 icin kayit bulunamadi\n"},
      {{"logs", "--lines", "5", "42"}, "tavik: pid 42 icin kayit bulunamadi\n"},
      {{"status", "x"}, "tavik: status komutu arguman almaz\n"},
  };
  for (const Case& c : cases) {
    const Ran r = box_.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  const Ran lines = box_.Run({"logs", "42", "--lines"});
  EXPECT_TRUE(lines.err.starts_with("flag needs an argument: -lines\nUsage of logs:\n"))
      << lines.err;
}

TEST_F(CliTest, StatusPrunesEndedRuns) {
  EXPECT_EQ(box_.Run({"status"}).out, "calisan tavik sureci yok\n");
  procs::Record dead;
  // Linux gives out no pid above 4194304, so this record cannot belong to a live process.
  dead.pid = 999999999;
  dead.file = box_.app() + "/app.tavik";
  dead.started_at = base::LocalNow();
  auto reg = procs::Registry(box_.home() + "/run");
  ASSERT_TRUE(reg.Save(dead).ok());
  EXPECT_EQ(box_.Run({"status"}).out, "calisan tavik sureci yok\n(1 sonlanmis kayit temizlendi)\n");
  // The `status` call above has already removed the record, so `stop` reports an error. Saved
  // again below, the dead record is found, cleared and reported on stdout instead.
  const Ran stop = box_.Run({"stop", "999999999"});
  EXPECT_EQ(stop.err, "tavik: pid 999999999 icin kayit bulunamadi\n");
  ASSERT_TRUE(reg.Save(dead).ok());
  EXPECT_EQ(box_.Run({"stop", "999999999"}).out,
            "pid 999999999 zaten calismiyordu; kayit temizlendi\n");
}

}  // namespace
}  // namespace tavik::cli
