// Child interpreters for includes, re-runs of the program per request, and clean-up capture.

#include <filesystem>
#include <optional>
#include <stop_token>

#include "interp/interp.h"
#include "interp/interp_internal.h"
#include "runtime/error.h"

namespace tavik::interp {

using runtime::Binding;
using runtime::CapturedCleanups;
using runtime::CleanupList;
using runtime::Context;
using runtime::Env;
using runtime::Errorf;
using runtime::HeapScope;
using runtime::IncludeReady;
using runtime::IncludeVariables;
using runtime::NewScriptError;
using runtime::OutOfMemory;
using runtime::Ref;
using runtime::RerunCallback;
using runtime::RerunScope;
using runtime::ScriptHost;

using runtime::Value;

namespace {

base::Result<std::string> AbsolutePath(std::string_view path) {
  if (CleanAbsolute(path)) return std::string(path);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return base::Error(ec.message());
  return abs.lexically_normal().string();
}

// Passes a stop request on to another source.
struct StopForward {
  std::stop_source to;
  void operator()() { to.request_stop(); }
};

// A source requested when either of two tokens is: a re-run's stop, from the run's own and the
// caller's.
class JoinedStop {
 public:
  std::stop_token Join(const std::stop_token& run, const std::stop_token& caller) {
    from_run_.reset();
    from_caller_.reset();
    joined_ = std::stop_source();
    run_ = run;
    caller_ = caller;
    from_run_.emplace(run_, StopForward{joined_});
    from_caller_.emplace(caller_, StopForward{joined_});
    return joined_.get_token();
  }
  // Whether Join of these two tokens would give the same signal as the last one did.
  bool Holds(const std::stop_token& run, const std::stop_token& caller) const {
    return joined_.stop_possible() && !joined_.stop_requested() && run_ == run && caller_ == caller;
  }
  std::stop_token token() const { return joined_.get_token(); }

