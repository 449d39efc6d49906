#pragma once

// Pieces shared by the interpreter's source files.

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/depth_guard.h"
#include "base/utf8.h"
#include "interp/analysis.h"
#include "interp/interp.h"
#include "members/members.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/heap.h"
#include "runtime/object.h"
#include "runtime/ops.h"

namespace tavik::interp {

using runtime::Args;
using runtime::Array;
using runtime::Binding;
using runtime::BoundFn;
using runtime::Class;
using runtime::Errorf;
using runtime::Heap;
using runtime::Instance;
using runtime::MethodTable;
using runtime::Module;
using runtime::Namespace;
using runtime::NativeFn;
using runtime::NewInt;
using runtime::Object;
using runtime::Ref;
using runtime::RunLock;
using runtime::Value;
using runtime::ValueKind;
using runtime::ValuesEqual;
using runtime::WiderIntKindFast;

using runtime::kMaxTextBytes;

// The directory of `file` as std::filesystem::path::parent_path gives it; for the usual clean
// absolute path (every run and include of a served request has one) without building a path.
std::string ParentDir(std::string_view file);
// Whether `path` is absolute and already in lexically normal form (no empty, "." or ".."
// element, no trailing slash), so that making it absolute and normal leaves it as it is.
bool CleanAbsolute(std::string_view path);

// What the interpreters of one run share: the heap of the run's objects, the module values the
// provider built for the run, the import cache, and the children made for imports and includes
// (kept while their functions may still be called).
struct Interp::RunState {
  RunLock lock;  // see Interp::lock_
  Heap heap;
  std::unordered_map<std::string, Value> modules;
  std::unordered_map<std::string, Ref<Namespace>> imports;  // by absolute path
  std::vector<std::shared_ptr<Interp>> children;
};

// An argument list built in place: no allocation for up to eight arguments.
class Interp::ArgList {
 public:
  explicit ArgList(size_t capacity) : inline_(capacity <= kInline) {
    if (!inline_) heap_.reserve(capacity);
  }
  ArgList(const ArgList&) = delete;
  ArgList& operator=(const ArgList&) = delete;
  ~ArgList() {
    if (inline_) std::destroy_n(data(), size_);
  }

  void Push(Value v) {
    if (inline_) {
      new (data() + size_++) Value(std::move(v));
    } else {
      heap_.push_back(std::move(v));
    }
  }
  Args span() const { return inline_ ? Args(data(), size_) : Args(heap_); }

 private:
  static constexpr size_t kInline = 8;
  Value* data() const { return reinterpret_cast<Value*>(const_cast<unsigned char*>(storage_)); }

  bool inline_;
  size_t size_ = 0;
  std::vector<Value> heap_;
  alignas(Value) unsigned char storage_[kInline * sizeof(Value)];
};

using base::DepthGuard;

// The refusal of a call beyond the depth limit (or beyond the native stack).
inline base::Error TooDeep(const token::Position& pos) {
  return Errorf(pos, "cagri yigini cok derin (%d); sonsuz ozyineleme olabilir", kMaxCallDepth);
}

// An ordering or equality of two integers, compared as doubles like every number.
inline bool CompareInts(token::Kind op, int64_t x, int64_t y) {
  const double a = static_cast<double>(x);
  const double b = static_cast<double>(y);
  switch (op) {
    case token::Kind::LT:
      return a < b;
    case token::Kind::GT:
      return a > b;
    case token::Kind::LT_EQ:
      return a <= b;
    case token::Kind::GT_EQ:
      return a >= b;
    case token::Kind::EQ:
      return a == b;
    default:
      return a != b;
  }
}

inline bool IsComparison(token::Kind op) {
  return op == token::Kind::LT || op == token::Kind::GT || op == token::Kind::LT_EQ ||
         op == token::Kind::GT_EQ || op == token::Kind::EQ || op == token::Kind::NOT_EQ;
}

// Integer operators without the general road's result wrapping; false when the general road
// must decide (division by zero, other operators).
inline bool IntFastPath(token::Kind op, int64_t a, types::Kind ak, int64_t b, types::Kind bk,
                        Value& out) {
  int64_t v;
  switch (op) {
    case token::Kind::PLUS:
      v = static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
      break;
    case token::Kind::MINUS:
      v = static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
      break;
    case token::Kind::STAR:
      v = static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
      break;
    case token::Kind::LT:
    case token::Kind::GT:
    case token::Kind::LT_EQ:
    case token::Kind::GT_EQ:
    case token::Kind::EQ:
    case token::Kind::NOT_EQ:
      out = Value::Bool(CompareInts(op, a, b));
      return true;
    default:
      return false;
  }
  out = Value::Int(v, WiderIntKindFast(ak, bk, v));
  return true;
}

// An operand whose evaluation cannot run script code or change a variable.
inline bool IsPlainOperand(const ast::Expression* e) {
  switch (e->kind) {
    case ast::ExprKind::IntLit:
    case ast::ExprKind::FloatLit:
    case ast::ExprKind::StringLit:
    case ast::ExprKind::BoolLit:
    case ast::ExprKind::NullLit:
    case ast::ExprKind::Variable:
      return true;
    default:
      return false;
  }
}

// Whether `$s = $s + x` may grow the text bound in `b` in place.
inline bool CanAppendInPlace(const Binding& b) {
  return !b.constant && b.value.is(ValueKind::Str) && b.value.sub_kind() == types::Kind::String &&
         (b.type.kind == types::Kind::Any || b.type.kind == types::Kind::String);
}

// A text or an array whose copy takes long enough to count as many loop turns.
inline constexpr size_t kLargeBytes = size_t{1} << 20;
inline bool IsLarge(const Value& v) {
  if (v.is(ValueKind::Str) || v.is(ValueKind::Raw)) return v.text().size() >= kLargeBytes;
  const Array* a = v.AsArray();
  return a != nullptr && a->Items.size() >= kLargeBytes / sizeof(Value);
}

// Appends `right` to the text in `target` and sets `appended` to the bytes added; false when
// the general road must decide (an HTML operand makes the result HTML; past the text limit it
// gives the error).
inline bool AppendText(Value& target, const Value& right, size_t& appended) {
  if (right.is(ValueKind::Raw)) return false;
  if (right.is(ValueKind::Str)) {
    const std::string_view more = right.text();
    appended = more.size();
    return target.AppendToTextUpTo(more, kMaxTextBytes);
  }
  const std::string more = right.Display();
  appended = more.size();
  return target.AppendToTextUpTo(more, kMaxTextBytes);
}

// Lets go, for its lifetime, of the run lock that the calling thread holds, taking along what
// its calls left in the run's interpreters; takes both back at the end. Nothing when the thread
// holds none.
class LetGo {
 public:
  LetGo();
  ~LetGo();
  LetGo(const LetGo&) = delete;
  LetGo& operator=(const LetGo&) = delete;

