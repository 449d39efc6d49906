#pragma once

// Fields of `self` in a method: read, assigned and summed where the instance keeps them. A class
// sets its fields in the order it declares them, so a field is found again at the position it
// was found last time, checked by its name; a field added or removed at run time only costs a
// search.

#include <atomic>

#include "runtime/lowered/exprs.h"
#include "runtime/lowered/frame.h"

namespace tavik::runtime {

// Where a node found its field last. Lowered bodies are shared by every run and thread, and the
// position is only a hint that each use checks, so relaxed loads and stores do.
class Interp::Lowered::FieldHint {
 public:
  // The stored field `name` of `inst`, or null.
  [[gnu::always_inline]] inline Value* Find(Instance* inst, std::string_view name) const {
    Object& fields = *inst->Fields;
    if (Value* v = fields.ValueAtIf(at_.load(std::memory_order_relaxed), name)) return v;
    return Search(fields, name);
  }
  // The field `name` of the instance `self` when reading `self.name` gives that field (no
  // method has the name), else null.
  [[gnu::always_inline]] inline Value* Read(const Value& self, ast::Symbol name) const {
    Instance* inst = self.AsInstance();
    if (!inst) return nullptr;
    if (!inst->Methods.empty() && inst->Methods.contains(name.text())) return nullptr;
    if (const Class* cls = inst->ClassDef(); cls && cls->MethodEntryOf(name)) return nullptr;
    return Find(inst, name.text());
  }

 private:
  [[gnu::noinline]] Value* Search(Object& fields, std::string_view name) const {
    const int64_t at = fields.PositionOf(name);
    if (at < 0) return nullptr;
    at_.store(static_cast<uint32_t>(at), std::memory_order_relaxed);
    return fields.ValueAtIf(static_cast<size_t>(at), name);
  }

  mutable std::atomic<uint32_t> at_{0};
};

// `self.name` read in a method whose receiver is in the frame; otherwise as Member reads it.
class Interp::Lowered::SelfMember final : public Expr {
 public:
  SelfMember(const ast::MemberExpr* node, ExprPtr general)
      : name_(node->name), general_(std::move(general)) {}
  bool Eval(Frame& f, Value& out) const override {
    if (f.self) {
      if (const Value* v = hint_.Read(*f.self, name_)) {
        out = *v;
        return true;
      }
    }
    return general_->Eval(f, out);
  }
  const Value* Look(Frame& f, Value& tmp) const override {
    if (f.self) {
      if (const Value* v = hint_.Read(*f.self, name_)) return v;
    }
    return general_->Look(f, tmp);
  }

 private:
  ast::Symbol name_;
  FieldHint hint_;
  ExprPtr general_;
};

// `self.name = value`: the value first, then the receiver, as an assignment to a member does;
// an instance takes the value into its field of that name, whatever its methods.
class Interp::Lowered::AssignSelfField final : public Stmt {
 public:
  AssignSelfField(const ast::AssignStmt* node, ExprPtr self, ExprPtr value)
      : node_(node),
        name_(static_cast<const ast::MemberExpr*>(node->target)->name),
        self_(std::move(self)),
        value_(std::move(value)) {}
  Flow Run(Frame& f) const override {
    Value v;
    if (!value_->Eval(f, v)) return Flow::kError;
    if (f.self) {
      if (Instance* inst = f.self->AsInstance()) {
        if (Value* place = hint_.Find(inst, name_.text())) {
          *place = std::move(v);
        } else {
          inst->Fields->Set(name_.text(), std::move(v));
        }
        return Flow::kNormal;
      }
    }
    Value x;
    if (!self_->Eval(f, x)) return Flow::kError;
    return f.in->SetMember(x, name_, std::move(v), node_->pos) ? Flow::kNormal : Flow::kError;
  }

 private:
  const ast::AssignStmt* node_;
  ast::Symbol name_;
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
  };
  SumSelfField(const ast::AssignStmt* node, std::vector<Step> steps,
               std::unique_ptr<const Stmt> general)
      : name_(static_cast<const ast::MemberExpr*>(node->target)->name),
        steps_(std::move(steps)),
        general_(std::move(general)) {}
  Flow Run(Frame& f) const override {
    const Value* field = f.self ? hint_.Read(*f.self, name_) : nullptr;
    if (!field || !field->is(ValueKind::Int)) return general_->Run(f);
    Instance* inst = f.self->AsInstance();
    Value sum = *field;
    for (const Step& step : steps_) {
      Value x;
      if (!step.operand->Eval(f, x)) return Flow::kError;
      if (sum.is(ValueKind::Int) && x.is(ValueKind::Int)) {
        const int64_t a = sum.int_value();
        const types::Kind ak = sum.sub_kind();
        if (!IntFastPath(step.node->op, a, ak, x.int_value(), x.sub_kind(), sum) &&
            !f.in->InfixValues(step.node, Value::Int(a, ak), x, sum)) {
          return Flow::kError;
        }
        continue;
      }
      Value next;
      if (!f.in->InfixValues(step.node, sum, x, next)) return Flow::kError;
      sum = std::move(next);
    }
    // The operands may have run code that changed the fields: the place is found again.
    if (Value* place = hint_.Find(inst, name_.text())) {
      *place = std::move(sum);
    } else {
      inst->Fields->Set(name_.text(), std::move(sum));
    }
    return Flow::kNormal;
  }

 private:
  ast::Symbol name_;
  FieldHint hint_;
  std::vector<Step> steps_;
  std::unique_ptr<const Stmt> general_;
};

}  // namespace tavik::runtime
