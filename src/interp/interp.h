#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ast/ast.h"
#include "base/result.h"
#include "interp/lowered.h"
#include "interp/symbol_map.h"
#include "runtime/cleanup.h"
#include "runtime/context.h"
#include "runtime/env.h"
#include "runtime/func.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/module.h"
#include "runtime/owner.h"
#include "runtime/provider.h"
#include "runtime/request_stop.h"
#include "runtime/run_lock.h"
#include "runtime/value.h"

namespace tavik::interp {

using runtime::Args;
using runtime::Binding;
using runtime::BoundFn;
using runtime::CapturedCleanups;
using runtime::Class;
using runtime::Cleanup;
using runtime::CleanupList;
using runtime::Context;
using runtime::ContextData;
using runtime::Env;
using runtime::Func;
using runtime::IncludeReady;
using runtime::IncludeVariables;
using runtime::Instance;
using runtime::Loader;
using runtime::LoweredFunc;
using runtime::MethodTable;
using runtime::Module;
using runtime::Namespace;
using runtime::Native;
using runtime::NativeFn;
using runtime::Provider;
using runtime::Ref;
using runtime::RequestStop;
using runtime::RerunCallback;
using runtime::RerunScope;
using runtime::RunLock;
using runtime::ScriptHost;

using runtime::Value;

class TextSum;

struct ProgramInfo;

// How an interpreter is made (the arguments of New).
struct Options {
  std::ostream* out = nullptr;  // null: output is discarded
  std::ostream* err = nullptr;
  std::string cwd;
  std::string file;              // absolute path of the program's file; may be empty
  Provider* provider = nullptr;  // may be null; must outlive every run that uses it
  int64_t port = 0;
  std::stop_token done;
  Loader loader;  // may be empty: no imports, includes or re-runs
  Value request;  // absent in a top-level run
  bool render_pass = false;
  std::string project_root;  // empty: the directory of `file`
  runtime::Mode mode;
};

// The most calls in progress through one interpreter.
inline constexpr int kMaxCallDepth = 512;

// The outcome of a statement: done, one of the three control-flow signals, or an error (kept
// in the interpreter, with the returned value, until the construct that consumes it).
enum class Flow : uint8_t { kNormal, kReturn, kBreak, kContinue, kError };

// One interpreter: runs one parsed program (a top-level run, an import or include, or one
// request's re-run). Made by New, never reused. Used by one thread at a time.
//
// The interpreters of one run share a heap (the run's shared objects, whose cycles are broken
// when the top-level interpreter goes), the module values built for the run, the import cache
// and, unless captured, the clean-up list.
class Interp final : public ScriptHost {
 public:
  ~Interp() override;
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // Executes a whole program: its uses, the hoisting of functions, javascript blocks and
  // classes, the use-check, then the top-level statements. Does not run the clean-ups.
  base::Status Run(std::shared_ptr<const ast::Program> program);
  // Runs the clean-up list (last registered first).
  void RunCleanups();

  Env& Globals() { return *globals_; }
  // The root context: no position, pointing back to this interpreter.
  const Context& Root() const { return root_; }

  // What a Context asks of its run (ScriptHost); CallValue is the Context::Call road.
  base::Result<Value> CallValue(const Value& callee, Args args,
                                const token::Position& pos) override;
  base::Result<Ref<Env>> IncludeVars(std::string_view path, const IncludeVariables& vars,
                                     const token::Position& pos) override;
  base::Result<IncludeReady> PrepareInclude(std::string_view path,
                                            const token::Position& pos) override;
  base::Result<Ref<Env>> RunInclude(IncludeReady ready, const IncludeVariables& vars) override;
  base::Result<RerunScope> Rerun(const Value& request, const token::Position& pos) override;
  base::Status RerunWith(const Value& request, const token::Position& pos,
                         const RerunCallback& callback, std::stop_token stop,
                         std::shared_ptr<ScriptHost>* keep) override;
  CapturedCleanups CaptureCleanups(const std::function<base::Status()>& work) override;
  std::optional<Value> ModuleFor(std::string_view name, const token::Position& pos) override;
  void OnClose(Cleanup fn) override;
  bool CanRerun() const override;

 private:
  friend std::shared_ptr<Interp> New(Options options);
  friend class TextSum;
  struct RunState;
  class ArgList;

