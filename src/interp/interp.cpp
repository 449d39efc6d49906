#include "interp/interp.h"

#include <algorithm>
#include <filesystem>
#include <streambuf>
#include <unordered_set>

#include "interp/analysis.h"
#include "interp/interp_internal.h"
#include "runtime/error.h"
#include "runtime/memory_budget.h"

namespace tavik::interp {

using runtime::AsScriptError;
using runtime::Class;
using runtime::Cleanup;
using runtime::CleanupList;
using runtime::Env;
using runtime::Errorf;
using runtime::Func;
using runtime::HeapObject;
using runtime::HeapScope;
using runtime::MemoryBudgetError;
using runtime::MemoryOver;
using runtime::NewEnv;
using runtime::ObjectKind;
using runtime::OutOfMemory;
using runtime::Owner;
using runtime::Ref;
using runtime::ScriptError;
using runtime::StopError;
using runtime::Tracer;
using runtime::Value;

using runtime::kStopMessage;

namespace {

// Where the output of a run without a stream goes. Keeps no state, so any thread may write.
class DiscardBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::ostream& DiscardStream() {
  static DiscardBuffer buffer;
  static std::ostream stream(&buffer);
  return stream;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

ast::Symbol SelfSymbol() {
  static const ast::Symbol self = ast::Symbol::Intern(" self");
  return self;
}

Interp::Interp(Options o, std::shared_ptr<CleanupList> cleanups)
    : root_(ContextAt(&data_, token::Position{})),
      provider_(o.provider),
      load_(std::move(o.loader)),
      cleanups_(cleanups ? std::move(cleanups) : std::make_shared<CleanupList>()) {
  static_assert(kBodyCapturesFlag == ProgramInfo::kBodyCaptures);
  static_assert(kBlockCapturesFlag == ProgramInfo::kBlockCaptures);
  static_assert(kBlockDefinesFlag == ProgramInfo::kBlockDefines);
  static_assert(kPlainFuncFlag == ProgramInfo::kPlainFunc);
  static_assert(kTextChainFlag == ProgramInfo::kTextChain);
  data_.out = o.out ? o.out : &DiscardStream();
  data_.err = o.err ? o.err : &DiscardStream();
  data_.cwd = std::move(o.cwd);
  data_.port = o.port;
  data_.done = std::move(o.done);
  data_.request = std::move(o.request);
  data_.render_pass = o.render_pass;
  data_.mode = std::move(o.mode);
  project_root_ = std::move(o.project_root);
  if (project_root_.empty() && !o.file.empty()) {
    project_root_ = ParentDir(o.file);
    root_from_file_ = true;
  }
  data_.file = std::move(o.file);
}

bool CleanAbsolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  size_t at = 1;
  while (at <= path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view element = path.substr(at, end - at);
    if (element.empty() || element == "." || element == "..") return false;
    at = end + 1;
  }
  return true;
}

std::string ParentDir(std::string_view file) {
  if (!CleanAbsolute(file)) return std::filesystem::path(file).parent_path().string();
  const size_t slash = file.rfind('/');
  return std::string(file.substr(0, slash == 0 ? 1 : slash));
}

struct Interp::Host {
  std::shared_ptr<Interp> core;  // dropped after HostGone: the retiring interpreter stays whole
  ~Host() {
    if (core) core->HostGone();
  }
};

std::shared_ptr<Interp> Interp::Hosted(std::shared_ptr<Interp> core) {
  Interp* in = core.get();
  // Made in place: a Host copied from a temporary would end the run as it begins.
  auto host = std::make_shared<Host>();
  host->core = std::move(core);
  return std::shared_ptr<Interp>(std::move(host), in);
}

// Each side marks itself, then looks at the other: whichever comes second retires, and when
// both see each other the second retirement finds it done.
void Interp::HostGone() {
  host_gone_.store(true);
  if (shared_out_.load() && holds_.load() == 0) Retire();
}

void Interp::SharedOut() { shared_out_.store(true); }

void Interp::Retire() {
  Entered entry(this);  // calls running here finish first
  if (retired_) return;
  retired_ = true;
  RetireLocked();
}

void Interp::RetireLocked() {
  const bool whole_run = owns_run_ && run_->children.empty();
  {
    // Emptied before the values they held are let go, which may free much of the program.
    auto funcs = std::exchange(funcs_, {});
    auto classes = std::exchange(classes_, {});
    auto modules = std::exchange(modules_, {});
    auto js_blocks = std::exchange(js_blocks_, {});
    auto imports = std::exchange(imports_, {});
    auto notes = std::exchange(name_notes_, {});
    auto member_notes = std::exchange(module_member_notes_, {});
    const Value ret = std::exchange(ret_, Value());
    globals_->DropAll();
    // Whatever else the run made is garbage now, unless files it included or imported may
    // still be called.
    if (whole_run) run_->heap.BreakCycles();
  }
  if (!whole_run) return;
  // So is what it shared that nothing outside holds any more: with its globals gone, that is
  // what only the run's request and its own values held.
  data_.request = Value();
  run_->heap.CollectShared();
}

OwnerHold::OwnerHold(const Value& v) {
  // The owners of the functions and classes reachable from `v`, each once.
  struct Walker final : Tracer {
    std::vector<HeapObject*> work;
    std::unordered_set<const HeapObject*> seen;
    std::vector<std::shared_ptr<Interp>> owners;
    void Visit(const Value& x) override { VisitObject(x.object()); }
    void VisitObject(HeapObject* o) override {
      if (!o || !seen.insert(o).second) return;
      Owner* owner = nullptr;
      if (o->object_kind() == ObjectKind::Class) owner = static_cast<Class*>(o)->GetOwner();
      if (o->object_kind() == ObjectKind::Func) owner = static_cast<Func*>(o)->GetOwner();
      if (owner) {
        if (std::shared_ptr<Owner> alive = owner->weak_from_this().lock()) {
          owners.push_back(std::static_pointer_cast<Interp>(std::move(alive)));
        }
      }
      work.push_back(o);
    }
  };
  Walker walker;
  walker.Visit(v);
  while (!walker.work.empty()) {
    HeapObject* o = walker.work.back();
    walker.work.pop_back();
    o->Trace(walker);
  }
  std::sort(walker.owners.begin(), walker.owners.end());
  walker.owners.erase(std::unique(walker.owners.begin(), walker.owners.end()), walker.owners.end());
  owners_ = std::move(walker.owners);
  for (const std::shared_ptr<Interp>& in : owners_) in->holds_.fetch_add(1);
}

OwnerHold::~OwnerHold() {
  for (const std::shared_ptr<Interp>& in : owners_) {
    if (in->holds_.fetch_sub(1) == 1 && in->host_gone_.load()) in->Retire();
  }
}

std::shared_ptr<Interp> New(Options options) {
  auto run = std::make_shared<Interp::RunState>();
  std::shared_ptr<Interp> in(new Interp(std::move(options)));
  in->run_ = std::move(run);
  in->owns_run_ = true;
  in->lock_ = &in->run_->lock;
  HeapScope scope(&in->run_->heap);
  in->globals_ = NewEnv();
  return Interp::Hosted(std::move(in));
}

std::shared_ptr<Interp> Interp::NewChild(const std::string& file) {
  Options o;
  o.out = data_.out;
  o.err = data_.err;
  o.cwd = data_.cwd;
  o.file = file;
  o.provider = provider_;
  o.port = data_.port;
  o.done = data_.done;
  o.loader = load_;
  o.request = data_.request;
  o.render_pass = data_.render_pass;
  o.project_root = project_root_;
  o.mode = data_.mode;
  std::shared_ptr<Interp> child(new Interp(std::move(o), CurrentCleanups()));
  child->run_ = run_;
  child->lock_ = lock_;
  child->includes_.reserve(includes_.size() + 1);
  child->includes_ = includes_;
  child->includes_.push_back(file);
  HeapScope scope(&run_->heap);
  child->globals_ = NewEnv();
  return Hosted(std::move(child));
}

Interp::~Interp() {
  if (!owns_run_) return;
  // The run is over: empty every object it made, so that cycles give their memory back. Of the
  // values it shared, those still held elsewhere stay whole; its request is let go first, as
  // whoever made it may be done with it.
  run_->heap.BreakCycles();
  data_.request = Value();
  run_->children.clear();
  run_->heap.CollectShared();
}

Ref<Func> Interp::MakeFunc(const ast::FuncDecl* decl, Ref<Env> scope) {
  Ref<Func> fn(new Func(decl, std::move(scope), this));
  fn->SetLowered(info_->Lowered(decl));
  return fn;
}

bool Interp::StopRequested(const token::Position& pos) {
  stop_countdown_ = kStopEvery;
  YieldRun();  // a long loop here holds up no other request that runs code of this run
  if (MemoryOver()) [[unlikely]] {
    // Whatever filled the request's budget (library code counts but never refuses), the run
    // refuses here, between statements.
    err_ = MemoryBudgetError(pos);
    return true;
  }
  if (!MustStop()) return false;
  err_ = StopError(pos);
  return true;
}

bool Interp::CanCatch(const token::Position& pos) {
  if (!MustStop()) return true;
  // The stop's own error keeps the place where the run noticed it.
  const ScriptError* se = AsScriptError(err_);
  if (se == nullptr || se->msg != kStopMessage) err_ = StopError(pos);
  return false;
}

bool Interp::Fail(base::Error err) {
  err_ = std::move(err);
  return false;
}

std::shared_ptr<CleanupList> Interp::CurrentCleanups() {
  std::lock_guard lock(cleanups_mu_);
  return cleanups_;
}

void Interp::RunCleanups() {
  Entered entry(this);  // destructors run methods here
  HeapScope scope(&run_->heap);
  // Clean-ups have nowhere to report to; one that runs out of memory ends the list there.
  try {
    CurrentCleanups()->Run();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

base::Error Interp::NormalizeSignal(Flow flow, const token::Position& pos) {
  switch (flow) {
    case Flow::kBreak:
      return Errorf(pos, "'break' yalnizca dongu icinde kullanilabilir");
    case Flow::kContinue:
      return Errorf(pos, "'continue' yalnizca dongu icinde kullanilabilir");
    case Flow::kReturn:
      ret_ = Value();
      return Errorf(pos, "'return' yalnizca fonksiyon govdesinde kullanilabilir");
    case Flow::kError:
      return std::move(err_);
    case Flow::kNormal:
      return {};
  }
  return {};
}

base::Status Interp::Run(std::shared_ptr<const ast::Program> program) {
  // Memory that runs out anywhere in the run ends the run, never the process (in a server,
  // one request must not take the others with it).
  try {
    return RunProgram(std::move(program));
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  } catch (const std::length_error&) {
    return OutOfMemory();
  }
}

base::Status Interp::RunProgram(std::shared_ptr<const ast::Program> program) {
  if (!program) return base::Error("calistirilacak program yok");
  program_ = std::move(program);
  info_ = InfoOf(program_);
  flags_ = info_->flags.data();
  HeapScope scope(&run_->heap);
  for (const ast::UseStmt* use : program_->uses) {
    if (use->library) {
      std::vector<std::string> names;
      for (ast::Symbol m : use->modules) names.emplace_back(m.text());
      return Errorf(use->pos,
                    "use_lib henuz uygulanmadi (Faz 2 - harici kutuphane yoneticisi); %s icin su "
                    "an bir karsilik yok",
                    Join(names, ", "));
    }
    if (!use->path.empty()) {
      if (!Import(use)) return std::move(err_);
      continue;
    }
    for (ast::Symbol m : use->modules) {
      if (!LoadModule(m, use->pos)) return std::move(err_);
    }
  }
  for (const ast::Statement* s : program_->statements) {
    if (!Hoist(s)) return std::move(err_);
  }
  if (!CheckUses(*program_)) return std::move(err_);
  // Other runs may call into this one (a shared service built here): see lock_. They have
  // their turn between two statements, as in a loop, rather than the lock being taken anew for
  // each statement.
  Entered entry(this);
  bool first = true;
  for (const ast::Statement* s : program_->statements) {
    if (s->kind == ast::StmtKind::FuncDecl) continue;
    if (!first) YieldRun();
    first = false;
    const Flow flow = Exec(s, globals_.get());
    if (flow != Flow::kNormal) return NormalizeSignal(flow, s->pos);
  }
  return {};
}

bool Interp::Hoist(const ast::Statement* s) {
  switch (s->kind) {
    case ast::StmtKind::FuncDecl: {
      const auto* decl = static_cast<const ast::FuncDecl*>(s);
      funcs_[decl->name] = Value(MakeFunc(decl, globals_));
      return true;
    }
    case ast::StmtKind::JavaScriptDecl:
      return DefineJavaScript(static_cast<const ast::JavaScriptDecl*>(s));
    case ast::StmtKind::ClassDecl:
      return DefineClass(static_cast<const ast::ClassDecl*>(s), globals_.get());
    default:
      return true;
  }
}

bool Interp::LoadModule(ast::Symbol name, const token::Position& pos) {
  if (modules_.contains(name)) return true;
  if (!provider_) {
    return Fail(Errorf(pos, "standart kutuphane yuklu degil: %q kullanilamiyor", name.text()));
  }
  const std::string key(name.text());
  if (auto it = run_->modules.find(key); it != run_->modules.end()) {
    modules_[name] = it->second;
    return true;
  }
  if (std::optional<Value> m = provider_->Module(key)) {
    run_->modules[key] = *m;
    modules_[name] = std::move(*m);
    return true;
  }
  return Fail(Errorf(pos, "bilinmeyen modul: %q (kayitli moduller: %s)", name.text(),
                     Join(provider_->ModuleNames(), ", ")));
}

std::optional<Value> Interp::ModuleFor(std::string_view name, const token::Position& pos) {
  const ast::Symbol sym = ast::Symbol::Intern(name);
  HeapScope scope(&run_->heap);
  if (!LoadModule(sym, pos)) {
    err_ = {};
    return std::nullopt;
  }
  return modules_[sym];
}

void Interp::OnClose(Cleanup fn) { CurrentCleanups()->Add(std::move(fn)); }

bool Interp::CanRerun() const { return load_ && !data_.file.empty(); }

}  // namespace tavik::interp
