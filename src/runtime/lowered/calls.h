#pragma once

// Call nodes: calls by value and by name, method calls and `new`.

#include "runtime/lowered/frame.h"

namespace tavik::runtime {

// A call: the callee, then the arguments, then the call, as the tree makes it.
class Interp::Lowered::Call : public Expr {
 public:
  Call(const ast::CallExpr* node, ExprPtr callee, Exprs args)
      : node_(node),
        callee_(std::move(callee)),
        args_(std::move(args)),
        nargs_(static_cast<uint32_t>(args_.size())) {}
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
    ArgList args(args_.size());
    if (!EvalInto(f, args_, args)) return false;
    return in->CallEvaluated(node_, callee, args.span(), out);
  }

  // Arguments straight into the callee's slots; then the limits, as a plain call has them.
  // Only the body and the scope are used once the arguments are evaluated: a redefinition of
  // the function meanwhile may free `fn`, so a scope other than the globals is held.
  bool CallLowered(Frame& f, Func* fn, Value& out) const {
    const auto& lf = static_cast<const Function&>(*fn->Lowered());
    Env* outer = fn->Scope();
    if (outer != f.in->globals_.get()) [[unlikely]]
      return CallHeld(f, lf, outer, out);
    return Invoke(f, lf, outer, out);
  }
  [[gnu::noinline]] bool CallHeld(Frame& f, const Function& lf, Env* outer, Value& out) const {
    Ref<Env> hold(outer);
    return Invoke(f, lf, outer, out);
  }
  // Takes the slots from the top of the slot stack (the slow road when the chunk is full).
  [[gnu::noinline]] bool Invoke(Frame& f, const Function& lf, Env* outer, Value& out) const {
    SlotStack& stack = f.in->slot_stack_;
    Value* base = stack.top;
    if (static_cast<size_t>(stack.end - base) < lf.slots) [[unlikely]] {
      return InvokeGrown(f, lf, outer, out);
    }
    stack.top = base + lf.slots;
    const bool ok = Run(f, lf, outer, base, out);
    for (uint32_t i = 0; i < lf.slots; ++i) base[i] = Value();
    stack.top = base;
    return ok;
  }
  [[gnu::noinline]] bool InvokeGrown(Frame& f, const Function& lf, Env* outer, Value& out) const {
    SlotFrame slots(f.in, lf.slots);
    return Run(f, lf, outer, slots.at(0), out);
  }
  [[gnu::always_inline]] inline bool Run(Frame& f, const Function& lf, Env* outer, Value* slots,
                                         Value& out) const {
    for (uint32_t i = 0; i < nargs_; ++i) {
      if (!args_[i]->Eval(f, slots[i])) return false;
    }
    Interp* in = f.in;
    if (in->call_depth_ >= kMaxCallDepth || !StackHasRoom()) return in->Fail(TooDeep(node_->pos));
    if (in->Stopping(node_->pos)) return false;
    DepthGuard depth(in->call_depth_);
    Frame callee{in, outer, slots, lf.Params(), &out, nullptr, slots + lf.vars};
    if (lf.has_prologue || lf.return_type) [[unlikely]] {
      return lf.Call(callee, nargs_, node_->pos, out);
    }
    const Flow flow = lf.body.Run(callee);
    if (flow == Flow::kReturn) [[likely]]
      return true;
    return Outcome(flow, in, node_->pos, out);
  }

  const ast::CallExpr* node_;
  ExprPtr callee_;
  Exprs args_;
  uint32_t nargs_;
};

// A call by bare name: a function of the file first, else the name's other meanings. The
// usual case, a lowered function of this file, is taken in one step.
class Interp::Lowered::CallName final : public Call {
 public:
  CallName(const ast::CallExpr* node, Exprs args)
      : Call(node, nullptr, std::move(args)),
        name_(static_cast<const ast::Ident*>(node->callee)->name) {}
  bool Eval(Frame& f, Value& out) const override {
    if (const Value* v = f.in->funcs_.Find(name_)) {
      Func* fn = v->AsFunc();
      if (fn && fn->GetOwner() == f.in && fn->Lowered() && fn->Lowered()->params == nargs_)
          [[likely]] {
        return CallLowered(f, fn, out);
      }
      return Other(f, *v, out);
    }
    return Resolve(f, out);
  }

 private:
  [[gnu::noinline]] bool Other(Frame& f, const Value& found, Value& out) const {
    const Value callee = found;  // held: the table entry may change during the call
    return Finish(f, callee, out);
  }
  [[gnu::noinline]] bool Resolve(Frame& f, Value& out) const {
    Value callee;
    if (!f.in->ResolveName(name_, node_->callee->pos, callee)) return false;
    return Finish(f, callee, out);
  }

  ast::Symbol name_;
};

class Interp::Lowered::MethodCall final : public Expr {
 public:
  MethodCall(const ast::CallExpr* node, ExprPtr self, Exprs args)
      : node_(node), self_(std::move(self)), args_(std::move(args)) {}
  bool Eval(Frame& f, Value& out) const override {
    Value self;
    if (!self_->Eval(f, self)) return false;
    const auto* m = static_cast<const ast::MemberExpr*>(node_->callee);
    if (Instance* inst = self.AsInstance()) {
      Class* cls = inst->ClassDef();
      if (cls && cls->GetOwner() == f.in &&
          (inst->Methods.empty() || !inst->Methods.contains(m->name.text()))) {
        const ast::FuncDecl* method = cls->Method(m->name);
        if (method && method->params.size() == args_.size() &&
            (f.in->flags_[method->id] & kLoweredFlag)) {
          return CallMethod(f, cls, self, *f.in->info_->Lowered(method), out);
        }
      }
    }
    return f.in->MethodCallOn(
        node_, m, self, [&](ArgList& args) { return EvalInto(f, args_, args); }, out);
  }

 private:
  // A lowered method of this file: the receiver goes in the frame, not in a scope of its own.
  bool CallMethod(Frame& f, Class* cls, const Value& self, const LoweredFunc& lowered,
                  Value& out) const {
    const auto& lf = static_cast<const Function&>(lowered);
    Interp* in = f.in;
    SlotFrame slots(in, lf.slots);
    for (size_t i = 0; i < args_.size(); ++i) {
      if (!args_[i]->Eval(f, *slots.at(i))) return false;
    }
    if (in->call_depth_ >= kMaxCallDepth || !StackHasRoom()) return in->Fail(TooDeep(node_->pos));
    if (in->Stopping(node_->pos)) return false;
    DepthGuard depth(in->call_depth_);
    Frame callee{in, cls->Scope(), slots.at(0), lf.Params(), &out, &self, slots.at(lf.vars)};
    return lf.Call(callee, args_.size(), node_->pos, out);
  }

  const ast::CallExpr* node_;
  ExprPtr self_;
  Exprs args_;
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

}  // namespace tavik::runtime
