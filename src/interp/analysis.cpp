/*
 * Walks a parsed program ahead of its run and records, by node id, where a scope may be captured,
 * which blocks define names and which functions and loops have a lowered form. Analyzer sets the
 * flags from the inside out, because lowering a function or loop reads the flags of the blocks
 * within it. InfoOf looks in a small per-thread table, then in a process-wide cache under a mutex,
 * and analyses the program when both miss. Cached facts are reused only while the fast-path
 * setting they were made with still holds. PlainLoop is a separate, stricter check of a single
 * while loop.
 */
#include "interp/analysis.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include "interp/text_sum.h"
#include "runtime/fast_paths.h"

namespace tavik::interp {

using runtime::FastPathsOn;

namespace {

// Scopes that nothing can capture live on the native stack; this walk finds the others.
class Analyzer {
 public:
  // Both references point into the same ProgramInfo, whose flags must already be sized to the
  // program, since node ids index them directly.
  explicit Analyzer(ProgramInfo& info) : info_(info), flags_(info.flags) {}

  // A block has no node of its own, so its facts are stored under the id of its first statement,
  // in bits separate from that statement's own kCaptures. An empty block has nowhere to store them
  // and needs none. The loop visits every statement even after a capture is found, because the
  // visit itself sets flags.
  bool Block(ast::List<const ast::Statement*> body) {
    bool captures = false;
    bool defines = false;
    for (const ast::Statement* s : body) {
      captures |= Stmt(s);
      defines |= Defines(s);
    }
    if (!body.empty()) {
      if (captures) flags_[body[0]->id] |= ProgramInfo::kBlockCaptures;
      if (defines) flags_[body[0]->id] |= ProgramInfo::kBlockDefines;
    }
    return captures;
  }

  bool Stmt(const ast::Statement* s) {
    const bool captures = Walk(s);
    if (captures) flags_[s->id] |= ProgramInfo::kCaptures;
    return captures;
  }

 private:
  // Counts declarations and assignments to a bare name; assigning to an index or a member does not
  // count. Statements in inner blocks are judged with their own block. Function and class
  // declarations are not counted here, but Walk reports them as captures.
  static bool Defines(const ast::Statement* s) {
    if (s->kind == ast::StmtKind::VarDecl) return true;
    if (s->kind != ast::StmtKind::Assign) return false;
    return static_cast<const ast::AssignStmt*>(s)->target->kind == ast::ExprKind::Variable;
  }

  void Function(const ast::FuncDecl* d) {
    // Remembers where this function's own loops begin in loops_, so that they can be dropped if
    // the whole body gets lowered.
    const size_t loops_before = loops_.size();
    bool captures = Block(d->body);
    bool plain = !d->return_type;
    for (const ast::Param& p : d->params) {
      // Default values are walked like the body, so a function literal in one makes the whole
      // function capturing. A parameter without a default passes null, which Expr takes as no
      // capture.
      captures |= Expr(p.default_value);
      plain &= !p.type && !p.default_value;
    }
    if (captures) flags_[d->id] |= ProgramInfo::kBodyCaptures;
    // The flags set so far hold in either mode; from here on they serve the fast paths, which a
    // capturing body cannot use.
    if (captures || !info_.fast) return;
    if (plain) flags_[d->id] |= ProgramInfo::kPlainFunc;
    // Inner blocks were walked above, so their flags are in place.
    if (auto lowered = LowerFunction(d, flags_.data())) {
      flags_[d->id] |= ProgramInfo::kLowered;
      info_.lowered[d] = std::move(lowered);
      loops_.resize(loops_before);  // the tree never runs this body, nor its loops
    }
  }

 public:
  // A loop the tree runs gets a lowered form when nothing in it can capture a scope: noted while
  // walking, made once the walk is over (inner blocks' flags are in place then).
  void LowerLoops() {
    // Inner loops are listed before the loop around them, since a loop is noted after its body was
    // walked. Each is tried by itself, so an inner loop can have a lowered form when the outer one
    // is refused.
    if (!info_.fast) return;
    for (const ast::Statement* s : loops_) {
      if (auto lowered = LowerStatement(s, flags_.data())) {
        flags_[s->id] |= ProgramInfo::kLoweredLoop;
        info_.lowered_loops[s] = std::move(lowered);
      }
    }
  }