  // `cleanups` is the list to share (a child's), or null for a list of its own.
  explicit Interp(Options options, std::shared_ptr<CleanupList> cleanups = nullptr);
  // The hold of whoever made the interpreter (New, NewChild): when every such holder has let
  // go, the run is over, though values it made may keep the interpreter alive longer.
  struct Host;
  static std::shared_ptr<Interp> Hosted(std::shared_ptr<Interp> core);
  // An interpreter whose functions or classes were shared drops its tables and global scope
  // (Retire) once both hold: its holders are gone, and no shared service holds a value that
  // reaches them (OwnerHold). Until then calls of those functions find what they need.
  void HostGone();
  void SharedOut() override;
  void Retire();
  void RetireLocked();
  friend class OwnerHold;
  base::Status RerunInternal(const Value& request, const token::Position& pos,
                             const RerunCallback& callback, std::shared_ptr<ScriptHost>* keep,
                             std::stop_token stop = {});
  // A child for an include or an import: shares the run and the clean-up list.
  std::shared_ptr<Interp> NewChild(const std::string& file);
  Context At(const token::Position& pos) { return ContextAt(&data_, pos); }
  std::shared_ptr<CleanupList> CurrentCleanups();
  bool Fail(base::Error err);

  // Run and hoisting (interp.cpp).
  base::Status RunProgram(std::shared_ptr<const ast::Program> program);
  bool LoadModule(ast::Symbol name, const token::Position& pos);
  bool Hoist(const ast::Statement* s);
  base::Error NormalizeSignal(Flow flow, const token::Position& pos);

  // Statements (exec.cpp).
  inline Flow ExecBlock(ast::List<const ast::Statement*> body, Env* env);
  Flow ExecScoped(ast::List<const ast::Statement*> body, Env* parent);
  // The same, deciding a block without definitions in place (most branch bodies).
  Flow ExecClause(ast::List<const ast::Statement*> body, Env* parent) {
    if (!(BlockFlags(body) & kBlockDefinesFlag)) return ExecBlock(body, parent);
    return ExecScoped(body, parent);
  }
  Flow Exec(const ast::Statement* s, Env* env);
  [[gnu::noinline]] Flow ExecOther(const ast::Statement* s, Env* env);
  Flow ExecVarDecl(const ast::VarDecl* s, Env* env);
  [[gnu::noinline]] Flow ExecAssign(const ast::AssignStmt* s, Env* env);
  bool AppendInPlace(const ast::AssignStmt* s, Env* env, bool* done);
  Flow ExecTextChain(const ast::AssignStmt* s, Env* env);
  bool SumChain(const ast::Expression* e, Env* env, std::optional<TextSum>& sum);
  bool Assign(const ast::Expression* target, Value value, Env* env, const token::Position& pos);
  [[gnu::noinline]] Flow ExecIf(const ast::IfStmt* s, Env* env);
  Flow ExecSwitch(const ast::SwitchStmt* s, Env* env);
  template <class EvalInFn, class EvalValueFn>
  bool CaseMatches(const ast::SwitchCase& c, const Value& subject, EvalInFn&& eval_in,
                   EvalValueFn&& eval_value, bool& matched);
  Flow ExecFor(const ast::ForStmt* s, Env* env);
  Flow ExecWhile(const ast::WhileStmt* s, Env* env);
  template <class TurnFn>
  Flow ForEach(const ast::ForStmt* s, const Value& iterable, TurnFn&& turn);
  Flow ExecWith(const ast::WithStmt* s, Env* env);
  Flow ExecTry(const ast::TryStmt* s, Env* env);
  Flow LoopBody(ast::List<const ast::Statement*> body, Env* env, ast::Symbol var, Value item,
                ast::Symbol index_var, Value index, bool* stop);
  Value ErrorValue(const base::Error& err);

