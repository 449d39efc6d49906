#pragma once

// Statement nodes that steer: return, signals, if, while, switch, try, with and for.

#include "interp/lowered/assign.h"
#include "interp/lowered/exprs.h"
#include "interp/lowered/frame.h"

namespace tavik::interp {

using runtime::Binding;
using runtime::Value;

using runtime::ValueKind;

class Interp::Lowered::Return final : public Stmt {
 public:
  explicit Return(ExprPtr value) : value_(std::move(value)) {}
  Flow Run(Frame& f) const override {
    if (!value_) {
      *f.ret = Value::Null();
    } else if (!value_->Eval(f, *f.ret)) {
      return Flow::kError;
    }
    return Flow::kReturn;
  }

 private:
  ExprPtr value_;
};

// `return $x` of a frame variable.
class Interp::Lowered::ReturnVar final : public Stmt {
 public:
  ReturnVar(const ast::Variable* node, uint32_t slot) : node_(node), slot_(slot) {}
  Flow Run(Frame& f) const override {
    if (f.Has(slot_)) {
      *f.ret = f.slots[slot_];
      return Flow::kReturn;
    }
    return f.in->EvalVariable(node_, f.outer, *f.ret) ? Flow::kReturn : Flow::kError;
  }

 private:
  const ast::Variable* node_;
  uint32_t slot_;
};

class Interp::Lowered::ExprStmt final : public Stmt {
 public:
  explicit ExprStmt(ExprPtr x) : x_(std::move(x)) {}
  Flow Run(Frame& f) const override {
    Value ignored;
    return x_->Eval(f, ignored) ? Flow::kNormal : Flow::kError;
  }

 private:
  ExprPtr x_;
};

class Interp::Lowered::Signal final : public Stmt {
 public:
  explicit Signal(Flow flow) : flow_(flow) {}
  Flow Run(Frame&) const override { return flow_; }

 private:
  Flow flow_;
};

class Interp::Lowered::If final : public Stmt {
 public:
  struct Clause {
    ExprPtr cond;
    Block body;
  };
  If(std::vector<Clause> clauses, bool has_else, Block else_body)
      : clauses_(std::move(clauses)), has_else_(has_else), else_(std::move(else_body)) {}
  Flow Run(Frame& f) const override {
    for (const Clause& c : clauses_) {
      bool truth;
      if (!c.cond->Truth(f, truth)) return Flow::kError;
      if (truth) return c.body.Run(f);
    }
    if (has_else_) return else_.Run(f);
    return Flow::kNormal;
  }

 private:
  std::vector<Clause> clauses_;
  bool has_else_;
  Block else_;
};

// `if` with one clause and no `else`.
class Interp::Lowered::IfOnly final : public Stmt {
 public:
  IfOnly(ExprPtr cond, Block body) : cond_(std::move(cond)), body_(std::move(body)) {}
  Flow Run(Frame& f) const override {
    bool truth;
    if (!cond_->Truth(f, truth)) return Flow::kError;
    return truth ? body_.Run(f) : Flow::kNormal;
  }

 private:
  ExprPtr cond_;
  Block body_;
};

// `if $x op k ... end if` with one clause: the comparison in place while $x holds an integer.
template <token::Kind Op>
class Interp::Lowered::IfVarInt final : public Stmt {
 public:
  IfVarInt(ExprPtr cond, Block body, uint32_t slot, int64_t k)
      : cond_(std::move(cond)), body_(std::move(body)), slot_(slot), k_(k) {}
  Flow Run(Frame& f) const override {
    bool truth;
    if (f.Has(slot_) && f.slots[slot_].is(ValueKind::Int)) {
      truth = CompareInts(Op, f.slots[slot_].int_value(), k_);
    } else if (!cond_->Truth(f, truth)) {
      return Flow::kError;
    }
    return truth ? body_.Run(f) : Flow::kNormal;
  }

