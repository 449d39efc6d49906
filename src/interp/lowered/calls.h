#pragma once

// Call nodes: calls by value and by name, method calls and `new`.

#include <new>

#include "interp/lowered/exprs.h"
#include "interp/lowered/frame.h"

namespace tavik::interp {

using runtime::Args;
using runtime::Class;
using runtime::Env;
using runtime::Func;
using runtime::Instance;
using runtime::MethodTable;
using runtime::Module;
using runtime::Native;
using runtime::Ref;
using runtime::Value;
using runtime::ValueKind;

using members::ByteReplacer;

// What every call of a lowered body shares once the callee is known: the arguments go straight
// into the callee's slots, taken from the top of the slot stack; then the limits, as a plain
// call has them; then the body. Every failure road stays out of line, so that the common road
// keeps a small frame.
class Interp::Lowered::Invoker : public Expr {
 public:
  // How an argument is read when it needs no general code: a variable of the frame, or such a
  // variable's integer with a constant (`$n - 1`), written straight into the callee's slot.
  // Anything else, and these whenever the variable is not in the frame or not an integer, is
  // evaluated by its node.
  struct ArgForm {
    enum class Kind : uint8_t { kExpr, kVar, kVarArith };
    Kind kind = Kind::kExpr;
    // kVarArith: `$v * k` when `mul`, else `$v + k` (`$v - k` as `$v + -k`, the same bits when
    // wrapping); the result's kind is that of the operator with the constant as written.
    bool mul = false;
    types::Kind k_kind = types::Kind::Int64;
    uint32_t slot = 0;
    uint64_t k = 0;
  };
  using ArgForms = std::vector<ArgForm>;

 protected:
  Invoker(const ast::CallExpr* node, Exprs args, ArgForms forms)
      : node_(node),
        args_(std::move(args)),
        forms_(std::move(forms)),
        nargs_(static_cast<uint32_t>(args_.size())) {
    forms_.resize(nargs_);
  }

  // `self` is a method's receiver (held by the caller for the whole call), null for a function.
  [[gnu::noinline]] bool Invoke(Frame& f, const Function& lf, Env* outer, const Value* self,
                                Value& out) const {
    return InvokeHere(f, f.in, lf, outer, self, out);
  }
  // `in` is f.in, passed along so that the calls in between need not read it again.
  [[gnu::always_inline]] inline bool InvokeHere(Frame& f, Interp* in, const Function& lf,
                                                Env* outer, const Value* self,
                                                Value& out) const {
    SlotStack& stack = in->slot_stack_;
    Value* base = stack.top;
    const uint32_t n = lf.slots;
    if (static_cast<size_t>(stack.end - base) < n) [[unlikely]] {
      return InvokeGrown(f, lf, outer, self, out);
    }
    stack.top = base + n;
    const bool ok = Run(f, in, lf, outer, self, base, out);
    for (Value* v = base; v != base + n; ++v) {  // empty again, without a temporary
      std::destroy_at(v);
      std::construct_at(v);
    }
    stack.top = base;
    return ok;
  }
  [[gnu::noinline]] bool InvokeGrown(Frame& f, const Function& lf, Env* outer, const Value* self,
                                     Value& out) const {
    SlotFrame slots(f.in, lf.slots);
    return Run(f, f.in, lf, outer, self, slots.at(0), out);
  }
  [[gnu::always_inline]] inline bool Run(Frame& f, Interp* in, const Function& lf, Env* outer,
                                         const Value* self, Value* slots, Value& out) const {
    if (!EvalArgs(f, slots)) return false;
    if (in->call_depth_ >= kMaxCallDepth || !StackHasRoom()) [[unlikely]] return TooDeepHere(in);
    if (in->Stopping(node_->pos)) [[unlikely]] return false;
    uint32_t first = 0;
    if (lf.guarded) {
      // The guard's own test (GuardReturn) on the bound parameters; it runs no code, so the
      // call needs no frame and no depth when it returns here.
      const Function::EntryGuard& g = lf.guard;
      const Value& v = slots[g.slot];
      if (v.is(ValueKind::Int)) [[likely]] {
        if (g.Holds(v.int_value())) {
          out = std::move(slots[g.ret_slot]);
          return true;
        }
        first = 1;
      }
    }
    DepthGuard depth(in->call_depth_);
    Frame callee{in, outer, slots, lf.Params(), &out, self, slots + lf.vars};
    if (!lf.plain) [[unlikely]] {
      return lf.Call(callee, nargs_, node_->pos, out);
    }
    // A function's body is never a scope of its own.
    const Flow flow = lf.body.RunStmts(callee, first);
    if (flow == Flow::kReturn) [[likely]] return true;
    return Outcome(flow, in, node_->pos, out);
  }
  // The arguments in order into the empty slots from `slots` on.
  [[gnu::always_inline]] inline bool EvalArgs(Frame& f, Value* slots) const {
    const ExprPtr* args = args_.data();
    const ArgForm* forms = forms_.data();
    const uint32_t n = nargs_;
    for (uint32_t i = 0; i < n; ++i) {
      const ArgForm& a = forms[i];
      if (a.kind != ArgForm::Kind::kExpr) {
        // The callee's slots are empty: each value is made in place.
        if (const Value* v = f.Stored(a.slot)) [[likely]] {
          if (a.kind == ArgForm::Kind::kVar) {
            std::construct_at(&slots[i], *v);
            continue;
          }
          if (v->is(ValueKind::Int)) [[likely]] {  // as VarInt makes it
            const auto x = static_cast<uint64_t>(v->int_value());
            const auto r = static_cast<int64_t>(a.mul ? x * a.k : x + a.k);
            std::construct_at(&slots[i],
                              Value::Int(r, WiderIntKindFast(v->sub_kind(), a.k_kind, r)));
            continue;
          }
        }
      }
      if (!args[i]->Eval(f, slots[i])) return false;
    }
    return true;
  }
  [[gnu::noinline, gnu::cold]] bool TooDeepHere(Interp* in) const {
    return in->Fail(TooDeep(node_->pos));
  }