 private:
  RunLock* lock_;
  int holds_ = 0;
  std::vector<Interp*> live_;
  std::vector<Interp::Stash> stashes_;  // one per interpreter of live_, in order
};

class Interp::Entered {
 public:
  explicit Entered(Interp* in);
  ~Entered();
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  Interp* in_;
  std::optional<LetGo> other_;  // the run the thread came from, when another
};

// One caller at a time in the methods of a shared instance: taken around a call of one, after
// letting go of the run lock (a thread never waits for an instance while it holds a run) and of
// the instance the thread was in (so two instances that call each other cannot wait on each
// other); that one is taken back at the end.
class MonitorScope {
 public:
  explicit MonitorScope(RunLock* monitor);
  ~MonitorScope();
  MonitorScope(const MonitorScope&) = delete;
  MonitorScope& operator=(const MonitorScope&) = delete;
  // Whether the calling thread is in that instance already.
  static bool Holding(const RunLock* monitor);

 private:
  RunLock* monitor_;
  RunLock* outer_ = nullptr;
  int outer_holds_ = 0;
};

// Lets the threads waiting for the run lock that this thread holds have their turn.
void YieldRun();

// The binding name of `self` inside methods: a blank first, so no script name can reach it.
ast::Symbol SelfSymbol();

// True when the type reference names one of the twenty source types.
inline bool IsSourceType(const ast::TypeRef* t) {
  return t->type.kind >= types::Kind::Int8 && t->type.kind <= types::Kind::Event;
}

template <class EvalArgsFn>
bool Interp::MethodCallOn(const ast::CallExpr* e, const ast::MemberExpr* m, const Value& self,
                          EvalArgsFn&& eval_args, Value& out, const MethodTable::Memo* memo) {
  Instance* inst = self.AsInstance();
  Class* cls = inst ? inst->ClassDef() : nullptr;
  const ast::FuncDecl* method = nullptr;
  if (cls && (inst->Methods.empty() || !(memo ? inst->Methods.contains(m->name.text(), *memo)
                                              : inst->Methods.contains(m->name.text())))) {
    method = cls->Method(m->name);
  }
  if (method) {
    ArgList args(e->args.size());
    if (!eval_args(args)) return false;
    if (call_depth_ >= kMaxCallDepth) return Fail(TooDeep(e->pos));
    if (Stopping(e->pos)) return false;
    DepthGuard depth(call_depth_);
    return CallBound(cls, self, method, args.span(), e->pos, out);
  }
  // A built-in method of a text or an array runs on the spot, without its bound method value:
  // what the member would bind is the receiver, which the caller holds for the whole call.
  if (BuiltinBody body = info_ && info_->fast ? BuiltinMethodBody(self, m->name) : nullptr) {
    ArgList args(e->args.size());
    if (!eval_args(args)) return false;
    return CallBuiltinMethod(body, self, args.span(), e->pos, out);
  }
  // A function of a module that a member access found before: called from the module's table,
  // which `self` holds for the whole call, rather than from a copy of the member.
  if (const Module* mod = info_ && info_->fast ? self.AsModule() : nullptr) {
    if (const Value* member = NotedModuleMember(mod, m->name)) {
      ArgList args(e->args.size());
      if (!eval_args(args)) return false;
      return Call(*member, args.span(), e->pos, out);
    }
  }
  // A library method still waiting unbound is called without making its value. Its body is
  // held, as the value would be: the arguments may change the table.
  if (inst && !inst->Methods.empty()) {
    if (const MethodTable::Entry* waiting = memo ? inst->Methods.FindWaiting(m->name.text(), *memo)
                                                 : inst->Methods.FindWaiting(m->name.text())) {
      const BoundFn bound = waiting->bound;
      const NativeFn plain = bound ? nullptr : waiting->plain;
      ArgList args(e->args.size());
      if (!eval_args(args)) return false;
      return CallWaitingMethod(bound, plain, self, args.span(), e->pos, out);
    }
  }
  Value callee;
  if (!Member(self, m->name, m->pos, callee)) return false;
  ArgList args(e->args.size());
  if (!eval_args(args)) return false;
  return Call(callee, args.span(), e->pos, out);
}

// The turns of a `for` over an array, a text or an object: `turn(item, index, &stop)` runs one
// and sets `stop` when the loop must end.
template <class TurnFn>
Flow Interp::ForEach(const ast::ForStmt* s, const Value& iterable, TurnFn&& turn) {
  bool stop = false;
  if (const Array* a = iterable.AsArray()) {
    const size_t n = a->Items.size();
    for (size_t i = 0; i < n && !stop; ++i) {
      if (Stopping(s->pos)) return Flow::kError;
      // Items the body removed read as null; the count stays that of the start.
      Value item = i < a->Items.size() ? a->Items[i] : Value::Null();
      const Flow flow = turn(std::move(item), NewInt(static_cast<int64_t>(i)), &stop);
      if (flow != Flow::kNormal) return flow;
    }
    return Flow::kNormal;
  }
  if (iterable.is(ValueKind::Str)) {
    const std::string_view text = iterable.text();  // `iterable` holds the text meanwhile
    for (size_t at = 0; at < text.size() && !stop;) {
      if (Stopping(s->pos)) return Flow::kError;
      const base::DecodedRune r = base::DecodeRune(text, at);
      std::string one;
      base::AppendRune(one, r.rune);
      const Flow flow = turn(Value::Str(std::move(one)), NewInt(static_cast<int64_t>(at)), &stop);
      if (flow != Flow::kNormal) return flow;
      at += static_cast<size_t>(r.size);
    }
    return Flow::kNormal;
  }
  if (const Object* o = iterable.AsObject()) {
    const std::vector<std::string> keys = o->Keys();
    for (size_t i = 0; i < keys.size() && !stop; ++i) {
      if (Stopping(s->pos)) return Flow::kError;
      // A key the body deleted before its turn reads as null.
      const Value* v = o->Get(keys[i]);
      const Flow flow = turn(v ? *v : Value::Null(), Value::Str(keys[i]), &stop);
      if (flow != Flow::kNormal) return flow;
    }
    return Flow::kNormal;
  }
  err_ = Errorf(s->pos, "%s tipi 'for' ile dolasilamaz", iterable.Type().String());
  return Flow::kError;
}

// How one loop turn's outcome goes on: the next turn, or the loop's end (`stop`) with the flow.
inline Flow TurnOutcome(Flow flow, bool* stop) {
  switch (flow) {
    case Flow::kNormal:
    case Flow::kContinue:
      return Flow::kNormal;
    case Flow::kBreak:
      *stop = true;
      return Flow::kNormal;
    default:
      *stop = true;
      return flow;
  }
}

// Whether a switch case matches `subject`: `eval_in(list)` evaluates its `in` list,
// `eval_value(i, v)` its i-th value (in order, until one is equal). False on an error.
template <class EvalInFn, class EvalValueFn>
bool Interp::CaseMatches(const ast::SwitchCase& c, const Value& subject, EvalInFn&& eval_in,
                         EvalValueFn&& eval_value, bool& matched) {
  matched = false;
  if (c.in) {
    Value list;
    if (!eval_in(list)) return false;
    const Array* items = list.AsArray();
    if (!items) {
      return Fail(Errorf(c.in->pos, "'case in' bir dizi bekler, %s bulundu", list.Type().String()));
    }
    for (const Value& item : items->Items) {
      if (ValuesEqual(subject, item)) {
        matched = true;
        break;
      }
    }
    return true;
  }
  for (size_t i = 0; i < c.values.size(); ++i) {
    Value v;
    if (!eval_value(i, v)) return false;
    if (ValuesEqual(subject, v)) {
      matched = true;
      break;
    }
  }
  return true;
}

}  // namespace tavik::interp
