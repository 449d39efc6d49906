#include "engine/engine.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <streambuf>
#include <thread>

#include "base/filepath.h"
#include "base/format.h"
#include "base/utf8.h"
#include "interp/stack.h"
#include "watch/watcher.h"

namespace tavik::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kWatchInterval = 400ms;

// A writer that drops everything, for a missing one.
class DiscardBuf : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class DiscardStream : public std::ostream {
 public:
  DiscardStream() : std::ostream(&buf_) {}

 private:
  DiscardBuf buf_;
};

// Runs the interpreter's clean-up list on every way out of a run, last.
class CleanupGuard {
 public:
  explicit CleanupGuard(Interpreter& interp) : interp_(interp) {}
  ~CleanupGuard() { interp_.RunCleanups(); }
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;

 private:
  Interpreter& interp_;
};

}  // namespace

base::Status CheckFile(std::string_view file) {
  if (base::TrimSpace(file).empty()) return base::Error("calistirilacak dosya belirtilmedi");
  auto abs = base::AbsPath(file);
  if (!abs.ok()) return abs.error();
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return base::Errorf("dosya bulunamadi: %s", file);
  if (S_ISDIR(st.st_mode)) {
    return base::Errorf("%s bir dizin; bir .tavik ya da .tvx dosyasi verin", file);
  }
  const std::string_view ext = watch::Extension(*abs);
  if (ext != ".tavik" && ext != ".tvx") {
    return base::Errorf("desteklenmeyen uzanti %q; %s (uygulama) ya da %s (sayfa) bekleniyor", ext,
                        ".tavik", ".tvx");
  }
  return {};
}

std::vector<std::string> RelPaths(std::string_view base, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    auto rel = base::RelPath(base, p);
    out.push_back(rel.ok() ? *rel : p);
  }
  return out;
}

base::Result<std::unique_ptr<Engine>> Engine::New(std::string_view file, std::ostream* out,
                                                  std::ostream* err, int64_t port, bool watch,
                                                  std::string mode,
                                                  std::unique_ptr<Backend> backend) {
  if (auto st = CheckFile(file); !st.ok()) return st.error();
  auto abs = base::AbsPath(file);
  if (!abs.ok()) return abs.error();
  if (!backend) backend = DefaultBackend();
  return std::unique_ptr<Engine>(
      new Engine(*abs, out, err, port, watch, std::move(mode), std::move(backend)));
}

Engine::Engine(std::string file, std::ostream* out, std::ostream* err, int64_t port, bool watch,
               std::string mode, std::unique_ptr<Backend> backend)
    : file_(std::move(file)),
      app_dir_(base::DirName(file_)),
      discard_(out == nullptr || err == nullptr ? std::make_unique<DiscardStream>() : nullptr),
      out_(out != nullptr ? out : discard_.get()),
      err_(err != nullptr ? err : discard_.get()),
      port_(port),
      watch_(watch),
      mode_(std::move(mode)),
      cache_(app_dir_),
      backend_(std::move(backend)) {}

Engine::~Engine() = default;

base::Status Engine::Run(std::stop_token ctx) {
  if (watch_) return RunWatching(ctx);
  const base::Status st = Execute(ctx);
  PersistIndex();
  return st;
}

base::Status Engine::Execute(std::stop_token stop) {
  // The run and its clean-ups are script code: they need a stack deep enough for the call
  // limits of every interpreter of the run. Here when this thread has one (the command's main
  // thread, grown), else on a thread of its own.
  if (interp::StackRoom() >= interp::kScriptStackBytes / 2) return ExecuteHere(stop);
  base::Status st;
  interp::RunOnLargeStack([&] { st = ExecuteHere(stop); });
  return st;
}