 private:
  // The caller's argument walks the loop's parts before this runs. The answer is passed on
  // unchanged, so the call fits into a return.
  bool Loop(const ast::Statement* s, bool captures) {
    if (!captures) loops_.push_back(s);
    return captures;
  }

  bool Exprs(ast::List<const ast::Expression*> list) {
    bool any = false;
    for (const ast::Expression* e : list) any |= Expr(e);
    return any;
  }

  bool Expr(const ast::Expression* e) {
    // Optional parts, such as the value of a bare return, arrive as null.
    if (!e) return false;
    using K = ast::ExprKind;
    switch (e->kind) {
      case K::TemplateLit:
        return Exprs(static_cast<const ast::TemplateLit*>(e)->parts);
      case K::ArrayLit:
        return Exprs(static_cast<const ast::ArrayLit*>(e)->elements);
      case K::ObjectLit: {
        bool any = false;
        for (const ast::ObjectPair& p : static_cast<const ast::ObjectLit*>(e)->pairs) {
          any |= Expr(p.value);
        }
        return any;
      }
      case K::Member:
        return Expr(static_cast<const ast::MemberExpr*>(e)->x);
      case K::Index: {
        const auto* x = static_cast<const ast::IndexExpr*>(e);
        // The operator is | and not || here and in the cases below: the second operand must be
        // walked even if the first captures, or functions inside it would get no flags and no
        // lowered form.
        return Expr(x->x) | Expr(x->index);
      }
      case K::Call: {
        const auto* c = static_cast<const ast::CallExpr*>(e);
        return Expr(c->callee) | Exprs(c->args);
      }
      case K::New:
        return Exprs(static_cast<const ast::NewExpr*>(e)->args);
      case K::Prefix:
        return Expr(static_cast<const ast::PrefixExpr*>(e)->right);
      case K::Infix: {
        const auto* x = static_cast<const ast::InfixExpr*>(e);
        return Expr(x->left) | Expr(x->right);
      }
      case K::Cast:
        return Expr(static_cast<const ast::CastExpr*>(e)->x);
      // The body is analysed for its own flags, but the literal counts as a capture whatever the
      // body does, because the function it makes can keep the surrounding scope.
      case K::FuncLit: {
        const auto* d = static_cast<const ast::FuncLit*>(e)->decl;
        if (d) Function(d);
        return true;
      }
      default:
        return false;
    }
  }

  bool Walk(const ast::Statement* s) {
    using K = ast::StmtKind;
    switch (s->kind) {
      case K::VarDecl:
        return Expr(static_cast<const ast::VarDecl*>(s)->value);
      case K::Assign: {
        const auto* a = static_cast<const ast::AssignStmt*>(s);
        // Recorded apart from captures: the statement can be a text chain whatever the walk of its
        // two sides says.
        if (info_.fast && !TextChainSteps(a).empty()) flags_[s->id] |= ProgramInfo::kTextChain;
        return Expr(a->target) | Expr(a->value);
      }
      case K::Expression:
        return Expr(static_cast<const ast::ExpressionStmt*>(s)->x);
      case K::If: {
        const auto* x = static_cast<const ast::IfStmt*>(s);
        bool any = Block(x->else_body);
        for (const ast::IfClause& c : x->clauses) any |= Expr(c.cond) | Block(c.body);
        return any;
      }
      case K::For: {
        const auto* x = static_cast<const ast::ForStmt*>(s);
        return Loop(s, Expr(x->iterable) | Block(x->body));
      }
      case K::While: {
        const auto* x = static_cast<const ast::WhileStmt*>(s);
        return Loop(s, Expr(x->cond) | Block(x->body));
      }
      case K::With: {
        const auto* x = static_cast<const ast::WithStmt*>(s);
        return Expr(x->subject) | Block(x->body);
      }
      case K::Switch: {
        const auto* x = static_cast<const ast::SwitchStmt*>(s);
        bool any = Expr(x->subject) | Block(x->default_body);
        for (const ast::SwitchCase& c : x->cases)
          any |= Exprs(c.values) | Expr(c.in) | Block(c.body);
        return any;
      }
      case K::Try: {
        const auto* x = static_cast<const ast::TryStmt*>(s);
        return Block(x->body) | Block(x->catch_body) | Block(x->finally_body);
      }
      case K::Return:
        return Expr(static_cast<const ast::ReturnStmt*>(s)->value);
      case K::FuncDecl:
        Function(static_cast<const ast::FuncDecl*>(s));
        return true;
      case K::ClassDecl: {
        const auto* c = static_cast<const ast::ClassDecl*>(s);
        // The results are dropped because a class counts as a capture anyway; the walks are made
        // for the flags and lowered forms they leave behind.
        for (const ast::FuncDecl* m : c->methods) Function(m);
        for (const ast::ClassField& f : c->fields) Expr(f.default_value);
        return true;
      }
      // The contents are not walked, so it is taken to capture.
      case K::JavaScriptDecl:
        return true;
      default:
        return false;
    }
  }

