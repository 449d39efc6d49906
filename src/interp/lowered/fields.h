#pragma once

// Fields of `self` in a method: read, assigned and summed where the instance keeps them. A class
// sets its fields in the order it declares them, so a field is found again at the position it
// was found last time, checked by its name; a field added or removed at run time only costs a
// search.

#include <atomic>
#include <cstring>
#include <string>

#include "interp/lowered/exprs.h"
#include "interp/lowered/frame.h"
#include "runtime/freeze.h"

namespace tavik::interp {

using runtime::Instance;
using runtime::MemoryBudgetError;
using runtime::ShareInto;
using runtime::Value;

using runtime::ValueKind;

// An integer operand read in place, without calls: a variable, an integer constant, a field of
// self, or `a op b` of two such for op + - *. Read gives up, having run nothing, on anything
// else (a value that is no integer, a variable or field not where the quick reads look, a
// method of that name), and the operand's node then evaluates it.
class Interp::Lowered::IntTerm {
 public:
  struct Leaf {
    enum class Kind : uint8_t { kNone, kVar, kConst, kField };
    Kind kind = Kind::kNone;
    types::Kind k_kind = types::Kind::Int64;  // of a constant
    uint32_t slot = 0;                        // of a variable
    int64_t k = 0;                            // of a constant
    std::unique_ptr<FieldHint> field;         // of a field
  };
  IntTerm() = default;
  IntTerm(Leaf a, token::Kind op, Leaf b)
      : a_(std::move(a)), b_(std::move(b)), op_(op), binary_(true) {}
  explicit IntTerm(Leaf a) : a_(std::move(a)) {}
  bool known() const {
    return a_.kind != Leaf::Kind::kNone && (!binary_ || b_.kind != Leaf::Kind::kNone);
  }

  [[gnu::always_inline]] inline bool Read(Frame& f, int64_t& v, types::Kind& k) const {
    if (!ReadLeaf(f, a_, v, k)) return false;
    if (!binary_) return true;
    int64_t w;
    types::Kind wk;
    if (!ReadLeaf(f, b_, w, wk)) return false;
    Infix::IntOp(op_, v, k, w, wk, v, k);  // as IntInfix makes it
    return true;
  }

 private:
  [[gnu::always_inline]] static inline bool ReadLeaf(Frame& f, const Leaf& l, int64_t& v,
                                                     types::Kind& k) {
    const Value* x;
    switch (l.kind) {
      case Leaf::Kind::kConst:
        v = l.k;
        k = l.k_kind;
        return true;
      case Leaf::Kind::kVar:
        x = f.Stored(l.slot);
        break;
      case Leaf::Kind::kField:
        if (!f.self) return false;
        x = l.field->QuickRead(*f.self);
        if (!x) [[unlikely]]
          x = FieldOf(*l.field, *f.self);
        break;
      default:
        return false;
    }
    if (!x || !x->is(ValueKind::Int)) return false;
    v = x->int_value();
    k = x->sub_kind();
    return true;
  }

  // The full reading, which also notes where the field is for the quick one next time.
  [[gnu::noinline]] static const Value* FieldOf(const FieldHint& hint, const Value& self) {
    return hint.Read(self);
  }

  Leaf a_, b_;
  token::Kind op_ = token::Kind::PLUS;
  bool binary_ = false;
};

// `self.name` read in a method whose receiver is in the frame; otherwise as Member reads it.
class Interp::Lowered::SelfMember final : public Expr {
 public:
  SelfMember(const ast::MemberExpr* node, ExprPtr general)
      : hint_(node->name), general_(std::move(general)) {}
  bool Eval(Frame& f, Value& out) const override {
    if (f.self) {
      if (const Value* v = hint_.QuickRead(*f.self)) [[likely]] {
        out = *v;
        return true;
      }
    }
    return EvalSlow(f, out);
  }
  const Value* Look(Frame& f, Value& tmp) const override {
    if (f.self) {
      if (const Value* v = hint_.QuickRead(*f.self)) [[likely]]
        return v;
    }
    return LookSlow(f, tmp);
  }

 private:
  [[gnu::noinline]] bool EvalSlow(Frame& f, Value& out) const {
    if (f.self) {
      if (const Value* v = hint_.Read(*f.self)) {
        out = *v;
        return true;
      }
    }
    return general_->Eval(f, out);
  }
  [[gnu::noinline]] const Value* LookSlow(Frame& f, Value& tmp) const {
    if (f.self) {
      if (const Value* v = hint_.Read(*f.self)) return v;
    }
    return general_->Look(f, tmp);
  }