  // Expressions (eval.cpp).
  // Dispatches on the node's kind; every case is a call of its own (see below the class), so
  // that evaluation pays no frame here.
  inline bool Eval(const ast::Expression* e, Env* env, Value& out);
  [[gnu::noinline]] bool EvalIntLit(const ast::IntLit* e, Value& out);
  [[gnu::noinline]] bool EvalVariable(const ast::Variable* e, Env* env, Value& out);
  [[gnu::noinline]] bool EvalOther(const ast::Expression* e, Env* env, Value& out);
  // The truth of a condition.
  bool Cond(const ast::Expression* e, Env* env, bool& truth);
  [[gnu::noinline]] bool CondSlow(const ast::Expression* e, Env* env, bool& truth);
  // `$variable op integer literal` in place; the rest on the slow road.
  [[gnu::noinline]] bool EvalInfix(const ast::InfixExpr* e, Env* env, Value& out);
  [[gnu::noinline]] bool EvalInfixSlow(const ast::InfixExpr* e, Env* env, Value& out);
  bool EvalTemplate(const ast::TemplateLit* e, Env* env, Value& out);
  bool EvalCast(const ast::CastExpr* e, Env* env, Value& out);
  [[gnu::noinline]] bool ResolveName(ast::Symbol name, const token::Position& pos, Value& out);
  // What ResolveName finds, for a caller that only reads it: a library global is borrowed from
  // the provider's table (read only, and it outlives every run), so that its count, which every
  // request thread touches, is left alone; anything else is copied into `held`. Null on error.
  [[gnu::noinline]] const Value* FindName(ast::Symbol name, const token::Position& pos,
                                          Value& held);

  // Pieces shared by the tree and by lowered bodies: each takes evaluated operands.
  bool InfixValues(const ast::InfixExpr* e, const Value& l, const Value& r, Value& out);
  bool PrefixValue(const ast::PrefixExpr* e, const Value& v, Value& out);
  bool CastValue(const ast::CastExpr* e, const Value& v, Value& out);
  // An assignment to an existing variable: its constant and type rules.
  bool AssignBinding(Binding* b, ast::Symbol name, Value value, const token::Position& pos);
  // The call of an evaluated callee with evaluated arguments, as a call expression makes it.
  bool CallEvaluated(const ast::CallExpr* e, const Value& callee, Args args, Value& out);
  // `x.method(...)` with `x` evaluated; `eval_args(ArgList&)` evaluates the arguments. `memo`,
  // when the call site has one, answers its look-ups in shared method tables.
  template <class EvalArgsFn>
  bool MethodCallOn(const ast::CallExpr* e, const ast::MemberExpr* m, const Value& self,
                    EvalArgsFn&& eval_args, Value& out, const MethodTable::Memo* memo = nullptr);
  bool NewWith(const ast::NewExpr* e, Args args, Value& out);
  Ref<Func> MakeFunc(const ast::FuncDecl* decl, Ref<Env> scope);

  // Lowered bodies (lowered/).
  struct Lowered;
  // Lowered nodes for calls of built-in members (lowered/builtins.h).
  struct LoweredBuiltins;
  friend std::unique_ptr<LoweredFunc> LowerFunction(const ast::FuncDecl* decl,
                                                    const uint8_t* flags);
  friend std::unique_ptr<LoweredFunc> LowerStatement(const ast::Statement* s, const uint8_t* flags);
  // Runs a lowered loop in `env`, as the tree would run the statement.
  Flow RunLoweredStatement(const LoweredFunc& lf, Env* env);
  // Runs a lowered body whose first `given` parameters are in its slots: the other parameters,
  // the body and its outcome, as a call of the tree form would. The caller has applied the
  // depth limits.
  bool RunLowered(const LoweredFunc& lf, Env* outer, Value* slots, size_t given,
                  const token::Position& pos, Value& out);
  [[gnu::noinline]] bool CallLoweredFromTree(const ast::CallExpr* e, Func* fn, Env* env,
                                             Value& out);
  [[gnu::noinline]] bool CallLoweredWithArgs(const LoweredFunc& lf, Env* outer, Args args,
                                             const token::Position& pos, Value& out);

