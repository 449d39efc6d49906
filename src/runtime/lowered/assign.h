#pragma once

// Declarations and assignments to variables, members and indexes.

#include "runtime/lowered/frame.h"

namespace tavik::runtime {

// `$x as T = value`, `$x *= value`: binds in the current scope with its type and constancy,
// replacing a binding of the same scope, as on the tree.
class Interp::Lowered::Declare final : public Stmt {
 public:
  Declare(const ast::VarDecl* node, ExprPtr value, uint32_t slot, uint32_t meta)
      : node_(node), value_(std::move(value)), slot_(slot), meta_(meta) {
    if (node->type) type_ = types::Type{node->type->type.kind, node->type->nullable};
  }
  Flow Run(Frame& f) const override {
    Value v;
    if (!value_->Eval(f, v)) return Flow::kError;
    if (node_->type) {
      auto coerced = Coerce(v, type_, node_->pos);
      if (!coerced.ok()) {
        f.in->Fail(coerced.error());
        return Flow::kError;
      }
      v = std::move(*coerced);
    }
    if (f.in_scopes) {
      f.outer->Define(node_->name, Binding{std::move(v), type_, node_->constant});
      return Flow::kNormal;
    }
    f.slots[slot_] = std::move(v);
    f.defined |= uint64_t{1} << slot_;
    f.meta[meta_] = MetaOf(type_, node_->constant);
    return Flow::kNormal;
  }

 private:
  const ast::VarDecl* node_;
  ExprPtr value_;
  uint32_t slot_, meta_;
  types::Type type_{types::Kind::Any, false};
};

// `$x = value` for a declared name: its binding's constancy and type apply.
class Interp::Lowered::AssignDeclared final : public Stmt {
 public:
  AssignDeclared(const ast::AssignStmt* node, uint32_t slot, uint32_t meta, ExprPtr value)
      : node_(node), slot_(slot), meta_(meta), value_(std::move(value)) {}
  Flow Run(Frame& f) const override {
    Value v;
    if (!value_->Eval(f, v)) return Flow::kError;
    const ast::Symbol name = static_cast<const ast::Variable*>(node_->target)->name;
    if (f.Has(slot_)) {
      Binding b = BindingOf(f.meta[meta_]);
      b.value = std::move(f.slots[slot_]);
      const bool ok = f.in->AssignBinding(&b, name, std::move(v), node_->pos);
      f.slots[slot_] = std::move(b.value);
      return ok ? Flow::kNormal : Flow::kError;
    }
    if (Binding* b = f.outer->Lookup(name)) {
      return f.in->AssignBinding(b, name, std::move(v), node_->pos) ? Flow::kNormal : Flow::kError;
    }
    if (f.in_scopes) {
      f.outer->Define(name, Binding{std::move(v)});
      return Flow::kNormal;
    }
    f.slots[slot_] = std::move(v);
    f.defined |= uint64_t{1} << slot_;
    f.meta[meta_] = Value();
    return Flow::kNormal;
  }

 private:
  const ast::AssignStmt* node_;
  uint32_t slot_, meta_;
  ExprPtr value_;
};

// `$x = value`: a variable of the frame, else of the enclosing scopes, else a new one here.
// A typed parameter keeps its type: the value is converted to it.
class Interp::Lowered::AssignVar final : public Stmt {
 public:
  AssignVar(const ast::AssignStmt* node, uint32_t slot, ExprPtr value,
            types::Type type = types::Type{types::Kind::Any, false})
      : node_(node), slot_(slot), value_(std::move(value)), type_(type) {}
  Flow Run(Frame& f) const override {
    Value v;
    if (!value_->Eval(f, v)) return Flow::kError;
    return Store(f, std::move(v)) ? Flow::kNormal : Flow::kError;
  }
  bool EvalValue(Frame& f, Value& v) const { return value_->Eval(f, v); }
  bool Store(Frame& f, Value v) const {
    if (!f.Has(slot_)) {
      const ast::Symbol name = static_cast<const ast::Variable*>(node_->target)->name;
      if (Binding* b = f.outer->Lookup(name)) {
        return f.in->AssignBinding(b, name, std::move(v), node_->pos);
      }
      if (f.in_scopes) {
        f.outer->Define(name, Binding{std::move(v)});
        return true;
      }
      f.defined |= uint64_t{1} << slot_;
    } else if (type_.kind != types::Kind::Any) {
      auto coerced = Coerce(v, type_, node_->pos);
      if (!coerced.ok()) return f.in->Fail(coerced.error());
      v = std::move(*coerced);
    }
    f.slots[slot_] = std::move(v);  // frame variables are never constant
    return true;
  }

