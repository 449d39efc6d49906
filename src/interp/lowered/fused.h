#pragma once

// Statements fused from the shapes recursions and methods take, so that a script call costs one
// native call instead of three (return, operator, call): `if $n < k then return $n end if`,
// `return f(...) + g(...)` and `return self`. Each one does what its parts do, in the same
// order, and hands every case its fast road does not know to the parts' own code.

#include "interp/lowered/calls.h"
#include "interp/lowered/control.h"
#include "interp/lowered/exprs.h"
#include "interp/lowered/frame.h"

namespace tavik::interp {

using runtime::Value;

using runtime::ValueKind;

// `if $x op k then <body> end if` with one clause, whose body is one `return`: the comparison in
// place while $x holds an integer, and a `return $y` of a frame variable without the body's
// dispatch.
template <token::Kind Op>
class Interp::Lowered::GuardReturn final : public Stmt {
 public:
  // `ret_slot` is the returned variable's slot, or kNoSlot when the body returns anything else.
  static constexpr uint32_t kNoSlot = ~uint32_t{0};
  GuardReturn(ExprPtr cond, Block body, uint32_t slot, int64_t k, uint32_t ret_slot)
      : cond_(std::move(cond)),
        body_(std::move(body)),
        slot_(slot),
        ret_slot_(ret_slot),
        k_(k) {}
  Flow Run(Frame& f) const override {
    if (f.Has(slot_) && f.slots[slot_].is(ValueKind::Int)) [[likely]] {
      if (!CompareInts(Op, f.slots[slot_].int_value(), k_)) return Flow::kNormal;
      if (ret_slot_ != kNoSlot && f.Has(ret_slot_)) {
        *f.ret = f.slots[ret_slot_];
        return Flow::kReturn;
      }
      return Body(f);
    }
    return General(f);
  }

 private:
  // Out of line, so that the common road needs no frame of its own.
  [[gnu::noinline]] Flow Body(Frame& f) const { return body_.Run(f); }
  [[gnu::noinline]] Flow General(Frame& f) const {
    bool truth;
    if (!cond_->Truth(f, truth)) return Flow::kError;
    return truth ? body_.Run(f) : Flow::kNormal;
  }

  ExprPtr cond_;
  Block body_;
  uint32_t slot_, ret_slot_;
  int64_t k_;
};

// `return self` in a method whose receiver is in the frame.
class Interp::Lowered::ReturnSelf final : public Stmt {
 public:
  explicit ReturnSelf(std::unique_ptr<const Stmt> general) : general_(std::move(general)) {}
  Flow Run(Frame& f) const override {
    if (f.self) [[likely]] {
      *f.ret = *f.self;
      return Flow::kReturn;
    }
    return general_->Run(f);
  }

 private:
  std::unique_ptr<const Stmt> general_;
};

// `return a op b` for op + - * where an operand is a call by name (`fib($n - 1) + fib($n - 2)`,
// `$n * fact($n - 1)`): the calls run inline here, each operand in order into a value of its
// own as the operator's general road takes them, then the integers are combined in place; any
// other value takes the operator's own road.
template <token::Kind Op>
class Interp::Lowered::ReturnCalls final : public Stmt {
 public:
  // One operand: a call by name, run inline, or any other expression, run by its node.
  struct Side {
    std::unique_ptr<const CallName> call;
    ExprPtr other;
  };
  ReturnCalls(const ast::InfixExpr* node, Side a, Side b)
      : node_(node), a_(std::move(a)), b_(std::move(b)) {}
  Flow Run(Frame& f) const override {
    Value a, b;
    if (!Eval(a_, f, a)) return Flow::kError;
    if (!Eval(b_, f, b)) return Flow::kError;
    if (a.is(ValueKind::Int) && b.is(ValueKind::Int)) [[likely]] {
      IntArith<Op>(a.int_value(), a.sub_kind(), b.int_value(), b.sub_kind(), *f.ret);
      return Flow::kReturn;
    }
    return Combine(f, a, b);
  }

 private:
  [[gnu::always_inline]] static inline bool Eval(const Side& side, Frame& f, Value& out) {
    if (side.call) [[likely]] return side.call->EvalHere(f, out);  // laid out for fib-like sums
    return side.other->Eval(f, out);
  }
  [[gnu::noinline]] Flow Combine(Frame& f, const Value& a, const Value& b) const {
    return f.in->InfixValues(node_, a, b, *f.ret) ? Flow::kReturn : Flow::kError;
  }

  const ast::InfixExpr* node_;
  Side a_, b_;
};

}  // namespace tavik::interp