  // A library function called with its few arguments evaluated onto the native stack: what
  // Call and CallNative do for it once the arguments are made, without an argument list.
  static constexpr uint32_t kFewArgs = 4;
  bool FewArgs() const { return nargs_ <= kFewArgs; }
  [[gnu::noinline]] bool CallLibrary(Frame& f, Native* fn, Value& out) const {
    if (fn->OneArg != nullptr && nargs_ == 1) return CallOneArg(f, fn->OneArg, out);
    return WithFewArgs(f, [&](Args args) {
      Interp* in = f.in;
      if (in->call_depth_ >= kMaxCallDepth) [[unlikely]] return TooDeepHere(in);
      if (in->Stopping(node_->pos)) [[unlikely]] return false;
      DepthGuard depth(in->call_depth_);
      return in->CallNative(fn, args, node_->pos, out);
    });
  }
  // A library function of one argument that cannot fail (Native::OneArg): the same checks, then
  // the function itself.
  [[gnu::always_inline]] inline bool CallOneArg(Frame& f, Native::OneArgFn fn, Value& out) const {
    Value arg;
    if (!args_[0]->Eval(f, arg)) return false;
    Interp* in = f.in;
    if (in->call_depth_ >= kMaxCallDepth) [[unlikely]] return TooDeepHere(in);
    if (in->Stopping(node_->pos)) [[unlikely]] return false;
    out = fn(arg);
    return true;
  }
  // A built-in method of a text or an array, the same way.
  [[gnu::noinline]] bool CallBuiltin(Frame& f, BuiltinBody body, const Value& self,
                                     Value& out) const {
    return WithFewArgs(f, [&](Args args) {
      return f.in->CallBuiltinMethod(body, self, args, node_->pos, out);
    });
  }
  template <class CallFn>
  [[gnu::always_inline]] inline bool WithFewArgs(Frame& f, CallFn&& call) const {
    // Let go of first to last, as an argument list does (a destructor may print). Only the
    // arguments made are constructed and destroyed, each once.
    struct Few {
      alignas(Value) unsigned char bytes[kFewArgs * sizeof(Value)];
      uint32_t n = 0;
      Value* v() { return std::launder(reinterpret_cast<Value*>(bytes)); }
      Value* Make() { return ::new (bytes + n++ * sizeof(Value)) Value(); }
      ~Few() {
        for (uint32_t i = 0; i < n; ++i) v()[i].~Value();
      }
    } few;
    for (uint32_t i = 0; i < nargs_; ++i) {
      if (!args_[i]->Eval(f, *few.Make())) return false;
    }
    return call(Args(few.v(), nargs_));
  }

