#pragma once

// Declarations and assignments to variables, members and indexes.

#include "interp/lowered/exprs.h"
#include "interp/lowered/frame.h"
#include "interp/text_sum.h"

namespace tavik::interp {

using runtime::Binding;
using runtime::Coerce;
using runtime::IndexPlace;
using runtime::MemberPlace;
using runtime::StoredItem;
using runtime::StoredMember;
using runtime::Value;
using runtime::ValueKind;

using runtime::WiderIntKind;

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
    if (Binding* b = f.Lookup(slot_, name)) {
      return f.in->AssignBinding(b, name, std::move(v), node_->pos) ? Flow::kNormal : Flow::kError;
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
      : node_(node), slot_(slot), value_(std::move(value)), type_(type) {
    // `$x = $x op operand`: the operand as Peek reads it, for updates in place.
    const auto* x = node->value->As<ast::InfixExpr>();
    const auto* left = x ? x->left->As<ast::Variable>() : nullptr;
    const auto* infix = dynamic_cast<const Infix*>(value_.get());
    if (left && infix && IsArith(x->op) && type_.kind == types::Kind::Any &&
        left->name == static_cast<const ast::Variable*>(node->target)->name) {
      operand_ = Index::Operand::Of(infix->right());
      if (operand_.peeks()) update_ = x->op;
    }
  }
  Flow Run(Frame& f) const override {
    if (UpdateInPlace(f)) return Flow::kNormal;
    Value v;
    if (!value_->Eval(f, v)) return Flow::kError;
    return Store(f, std::move(v)) ? Flow::kNormal : Flow::kError;
  }
  bool EvalValue(Frame& f, Value& v) const { return value_->Eval(f, v); }
  // Whether a text stored in the frame's slot stays as it is (no conversion).
  bool KeepsText() const {
    return type_.kind == types::Kind::Any || type_.kind == types::Kind::String;
  }
  [[gnu::always_inline]] inline bool Store(Frame& f, Value v) const {
    if (!f.Has(slot_)) {
      const ast::Symbol name = static_cast<const ast::Variable*>(node_->target)->name;
      if (Binding* b = f.Lookup(slot_, name)) {
        if (!b->constant && b->type.kind == types::Kind::Any) {  // nothing to check or convert
          b->value = std::move(v);
          return true;
        }
        return f.in->AssignBinding(b, name, std::move(v), node_->pos);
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
  // `$x = $x op operand` (op + - *) with both integers and a binding that takes any value: the
  // result replaces the stored integer where it is. False when the general road must decide;
  // nothing has run then.
  [[gnu::always_inline]] inline bool UpdateInPlace(Frame& f) const {
    if (update_ == token::Kind::ILLEGAL) return false;
    Value* place;
    if (f.Has(slot_)) {
      place = &f.slots[slot_];
    } else {
      Binding* b = f.Lookup(slot_, static_cast<const ast::Variable*>(node_->target)->name);
      if (!b || b->constant || b->type.kind != types::Kind::Any) return false;
      place = &b->value;
    }
    if (!place->is(ValueKind::Int)) return false;
    int64_t b, v;
    types::Kind bk, k;
    if (!operand_.Int(f, b, bk)) return false;
    Infix::IntOp(update_, place->int_value(), place->sub_kind(), b, bk, v, k);
    place->SetInt(v, k);
    return true;
  }

 private:
  const ast::AssignStmt* node_;
  uint32_t slot_;
  ExprPtr value_;
  types::Type type_;
  Index::Operand operand_;
  token::Kind update_ = token::Kind::ILLEGAL;
};

// `$x = $x op operand` (op + - *) on a variable that takes any value, with an operand read in
// place: while both are integers the result replaces the stored integer; anything else goes
// to the statement the assignment would otherwise be, before anything has run.
template <token::Kind Op, uint8_t Read>
class Interp::Lowered::UpdateVarAs final : public Stmt {
  static constexpr auto K = static_cast<Index::Operand::Kind>(Read);

 public:
  UpdateVarAs(const ast::AssignStmt* node, uint32_t slot, ExprPtr operand, Index::Operand read,
            std::unique_ptr<const Stmt> general)
      : name_(static_cast<const ast::Variable*>(node->target)->name),
        slot_(slot),
        operand_node_(std::move(operand)),
        operand_(read),
        general_(std::move(general)) {}
  Flow Run(Frame& f) const override {
    if (f.Has(slot_)) [[likely]] return Update(f, f.slots[slot_]);
    Binding* b = Var::Stable(f, slot_);
    if (b && !b->constant && b->type.kind == types::Kind::Any) return Update(f, b->value);
    return RunOuter(f);
  }

 private:
  [[gnu::always_inline]] inline Flow Update(Frame& f, Value& place) const {
    int64_t b, v;
    types::Kind bk, k;
    if (!place.is(ValueKind::Int)) [[unlikely]] return general_->Run(f);
    if (!operand_.IntAs<K, true>(f, b, bk)) [[unlikely]] return UpdateSlow(f, place);
    Infix::IntOp(Op, place.int_value(), place.sub_kind(), b, bk, v, k);
    place.SetInt(v, k);
    return Flow::kNormal;
  }
  // The operand read the full way.
  [[gnu::noinline]] Flow UpdateSlow(Frame& f, Value& place) const {
    int64_t b, v;
    types::Kind bk, k;
    if (!operand_.IntAs<K>(f, b, bk)) return general_->Run(f);
    Infix::IntOp(Op, place.int_value(), place.sub_kind(), b, bk, v, k);
    place.SetInt(v, k);
    return Flow::kNormal;
  }
  // A variable bound around the frame: updated in its binding when that takes any value.
  [[gnu::noinline]] Flow RunOuter(Frame& f) const {
    Binding* b = f.Lookup(slot_, name_);
    if (!b || b->constant || b->type.kind != types::Kind::Any) return general_->Run(f);
    return Update(f, b->value);
  }

  ast::Symbol name_;
  uint32_t slot_;
  ExprPtr operand_node_;
  Index::Operand operand_;
  std::unique_ptr<const Stmt> general_;
};

// Makes UpdateVarAs for the operator and the operand's kind, with a shorter road in front for
// a step by a small constant and for a sum of an integer operation read in place.
class Interp::Lowered::UpdateVar {
 public:
  // `stmt` itself when the operand cannot be read in place.
  static std::unique_ptr<const Stmt> Make(const ast::AssignStmt* node, token::Kind op,
                                          uint32_t slot, ExprPtr operand,
                                          std::unique_ptr<const Stmt> stmt);
  // `$x = $x + k` or `$x = $x - k` for a small constant, which loops also run inline.
  class Step;

 private:
  using K = Index::Operand::Kind;
  template <token::Kind Inner, uint8_t LeftRead, uint8_t RightRead>
  class Sum;
  template <token::Kind Op, uint8_t Read>
  class Add;
  // Both results of a sum of signed integers fit the widest kind `widest` (0 for int8 up to
  // 3 for int64) of its operands.
  [[gnu::always_inline]] static inline bool Fit(uint8_t widest, int64_t a, int64_t b) {
    static constexpr uint8_t kUnused[] = {56, 48, 32, 0};
    const unsigned unused = kUnused[widest];
    return static_cast<int64_t>(static_cast<uint64_t>(a) << unused) >> unused == a &&
           static_cast<int64_t>(static_cast<uint64_t>(b) << unused) >> unused == b;
  }
  static constexpr uint8_t kFirstInt = static_cast<uint8_t>(types::Kind::Int8);
  // A signed kind as 0 for int8 up to 3 for int64; above 3 for any other kind.
  static uint8_t Signed(types::Kind k) {
    return static_cast<uint8_t>(static_cast<uint8_t>(k) - kFirstInt);
  }
  static std::unique_ptr<const Stmt> SumOf(uint32_t slot, const Infix* x,
                                           std::unique_ptr<const Stmt> update);

  // An operand read by the slots of its variables, without going through its nodes.
  struct Leaf {
    uint32_t list = 0, key = 0, inner = 0;  // x, x[key] or x[inner][key]
    int64_t value = 0;  // of a constant
    types::Kind kind = types::Kind::Invalid;
    static Leaf Of(const Index::Operand& o) {
      Leaf leaf;
      switch (o.kind) {
        case K::kVar:
          leaf.list = o.slot;
          break;
        case K::kInt:
          leaf.value = o.int_value;
          leaf.kind = o.int_kind;
          break;
        case K::kItem: {
          const auto* ix = static_cast<const Index*>(o.node);
          leaf.list = ix->ListOperand().slot;
          leaf.key = ix->KeyOperand().slot;
          break;
        }
        default: {  // kItemOfItem
          const auto* ix = static_cast<const Index*>(o.node);
          const auto* row = static_cast<const Index*>(ix->ListOperand().node);
          leaf.list = row->ListOperand().slot;
          leaf.inner = row->KeyOperand().slot;
          leaf.key = ix->KeyOperand().slot;
          break;
        }
      }
      return leaf;
    }
    // A variable in the frame or at a stable slot.
    [[gnu::always_inline]] static inline bool Var(Frame& f, uint32_t slot, const Value*& v) {
      if (f.Has(slot)) [[likely]] {
        v = f.slots + slot;
        return true;
      }
      const Binding* b = Var::Stable(f, slot);
      if (!b) return false;
      v = &b->value;
      return true;
    }
    // The item of a list held by `list` at the integer held by `key`.
    [[gnu::always_inline]] static inline bool Item(Frame& f, const Value& list, uint32_t key,
                                                   const Value*& item) {
      const Value* k;
      if (!list.is(ValueKind::Array) || !Var(f, key, k) || !k->is(ValueKind::Int)) return false;
      const std::vector<Value>& items = list.AsArray()->Items;
      const auto at = static_cast<uint64_t>(k->int_value());
      if (at >= items.size()) return false;
      item = items.data() + at;
      return true;
    }
    template <K Kind>
    [[gnu::always_inline]] inline bool Int(Frame& f, int64_t& v, types::Kind& k) const {
      if constexpr (Kind == K::kInt) {
        v = value;
        k = kind;
        return true;
      } else {
        const Value* x;
        if (!Var(f, list, x)) return false;
        if constexpr (Kind == K::kItemOfItem) {
          if (!Item(f, *x, inner, x)) return false;
        }
        if constexpr (Kind != K::kVar) {
          if (!Item(f, *x, key, x)) return false;
        }
        if (!x->is(ValueKind::Int)) return false;
        v = x->int_value();
        k = x->sub_kind();
        return true;
      }
    }
  };

  // A Leaf read over the turns of a counting loop (Counted): what no turn changes is found
  // once, when the turns start, and each turn reads only what the counter moves.
  struct Held {
    const Value* items = nullptr;  // the list's (x[key], x[inner][key])
    uint64_t size = 0;
    int64_t value = 0, inner = 0, key = 0;  // a constant or a variable; the fixed keys
    types::Kind kind = types::Kind::Invalid;
    bool var_k = false, inner_k = false, key_k = false;  // read the counter instead
    // False when a variable is not an integer or the list not a list: Leaf::Int would give up
    // on every turn, and the loop's own road decides.
    template <K Kind>
    [[gnu::always_inline]] inline bool Find(Frame& f, const Leaf& leaf, uint32_t counter) {
      if constexpr (Kind == K::kInt) {
        value = leaf.value;
        kind = leaf.kind;
        return true;
      } else if constexpr (Kind == K::kVar) {
        var_k = leaf.list == counter;
        return var_k || FixedInt(f, leaf.list, value, &kind);
      } else {
        const Value* list;
        if (!Leaf::Var(f, leaf.list, list) || !list->is(ValueKind::Array)) return false;
        const std::vector<Value>& all = list->AsArray()->Items;
        items = all.data();
        size = all.size();
        key_k = leaf.key == counter;
        if (!key_k && !FixedInt(f, leaf.key, key, nullptr)) return false;
        if constexpr (Kind == K::kItemOfItem) {
          inner_k = leaf.inner == counter;
          if (!inner_k && !FixedInt(f, leaf.inner, inner, nullptr)) return false;
        }
        return true;
      }
    }
    // The leaf on the turn whose counter is `k` (of kind `kk`), as Leaf::Int reads it.
    template <K Kind>
    [[gnu::always_inline]] inline bool Int(int64_t k, types::Kind kk, int64_t& v,
                                           types::Kind& vk) const {
      if constexpr (Kind == K::kInt) {
        v = value;
        vk = kind;
        return true;
      } else if constexpr (Kind == K::kVar) {
        v = var_k ? k : value;
        vk = var_k ? kk : kind;
        return true;
      } else {
        const Value* x;
        if constexpr (Kind == K::kItemOfItem) {
          const auto at = static_cast<uint64_t>(inner_k ? k : inner);
          if (at >= size || !items[at].is(ValueKind::Array)) return false;
          const std::vector<Value>& row = items[at].AsArray()->Items;
          const auto j = static_cast<uint64_t>(key_k ? k : key);
          if (j >= row.size()) return false;
          x = row.data() + j;
        } else {
          const auto at = static_cast<uint64_t>(key_k ? k : key);
          if (at >= size) return false;
          x = items + at;
        }
        if (!x->is(ValueKind::Int)) return false;
        v = x->int_value();
        vk = x->sub_kind();
        return true;
      }
    }

   private:
    static bool FixedInt(Frame& f, uint32_t slot, int64_t& v, types::Kind* k) {
      const Value* x;
      if (!Leaf::Var(f, slot, x) || !x->is(ValueKind::Int)) return false;
      v = x->int_value();
      if (k) *k = x->sub_kind();
      return true;
    }
  };

  // The turns of a counting loop whose body is a statement updating the variable of `target`
  // (Counted::Turns; Loop is Counted::Loop, which needs this class first): `body` finds what no
  // turn changes (Find), reads a turn's operands (Turn) and stores its result (Apply), each as
  // the statement's own road does.
  template <class Loop, class Body>
  static auto CountTurns(Frame& f, uint32_t target, const Loop& loop, Flow& flow, Body body);
  template <token::Kind Op, class Loop, class Body>
  static auto CountTurnsAs(Frame& f, uint32_t target, const Loop& loop, Flow& flow, Body body);
  // Whether a leaf of a statement updating `target` reads no variable it writes, and takes no
  // list from the counter: what Counted::Counts asks of each operand.
  static bool Fixed(const Leaf& leaf, K kind, uint32_t target, uint32_t counter) {
    switch (kind) {
      case K::kInt:
        return true;
      case K::kVar:
        return leaf.list != target;
      case K::kItemOfItem:
        if (leaf.inner == target) return false;
        [[fallthrough]];
      default:
        return leaf.list != target && leaf.list != counter && leaf.key != target;
    }
  }

  // Stores the integer `v` of a sum of kinds `ak` and `bk` with the kind the operator gives,
  // out of line.
  [[gnu::noinline]] static Flow Widen(Value& place, int64_t v, types::Kind ak, types::Kind bk) {
    place.ReplaceInt(v, WiderIntKind(ak, bk, v));
    return Flow::kNormal;
  }
  // The same as a test, for readers that need no test of the pointer.
  [[gnu::always_inline]] static inline bool PlaceOf(Frame& f, uint32_t slot, Value*& place) {
    if (f.Has(slot)) [[likely]] {
      place = f.slots + slot;
      return true;
    }
    Binding* b = Var::Stable(f, slot);
    if (!b || b->constant || b->type.kind != types::Kind::Any) return false;
    place = &b->value;
    return true;
  }
};

// A statement that runs the turns of the counting loop around it by itself: `while $k op $n`
// (or a constant) whose body is this statement and then a step of $k (While::Make). The operands
// no turn changes are found once, and each turn reads only what the counter moves; every turn
// does what the loop's own road does, in the same order, with the stop check at the same point.
class Interp::Lowered::Counted {
 public:
  static constexpr uint32_t kNoSlot = ~uint32_t{0};
  struct Loop {
    const token::Position* pos = nullptr;  // the loop's, for the stop check
    const UpdateVar::Step* step = nullptr;  // the body's last statement, stepping the counter
    uint32_t counter = 0;
    uint32_t limit_slot = kNoSlot;  // the limit's variable, or kNoSlot for a constant
    int64_t limit = 0;
    token::Kind op = token::Kind::LT;
  };
  // How Turns ended: with the loop's outcome in `flow`, or leaving a turn to the loop's own road
  // before anything of it ran, or after its stop check only.
  enum class Ended : uint8_t { kLoopDone, kTurnLeft, kTurnLeftChecked };
  // Runs turns while each one's reads answer in place.
  virtual Ended Turns(Frame& f, const Loop& loop, Flow& flow) const = 0;
  // Whether this statement may run the turns of a loop stepping `counter` up to the variable
  // `limit` (or kNoSlot): it writes neither, and no variable it reads but the counter changes.
  virtual bool Counts(uint32_t counter, uint32_t limit) const = 0;

 protected:
  ~Counted() = default;
};

// `$x = $x + k` and `$x = $x - k` for a constant of kind int8 on a signed integer whose kind
// holds the result: the kind stays, as the wider kind of the two. Anything else goes to `next`
// before anything has changed.
class Interp::Lowered::UpdateVar::Step final : public Stmt {
 public:
  // `delta` is k, or -k for a subtraction (integers wrap either way).
  Step(uint32_t slot, int64_t delta, std::unique_ptr<const Stmt> next)
      : slot_(slot), delta_(static_cast<uint64_t>(delta)), next_(std::move(next)) {}
  Flow Run(Frame& f) const override {
    if (Quick(f)) [[likely]] return Flow::kNormal;
    return next_->Run(f);
  }
  // The step where the quick road takes it; false, and nothing has changed, otherwise.
  [[gnu::always_inline]] inline bool Quick(Frame& f) const {
    Value* place;
    if (!PlaceOf(f, slot_, place) || !place->is(ValueKind::Int)) return false;
    return QuickAt(place);
  }
  // The same on the counter's place, known to hold an integer.
  [[gnu::always_inline]] inline bool QuickAt(Value* place) const {
    const types::Kind kind = place->sub_kind();
    int64_t v;
    if (!Next(place->int_value(), kind, delta_, v)) return false;
    place->ReplaceInt(v, kind);
    return true;
  }
  // The counter after `k` of kind `kind`, when the quick road takes the step.
  [[gnu::always_inline]] static inline bool Next(int64_t k, types::Kind kind, uint64_t delta,
                                                 int64_t& v) {
    const uint8_t d = Signed(kind);
    v = static_cast<int64_t>(static_cast<uint64_t>(k) + delta);
    return d <= 3 && Fit(d, v, v);
  }
  uint32_t slot() const { return slot_; }
  uint64_t delta() const { return delta_; }

 private:
  uint32_t slot_;
  uint64_t delta_;
  std::unique_ptr<const Stmt> next_;
};

template <class Loop, class Body>
auto Interp::Lowered::UpdateVar::CountTurns(Frame& f, uint32_t target, const Loop& loop,
                                            Flow& flow, Body body) {
  switch (loop.op) {
    case token::Kind::LT:
      return CountTurnsAs<token::Kind::LT>(f, target, loop, flow, body);
    case token::Kind::LT_EQ:
      return CountTurnsAs<token::Kind::LT_EQ>(f, target, loop, flow, body);
    case token::Kind::GT:
      return CountTurnsAs<token::Kind::GT>(f, target, loop, flow, body);
    case token::Kind::GT_EQ:
      return CountTurnsAs<token::Kind::GT_EQ>(f, target, loop, flow, body);
    case token::Kind::NOT_EQ:
      return CountTurnsAs<token::Kind::NOT_EQ>(f, target, loop, flow, body);
    default:
      return Counted::Ended::kTurnLeft;
  }
}

// Each turn in the loop's order: the stop check, the test, the reads, the store and the step. A
// stop check that let other code of the run go first (StopRequested) may have changed anything,
// so everything is found again before the turn goes on; a turn whose reads do not answer here
// goes on on the loop's own road.
template <token::Kind Op, class Loop, class Body>
auto Interp::Lowered::UpdateVar::CountTurnsAs(Frame& f, uint32_t target, const Loop& loop,
                                              Flow& flow, Body body) {
  using Ended = Counted::Ended;
  bool checked = false;  // the current turn's stop check is made
  for (;;) {
    const Ended left = checked ? Ended::kTurnLeftChecked : Ended::kTurnLeft;
    Value* place;
    Value* counter;
    if (!PlaceOf(f, target, place) || !place->is(ValueKind::Int) ||
        !PlaceOf(f, loop.counter, counter) || !counter->is(ValueKind::Int)) {
      return left;
    }
    int64_t n = loop.limit;
    if (loop.limit_slot != Counted::kNoSlot) {
      const Value* limit;
      if (!Leaf::Var(f, loop.limit_slot, limit) || !limit->is(ValueKind::Int)) return left;
      n = limit->int_value();
    }
    if (!body.Find(f, loop.counter)) return left;
    Interp* in = f.in;
    // The counter is kept here too; only the step changes it.
    int64_t k = counter->int_value();
    const types::Kind kk = counter->sub_kind();
    const uint64_t delta = loop.step->delta();
    for (;;) {
      if (!checked && --in->stop_countdown_ == 0) [[unlikely]] {
        if (in->StopRequested(*loop.pos)) {
          flow = Flow::kError;
          return Ended::kLoopDone;
        }
        checked = true;
        break;
      }
      checked = false;
      if (!CompareInts(Op, k, n)) {
        flow = Flow::kNormal;
        return Ended::kLoopDone;
      }
      if (!body.Turn(k, kk)) [[unlikely]] return Ended::kTurnLeftChecked;
      body.Apply(*place);
      int64_t next;
      if (!Step::Next(k, kk, delta, next)) [[unlikely]] {
        const Flow stepped = loop.step->Run(f);
        if (stepped != Flow::kNormal) {
          flow = stepped;
          return Ended::kLoopDone;
        }
        break;  // the counter's kind may have changed: everything is found again
      }
      k = next;
      counter->ReplaceInt(k, kk);
    }
  }
}

// `$x = $x + a op b` with `a op b` an integer operation on operands of the kinds L and R, read
// inline; anything the quick reading cannot answer goes to `next` before anything has changed.
// (The kinds are passed as bytes: a class template outside its class cannot name them.)
template <token::Kind Inner, uint8_t LeftRead, uint8_t RightRead>
class Interp::Lowered::UpdateVar::Sum final : public Stmt, public Counted {
  static constexpr auto L = static_cast<Index::Operand::Kind>(LeftRead);
  static constexpr auto R = static_cast<Index::Operand::Kind>(RightRead);

 public:
  Sum(uint32_t slot, const Infix* x, std::unique_ptr<const Stmt> next)
      : slot_(slot),
        l_(Leaf::Of(x->LeftOperand())),
        r_(Leaf::Of(x->RightOperand())),
        next_(std::move(next)) {}
  Flow Run(Frame& f) const override {
    Value* place;
    if (PlaceOf(f, slot_, place) && place->is(ValueKind::Int)) [[likely]] {
      int64_t a, b;
      types::Kind ak, bk;
      if (l_.template Int<L>(f, a, ak) && r_.template Int<R>(f, b, bk)) [[likely]] {
        return Apply(*place, a, ak, b, bk);
      }
    }
    return next_->Run(f);
  }

  bool Counts(uint32_t counter, uint32_t limit) const override {
    return slot_ != counter && slot_ != limit && Fixed(l_, L, slot_, counter) &&
           Fixed(r_, R, slot_, counter);
  }
  Ended Turns(Frame& f, const Loop& loop, Flow& flow) const override {
    struct Body {
      const Sum& sum;
      Held l, r;
      int64_t a = 0, b = 0;
      types::Kind ak = types::Kind::Invalid, bk = types::Kind::Invalid;
      bool Find(Frame& f, uint32_t counter) {
        return l.template Find<L>(f, sum.l_, counter) && r.template Find<R>(f, sum.r_, counter);
      }
      bool Turn(int64_t k, types::Kind kk) {
        return l.template Int<L>(k, kk, a, ak) && r.template Int<R>(k, kk, b, bk);
      }
      void Apply(Value& place) const { Sum::Apply(place, a, ak, b, bk); }
    } body{*this, {}, {}};
    return CountTurns(f, slot_, loop, flow, body);
  }

 private:
  // The sum stored, as Run makes it.
  [[gnu::always_inline]] static inline Flow Apply(Value& place, int64_t a, types::Kind ak,
                                                  int64_t b, types::Kind bk) {
    const auto x = static_cast<uint64_t>(a), y = static_cast<uint64_t>(b);
    const auto term = static_cast<int64_t>(Inner == token::Kind::PLUS    ? x + y
                                           : Inner == token::Kind::MINUS ? x - y
                                                                         : x * y);
    const int64_t s = place.int_value();
    const auto v = static_cast<int64_t>(static_cast<uint64_t>(s) + static_cast<uint64_t>(term));
    // Both results in the widest of the three signed kinds: that is the kind the two
    // operations give one after the other.
    const types::Kind sk = place.sub_kind();
    const uint8_t sd = Signed(sk), ad = Signed(ak), bd = Signed(bk);
    if ((sd | ad | bd) <= 3) [[likely]] {
      uint8_t widest = sd > ad ? sd : ad;
      widest = widest > bd ? widest : bd;
      if (Fit(widest, term, v)) [[likely]] {
        place.ReplaceInt(v, static_cast<types::Kind>(kFirstInt + widest));
        return Flow::kNormal;
      }
    }
    return SumSlow(place, a, ak, b, bk);
  }
  // The kinds each operation gives in turn, out of line.
  [[gnu::noinline]] static Flow SumSlow(Value& place, int64_t a, types::Kind ak, int64_t b,
                                        types::Kind bk) {
    types::Kind tk, k;
    int64_t t, w;
    Infix::IntOp(Inner, a, ak, b, bk, t, tk);
    Infix::IntOp(token::Kind::PLUS, place.int_value(), place.sub_kind(), t, tk, w, k);
    place.ReplaceInt(w, k);
    return Flow::kNormal;
  }

  uint32_t slot_;
  Leaf l_, r_;
  std::unique_ptr<const Stmt> next_;
};

// `$x = $x + y` and `$x = $x - y` with y a variable or an item read by its slots; the kind is
// the wider of the two while it holds the result, else as the operator makes it.
template <token::Kind Op, uint8_t Read>
class Interp::Lowered::UpdateVar::Add final : public Stmt, public Counted {
  static constexpr auto R = static_cast<Index::Operand::Kind>(Read);

 public:
  Add(uint32_t slot, const Index::Operand& operand, std::unique_ptr<const Stmt> next)
      : slot_(slot), r_(Leaf::Of(operand)), next_(std::move(next)) {}
  Flow Run(Frame& f) const override {
    Value* place;
    int64_t b;
    types::Kind bk;
    if (PlaceOf(f, slot_, place) && place->is(ValueKind::Int) && r_.template Int<R>(f, b, bk))
        [[likely]] {
      return Apply(*place, b, bk);
    }
    return next_->Run(f);
  }

  bool Counts(uint32_t counter, uint32_t limit) const override {
    return slot_ != counter && slot_ != limit && Fixed(r_, R, slot_, counter);
  }
  Ended Turns(Frame& f, const Loop& loop, Flow& flow) const override {
    struct Body {
      const Add& add;
      Held r;
      int64_t b = 0;
      types::Kind bk = types::Kind::Invalid;
      bool Find(Frame& f, uint32_t counter) { return r.template Find<R>(f, add.r_, counter); }
      bool Turn(int64_t k, types::Kind kk) { return r.template Int<R>(k, kk, b, bk); }
      void Apply(Value& place) const { Add::Apply(place, b, bk); }
    } body{*this, {}};
    return CountTurns(f, slot_, loop, flow, body);
  }

 private:
  // The sum stored, as Run makes it.
  [[gnu::always_inline]] static inline Flow Apply(Value& place, int64_t b, types::Kind bk) {
    {
      const int64_t a = place.int_value();
      const types::Kind ak = place.sub_kind();
      const auto x = static_cast<uint64_t>(a), y = static_cast<uint64_t>(b);
      const auto v = static_cast<int64_t>(Op == token::Kind::PLUS ? x + y : x - y);
      const uint8_t ad = Signed(ak), bd = Signed(bk);
      if ((ad | bd) <= 3) [[likely]] {
        const uint8_t wider = ad > bd ? ad : bd;
        if (Fit(wider, v, v)) [[likely]] {
          place.ReplaceInt(v, static_cast<types::Kind>(kFirstInt + wider));
          return Flow::kNormal;
        }
      }
      return Widen(place, v, ak, bk);
    }
  }

  uint32_t slot_;
  Leaf r_;
  std::unique_ptr<const Stmt> next_;
};

inline auto Interp::Lowered::UpdateVar::SumOf(uint32_t slot, const Infix* x,
                                              std::unique_ptr<const Stmt> update)
    -> std::unique_ptr<const Stmt> {
  const K l = x->LeftKind(), r = x->RightKind();
  const auto side = [](K k) { return k == K::kVar || k == K::kItem || k == K::kItemOfItem; };
  if (!side(l) || !(side(r) || r == K::kInt)) return update;
  return Index::Operand::WithKind(l, [&](auto lk) {
    return Index::Operand::WithKind(r, [&](auto rk) -> std::unique_ptr<const Stmt> {
      constexpr K kL = decltype(lk)::value, kR = decltype(rk)::value;
      constexpr auto B = [](K k) { return static_cast<uint8_t>(k); };
      if constexpr ((kL == K::kVar || kL == K::kItem || kL == K::kItemOfItem) &&
                    (kR == K::kVar || kR == K::kItem || kR == K::kItemOfItem || kR == K::kInt)) {
        switch (x->Operator()) {
          case token::Kind::PLUS:
            return std::make_unique<Sum<token::Kind::PLUS, B(kL), B(kR)>>(slot, x, std::move(update));
          case token::Kind::MINUS:
            return std::make_unique<Sum<token::Kind::MINUS, B(kL), B(kR)>>(slot, x, std::move(update));
          default:
            return std::make_unique<Sum<token::Kind::STAR, B(kL), B(kR)>>(slot, x, std::move(update));
        }
      } else {
        return std::move(update);
      }
    });
  });
}

inline auto Interp::Lowered::UpdateVar::Make(const ast::AssignStmt* node, token::Kind op,
                                             uint32_t slot, ExprPtr operand,
                                             std::unique_ptr<const Stmt> stmt)
    -> std::unique_ptr<const Stmt> {
  const Index::Operand read = Index::Operand::Of(operand.get());
  if (!read.peeks()) return stmt;
  auto update =
      Index::Operand::WithKind(read.kind, [&](auto k) -> std::unique_ptr<const Stmt> {
        constexpr auto kRead = static_cast<uint8_t>(decltype(k)::value);
        switch (op) {
          case token::Kind::PLUS:
            return std::make_unique<UpdateVarAs<token::Kind::PLUS, kRead>>(
                node, slot, std::move(operand), read, std::move(stmt));
          case token::Kind::MINUS:
            return std::make_unique<UpdateVarAs<token::Kind::MINUS, kRead>>(
                node, slot, std::move(operand), read, std::move(stmt));
          default:
            return std::make_unique<UpdateVarAs<token::Kind::STAR, kRead>>(
                node, slot, std::move(operand), read, std::move(stmt));
        }
      });
  if (read.kind == Index::Operand::Kind::kInt && read.int_kind == types::Kind::Int8) {
    if (op == token::Kind::PLUS) {
      return std::make_unique<Step>(slot, read.int_value, std::move(update));
    }
    if (op == token::Kind::MINUS) {
      return std::make_unique<Step>(slot, -read.int_value, std::move(update));
    }
  }
  const bool leaf = read.kind == Index::Operand::Kind::kVar ||
                    read.kind == Index::Operand::Kind::kItem ||
                    read.kind == Index::Operand::Kind::kItemOfItem;
  if (leaf && (op == token::Kind::PLUS || op == token::Kind::MINUS)) {
    return Index::Operand::WithKind(read.kind, [&](auto k) -> std::unique_ptr<const Stmt> {
      constexpr auto kRead = static_cast<uint8_t>(decltype(k)::value);
      if (op == token::Kind::PLUS) {
        return std::make_unique<Add<token::Kind::PLUS, kRead>>(slot, read, std::move(update));
      }
      return std::make_unique<Add<token::Kind::MINUS, kRead>>(slot, read, std::move(update));
    });
  }
  if (read.kind == Index::Operand::Kind::kArith && op == token::Kind::PLUS) {
    return SumOf(slot, static_cast<const Infix*>(read.node), std::move(update));
  }
  return update;
}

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
    if (general_->UpdateInPlace(f)) return Flow::kNormal;  // a number, not a text
    if (f.Has(slot_)) {
      Value& v = f.slots[slot_];
      if (v.is(ValueKind::Str) && v.sub_kind() == types::Kind::String) {
        if (const auto done = Append(f, v)) return *done;
      }
      return general_->Run(f);
    }
    const ast::Symbol name = static_cast<const ast::Variable*>(node_->target)->name;
    Binding* b = f.Lookup(slot_, name);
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

// `target = target + a + b + …` for a variable, a member or an index: the sum keeps the target's
// text apart and grows it where it is stored (TextSum).
class Interp::Lowered::AppendChain final : public Stmt {
 public:
  struct Step {
    const ast::InfixExpr* node;
    ExprPtr operand;
  };
  // For a variable target, `general` stores what cannot grow in place; for a member or an
  // index target, `x` (and `index`) evaluate its subject again, as the store would.
  AppendChain(const ast::AssignStmt* node, ExprPtr first, std::vector<Step> steps, uint32_t slot,
              std::unique_ptr<const AssignVar> general, ExprPtr x, ExprPtr index)
      : node_(node),
        first_(std::move(first)),
        steps_(std::move(steps)),
        slot_(slot),
        general_(std::move(general)),
        x_(std::move(x)),
        index_(std::move(index)) {
    if (general_ || steps_.size() != 1) return;
    xo_ = Index::Operand::Of(x_.get(), false);
    if (index_) ko_ = Index::Operand::Of(index_.get());
    so_ = Index::Operand::Of(steps_[0].operand.get());
    updates_ = xo_.peeks() && so_.peeks() && (!index_ || ko_.peeks());
  }
  Flow Run(Frame& f) const override {
    if (general_ && general_->UpdateInPlace(f)) return Flow::kNormal;  // a number, not a text
    if (updates_ && UpdatePlace(f)) return Flow::kNormal;
    Value first;
    if (!first_->Eval(f, first)) return Flow::kError;
    if (general_ && !first.is(ValueKind::Str) && !first.is(ValueKind::Raw)) return Sum(f, first);
    TextSum sum(std::move(first));
    for (const Step& step : steps_) {
      Value x;
      if (!step.operand->Eval(f, x) || !sum.Add(f.in, step.node, x)) return Flow::kError;
    }
    return Store(f, sum) ? Flow::kNormal : Flow::kError;
  }

 private:
  // A variable holding no text: each `+` in turn as the tree makes it, then a plain store.
  Flow Sum(Frame& f, Value& sum) const {
    for (const Step& step : steps_) {
      Value x, v;
      if (!step.operand->Eval(f, x)) return Flow::kError;
      if (sum.is(ValueKind::Int) && x.is(ValueKind::Int)) {
        IntArith<token::Kind::PLUS>(sum.int_value(), sum.sub_kind(), x.int_value(), x.sub_kind(),
                                    v);
      } else if (!f.in->InfixValues(step.node, sum, x, v)) {
        return Flow::kError;
      }
      sum = std::move(v);
    }
    return general_->Store(f, std::move(sum)) ? Flow::kNormal : Flow::kError;
  }

  // `x[k] = x[k] + operand` or `x.m = x.m + operand` on a list or an object, with operands that
  // run no code, the item stored and an integer, as is the operand: the sum replaces the item
  // where it is stored.
  // False when the general road must decide; nothing has run then.
  bool UpdatePlace(Frame& f) const {
    const Value* x = xo_.Stored(f);
    if (!x || (!x->AsArray() && !x->AsObject())) return false;  // instances keep their rules
    Value* place;
    if (index_) {
      Value tmp;
      const Value* key = ko_.Key(f, tmp);
      if (!key) return false;
      place = IndexPlace(*x, *key);
      if (!place || place != StoredItem(*x, *key)) return false;  // what the read gives
    } else {
      const ast::Symbol name = static_cast<const ast::MemberExpr*>(node_->target)->name;
      place = MemberPlace(*x, name);
      if (!place || place != StoredMember(*x, name)) return false;
    }
    int64_t b, v;
    types::Kind bk, k;
    if (!place->is(ValueKind::Int) || !so_.Int(f, b, bk)) return false;
    Infix::IntOp(token::Kind::PLUS, place->int_value(), place->sub_kind(), b, bk, v, k);
    place->SetInt(v, k);
    return true;
  }

  bool Store(Frame& f, TextSum& sum) const {
    if (general_) {
      if (f.Has(slot_)) {
        if (general_->KeepsText() && sum.AppendInPlace(&f.slots[slot_])) return true;
      } else {
        const ast::Symbol name = static_cast<const ast::Variable*>(node_->target)->name;
        Binding* b = f.Lookup(slot_, name);
        if (b && CanStoreTextInPlace(*b) && sum.AppendInPlace(&b->value)) return true;
      }
      return general_->Store(f, sum.Take());
    }
    Value x;
    if (!x_->Eval(f, x)) return false;
    if (!index_) {
      const ast::Symbol name = static_cast<const ast::MemberExpr*>(node_->target)->name;
      Value* place = sum.Growing() ? MemberPlace(x, name) : nullptr;
      if (place && sum.AppendInPlace(place)) return true;
      return f.in->SetMember(x, name, sum.Take(), node_->pos);
    }
    Value index;
    if (!index_->Eval(f, index)) return false;
    Value* place = sum.Growing() ? IndexPlace(x, index) : nullptr;
    if (place && sum.AppendInPlace(place)) return true;
    return f.in->SetIndex(x, index, sum.Take(), node_->pos);
  }

  const ast::AssignStmt* node_;
  ExprPtr first_;
  std::vector<Step> steps_;
  uint32_t slot_;
  std::unique_ptr<const AssignVar> general_;
  ExprPtr x_, index_;
  // A member or an index target: its subject, its key and the one operand, as Peek reads them.
  Index::Operand xo_, ko_, so_;
  bool updates_ = false;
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

}  // namespace tavik::interp