base::Status Engine::ExecuteHere(std::stop_token stop) {
  auto program = loader_.Load(file_);
  if (!program.ok()) return program.error();
  backend_->ResetServers();
  RunSettings settings;
  settings.out = out_;
  settings.err = err_;
  settings.work_dir = app_dir_;
  settings.file = file_;
  settings.port = port_;
  // The program sees the stop while its own statements run. Once they are done the stop goes
  // to the servers alone, whose requests in flight run on undisturbed until the stop deadline
  // (past it the server stops each of them itself); the clean-ups then see it again.
  std::stop_source run_stop;
  struct Forward {
    std::stop_source* to;
    void operator()() const { to->request_stop(); }
  };
  std::optional<std::stop_callback<Forward>> forward(std::in_place, stop, Forward{&run_stop});
  settings.stop = run_stop.get_token();
  settings.loader = [this](std::string_view path) { return loader_.Load(path); };
  settings.mode = mode_;
  const std::unique_ptr<Interpreter> interp = backend_->NewInterpreter(std::move(settings));
  const CleanupGuard cleanups(*interp);
  base::Status st = interp->Run(*program);
  forward.reset();
  // Servers that a failed run registered are never started.
  if (st.ok()) st = backend_->WaitForServers(stop);
  if (stop.stop_requested()) run_stop.request_stop();
  backend_->CloseKovra();
  backend_->CloseServices();
  return st;
}

void Engine::Notice(std::string_view text) {
  // Unformatted: request threads may be writing to the same stream.
  err_->write(text.data(), static_cast<std::streamsize>(text.size()));
  err_->flush();
}

void Engine::PersistIndex() {
  if (auto st = cache_.SaveIndex(); !st.ok()) {
    Notice(base::Sprintf("[tavik] uyari: cache indeksi yazilamadi: %v\n", st.error()));
  }
}

base::Status Engine::RunWatching(std::stop_token ctx) {
  Notice(base::Sprintf("[tavik] izleme acik: %s (cikmak icin Ctrl+C)\n", app_dir_));

  // Everything the loop waits for, under one lock: a change list (at most one waits) and the
  // result of the run in progress.
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::vector<std::string>> change;
  std::optional<base::Status> result;

  watch::Watcher watcher(app_dir_, kWatchInterval, {".tavik", ".tvx"});
  std::jthread watcher_task([&](std::stop_token) {
    (void)watcher.Run(ctx, [&](std::vector<std::string> paths) {
      std::lock_guard lock(mu);
      if (!change) {
        change = std::move(paths);
        cv.notify_all();
      }
    });
  });

  auto report = [&](const base::Status& st) {
    if (!st.ok()) Notice(base::Sprintf("[tavik] hata: %v\n", st.error()));
  };

  for (;;) {
    std::stop_source run;
    std::stop_callback cancel_with_ctx(ctx, [&run] { run.request_stop(); });
    {
      std::lock_guard lock(mu);
      result.reset();
    }
    std::jthread exec([&, token = run.get_token()] {
      base::Status st = Execute(token);
      std::lock_guard lock(mu);
      result = std::move(st);
      cv.notify_all();
    });

    std::unique_lock lock(mu);
    cv.wait(lock, ctx, [&] { return change.has_value() || result.has_value(); });
    if (ctx.stop_requested()) {
      lock.unlock();
      run.request_stop();
      exec.join();
      PersistIndex();
      return {};
    }
    if (change) {
      lock.unlock();
      run.request_stop();
      exec.join();
      lock.lock();
      const base::Status st = std::move(*result);
      lock.unlock();
      report(st);
      PersistIndex();
    } else {
      const base::Status st = std::move(*result);
      lock.unlock();
      run.request_stop();
      exec.join();
      report(st);
      PersistIndex();
      lock.lock();
      cv.wait(lock, ctx, [&] { return change.has_value(); });
      if (ctx.stop_requested()) return {};
      lock.unlock();
    }

    lock.lock();
    const std::vector<std::string> paths = std::move(*change);
    change.reset();
    lock.unlock();
    for (const std::string& p : paths) cache_.Invalidate(p);
    loader_.Forget();
    std::string joined;
    for (const std::string& p : RelPaths(app_dir_, paths)) {
      joined += joined.empty() ? p : ", " + p;
    }
    Notice(base::Sprintf("[tavik] degisiklik: %s\n", joined));
  }
}

}  // namespace tavik::engine