  ProgramInfo& info_;
  std::vector<uint8_t>& flags_;
  std::vector<const ast::Statement*> loops_;  // loops that may get a lowered form
};

// The program is held weakly, so the cache does not keep it alive, and the facts strongly, so they
// last until the entry is replaced or swept.
struct Entry {
  std::weak_ptr<const ast::Program> program;
  std::shared_ptr<const ProgramInfo> info;
};

// Guards the cache below; it is not held while a program is analysed.
std::mutex cache_mu;
std::unordered_map<const ast::Program*, Entry> cache;

std::shared_ptr<const ProgramInfo> Analyze(const ast::Program& program) {
  auto info = std::make_shared<ProgramInfo>();
  info->fast = FastPathsOn();
  // One zeroed byte per node, which relies on ids staying below node_count. This must come before
  // the walk, which writes by id.
  info->flags.assign(program.node_count, 0);
  Analyzer a(*info);
  for (const ast::UseStmt* u : program.uses) a.Stmt(u);
  a.Block(program.statements);
  // Last, once the list of loops is final and the flags of their inner blocks are set.
  a.LowerLoops();
  return info;
}

// The walk of PlainLoop.
class PlainWalk {
 public:
  explicit PlainWalk(std::vector<ast::Symbol>& names) : names_(names) {}

  // Stops at the first refusal, unlike Analyzer: a refused loop's names are thrown away, so there
  // is nothing to gain from walking on.
  bool Block(ast::List<const ast::Statement*> body) {
    for (const ast::Statement* s : body) {
      if (!Stmt(s)) return false;
    }
    return true;
  }
  bool Stmt(const ast::Statement* s) {
    using K = ast::StmtKind;
    switch (s->kind) {
      case K::Assign: {
        const auto* a = static_cast<const ast::AssignStmt*>(s);
        const ast::Expression* t = a->target;
        // Member targets are refused. An accepted target is walked as an expression too, so a
        // variable that is only written still ends up among the names.
        if (t->kind != ast::ExprKind::Variable && t->kind != ast::ExprKind::Index) return false;
        return Expr(t) && Expr(a->value);
      }
      case K::Expression:
        return Expr(static_cast<const ast::ExpressionStmt*>(s)->x);
      case K::If: {
        const auto* x = static_cast<const ast::IfStmt*>(s);
        for (const ast::IfClause& c : x->clauses) {
          if (!Expr(c.cond) || !Block(c.body)) return false;
        }
        return Block(x->else_body);
      }
      case K::While: {
        const auto* x = static_cast<const ast::WhileStmt*>(s);
        return Expr(x->cond) && Block(x->body);
      }
      // The walk starts at a while loop, so there is a loop within it for these to act on.
      case K::Break:
      case K::Continue:
        return true;
      // Everything else refuses the loop, including for loops, declarations and returns; Expr does
      // the same for calls, member access and template text.
      default:
        return false;
    }
  }
  // Takes no null, unlike Analyzer's Expr.
  bool Expr(const ast::Expression* e) {
    using K = ast::ExprKind;
    switch (e->kind) {
      case K::IntLit:
      case K::FloatLit:
      case K::StringLit:
      case K::BoolLit:
      case K::NullLit:
        return true;
      case K::Variable: {
        const ast::Symbol name = static_cast<const ast::Variable*>(e)->name;
        // Keeps each name once, in order of first appearance: "while i < n" with "i = i + 1"
        // inside gives i, n. The search is linear, so the cost grows with the number of distinct
        // names.
        if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
        return true;
      }
      case K::Index: {
        const auto* x = static_cast<const ast::IndexExpr*>(e);
        return Expr(x->x) && Expr(x->index);
      }
      case K::Infix: {
        const auto* x = static_cast<const ast::InfixExpr*>(e);
        return Expr(x->left) && Expr(x->right);
      }
      case K::Prefix:
        return Expr(static_cast<const ast::PrefixExpr*>(e)->right);
      default:
        return false;
    }
  }