 private:
  ExprPtr cond_;
  Block body_;
  uint32_t slot_;
  int64_t k_;
};

class Interp::Lowered::While : public Stmt {
 public:
  While(const ast::WhileStmt* node, ExprPtr cond, Block body)
      : node_(node), cond_(std::move(cond)), body_(std::move(body)) {
    if (const auto* test = dynamic_cast<const Infix*>(cond_.get())) {
      test_ = test;
      test_fn_ = test->Test();
    }
    // A body that ends by stepping a counter runs that step inline.
    if (body_.n > 0) step_ = dynamic_cast<const UpdateVar::Step*>(body_.stmts[body_.n - 1].get());
    // One statement and the step of the counter the test compares: the statement may run the
    // turns itself.
    if (step_ && test_ && body_.n == 2) Count();
  }
  // A variable bound around the frame that a loop running nothing but its own code (PlainLoop)
  // keeps in its frame slot while it runs.
  struct Kept {
    uint32_t slot;
    ast::Symbol name;
  };
  static constexpr size_t kMaxKept = 16;
  // The loop, with its test decided inline where the condition compares two variables or a
  // variable and a constant.
  static std::unique_ptr<const Stmt> Make(const ast::WhileStmt* node, ExprPtr cond, Block body,
                                          std::vector<Kept> kept = {});

  Flow Run(Frame& f) const override {
    // A comparison of operands read in place is decided here, without the node's call.
    return Loop(f, [this, &f](bool& truth) { return test_fn_ && test_fn_(*test_, f, truth); });
  }

 protected:
  template <token::Kind Op, uint8_t LeftRead, uint8_t RightRead>
  class Tested;

  // The loop; `test` decides the condition without calls where it can, else the condition's
  // node does.
  template <class Test>
  [[gnu::always_inline]] inline Flow Loop(Frame& f, Test test) const {
    if (!kept_.empty() && f.where) return LoopKept(f, test);
    return LoopHere(f, test);
  }
  // The loop with the kept variables moved into the frame's slots and back: their bindings are
  // in the loop's own scope, take any value and cannot move while nothing else runs.
  template <class Test>
  [[gnu::noinline]] Flow LoopKept(Frame& f, Test test) const {
    Binding* held[kMaxKept];
    for (size_t i = 0; i < kept_.size(); ++i) {
      const Kept& k = kept_[i];
      held[i] = nullptr;
      if (f.Has(k.slot)) continue;
      Binding* b = f.Lookup(k.slot, k.name);
      if (!b || Var::Stable(f, k.slot) != b || b->constant ||
          b->type.kind != types::Kind::Any) {
        continue;
      }
      held[i] = b;
      f.slots[k.slot] = std::move(b->value);
      f.defined |= uint64_t{1} << k.slot;
    }
    const Flow flow = LoopHere(f, test);
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (!held[i]) continue;
      const uint32_t slot = kept_[i].slot;
      held[i]->value = std::move(f.slots[slot]);
      f.defined &= ~(uint64_t{1} << slot);
    }
    return flow;
  }
  template <class Test>
  [[gnu::always_inline]] inline Flow LoopHere(Frame& f, Test test) const {
    bool checked = false;  // the first turn's stop check was made by the counting statement
    if (counted_) {
      Flow flow;
      const Counted::Ended ended = counted_->Turns(f, count_, flow);
      if (ended == Counted::Ended::kLoopDone) return flow;
      checked = ended == Counted::Ended::kTurnLeftChecked;
    }
    // The body's statements, read once: the statements' calls could change anything the
    // compiler cannot see, so it would read them again on every turn.
    const std::unique_ptr<const Stmt>* stmts = body_.stmts.data();
    const UpdateVar::Step* step = step_;
    const uint32_t n = step ? body_.n - 1 : body_.n;
    const bool scoped = body_.scoped;
    for (;;) {
      if (!checked && f.in->Stopping(node_->pos)) return Flow::kError;
      checked = false;
      bool truth;
      if (!test(truth)) [[unlikely]] {
        if (!cond_->Truth(f, truth)) return Flow::kError;
      }
      if (!truth) return Flow::kNormal;
      // Each turn in a scope of its own, as Block::Run.
      const uint64_t before = f.defined;
      Flow flow = Flow::kNormal;
      if (n == 1) {  // most counting loops, once their step is taken out
        flow = stmts[0]->Run(f);
      } else {
        for (uint32_t i = 0; i < n; ++i) {
          flow = stmts[i]->Run(f);
          if (flow != Flow::kNormal) break;
        }
      }
      if (step && flow == Flow::kNormal && !step->Quick(f)) [[unlikely]] flow = step->Run(f);
      if (f.defined != before && scoped) Forget(f, before);
      switch (flow) {
        case Flow::kNormal:
        case Flow::kContinue:
          continue;
        case Flow::kBreak:
          return Flow::kNormal;
        default:
          return flow;
      }
    }
  }

  const ast::WhileStmt* node_;
  ExprPtr cond_;
  Block body_;
  const Infix* test_ = nullptr;
  Infix::TestFn test_fn_ = nullptr;
  const UpdateVar::Step* step_ = nullptr;  // the body's last statement, when it steps
  std::vector<Kept> kept_;
  const Counted* counted_ = nullptr;  // the body's first statement, when it runs the turns
  Counted::Loop count_;