 private:
  const ast::AssignStmt* node_;
  uint32_t slot_;
  ExprPtr value_;
  types::Type type_;
};

// `$s = $s + x` with a plain operand: the text grows in place when nothing else holds it.
class Interp::Lowered::AppendVar final : public Stmt {
 public:
  AppendVar(const ast::AssignStmt* node, uint32_t slot, ExprPtr right,
            std::unique_ptr<const AssignVar> general)
      : node_(node),
        plus_(static_cast<const ast::InfixExpr*>(node->value)),
        slot_(slot),
        right_(std::move(right)),
        general_(std::move(general)) {}
  // `$x + operand` runs no code and defines no name, so a binding found before evaluating it
  // stays valid until the value is stored.
  Flow Run(Frame& f) const override {
    if (f.Has(slot_)) {
      Value& v = f.slots[slot_];
      if (v.is(ValueKind::Str) && v.sub_kind() == types::Kind::String) {
        if (const auto done = Append(f, v)) return *done;
      }
      return general_->Run(f);
    }
    const ast::Symbol name = static_cast<const ast::Variable*>(node_->target)->name;
    Binding* b = f.outer->Lookup(name);
    if (!b) return general_->Run(f);
    if (CanAppendInPlace(*b)) {
      if (const auto done = Append(f, b->value)) return *done;
    }
    // `$x + operand` with $x's binding in hand; reading a variable has no effect, so the
    // operand may be read second as well.
    Value right, v;
    if (!right_->Eval(f, right)) return Flow::kError;
    if (b->value.is(ValueKind::Int) && right.is(ValueKind::Int)) {
      IntArith<token::Kind::PLUS>(b->value.int_value(), b->value.sub_kind(), right.int_value(),
                                  right.sub_kind(), v);
    } else if (!f.in->InfixValues(plus_, b->value, right, v)) {
      return Flow::kError;
    }
    if (!b->constant && b->type.kind == types::Kind::Any) {  // nothing to check or convert
      b->value = std::move(v);
      return Flow::kNormal;
    }
    return f.in->AssignBinding(b, name, std::move(v), node_->pos) ? Flow::kNormal : Flow::kError;
  }

 private:
  // Appends the operand to the text in `target`; empty when the general road must decide.
  std::optional<Flow> Append(Frame& f, Value& target) const {
    Value right;
    if (!right_->Eval(f, right)) return Flow::kError;
    size_t appended = 0;
    const bool done = AppendText(target, right, appended);
    if (appended >= kLargeBytes) f.in->LookAtStopSoon();
    if (done) return Flow::kNormal;
    return std::nullopt;
  }

  const ast::AssignStmt* node_;
  const ast::InfixExpr* plus_;
  uint32_t slot_;
  ExprPtr right_;
  std::unique_ptr<const AssignVar> general_;
};

class Interp::Lowered::AssignMember final : public Stmt {
 public:
  AssignMember(const ast::AssignStmt* node, ExprPtr x, ExprPtr value)
      : node_(node), x_(std::move(x)), value_(std::move(value)) {}
  Flow Run(Frame& f) const override {
    Value v, x;
    if (!value_->Eval(f, v) || !x_->Eval(f, x)) return Flow::kError;
    const ast::Symbol name = static_cast<const ast::MemberExpr*>(node_->target)->name;
    return f.in->SetMember(x, name, std::move(v), node_->pos) ? Flow::kNormal : Flow::kError;
  }

 private:
  const ast::AssignStmt* node_;
  ExprPtr x_, value_;
};

class Interp::Lowered::AssignIndex final : public Stmt {
 public:
  AssignIndex(const ast::AssignStmt* node, ExprPtr x, ExprPtr index, ExprPtr value)
      : node_(node), x_(std::move(x)), index_(std::move(index)), value_(std::move(value)) {}
  Flow Run(Frame& f) const override {
    Value v, x, index;
    if (!value_->Eval(f, v) || !x_->Eval(f, x) || !index_->Eval(f, index)) return Flow::kError;
    return f.in->SetIndex(x, index, std::move(v), node_->pos) ? Flow::kNormal : Flow::kError;
  }

 private:
  const ast::AssignStmt* node_;
  ExprPtr x_, index_, value_;
};

}  // namespace tavik::runtime
