#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/cleanup.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "runtime/func.h"
#include "runtime/mode.h"
#include "runtime/owner.h"
#include "runtime/value.h"
#include "token/token.h"

namespace tavik::ast {
class Program;
}

namespace tavik::runtime {

class Context;
class ScriptHost;

// What a Context reads of its run; made once per interpreter and never changed.
struct ContextData {
  std::ostream* out = nullptr;  // never null once made by an interpreter
  std::ostream* err = nullptr;
  std::string cwd;
  std::string file;
  int64_t port = 0;
  std::stop_token done;
  Value request;
  bool render_pass = false;
  Mode mode;
};

// The global scope of a finished re-run, kept whole while this handle lives (the re-run's
// values are emptied when the last handle goes).
struct RerunScope {
  Ref<Env> globals;
  std::shared_ptr<ScriptHost> keep;
};

// Clean-ups collected by CaptureCleanups, in order of registration and not yet run, with the
// outcome of the captured work.
struct CapturedCleanups {
  std::vector<Cleanup> cleanups;
  base::Status status;
};

// Variables handed to an included file, by name.
using IncludeVariables = std::map<std::string, Value, std::less<>>;

// A file checked and loaded for an include, not yet run: its absolute path and its program.
struct IncludeReady {
  std::string path;
  std::shared_ptr<const ast::Program> program;
};

// What a re-run hands its caller before its clean-ups run: its global scope and root context.
using RerunCallback = std::function<base::Status(Env& globals, const Context& root)>;

// The interpreter behind a Context, as the object model sees it: what library code may ask of
// the run that called it. Implemented by the interpreter; each call comes with the position of
// the calling expression. Same threads and lifetimes as the Context's.
class ScriptHost : public Owner {
 public:
  virtual base::Result<Value> CallValue(const Value& callee, Args args,
                                        const token::Position& pos) = 0;
  virtual base::Result<Ref<Env>> IncludeVars(std::string_view path, const IncludeVariables& vars,
                                             const token::Position& pos) = 0;
  virtual base::Result<IncludeReady> PrepareInclude(std::string_view path,
                                                    const token::Position& pos) = 0;
  virtual base::Result<Ref<Env>> RunInclude(IncludeReady ready, const IncludeVariables& vars) = 0;
  virtual base::Result<RerunScope> Rerun(const Value& request, const token::Position& pos) = 0;
  virtual base::Status RerunWith(const Value& request, const token::Position& pos,
                                 const RerunCallback& callback, std::stop_token stop,
                                 std::shared_ptr<ScriptHost>* keep) = 0;
  virtual CapturedCleanups CaptureCleanups(const std::function<base::Status()>& work) = 0;
  virtual std::optional<Value> ModuleFor(std::string_view name, const token::Position& pos) = 0;
  virtual void OnClose(Cleanup fn) = 0;
  virtual bool CanRerun() const = 0;

 protected:
  // A context of this host's run, reading `data`, at `pos`.
  Context ContextAt(const ContextData* data, const token::Position& pos);
};

// What a built-in function sees of the running script, and its way back into the interpreter.
// Every call into the library gets its own small copy carrying the calling expression's position;
// nothing the library does with it changes the interpreter. A Context is valid while its
// interpreter lives; the output streams must accept writes from several threads (requests).
class Context {
 public:
  // A context without an interpreter: library code and tests that run no script.
  explicit Context(std::shared_ptr<const ContextData> data);

  std::ostream& Out() const { return *data_->out; }
  std::ostream& Err() const { return *data_->err; }
  const std::string& Cwd() const { return data_->cwd; }
  const std::string& File() const { return data_->file; }
  // The script expression that called the library; zero in an interpreter's root context.
  const token::Position& Pos() const { return pos_; }
  int64_t Port() const { return data_->port; }
  const std::stop_token& Done() const { return data_->done; }
  // The request value of a re-run; absent in a top-level run.
  const Value& Request() const { return data_->request; }
  bool RenderPass() const { return data_->render_pass; }
  const runtime::Mode& Mode() const { return data_->mode; }

  // Calls a script value (user function, built-in, callable module or static class); the call
  // counts toward the interpreter's call-depth limit.
  base::Result<Value> Call(const Value& callee, Args args) const {
    if (!host_) return Errorf("bu baglamda fonksiyon cagrilamaz");
    return host_->CallValue(callee, args, pos_);
  }
  // The same, first cutting the arguments to the parameter count of a user function.
  base::Result<Value> CallTrimmed(const Value& callee, Args args) const;

  // A script error at this context's position, without a kind.
  template <class... A>
  base::Error Errorf(std::string_view fmt, const A&... args) const {
    return runtime::Errorf(pos_, fmt, args...);
  }

  // Runs another source file in a child interpreter and returns its global scope.
  base::Result<Ref<Env>> Include(std::string_view path) const;
  // With one variable `data` holding `value` (none when `value` is absent).
  base::Result<Ref<Env>> IncludeWith(std::string_view path, const Value& value) const;
  base::Result<Ref<Env>> IncludeVars(std::string_view path, const IncludeVariables& vars) const;
  // IncludeVars in two steps, so that a caller may look at the program before it runs: the
  // checks and the load, with the same errors, then the run.
  base::Result<IncludeReady> PrepareInclude(std::string_view path) const;
  base::Result<Ref<Env>> RunInclude(IncludeReady ready, const IncludeVariables& vars) const;

  // The library module `name` of the running interpreter, loading it when needed; empty when
  // it cannot be loaded.
  std::optional<Value> Module(std::string_view name) const;
  // An identity of the interpreter: equal exactly for contexts of one interpreter.
  const void* Owner() const;
  // Registers `fn` on the interpreter's clean-up list; dropped without an interpreter.
  void OnClose(Cleanup fn) const;
  // Runs `work`, collecting the clean-ups registered through this interpreter meanwhile.
  CapturedCleanups CaptureCleanups(const std::function<base::Status()>& work) const;

  // Whether Rerun and RerunWith can work (an interpreter with a loader and a file).
  bool CanRerun() const;
  // Re-runs the whole program for `request`; the re-run's clean-ups have run on return.
  base::Result<RerunScope> Rerun(const Value& request) const;
  // Re-runs the whole program for `request` and hands its global scope and root context to
  // `callback` before the re-run's clean-ups run (on every way out).
  using RerunCallback = runtime::RerunCallback;
  base::Status RerunWith(const Value& request, const RerunCallback& callback) const;
  // The same, the re-run also ending when `stop` is requested (a request the server gave up
  // on): its Done fires then as well as with the run's. With `keep`, the re-run's interpreter
  // is handed out and its run ends when the caller lets go of it (after the request value, so
  // that what the run shared and only the two held goes with the run).
  base::Status RerunWith(const Value& request, const RerunCallback& callback, std::stop_token stop,
                         std::shared_ptr<ScriptHost>* keep = nullptr) const;

 private:
  friend class ScriptHost;
  Context(const ContextData* data, ScriptHost* host, token::Position pos)
      : data_(data), host_(host), pos_(pos) {}

  const ContextData* data_;
  std::shared_ptr<const ContextData> keep_;  // only for a context without an interpreter
  ScriptHost* host_ = nullptr;
  token::Position pos_;
};

inline Context ScriptHost::ContextAt(const ContextData* data, const token::Position& pos) {
  return Context(data, this, pos);
}

}  // namespace tavik::runtime