  const ast::CallExpr* node_;
  Exprs args_;
  ArgForms forms_;  // one per argument
  uint32_t nargs_;
};

// A call: the callee, then the arguments, then the call, as the tree makes it.
class Interp::Lowered::Call : public Invoker {
 public:
  Call(const ast::CallExpr* node, ExprPtr callee, Exprs args, ArgForms forms = {})
      : Invoker(node, std::move(args), std::move(forms)), callee_(std::move(callee)) {}
  bool Eval(Frame& f, Value& out) const override {
    Value callee;
    if (!callee_->Eval(f, callee)) return false;
    return Finish(f, callee, out);
  }

 protected:
  // `callee` is held by the caller for the whole call.
  bool Finish(Frame& f, const Value& callee, Value& out) const {
    Interp* in = f.in;
    if (Func* fn = callee.AsFunc();
        fn && fn->GetOwner() == in && fn->Lowered() && fn->Lowered()->params == nargs_) {
      return CallLowered(f, fn, out);
    }
    if (Native* fn = callee.AsNative(); fn && FewArgs()) return CallLibrary(f, fn, out);
    ArgList args(args_.size());
    if (!EvalInto(f, args_, args)) return false;
    return in->CallEvaluated(node_, callee, args.span(), out);
  }

  // Only the body and the scope are used once the arguments are evaluated: a redefinition of
  // the function meanwhile may free `fn`, so a scope other than the globals is held.
  bool CallLowered(Frame& f, Func* fn, Value& out) const {
    const auto& lf = static_cast<const Function&>(*fn->Lowered());
    Env* outer = fn->Scope();
    if (outer != f.in->globals_.get()) [[unlikely]]
      return CallHeld(f, lf, outer, out);
    return Invoke(f, lf, outer, nullptr, out);
  }
  [[gnu::noinline]] bool CallHeld(Frame& f, const Function& lf, Env* outer, Value& out) const {
    Ref<Env> hold(outer);
    return Invoke(f, lf, outer, nullptr, out);
  }

  ExprPtr callee_;
};

// A call by bare name: a function of the file first, else the name's other meanings. The
// usual case, a lowered function of this file, is taken in one step.
class Interp::Lowered::CallName final : public Call {
 public:
  CallName(const ast::CallExpr* node, Exprs args, ArgForms forms)
      : Call(node, nullptr, std::move(args), std::move(forms)),
        name_(static_cast<const ast::Ident*>(node->callee)->name) {}
  bool Eval(Frame& f, Value& out) const override { return EvalHere(f, out); }
  // The call inline in a node that holds this one (fused.h).
  [[gnu::always_inline]] inline bool EvalHere(Frame& f, Value& out) const {
    // The function found last, while the table of functions has not changed since: what a
    // recursion or a loop of calls finds, without the search.
    Interp* in = f.in;
    const CalleeNote& note = in->callee_note_;
    if (note.name == name_ && note.version == in->funcs_.Version() &&
        note.fn->GetOwner() == in && note.lowered->params == nargs_) [[likely]] {
      return InvokeHere(f, in, static_cast<const Function&>(*note.lowered), in->globals_.get(),
                        nullptr, out);
    }
    return Search(f, out);
  }