 private:
  // Notes the body's first statement as the one to run the turns, when the test compares the
  // stepped counter with a variable or constant that it leaves alone.
  void Count() {
    using K = Index::Operand::Kind;
    const Index::Operand& l = test_->LeftOperand();
    const Index::Operand& r = test_->RightOperand();
    if (l.kind != K::kVar || l.slot != step_->slot()) return;
    if (r.kind == K::kVar) {
      if (r.slot == l.slot) return;
      count_.limit_slot = r.slot;
    } else if (r.kind == K::kInt) {
      count_.limit = r.int_value;
    } else {
      return;
    }
    const auto* counted = dynamic_cast<const Counted*>(body_.stmts[0].get());
    if (!counted || !counted->Counts(l.slot, count_.limit_slot)) return;
    count_.pos = &node_->pos;
    count_.step = step_;
    count_.counter = l.slot;
    count_.op = test_->Operator();
    counted_ = counted;
  }
};

// A while loop whose test compares variables and integer constants of the kinds L and R
// (passed as bytes: a class template outside its class cannot name them).
template <token::Kind Op, uint8_t LeftRead, uint8_t RightRead>
class Interp::Lowered::While::Tested final : public While {
  static constexpr auto L = static_cast<Index::Operand::Kind>(LeftRead);
  static constexpr auto R = static_cast<Index::Operand::Kind>(RightRead);

 public:
  using While::While;
  Flow Run(Frame& f) const override {
    return Loop(f, [this, &f](bool& truth) {
      return Infix::TestAs<Op, L, R, true>(*test_, f, truth);
    });
  }
};

inline auto Interp::Lowered::While::Make(const ast::WhileStmt* node, ExprPtr cond, Block body,
                                         std::vector<Kept> kept) -> std::unique_ptr<const Stmt> {
  using K = Index::Operand::Kind;
  if (kept.size() > kMaxKept) kept.clear();
  const auto with = [&](std::unique_ptr<While> w) -> std::unique_ptr<const Stmt> {
    w->kept_ = std::move(kept);
    return w;
  };
  const auto* test = dynamic_cast<const Infix*>(cond.get());
  if (!test || !test->Test()) {
    return with(std::make_unique<While>(node, std::move(cond), std::move(body)));
  }
  const K l = test->LeftKind(), r = test->RightKind();
  const bool plain = (l == K::kVar || l == K::kInt) && (r == K::kVar || r == K::kInt);
  if (!plain || (l == K::kInt && r == K::kInt)) {
    return with(std::make_unique<While>(node, std::move(cond), std::move(body)));
  }
  constexpr auto V = static_cast<uint8_t>(K::kVar), I = static_cast<uint8_t>(K::kInt);
  const auto make = [&]<token::Kind Op>() -> std::unique_ptr<const Stmt> {
    if (l == K::kVar && r == K::kVar) {
      return with(std::make_unique<Tested<Op, V, V>>(node, std::move(cond), std::move(body)));
    }
    if (l == K::kVar) {
      return with(std::make_unique<Tested<Op, V, I>>(node, std::move(cond), std::move(body)));
    }
    return with(std::make_unique<Tested<Op, I, V>>(node, std::move(cond), std::move(body)));
  };
  switch (static_cast<const ast::InfixExpr*>(node->cond)->op) {
    case token::Kind::LT:
      return make.template operator()<token::Kind::LT>();
    case token::Kind::GT:
      return make.template operator()<token::Kind::GT>();
    case token::Kind::LT_EQ:
      return make.template operator()<token::Kind::LT_EQ>();
    case token::Kind::GT_EQ:
      return make.template operator()<token::Kind::GT_EQ>();
    case token::Kind::EQ:
      return make.template operator()<token::Kind::EQ>();
    default:
      return make.template operator()<token::Kind::NOT_EQ>();
  }
}