 private:
  std::vector<ast::Symbol>& names_;
};

}  // namespace

// On success names holds the variables the loop reads or writes; on refusal it is empty, even if
// the walk had already gathered some. What the caller had in it is lost either way.
bool PlainLoop(const ast::WhileStmt* s, std::vector<ast::Symbol>& names) {
  names.clear();
  PlainWalk walk(names);
  if (walk.Stmt(s)) return true;
  names.clear();
  return false;
}

namespace {

std::shared_ptr<const ProgramInfo> SharedInfoOf(const std::shared_ptr<const ast::Program>& program) {
  {
    std::lock_guard lock(cache_mu);
    auto it = cache.find(program.get());
    // The address alone is not enough, since a new program can be placed where a freed one was;
    // the weak pointer must still lead to this very program.
    if (it != cache.end() && it->second.program.lock() == program &&
        it->second.info->fast == FastPathsOn()) {
      return it->second.info;
    }
  }
  // Done without the lock, so a long analysis does not hold up other threads. Two threads may
  // analyse the same program at once; the later one replaces the entry, and each returns its own
  // result.
  auto info = Analyze(*program);
  std::lock_guard lock(cache_mu);
  // Entries of programs that are gone (a changed file was parsed again) are dropped here.
  std::erase_if(cache, [](const auto& kv) { return kv.second.program.expired(); });
  cache[program.get()] = Entry{program, info};
  return info;
}

// A thread's last programs and their facts, so that the runs of requests find them without the
// process-wide lock, and hold the facts through a count of the thread's own: the facts are shared
// by every request thread, and one count touched by all of them costs each a contended atomic.
// The weak pointer pins its program's control block, so that a program made later at the same
// address never matches an entry.
struct ThreadInfo {
  const ast::Program* key = nullptr;
  std::weak_ptr<const ast::Program> program;
  std::shared_ptr<const ProgramInfo> info;
};
constexpr size_t kThreadInfos = 4;
thread_local std::array<ThreadInfo, kThreadInfos> thread_infos;
thread_local size_t thread_next = 0;

// Compares control blocks, not addresses, and without lock(), which would raise the program's
// shared count on each lookup. It also works when the weak pointer has expired.
bool SameOwner(const std::weak_ptr<const ast::Program>& a,
               const std::shared_ptr<const ast::Program>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::shared_ptr<const ProgramInfo> InfoOf(const std::shared_ptr<const ast::Program>& program) {
  for (const ThreadInfo& t : thread_infos) {
    // Slots not yet filled have a null key and are passed over before their info is read.
    if (t.key == program.get() && t.key && SameOwner(t.program, program) &&
        t.info->fast == FastPathsOn()) {
      return t.info;
    }
  }
  std::shared_ptr<const ProgramInfo> info = SharedInfoOf(program);
  // The facts' shared count is raised once, for the pointer stored in held. The slot's pointer
  // then leads to the facts but counts on held's own control block, so copies handed out by this
  // thread leave the shared count alone.
  auto held = std::make_shared<const std::shared_ptr<const ProgramInfo>>(info);
  // Slots are reused in turn: with four of them, the fifth miss overwrites the first, however
  // recently it was used. Callers that still hold its facts keep them alive through their own
  // copies.
  ThreadInfo& t = thread_infos[thread_next++ % kThreadInfos];
  t = ThreadInfo{program.get(), program, std::shared_ptr<const ProgramInfo>(held, info.get())};
  return t.info;
}

}  // namespace tavik::interp