  FieldHint hint_;
  ExprPtr general_;
};

// `self.name = value`: the value first, then the receiver, as an assignment to a member does;
// an instance takes the value into its field of that name, whatever its methods.
class Interp::Lowered::AssignSelfField final : public Stmt {
 public:
  AssignSelfField(const ast::AssignStmt* node, ExprPtr self, ExprPtr value)
      : node_(node),
        hint_(static_cast<const ast::MemberExpr*>(node->target)->name),
        self_(std::move(self)),
        value_(std::move(value)) {}
  Flow Run(Frame& f) const override {
    Value v;
    if (!value_->Eval(f, v)) return Flow::kError;
    Instance* inst = f.self ? f.self->AsInstance() : nullptr;
    if (!inst || inst->Shared()) [[unlikely]]
      return Store(f, std::move(v));
    if (Value* place = hint_.Find(inst)) {
      *place = std::move(v);
    } else {
      if (!inst->Fields->CanSet(hint_.name().text())) [[unlikely]] {
        f.in->Fail(MemoryBudgetError(node_->pos));
        return Flow::kError;
      }
      inst->Fields->Set(hint_.name().text(), std::move(v));
    }
    return Flow::kNormal;
  }

 private:
  [[gnu::noinline]] Flow Store(Frame& f, Value v) const {
    Value x;
    if (!self_->Eval(f, x)) return Flow::kError;
    return f.in->SetMember(x, hint_.name(), std::move(v), node_->pos) ? Flow::kNormal
                                                                      : Flow::kError;
  }

  const ast::AssignStmt* node_;
  FieldHint hint_;
  ExprPtr self_, value_;
};

// `self.name = self.name + a + …` while the field holds an integer: each `+` as the chain's
// text sum makes it for a number, then a plain store. A text field (which grows in place) and
// every other case take the chain's own road.
class Interp::Lowered::SumSelfField final : public Stmt {
 public:
  struct Step {
    const ast::InfixExpr* node;
    ExprPtr operand;
    bool look;          // the operand has a stored place to look at (else Look would only evaluate)
    IntTerm term = {};  // the operand read in place when it is an integer
  };
  SumSelfField(const ast::AssignStmt* node, std::vector<Step> steps,
               std::unique_ptr<const Stmt> general)
      : hint_(static_cast<const ast::MemberExpr*>(node->target)->name),
        steps_(std::move(steps)),
        general_(std::move(general)) {}
  Flow Run(Frame& f) const override {
    Value* field = f.self ? hint_.QuickRead(*f.self) : nullptr;
    if (!field) [[unlikely]]
      field = f.self ? hint_.Read(*f.self) : nullptr;
    if (!field || !field->is(ValueKind::Int)) return general_->Run(f);
    Instance* inst = f.self->AsInstance();
    // Terms read in place run nothing: while every step is one, the field stays where it was
    // found and takes the sum there.
    int64_t s = field->int_value();
    types::Kind sk = field->sub_kind();
    const Step* step = steps_.data();
    const Step* const end = step + steps_.size();
    for (; step != end; ++step) {
      int64_t t;
      types::Kind tk;
      if (!step->term.Read(f, t, tk)) break;
      Infix::IntOp(token::Kind::PLUS, s, sk, t, tk, s, sk);  // as IntArith makes it
    }
    if (step == end) [[likely]] {
      field->SetInt(s, sk);
      return Flow::kNormal;
    }
    return Rest(f, inst, step, Value::Int(s, sk));
  }

 private:
  // The steps from `step` on, with the sum so far: their operands may run code.
  [[gnu::noinline]] Flow Rest(Frame& f, Instance* inst, const Step* step, Value sum) const {
    for (const Step* const end = steps_.data() + steps_.size(); step != end; ++step) {
      Value tmp;
      // Looked at and used at once, before anything else runs.
      const Value* x =
          step->look ? step->operand->Look(f, tmp) : (step->operand->Eval(f, tmp) ? &tmp : nullptr);
      if (!x) return Flow::kError;
      if (sum.is(ValueKind::Int) && x->is(ValueKind::Int)) [[likely]] {
        // Every step is a `+`, which wraps.
        IntArith<token::Kind::PLUS>(sum.int_value(), sum.sub_kind(), x->int_value(), x->sub_kind(),
                                    sum);
        continue;
      }
      Value next;
      if (!f.in->InfixValues(step->node, sum, *x, next)) return Flow::kError;
      sum = std::move(next);
    }
    // The operands may have run code that changed the fields: the place is found again.
    ShareInto(*inst, sum);
    if (Value* place = hint_.Find(inst)) {
      *place = std::move(sum);
    } else {
      inst->Fields->Set(hint_.name().text(), std::move(sum));
    }
    return Flow::kNormal;
  }

  FieldHint hint_;
  std::vector<Step> steps_;
  std::unique_ptr<const Stmt> general_;
};

}  // namespace tavik::interp