// `switch`: the first case with a value equal to the subject runs, in a scope of its own.
class Interp::Lowered::Switch final : public Stmt {
 public:
  struct Case {
    const ast::SwitchCase* node;
    Exprs values;
    ExprPtr in;
    Block body;
  };
  Switch(ExprPtr subject, std::vector<Case> cases, bool has_default, Block default_body)
      : subject_(std::move(subject)),
        cases_(std::move(cases)),
        has_default_(has_default),
        default_(std::move(default_body)) {}
  Flow Run(Frame& f) const override {
    Value subject;
    if (!subject_->Eval(f, subject)) return Flow::kError;
    for (const Case& c : cases_) {
      bool matched = false;
      const bool ok = f.in->CaseMatches(
          *c.node, subject, [&](Value& list) { return c.in->Eval(f, list); },
          [&](size_t i, Value& v) { return c.values[i]->Eval(f, v); }, matched);
      if (!ok) return Flow::kError;
      if (matched) return c.body.Run(f);
    }
    if (has_default_) return default_.Run(f);
    return Flow::kNormal;
  }

 private:
  ExprPtr subject_;
  std::vector<Case> cases_;
  bool has_default_;
  Block default_;
};

// `try`/`catch`/`finally`: the catch runs on an error with the error bound in a scope of its
// own; the finally block runs whatever happened and its own signal or error replaces the
// outcome, as on the tree.
class Interp::Lowered::Try final : public Stmt {
 public:
  Try(const ast::TryStmt* node, Block body, Block catch_body, Block finally_body, uint32_t var)
      : node_(node),
        body_(std::move(body)),
        catch_(std::move(catch_body)),
        finally_(std::move(finally_body)),
        var_(var) {}
  Flow Run(Frame& f) const override {
    Interp* in = f.in;
    Flow flow = body_.Run(f);
    if (flow == Flow::kError && node_->has_catch && in->CanCatch(node_->pos)) {
      const base::Error caught = std::move(in->err_);
      flow = Catch(f, caught);
    }
    if (!node_->has_finally) return flow;
    // What the finally block runs may reuse the places of the return value and the error.
    Value returned = flow == Flow::kReturn ? std::move(*f.ret) : Value();
    base::Error failed = flow == Flow::kError ? std::move(in->err_) : base::Error();
    const Flow last = finally_.Run(f);
    if (last != Flow::kNormal) return last;
    *f.ret = std::move(returned);
    in->err_ = std::move(failed);
    return flow;
  }

 private:
  Flow Catch(Frame& f, const base::Error& caught) const {
    if (node_->catch_var.empty()) return CatchBody(f);
    const uint64_t before = f.defined;
    const bool had = f.Has(var_);
    Value saved;
    if (had) saved = std::move(f.slots[var_]);
    f.slots[var_] = f.in->ErrorValue(caught);
    f.defined |= uint64_t{1} << var_;
    const Flow flow = catch_.RunStmts(f);
    Forget(f, before);
    if (had) f.slots[var_] = std::move(saved);
    return flow;
  }
  Flow CatchBody(Frame& f) const {
    const uint64_t before = f.defined;
    const Flow flow = catch_.RunStmts(f);
    Forget(f, before);
    return flow;
  }
  const ast::TryStmt* node_;
  Block body_, catch_, finally_;
  uint32_t var_;
};

// `with x ... end with`: `.name` chains in the body start from x.
class Interp::Lowered::With final : public Stmt {
 public:
  With(ExprPtr subject, Block body) : subject_(std::move(subject)), body_(std::move(body)) {}
  Flow Run(Frame& f) const override {
    Value subject;
    if (!subject_->Eval(f, subject)) return Flow::kError;
    f.in->with_stack_.push_back(std::move(subject));
    const Flow flow = body_.Run(f);
    f.in->with_stack_.pop_back();
    return flow;
  }

 private:
  ExprPtr subject_;
  Block body_;
};

// `for $v in x` and `for $k, $v in x`: each turn binds the loop variables in a scope of its
// own, over any binding of those names, and the body runs in that scope.
class Interp::Lowered::For final : public Stmt {
 public:
  For(const ast::ForStmt* node, ExprPtr iterable, Block body, uint32_t var, uint32_t index)
      : node_(node),
        iterable_(std::move(iterable)),
        body_(std::move(body)),
        var_(var),
        index_(index) {}
  Flow Run(Frame& f) const override {
    Value iterable;
    if (!iterable_->Eval(f, iterable)) return Flow::kError;
    return f.in->ForEach(node_, iterable, [&](Value item, Value index, bool* stop) {
      return TurnOutcome(Turn(f, item, index), stop);
    });
  }

 private:
  Flow Turn(Frame& f, Value& item, Value& index) const {
    return ForTurn(f, node_, body_, var_, index_, item, index);
  }
  const ast::ForStmt* node_;
  ExprPtr iterable_;
  Block body_;
  uint32_t var_, index_;
};

}  // namespace tavik::interp