 private:
  std::stop_token run_;
  std::stop_token caller_;
  std::stop_source joined_{std::nostopstate};
  std::optional<std::stop_callback<StopForward>> from_run_, from_caller_;  // last: go first
};

// Registering on the run's token takes that token's lock, which every thread's re-runs share;
// so each thread keeps the signal it joined last and uses it again while the two tokens are the
// same and neither was requested (a server's render signal stays the same from one request to
// the next until it is used). A re-run inside one that uses it joins its own.
struct ThreadJoin {
  JoinedStop kept;
  int using_kept = 0;
};
thread_local ThreadJoin thread_join;

}  // namespace

base::Result<Ref<Env>> Interp::IncludeVars(std::string_view path, const IncludeVariables& vars,
                                           const token::Position& pos) {
  auto ready = PrepareInclude(path, pos);
  if (!ready.ok()) return ready.error();
  return RunInclude(std::move(*ready), vars);
}

base::Result<IncludeReady> Interp::PrepareInclude(std::string_view path,
                                                  const token::Position& pos) {
  if (!load_) return Errorf(pos, "bu baglamda dosya dahil edilemez");
  auto abs = AbsolutePath(path);
  if (!abs.ok()) return Errorf(pos, "dosya yolu cozulemedi: %v", abs.error());
  for (const std::string& open : includes_) {
    if (open == *abs) {
      return Errorf(pos, "dongusel include: %s zaten dahil edilme zincirinde", *abs);
    }
  }
  auto program = load_(*abs);
  if (!program.ok()) return NewScriptError(pos, program.error().Message());
  return IncludeReady{std::move(*abs), std::move(*program)};
}

base::Result<Ref<Env>> Interp::RunInclude(IncludeReady ready, const IncludeVariables& vars) {
  HeapScope scope(&run_->heap);
  std::shared_ptr<Interp> child = NewChild(ready.path);
  if (child->project_root_.empty()) {
    child->project_root_ = ParentDir(ready.path);
  }
  for (const auto& [name, value] : vars) {
    if (value.present()) child->globals_->Define(name, Binding{value});
  }
  // The child stays with the run: its functions and classes may be called after it ends.
  run_->children.push_back(child);
  if (auto st = child->Run(std::move(ready.program)); !st.ok()) return st.error();
  return child->globals_;
}

base::Status Interp::RerunWith(const Value& request, const token::Position& pos,
                               const RerunCallback& callback, std::stop_token stop,
                               std::shared_ptr<ScriptHost>* keep) {
  return RerunInternal(request, pos, callback, keep, std::move(stop));
}

base::Result<RerunScope> Interp::Rerun(const Value& request, const token::Position& pos) {
  RerunScope result;
  auto st = RerunInternal(
      request, pos,
      [&result](Env& globals, const Context&) {
        result.globals = Ref<Env>(&globals);
        return base::Status();
      },
      &result.keep);
  if (!st.ok()) return st.error();
  return result;
}

base::Status Interp::RerunInternal(const Value& request, const token::Position& pos,
                                   const RerunCallback& callback,
                                   std::shared_ptr<ScriptHost>* keep, std::stop_token stop) {
  if (!load_) return Errorf(pos, "bu baglamda yeniden calistirma yapilamaz");
  if (data_.file.empty()) return Errorf(pos, "yeniden calistirilacak dosya bilinmiyor");
  auto program = load_(data_.file);
  if (!program.ok()) return NewScriptError(pos, program.error().Message());
  Options o;
  o.out = data_.out;
  o.err = data_.err;
  o.cwd = data_.cwd;
  o.file = data_.file;
  o.provider = provider_;
  o.port = data_.port;
  o.done = data_.done;
  // With a stop of its own, the re-run's signal fires with either.
  ThreadJoin& tj = thread_join;
  std::optional<JoinedStop> own;
  bool uses_kept = false;
  if (stop.stop_possible()) {
    if (tj.kept.Holds(data_.done, stop)) {
      o.done = tj.kept.token();
      uses_kept = true;
    } else if (tj.using_kept == 0) {
      o.done = tj.kept.Join(data_.done, stop);
      uses_kept = true;
    } else {
      o.done = own.emplace().Join(data_.done, stop);
    }
  }
  struct KeptUse {
    int* n;
    ~KeptUse() {
      if (n) --*n;
    }
  } kept_use{uses_kept ? &++tj.using_kept : nullptr};
  o.loader = load_;
  o.request = request;
  o.render_pass = true;
  o.mode = data_.mode;
  // The same file: the same directory, unless this run was given a root of its own.
  if (root_from_file_) o.project_root = project_root_;
  std::shared_ptr<Interp> re = New(std::move(o));
  re->root_from_file_ = root_from_file_;
  re->includes_ = includes_;
  base::Status status;
  {
    HeapScope scope(&re->run_->heap);
    status = re->Run(std::move(*program));
    // What the callback does runs on the re-run's values: memory that runs out there ends
    // this re-run (one request) like memory that runs out in Run.
    try {
      if (status.ok() && callback) status = callback(*re->globals_, re->root_);
    } catch (const std::bad_alloc&) {
      status = OutOfMemory();
    } catch (const std::length_error&) {
      status = OutOfMemory();
    }
    // The re-run's clean-ups run on every way out, after the callback.
    re->RunCleanups();
  }
  if (keep) *keep = re;
  return status;
}

CapturedCleanups Interp::CaptureCleanups(const std::function<base::Status()>& work) {
  auto fresh = std::make_shared<CleanupList>();
  std::shared_ptr<CleanupList> saved;
  {
    std::lock_guard lock(cleanups_mu_);
    saved = std::exchange(cleanups_, fresh);
  }
  CapturedCleanups out;
  out.status = work ? work() : base::Status();
  {
    std::lock_guard lock(cleanups_mu_);
    cleanups_ = std::move(saved);
  }
  out.cleanups = fresh->Take();
  return out;
}

}  // namespace tavik::interp