  // Calls (call.cpp).
  [[gnu::noinline]] bool EvalCall(const ast::CallExpr* e, Env* env, Value& out);
  [[gnu::noinline]] bool EvalCallSlow(const ast::CallExpr* e, Env* env, Value& out);
  bool CallPlain(const ast::CallExpr* e, Func* fn, Env* env, Value& out);
  [[gnu::noinline]] bool EvalMethodCall(const ast::CallExpr* e, const ast::MemberExpr* m, Env* env,
                                        Value& out);
  bool EvalArgs(ast::List<const ast::Expression*> args, Env* env, ArgList& out);
  bool Call(const Value& callee, Args args, const token::Position& pos, Value& out);
  bool CallFunc(Func* fn, Args args, const token::Position& pos, Value& out);
  bool CallFuncHere(const ast::FuncDecl* decl, Env* scope, Args args, const token::Position& pos,
                    Value& out);
  bool RunBody(const ast::FuncDecl* decl, Env* scope, Args args, const token::Position& pos,
               Value& out);
  bool CallNative(Native* fn, Args args, const token::Position& pos, Value& out);
  // A built-in method's body (members.h's MethodBody).
  using BuiltinBody = base::Result<Value> (*)(const Context&, const Value&, Args);
  // The body of the built-in method `name` of `self` when it is a text or an array, else null.
  static BuiltinBody BuiltinMethodBody(const Value& self, ast::Symbol name);
  // Runs it on `self` as a call of its bound method would: the same limits, Context and outcome.
  bool CallBuiltinMethod(BuiltinBody body, const Value& self, Args args, const token::Position& pos,
                         Value& out);
  // Calls the library method waiting unbound in `self`'s table (MethodTable::SetLazy) as a call
  // of its function value would, without making that value.
  bool CallWaitingMethod(const BoundFn& bound, const NativeFn& plain, const Value& self, Args args,
                         const token::Position& pos, Value& out);
  bool EvalNew(const ast::NewExpr* e, Env* env, Value& out);
  bool LookupClass(ast::Symbol ns, ast::Symbol name, const token::Position& pos, Ref<Class>& out);

  // Members and indexes (member.cpp).
  bool Member(const Value& v, ast::Symbol name, const token::Position& pos, Value& out);
  bool MemberOf(const Value& v, ast::Symbol name, const token::Position& pos, Value& out);
  bool InstanceMember(Instance* inst, ast::Symbol name, const token::Position& pos, Value& out);
  bool ToStringNative(const Value& v, const token::Position& pos, Value& out);
  bool Index(const Value& v, const Value& index, const token::Position& pos, Value& out);
  bool SetMember(const Value& target, ast::Symbol name, Value value, const token::Position& pos);
  bool SetIndex(const Value& target, const Value& index, Value value, const token::Position& pos);

  // Classes (class.cpp).
  bool DefineClass(const ast::ClassDecl* decl, Env* env);
  bool Instantiate(Class* cls, Args args, const token::Position& pos, Value& out);
  bool CallBound(Class* cls, const Value& self, const ast::FuncDecl* method, Args args,
                 const token::Position& pos, Value& out);
  bool SelfValue(Env* env, const token::Position& pos, Value& out);
  bool ZeroValue(const ast::TypeRef* type, const token::Position& pos, Value& out);
  Value BoundMethod(Class* cls, const Value& self, const ast::FuncDecl* method);

  // Imports, the use-check and javascript blocks (imports.cpp, javascript.cpp).
  bool Import(const ast::UseStmt* use);
  bool CheckUses(const ast::Program& program);
  bool DefineJavaScript(const ast::JavaScriptDecl* block);
  bool NamespaceMember(Namespace* ns, ast::Symbol name, const token::Position& pos, Value& out);

  // Built-in members of arrays, objects and texts (members.cpp): set `found` and `out`.
  bool ArrayMember(const Value& array, ast::Symbol name, const token::Position& pos, bool& found,
                   Value& out);
  bool ObjectMember(const Value& object, ast::Symbol name, const token::Position& pos, bool& found,
                    Value& out);
  bool StringMember(const Value& text, ast::Symbol name, const token::Position& pos, bool& found,
                    Value& out);

  // Analysis of the running program (ProgramInfo flags): whether a block or a function body can
  // capture its scope, and whether a block defines names.
  uint8_t BlockFlags(ast::List<const ast::Statement*> body) const {
    return body.empty() ? 0 : flags_[body[0]->id];
  }
  bool Captures(ast::List<const ast::Statement*> body) const {
    return BlockFlags(body) & kBlockCapturesFlag;
  }
  bool BodyCaptures(const ast::FuncDecl* decl) const {
    return flags_[decl->id] & kBodyCapturesFlag;
  }
  static constexpr uint8_t kBodyCapturesFlag = 2;   // ProgramInfo::kBodyCaptures
  static constexpr uint8_t kBlockCapturesFlag = 4;  // ProgramInfo::kBlockCaptures
  static constexpr uint8_t kBlockDefinesFlag = 8;   // ProgramInfo::kBlockDefines
  static constexpr uint8_t kPlainFuncFlag = 16;     // ProgramInfo::kPlainFunc
  static constexpr uint8_t kLoweredFlag = 32;       // ProgramInfo::kLowered
  static constexpr uint8_t kLoweredLoopFlag = 64;   // ProgramInfo::kLoweredLoop
  static constexpr uint8_t kTextChainFlag = 128;    // ProgramInfo::kTextChain