 private:
  using CalleeNote = Interp::CalleeNote;
  [[gnu::noinline]] bool Search(Frame& f, Value& out) const {
    Interp* in = f.in;
    // A library function (`raw`, `len`) that the name's search found before, while no table
    // searched ahead of the library's globals has changed: where Resolve would end up.
    if (const Value* global = FewArgs() ? in->NotedGlobal(name_) : nullptr) {
      if (Native* fn = global->AsNative()) return CallLibrary(f, fn, out);
    }
    if (const Value* v = in->funcs_.Find(name_)) {
      Func* fn = v->AsFunc();
      if (fn && fn->GetOwner() == in && fn->Lowered() && fn->Lowered()->params == nargs_) {
        const auto& lf = static_cast<const Function&>(*fn->Lowered());
        Env* outer = fn->Scope();
        if (outer == in->globals_.get()) {
          in->callee_note_ = CalleeNote{name_, in->funcs_.Version(), fn, &lf};
          return Invoke(f, lf, outer, nullptr, out);
        }
        return CallHeld(f, lf, outer, out);
      }
      return Other(f, *v, out);
    }
    return Resolve(f, out);
  }
  [[gnu::noinline]] bool Other(Frame& f, const Value& found, Value& out) const {
    const Value callee = found;  // held: the table entry may change during the call
    return Finish(f, callee, out);
  }
  [[gnu::noinline]] bool Resolve(Frame& f, Value& out) const {
    Value held;
    const Value* callee = f.in->FindName(name_, node_->callee->pos, held);
    if (!callee) return false;
    return Finish(f, *callee, out);
  }

  ast::Symbol name_;
};

class Interp::Lowered::MethodCall final : public Invoker {
 public:
  // `self_slot` is the receiver's slot when it is a variable, else kNoSlot.
  static constexpr uint32_t kNoSlot = ~uint32_t{0};
  MethodCall(const ast::CallExpr* node, ExprPtr self, Exprs args, ArgForms forms,
             uint32_t self_slot = kNoSlot)
      : Invoker(node, std::move(args), std::move(forms)),
        self_(std::move(self)),
        name_(static_cast<const ast::MemberExpr*>(node->callee)->name),
        self_slot_(self_slot) {}
  bool Eval(Frame& f, Value& out) const override {
    Value self;  // held for the whole call
    const Value* stored = self_slot_ != kNoSlot ? f.Stored(self_slot_) : nullptr;
    if (stored) [[likely]] {
      self = *stored;
    } else if (!self_->Eval(f, self)) {
      return false;
    }
    // The usual case inline: a lowered method of a class of this file, on an instance with no
    // methods of its own. The receiver goes in the frame, not in a scope of its own.
    Interp* in = f.in;
    if (Instance* inst = self.AsInstance()) {
      Class* cls = inst->ClassDef();
      if (cls && cls->GetOwner() == in && inst->Methods.empty() && !inst->Monitor()) [[likely]] {
        const Class::MethodEntry* method = cls->MethodEntryOf(name_);
        if (method && method->lowered && method->lowered->params == nargs_) [[likely]] {
          return InvokeHere(f, in, static_cast<const Function&>(*method->lowered), cls->Scope(),
                            &self, out);
        }
      }
      if (cls == nullptr && !inst->Methods.empty() && FewArgs() && in->info_ && in->info_->fast) {
        return WaitingMethod(f, *inst, self, out);
      }
    }
    // A function of a module that a member access found before, as MethodCallOn calls it: a
    // module is no instance and has no built-in methods, so this is the road it would take.
    if (const Module* mod = self.AsModule(); mod && FewArgs() && in->info_ && in->info_->fast) {
      if (const Value* member = in->NotedModuleMember(mod, name_)) {
        if (Native* fn = member->AsNative()) return CallLibrary(f, fn, out);
      }
    }
    return Other(f, self, out);
  }

