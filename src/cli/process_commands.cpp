// status, stop, restart and logs: the commands that manage runs that already exist.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "base/filepath.h"
#include "base/format.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/serve.h"
#include "cli/table.h"
#include "cli/update_install.h"
#include "engine/engine.h"
#include "logs/logs.h"
#include "procs/process.h"
#include "procs/registry.h"
#include "procs/signals.h"

namespace tavik::cli {

namespace {

using namespace std::chrono_literals;

// Limit handed to procs::Stop by both stop and restart.
constexpr auto kStopTimeout = 5s;
// How long restart watches the new process for an immediate failure.
constexpr auto kStartCheck = 500ms;

// A decimal integer with an optional sign; nullopt when the text is not one.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // Reads base ten only, unlike ParseIntLiteral: "017" is 17 here and 15 there, and prefixes or
  // underscores give nullopt.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches both empty text and a lone sign.
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    // Tests for overflow before multiplying. With n = 922337203685477580 a next digit 7 passes and
    // gives INT64_MAX; for 8 the bound drops to 922337203685477579 and the text is refused. The
    // magnitude thus never exceeds INT64_MAX, so the negation below cannot overflow.
    if (c < '0' || c > '9' || n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

// Zero and negative numbers parse but are refused, since kill(2) reads them as process groups
// rather than one process. "+42" is accepted as 42.
base::Result<int64_t> PositivePID(std::string_view text) {
  const auto n = ParseDecimal(text);
  if (!n || *n <= 0) return base::Errorf("gecersiz pid: %q", text);
  return *n;
}

// Tests presence only, not whether the file can be read. A relative path is looked up from this
// command's working directory.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

// Requires exactly one argument; `word` is the command name shown in the usage hint. logs does its
// own count check because its arguments go through ParseArgs first.
base::Result<int64_t> SinglePID(std::span<const std::string> args, std::string_view word) {
  if (args.empty()) return base::Errorf("pid belirtilmedi\n  kullanim: tavik %s <pid>", word);
  if (args.size() > 1) return base::Errorf("tek bir pid bekleniyor, %d verildi", args.size());
  return PositivePID(args[0]);
}

base::Status RunStatus(const App& app, std::span<const std::string> args) {
  if (!args.empty()) return base::Error("status komutu arguman almaz");
  auto reg = procs::Registry::Open();
  if (!reg.ok()) return reg.error();
  // Prune runs before List so that the table is built from what pruning leaves; its result is kept
  // for the count reported at the end.
  auto pruned = reg->Prune();
  if (!pruned.ok()) return pruned.error();
  auto list = reg->List();
  if (!list.ok()) return list.error();
  std::string s;
  if (list->empty()) {
    s = "calisan tavik sureci yok\n";
    if (!pruned->empty()) s += base::Sprintf("(%d sonlanmis kayit temizlendi)\n", pruned->size());
    app.out << s;
    return {};
  }
  std::vector<std::vector<std::string>> rows{
      {"PID", "SURE", "YER", "KIP", "PORT", "WATCH", "DOSYA"}};
  // Read once, so all rows measure their uptime against the same instant.
  const base::SysNanos now = base::LocalNow().at;
  for (const procs::Record& r : *list) {
    rows.push_back({base::Sprintf("%d", r.pid), DurationText(r.Uptime(now)),
                    std::string(r.Placement()), std::string(r.Environment()),
                    r.port > 0 ? base::Sprintf("%d", r.port) : "-", r.watch ? "evet" : "hayir",
                    r.file});
  }
  s = FormatTable(rows);
  if (!pruned->empty()) s += base::Sprintf("\n(%d sonlanmis kayit temizlendi)\n", pruned->size());
  app.out << s;
  return {};
}

base::Status RunStop(const App& app, std::span<const std::string> args) {
  auto pid = SinglePID(args, "stop");
  if (!pid.ok()) return pid.error();
  auto reg = procs::Registry::Open();
  if (!reg.ok()) return reg.error();
  auto rec = reg->Load(*pid);
  if (!rec.ok()) return rec.error();
  const base::Status stopped = procs::Stop(*rec, kStopTimeout);
  // Stop can also fail because the process is already gone. That still counts as success here: the
  // stale record is removed and only the message differs. Any other failure returns before Remove,
  // leaving the record in place for another try.
  const bool was_running = !procs::IsNotRunning(stopped.error());
  if (!stopped.ok() && was_running) return stopped.error();
  if (auto st = reg->Remove(*pid); !st.ok()) return st.error();
  app.out << (was_running ? base::Sprintf("durduruldu: pid %d (%s)\n", *pid, rec->file)
                          : base::Sprintf("pid %d zaten calismiyordu; kayit temizlendi\n", *pid));
  return {};
}

base::Status RunRestart(const App& app, std::span<const std::string> args) {
  auto pid = SinglePID(args, "restart");
  if (!pid.ok()) return pid.error();
  auto reg = procs::Registry::Open();
  if (!reg.ok()) return reg.error();
  auto rec = reg->Load(*pid);
  if (!rec.ok()) return rec.error();

  // Everything the new process needs is checked before the old one is stopped.
  auto exe = ExecutablePath();
  if (!exe.ok()) return exe.error();
  if (auto st = engine::CheckFile(rec->file); !st.ok()) return st.error();
  // The new process needs a file for its output, so a record without a log name is refused while
  // the old process is still untouched.
  if (rec->log.empty()) {
    return base::Errorf("log dosyasi acilamadi: %w",
                        base::Error("open : no such file or directory"));
  }
  std::string log_path;
  {
    // A relative log name is the application's own, as serve resolves it.
    auto log = logs::OpenFile(rec->dir, rec->log);
    if (!log.ok()) return log.error();
    // Only the path outlives this block; the opened log is destroyed at its end, before the new
    // process is spawned with that path.
    log_path = log->path();
  }
  const std::vector<std::string> child_args =
      ChildArgs(rec->file, rec->port, rec->watch, rec->Environment());

  // When this is false nothing is stopped and the restart goes on as a plain start. The
  // not-running error is accepted inside because the process may end between this test and Stop.
  if (procs::IsRecordedRun(*rec)) {
    const base::Status st = procs::Stop(*rec, kStopTimeout);
    if (!st.ok() && !procs::IsNotRunning(st.error())) return st.error();
  }
  // Removed before Spawn, so an early return further down leaves no entry under the old pid.
  if (auto st = reg->Remove(*pid); !st.ok()) return st.error();
  auto child = procs::Spawn(*exe, child_args, rec->dir, log_path, {"TAVIK_DAEMON=1"});
  if (!child.ok()) return child.error();
  // The short circuit matters: get() would block on a process that is still running. A process
  // that exits with 0 within the 500 ms is not treated as a failure and is still recorded.
  if (child->exited.wait_for(kStartCheck) == std::future_status::ready &&
      child->exited.get() != 0) {
    return base::Errorf("yeni surec hemen sonlandi (pid %d); ayrintilar icin: %s", child->pid,
                        log_path);
  }
  // Starts from a copy so that the file, directory, log and other settings carry over; only the
  // fields tied to the new process are replaced.
  procs::Record next = *rec;
  next.pid = child->pid;
  next.started_at = base::LocalNow();
  next.args = child_args;
  if (auto st = reg->Save(next); !st.ok()) return st.error();
  app.out << base::Sprintf("yeniden baslatildi: %d -> %d (%s)\n  log : %s\n", *pid, child->pid,
                           rec->file, log_path);
  return {};
}

// Picks the file that logs shows. A foreground run either has its named log or is an error. A
// background run tries its recorded log, then today's file, then the first entry of the log list,
// and fails only when the list cannot be read or is empty.
base::Result<std::string> ResolveLogPath(const procs::Record& r) {
  // A foreground run has a log only when --log named one.
  if (!r.IsBackground() && !r.log.empty()) {
    auto log = logs::OpenFile(r.dir, r.log);
    if (!log.ok()) return log.error();
    return log->path();
  }
  if (!r.IsBackground()) {
    return base::Errorf(
        "pid %d on planda calisiyor; ciktisi terminalinde. Log dosyasi icin 'tavik serve %s "
        "--background' ile baslatin",
        r.pid, r.file);
  }
  if (!r.log.empty() && Exists(r.log)) return r.log;
  if (const std::string today = logs::Today(r.dir); Exists(today)) return today;
  auto list = logs::List(r.dir);
  if (!list.ok()) return base::Errorf("log dizini okunamadi: %w", list.error());
  if (list->empty()) {
    return base::Errorf("pid %d icin log dosyasi bulunamadi (%s)", r.pid,
                        base::JoinPath({r.dir, ".logs"}));
  }
  return list->front();
}

base::Status RunLogs(const App& app, std::span<const std::string> args) {
  FlagSet set("logs", app.err);
  // These pointers refer to values inside `set`, so they are read only after ParseArgs has run and
  // while `set` is alive.
  const int64_t* lines = set.Int("lines", 50, "gosterilecek son satir sayisi");
  const bool* follow = set.Bool("follow", false, "yeni satirlari beklemeye devam et");
  auto pos = ParseArgs(set, args);
  if (!pos.ok()) return pos.error();
  if (pos->empty()) {
    return base::Error("pid belirtilmedi\n  kullanim: tavik logs <pid> [--lines N] [--follow]");
  }
  if (pos->size() > 1) return base::Errorf("tek bir pid bekleniyor, %d verildi", pos->size());
  // A negative pid does not get this far: "-5" starts with a dash and is rejected by the parser as
  // an undefined flag.
  auto pid = PositivePID((*pos)[0]);
  if (!pid.ok()) return pid.error();
  auto reg = procs::Registry::Open();
  if (!reg.ok()) return reg.error();
  auto rec = reg->Load(*pid);
  if (!rec.ok()) return rec.error();
  auto path = ResolveLogPath(*rec);
  if (!path.ok()) return path.error();
  auto tail = logs::Tail(*path, *lines);
  if (!tail.ok()) return base::Errorf("log okunamadi: %w", tail.error());
  // The heading goes to the error stream so that standard output carries log lines alone and can
  // be piped.
  app.err << base::Sprintf("==> %s <==\n", *path);
  std::string text;
  for (const std::string& line : *tail) text += line + "\n";
  // Flushed now because following may wait a long time, and the lines already read should be
  // visible before that.
  app.out << text << std::flush;
  if (!*follow) return {};
  // Created only for following; without --follow the function has returned and signal handling is
  // left as it was.
  procs::SignalStop signals;
  return logs::Follow(signals.token(), *path, app.out, 300ms);
}

}  // namespace tavik::cli