  std::shared_ptr<RunState> run_;
  bool owns_run_ = false;
  Ref<Env> globals_;
  ContextData data_;
  Context root_;
  Provider* provider_;
  Loader load_;
  std::string project_root_;
  bool root_from_file_ = false;  // project_root_ is the directory of data_.file
  std::vector<std::string> includes_;
  std::mutex cleanups_mu_;
  // The lock of this interpreter's run (shared by the interpreters of its includes and
  // imports), held while code of the run executes: by the run itself, statement by statement,
  // and by other runs calling functions or methods of it (a shared service's instance, say)
  // from other threads. A thread holds one run's lock at a time: to call into another run it
  // lets its own go (see Entered), and it lets go while it waits (BlockingScope) or when others
  // wait for the lock (every so many loop turns), so no request waits on another's long wait
  // and no two wait on each other.
  RunLock* lock_ = nullptr;
  std::atomic<bool> host_gone_{false};
  std::atomic<bool> shared_out_{false};
  std::atomic<int> holds_{0};  // see OwnerHold
  bool retired_ = false;       // under lock_
  std::shared_ptr<CleanupList> cleanups_;

  SymbolMap<Value> modules_;
  SymbolMap<Value> funcs_;
  // The function a lowered call by name found last: a lowered function of this interpreter
  // defined in the global scope, trusted while funcs_ keeps the version it was found at.
  struct CalleeNote {
    ast::Symbol name;
    uint64_t version = ~uint64_t{0};
    Func* fn = nullptr;
    const LoweredFunc* lowered = nullptr;
  };
  CalleeNote callee_note_;
  SymbolMap<Value> js_blocks_;
  SymbolMap<Ref<Class>> classes_;
  SymbolMap<Ref<Namespace>> imports_;
  // Names that ResolveName found among the modules or the library's globals, after the tables
  // before them missed: a page names the same library members on every row. A note holds while
  // none of those tables has changed since (their versions only grow, so their sum tells).
  struct NameNote {
    ast::Symbol name;
    uint64_t versions = 0;
    Value value;                    // a module, held
    const Value* global = nullptr;  // or a library global, borrowed (see FindName)
  };
  // By the name's id: 32 places, so that the few library names of a loop rarely share one.
  std::array<NameNote, 32> name_notes_;
  // The library global that FindName noted for `name`, while its note holds; else null.
  const Value* NotedGlobal(ast::Symbol name) const {
    const NameNote& note = name_notes_[name.id() % name_notes_.size()];
    return note.name == name && note.global && note.versions == NameVersions() ? note.global
                                                                              : nullptr;
  }
  // Members that MemberOf found in a module's table: a module's members are fixed when it is
  // made, and the note holds the module, so that no other can take its address meanwhile.
  struct ModuleMemberNote {
    Value module;
    ast::Symbol name;
    Value member;
    const Value* in_table = nullptr;  // the member in the module's table
  };
  std::array<ModuleMemberNote, 8> module_member_notes_;
  ModuleMemberNote& ModuleMemberNoteOf(const Module* m, ast::Symbol name) {
    return module_member_notes_[(reinterpret_cast<uintptr_t>(m) / 64 + name.id()) %
                                module_member_notes_.size()];
  }
  // The member `name` in the table of `m` when MemberOf found it there and noted it, else null.
  // It stays valid while `m` lives, whatever becomes of the note: a module's members are fixed
  // when it is made.
  const Value* NotedModuleMember(const Module* m, ast::Symbol name) {
    const ModuleMemberNote& note = ModuleMemberNoteOf(m, name);
    return note.name == name && note.module.AsModule() == m ? note.in_table : nullptr;
  }
  uint64_t NameVersions() const {
    return funcs_.Version() + js_blocks_.Version() + classes_.Version() + imports_.Version() +
           modules_.Version();
  }

  // The slots of lowered calls in progress, innermost on top (lowered.cpp).
  struct SlotStack {
    struct Chunk {
      std::unique_ptr<Value[]> values;
      size_t size;
    };
    static constexpr size_t kChunk = 256;
    Value* top = nullptr;
    Value* end = nullptr;
    size_t next = 0;  // the chunk the next growth takes
    std::vector<Chunk> chunks;
    void Grow(size_t n);
    SlotStack() = default;
    // A moved-from stack is empty; assignment swaps, so the old chunks go with the other.
    SlotStack(SlotStack&& o) noexcept { *this = std::move(o); }
    SlotStack& operator=(SlotStack&& o) noexcept {
      std::swap(top, o.top);
      std::swap(end, o.end);
      std::swap(next, o.next);
      chunks.swap(o.chunks);
      return *this;
    }
    // Gives the chunks of the usual size (empty, as every frame leaves its slots) to the
    // thread's next interpreter: a request's run then takes a chunk without making one.
    ~SlotStack();
  };
  SlotStack slot_stack_;

