// tavik serve: the application in the foreground, or as a recorded background child.
#include "cli/serve.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/filepath.h"
#include "base/format.h"
#include "base/utf8.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/update_install.h"
#include "engine/engine.h"
#include "interp/stack.h"
#include "kovraconn/offer.h"
#include "procs/process.h"
#include "procs/registry.h"
#include "procs/signals.h"

namespace tavik::cli {

namespace {

// A bare name, joined to the script's directory by both OpenServeLog and ProductionLogPath, so the
// path the parent records is the file the production child writes.
constexpr std::string_view kProductionLog = "out.log";

// ServeBackground sets this variable when it spawns the child; a value other than exactly "1"
// counts as a foreground run.
bool IsDaemonChild() {
  const char* v = std::getenv("TAVIK_DAEMON");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

std::string ResolveMode(bool production) {
  const char* env = std::getenv("TAVIK_ENV");
  // " Production " selects production, while "prod" or an unset variable leaves development unless
  // the flag is given.
  if (production || (env != nullptr && base::EqualFold(base::TrimSpace(env), "production"))) {
    return "production";
  }
  return "development";
}

std::vector<std::string> ChildArgs(std::string_view file, int64_t port, bool watch,
                                   std::string_view mode) {
  std::vector<std::string> args{"serve", std::string(file)};
  // Port 0 is the flag's default and means not given, so the application's own setting stays in
  // force.
  if (port > 0) {
    args.push_back("--port");
    args.push_back(base::Sprintf("%d", port));
  }
  if (watch) args.push_back("--watch");
  if (mode == "production") args.push_back("--production");
  return args;
}

std::string ProductionLogPath(std::string_view app_dir) {
  return base::JoinPath({app_dir, kProductionLog});
}

base::Result<logs::File> OpenServeLog(std::string_view file, std::string_view log) {
  return logs::OpenFile(base::DirName(file), log);
}

// A run goes on even when it cannot be recorded: both failure paths warn and return a function
// that does nothing, so the caller can call the result either way.
std::function<void()> RegisterForeground(const App& app, std::span<const std::string> typed_args,
                                         const std::string& file, int64_t port, bool watch,
                                         const std::string& mode, const std::string& log) {
  auto reg = procs::Registry::Open();
  if (!reg.ok()) {
    app.err << base::Sprintf(
        "[tavik] uyari: surec kaydi acilamadi, 'tavik status' bu sureci gostermeyecek: %v\n",
        reg.error());
    return [] {};
  }
  procs::Record r;
  r.pid = ::getpid();
  r.file = file;
  r.dir = base::DirName(file);
  r.args.assign(typed_args.begin(), typed_args.end());
  r.port = port;
  r.watch = watch;
  r.log = log;
  r.env = mode;
  r.started_at = base::LocalNow();
  if (auto st = reg->Save(r); !st.ok()) {
    app.err << base::Sprintf(
        "[tavik] uyari: surec kaydi yazilamadi, 'tavik status' bu sureci gostermeyecek: %v\n",
        st.error());
    return [] {};
  }
  // The lambda holds its own copies of the registry and the pid, because the locals are gone when
  // it is called. A failed removal is ignored and does not change the result of the run.
  return [reg = *reg, pid = r.pid] { (void)reg.Remove(pid); };
}

// The order of the locals matters: they are destroyed in reverse, so the engine and the offering
// go before the log file whose stream they write to.
base::Status ServeForeground(const App& app, std::span<const std::string> typed_args,
                             const std::string& file, int64_t port, bool watch,
                             const std::string& mode, const std::string& log) {
  std::ostream* out = &app.out;
  std::ostream* err = &app.err;
  std::optional<logs::File> log_file;  // closed last
  if (!log.empty()) {
    auto opened = OpenServeLog(file, log);
    if (!opened.ok()) return opened.error();
    log_file.emplace(std::move(*opened));
    // Written to the original error stream before the switch below, so the terminal still shows
    // where the output went.
    app.err << base::Sprintf("[tavik] kip: %s, cikti: %s\n", mode, log_file->path());
    out = err = &log_file->stream();
  }
  // Built before the process is recorded, so an engine that cannot be created leaves no record
  // behind.
  auto engine = engine::Engine::New(file, out, err, port, watch, mode);
  if (!engine.ok()) return engine.error();

  // An optional, so that it can be ended explicitly after the record is removed.
  std::optional<procs::SignalStop> signals(std::in_place);
  std::function<void()> unregister;
  // A background child does not record itself: its parent saves the record under the child's pid,
  // with the background mark.
  if (IsDaemonChild()) {
    *err << base::Sprintf("[tavik] %s baslatildi: %s (pid %d, kip: %s)\n",
                          base::FormatDateTime(base::LocalNow()), file, ::getpid(), mode);
  } else {
    unregister = RegisterForeground(app, typed_args, file, port, watch, mode, log);
  }
  // The embedded containers the application opens are offered to the kovra tools on their
  // owner-only sockets, with the databases' own logins; the server's lines go to this log.
  struct StopOffering {
    // Runs on every way out of the function, while the stream behind err still exists.
    ~StopOffering() { kovraconn::OfferOpenedContainers(nullptr); }
  } stop_offering;
  // A mutex cannot be copied; holding it by shared_ptr keeps the lambda copyable, and its copies
  // share one lock. The line is put together first and written in one call, so lines reported from
  // several threads do not mix.
  kovraconn::OfferOpenedContainers([err, mu = std::make_shared<std::mutex>()](
                                       std::string_view line) {
    const std::string text = "[kovra] " + std::string(line) + "\n";
    std::lock_guard lock(*mu);
    err->write(text.data(), static_cast<std::streamsize>(text.size()));
    err->flush();
  });
  // The run stays on this thread, its stack allowed to grow as deep as scripts may need.
  interp::GrowMainStack();
  const base::Status result = (*engine)->Run(signals->token());
  // Empty in a background child, and calling an empty std::function would throw.
  if (unregister) unregister();
  signals.reset();
  return result;
}

base::Status ServeBackground(const App& app, const std::string& file, int64_t port, bool watch,
                             const std::string& mode) {
  // Checked in the parent, so a bad file is reported to the caller before a child is started.
  if (auto st = engine::CheckFile(file); !st.ok()) return st.error();
  const std::string dir = base::DirName(file);
  std::string day_log;
  {
    // Opening the log here reports a log problem early; only the path outlives the block, for
    // Spawn to use.
    auto opened = logs::Open(dir);
    if (!opened.ok()) return opened.error();
    day_log = opened->path();
  }
  auto exe = ExecutablePath();
  if (!exe.ok()) return exe.error();
  // The same list starts the child and goes into its record.
  const std::vector<std::string> args = ChildArgs(file, port, watch, mode);
  auto child = procs::Spawn(*exe, args, dir, day_log, {"TAVIK_DAEMON=1"});
  if (!child.ok()) return child.error();

  // In production the child sends its output to its own default log; name that one.
  const std::string log = mode == "production" ? ProductionLogPath(dir) : day_log;
  procs::Record r;
  r.pid = child->pid;
  r.file = file;
  r.dir = dir;
  r.args = args;
  r.port = port;
  r.watch = watch;
  r.log = log;
  r.background = true;
  r.env = mode;
  r.started_at = base::LocalNow();
  // Saved after the spawn because the record needs the child's pid. Unlike in RegisterForeground,
  // a registry problem is returned as an error here.
  auto reg = procs::Registry::Open();
  if (!reg.ok()) return reg.error();
  if (auto st = reg->Save(r); !st.ok()) return st.error();
  app.out << base::Sprintf(
      "arka planda baslatildi\n  pid : %d\n  log : %s\n  dur : tavik stop %d\n", child->pid, log,
      child->pid);
  return {};
}

// The flag pointers hold their defaults until ParseArgs has run, so they are read only after it.
base::Status RunServe(const App& app, std::span<const std::string> args) {
  FlagSet set("serve", app.err);
  const int64_t* port = set.Int("port", 0, "CLI portu (uygulama ayarini ezer)");
  const bool* watch = set.Bool("watch", false, "dosya degisikliklerini aninda izle");
  const bool* background =
      set.Bool("background", false, "arka planda calistir, ciktiyi .logs dizinine yaz");
  const bool* production =
      set.Bool("production", false, "uretim kipi: hata ayrintilari ekrana degil log dosyasina");
  const std::string* log_flag =
      set.String("log", "", "cikti dosyasi (uretim kipinde varsayilan: out.log)");
  auto pos = ParseArgs(set, args);
  if (!pos.ok()) return pos.error();
  if (pos->empty()) {
    return base::Error(
        "calistirilacak dosya belirtilmedi\n  kullanim: tavik serve <dosya> [--port N] [--watch] "
        "[--background]");
  }
  if (pos->size() > 1) return base::Errorf("tek bir dosya bekleniyor, %d verildi", pos->size());
  // Made absolute because the script's directory is derived from it and because the child and the
  // record both use the path.
  auto file = base::AbsPath((*pos)[0]);
  if (!file.ok()) return file.error();
  const std::string mode = ResolveMode(*production);
  std::string log = *log_flag;
  // An explicit --log wins over the production default. A production child is started without
  // --log, so it arrives here and picks out.log itself.
  if (log.empty() && mode == "production") log = std::string(kProductionLog);
  if (*background) return ServeBackground(app, *file, *port, *watch, mode);
  // args lacks the command name; adding it gives the foreground record the same shape as the list
  // from ChildArgs.
  std::vector<std::string> typed{"serve"};
  typed.insert(typed.end(), args.begin(), args.end());
  return ServeForeground(app, typed, *file, *port, *watch, mode, log);
}

}  // namespace tavik::cli