 private:
  // A library object's method still waiting unmade (`$doc.body.add(…)`), as MethodCallOn calls
  // it for an instance of no class of this file, with its few arguments on the native stack.
  // Its body is held, as the value would be: the arguments may change the table.
  [[gnu::always_inline]] inline bool WaitingMethod(Frame& f, const Instance& inst,
                                                   const Value& self, Value& out) const {
    const MethodTable::Entry* waiting = inst.Methods.FindWaiting(name_.text(), memo_);
    if (waiting == nullptr) return Other(f, self, out);
    return CallWaiting(f, waiting, self, out);
  }
  [[gnu::noinline]] bool CallWaiting(Frame& f, const MethodTable::Entry* waiting,
                                     const Value& self, Value& out) const {
    const runtime::BoundFn bound = waiting->bound;
    const runtime::NativeFn plain = bound ? nullptr : waiting->plain;
    return WithFewArgs(f, [&](Args args) {
      return f.in->CallWaitingMethod(bound, plain, self, args, node_->pos, out);
    });
  }
  [[gnu::noinline]] bool Other(Frame& f, const Value& self, Value& out) const {
    const auto* m = static_cast<const ast::MemberExpr*>(node_->callee);
    if (Instance* inst = self.AsInstance()) {
      Class* cls = inst->ClassDef();
      if (cls && cls->GetOwner() == f.in && !inst->Monitor() &&
          (inst->Methods.empty() || !inst->Methods.contains(m->name.text(), memo_))) {
        const Class::MethodEntry* method = cls->MethodEntryOf(m->name);
        if (method && method->lowered && method->lowered->params == nargs_) {
          return Invoke(f, static_cast<const Function&>(*method->lowered), cls->Scope(), &self,
                        out);
        }
      }
    }
    // A built-in method of a text or an array, as MethodCallOn calls it: neither is an instance.
    if ((self.is(ValueKind::Str) || self.is(ValueKind::Raw) || self.is(ValueKind::Array)) &&
        FewArgs() && f.in->info_ && f.in->info_->fast) {
      if (BuiltinBody body = f.in->BuiltinMethodBody(self, m->name)) {
        return CallBuiltin(f, body, self, out);
      }
    }
    return f.in->MethodCallOn(
        node_, m, self, [&](ArgList& args) { return EvalInto(f, args_, args); }, out, &memo_);
  }

  ExprPtr self_;
  ast::Symbol name_;
  uint32_t self_slot_;
  MethodTable::Memo memo_;
};

// `x.replace("a", "b").replace(…)…` whose steps a ByteReplacer does in one pass: on a text
// receiver, one new text instead of one per step, after the limits each step's call checks (a
// step changes neither the depth nor what stops a run). Any other receiver takes the steps one
// by one, as MethodCall would call them.
class Interp::Lowered::ReplaceChain final : public Expr {
 public:
  // `steps` innermost first; the arguments of each are two text literals.
  ReplaceChain(ExprPtr base, std::vector<const ast::CallExpr*> steps, ByteReplacer replacer)
      : base_(std::move(base)),
        steps_(std::move(steps)),
        memos_(std::make_unique<MethodTable::Memo[]>(steps_.size())),
        replacer_(replacer) {}
  bool Eval(Frame& f, Value& out) const override {
    Value self;
    if (!base_->Eval(f, self)) return false;
    Interp* in = f.in;
    if ((self.is(ValueKind::Str) || self.is(ValueKind::Raw)) && in->info_ && in->info_->fast)
        [[likely]] {
      const token::Position& pos = steps_.front()->pos;
      if (in->call_depth_ >= kMaxCallDepth) return in->Fail(TooDeep(pos));
      if (in->Stopping(pos)) return false;
      out = replacer_.Apply(self);
      return true;
    }
    return StepByStep(f, std::move(self), out);
  }

 private:
  [[gnu::noinline]] bool StepByStep(Frame& f, Value self, Value& out) const {
    for (size_t i = 0; i < steps_.size(); ++i) {
      const ast::CallExpr* c = steps_[i];
      const auto* m = static_cast<const ast::MemberExpr*>(c->callee);
      Value next;
      const auto args_of = [c](ArgList& args) {
        for (const ast::Expression* a : c->args) {
          args.Push(Value::Str(static_cast<const ast::StringLit*>(a)->value));
        }
        return true;
      };
      if (!f.in->MethodCallOn(c, m, self, args_of, next, &memos_[i])) return false;
      self = std::move(next);
    }
    out = std::move(self);
    return true;
  }

  ExprPtr base_;
  std::vector<const ast::CallExpr*> steps_;
  std::unique_ptr<MethodTable::Memo[]> memos_;
  ByteReplacer replacer_;
};

class Interp::Lowered::New final : public Expr {
 public:
  New(const ast::NewExpr* node, Exprs args) : node_(node), args_(std::move(args)) {}
  bool Eval(Frame& f, Value& out) const override {
    ArgList args(args_.size());
    if (!EvalInto(f, args_, args)) return false;
    return f.in->NewWith(node_, args.span(), out);
  }

 private:
  const ast::NewExpr* node_;
  Exprs args_;
};

}  // namespace tavik::interp