  // What the calls of one thread leave in this interpreter while they are under way. A thread
  // that lets go of the run's lock in the middle of calls takes them along and puts them back
  // when it holds the lock again, so another thread finds the interpreter free of them.
  struct Stash {
    SlotStack slots;
    std::vector<Value> with;
    int depth = 0;
    Value ret;
    base::Error err;
  };
  void StashTo(Stash& s);
  void RestoreFrom(Stash& s);
  // Holds the run's lock for its lifetime on behalf of this interpreter (see lock_).
  class Entered;
  friend class LetGo;
  friend void YieldRun();

  std::vector<Value> with_stack_;
  int call_depth_ = 0;
  // Loop turns and calls count down to the next look at the stop signal, so that a busy
  // script obeys it soon at the cost of a decrement.
  static constexpr uint32_t kStopEvery = 1024;
  uint32_t stop_countdown_ = kStopEvery;
  // True, with the error in err_, once the run has been asked to stop or its request's memory
  // budget is over.
  bool Stopping(const token::Position& pos) {
    if (--stop_countdown_ != 0) [[likely]]
      return false;
    return StopRequested(pos);
  }
  [[gnu::noinline]] bool StopRequested(const token::Position& pos);
  // The run's stop, or that of the request the thread runs this code for (a hook of the first
  // run ends with the request that called it).
  bool MustStop() const { return data_.done.stop_requested() || RequestStop().stop_requested(); }
  // After work that took time in proportion to a large value (copying a big text or array),
  // the next loop turn or call looks at the signal, whatever the count.
  void LookAtStopSoon() { stop_countdown_ = 1; }
  // Whether a `catch` may take the error in flight: once the run must stop, none may, and the
  // error becomes the stop's.
  bool CanCatch(const token::Position& pos);
  std::shared_ptr<const ast::Program> program_;
  std::shared_ptr<const ProgramInfo> info_;
  const uint8_t* flags_ = nullptr;  // info_'s flags by node id
  Value ret_;                       // the value of a kReturn in flight
  base::Error err_;                 // the error of a kError in flight
};

inline Flow Interp::ExecBlock(ast::List<const ast::Statement*> body, Env* env) {
  for (const ast::Statement* s : body) {
    const Flow flow = Exec(s, env);
    if (flow != Flow::kNormal) return flow;
  }
  return Flow::kNormal;
}

inline bool Interp::Eval(const ast::Expression* e, Env* env, Value& out) {
  switch (e->kind) {
    case ast::ExprKind::IntLit:
      return EvalIntLit(static_cast<const ast::IntLit*>(e), out);
    case ast::ExprKind::Variable:
      return EvalVariable(static_cast<const ast::Variable*>(e), env, out);
    case ast::ExprKind::Infix:
      return EvalInfix(static_cast<const ast::InfixExpr*>(e), env, out);
    case ast::ExprKind::Call:
      return EvalCall(static_cast<const ast::CallExpr*>(e), env, out);
    case ast::ExprKind::Ident:
      return ResolveName(static_cast<const ast::Ident*>(e)->name, e->pos, out);
    default:
      return EvalOther(e, env, out);
  }
}

// Makes an interpreter with its root context, global scope and empty tables. Cannot fail.
std::shared_ptr<Interp> New(Options options);

// The hold of a registry entry (a shared service) on the interpreters whose functions and
// classes its value reaches: while any hold lasts, such an interpreter keeps its tables and
// global scope for calls of them, even after its run has ended. When the last hold goes and the
// run is over, the interpreter lets them go, so that it and the values are freed when nothing
// else holds them; calls running in it finish first, and a call begun later finds nothing
// defined there.
class OwnerHold {
 public:
  explicit OwnerHold(const Value& v);
  ~OwnerHold();
  OwnerHold(const OwnerHold&) = delete;
  OwnerHold& operator=(const OwnerHold&) = delete;

 private:
  std::vector<std::shared_ptr<Interp>> owners_;
};

}  // namespace tavik::interp
