// Lowered bodies: plain functions whose variables live in fixed slots of a frame on the native
// stack. Every node does what the tree evaluator does for its syntax, in the same order and
// with the same messages (most share the tree's code for evaluated operands); a function with
// any construct the lowering does not know stays on the tree.

#include "runtime/lowered.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/analysis.h"
#include "runtime/array.h"
#include "runtime/convert.h"
#include "runtime/instance.h"
#include "runtime/error.h"
#include "runtime/interp.h"
#include "runtime/interp_internal.h"
#include "runtime/object.h"
#include "runtime/ops.h"
#include "runtime/stack.h"

namespace tavik::runtime {

struct Interp::Lowered {
  // One call's variables: slot i holds a variable while bit i of `defined` is set. A variable
  // not defined here is looked up in `outer`, the scope the function was defined in. The frame
  // has no nested scopes: nothing in a lowered body can bind a name that is already bound, so a
  // block's scope is the set of slots it defined, dropped when it ends.
  //
  // A loop run from the tree has no slots: its variables live in the tree's scopes (`outer` is
  // the current one), a new name is defined there and a block that defines names gets a scope
  // of its own, exactly as on the tree.
  struct Frame {
    Interp* in;
    Env* outer;
    Value* slots;
    uint64_t defined;
    Value* ret;  // where `return` puts its value: the destination of the call
    bool in_scopes = false;
    const Value* self = nullptr;  // the receiver of a method called without a `self` scope
    // The hidden slots of declared names (their type and constancy), after the variables.
    Value* meta = nullptr;
    bool Has(uint32_t slot) const { return (defined >> slot) & 1; }
  };

  class Expr {
   public:
    virtual ~Expr() = default;
    virtual bool Eval(Frame& f, Value& out) const = 0;
    // The value's truth as a condition.
    virtual bool Truth(Frame& f, bool& truth) const {
      Value v;
      if (!Eval(f, v)) return false;
      truth = v.Truthy();
      return true;
    }
  };
  using ExprPtr = std::unique_ptr<const Expr>;
  using Exprs = std::vector<ExprPtr>;

  static bool EvalInto(Frame& f, const Exprs& args, ArgList& out) {
    for (const ExprPtr& a : args) {
      Value v;
      if (!a->Eval(f, v)) return false;
      out.Push(std::move(v));
    }
    return true;
  }

  class Stmt {
   public:
    virtual ~Stmt() = default;
    virtual Flow Run(Frame& f) const = 0;
  };

  // Drops the variables defined since `before`, as the end of their block's scope would.
  static void Forget(Frame& f, uint64_t before) {
    for (uint64_t added = f.defined & ~before; added; added &= added - 1) {
      f.slots[std::countr_zero(added)] = Value();
    }
    f.defined = before;
  }

  // A statement list; a block that defines names has a scope of its own.
  struct Block {
    std::vector<std::unique_ptr<const Stmt>> stmts;
    uint32_t n = 0;  // stmts.size(), kept where the loop reads it
    bool scoped = false;
    std::vector<ast::Symbol> names;  // the names its own assignments may define
    bool declares = false;           // it declares a variable, which always binds in its scope

    void Add(std::unique_ptr<const Stmt> s) {
      stmts.push_back(std::move(s));
      n = static_cast<uint32_t>(stmts.size());
    }

    [[gnu::always_inline]] inline Flow Run(Frame& f) const {
      if (!scoped) {
        if (n == 1) return stmts[0]->Run(f);  // most branch bodies
        return RunStmts(f);
      }
      if (f.in_scopes) [[unlikely]] return RunInScope(f);
      const uint64_t before = f.defined;
      const Flow flow = RunStmts(f);
      Forget(f, before);
      return flow;
    }
    // On the tree's scopes: a scope of its own only when some name the block may define is not
    // bound yet. Otherwise every assignment of the block finds its binding outside (bindings
    // outlive the block) and the block's scope would stay empty.
    [[gnu::noinline]] Flow RunInScope(Frame& f) const {
      bool bound = !declares;
      for (ast::Symbol name : names) {
        if (!f.outer->Lookup(name)) {
          bound = false;
          break;
        }
      }
      if (bound) return RunStmts(f);
      Env scope(f.outer, Env::OnStack{});
      Frame inner{f.in, &scope, nullptr, 0, f.ret, true, f.self};
      return RunStmts(inner);
    }
    [[gnu::always_inline]] inline Flow RunStmts(Frame& f) const {
      for (uint32_t i = 0; i < n; ++i) {
        const Flow flow = stmts[i]->Run(f);
        if (flow != Flow::kNormal) return flow;
      }
      return Flow::kNormal;
    }
  };

  // The outcome of a call from the outcome of its body; a `return` has already put its value
  // in `out`.
  static bool Outcome(Flow flow, Interp* in, const token::Position& pos, Value& out) {
    if (flow == Flow::kReturn) return true;
    if (flow == Flow::kNormal) {
      out = Value::Null();
      return true;
    }
    if (flow == Flow::kError) return false;
    return in->Fail(in->NormalizeSignal(flow, pos));
  }

  class Function final : public LoweredFunc {
   public:
    Block body;
    // The defined set of a frame that holds just the parameters.
    uint64_t param_mask = 0;
    uint32_t vars = 0;  // the variables' slots; the declared names' hidden ones follow
    uint64_t Params() const { return param_mask; }

    // Typed parameters, defaults and the return type; none for most functions.
    struct Param {
      types::Type type{types::Kind::Any, false};
      std::unique_ptr<const Expr> default_value;
    };
    const ast::FuncDecl* decl = nullptr;
    std::vector<Param> param_info;
    bool has_prologue = false;  // some parameter is typed or has a default
    std::optional<types::Type> return_type;

    // Binds the parameters `given` did not: defaults in order, each seeing the ones before;
    // then converts the typed ones. As a call on the tree does it.
    bool Prologue(Frame& f, size_t given, const token::Position& pos) const {
      for (size_t i = 0; i < params; ++i) {
        const Param& p = param_info[i];
        if (i >= given) {
          if (!p.default_value) {
            return f.in->Fail(Errorf(pos, "%s fonksiyonu icin $%s parametresi eksik",
                                     decl->name.text(), decl->params[i].name.text()));
          }
          if (!p.default_value->Eval(f, f.slots[i])) return false;
          f.defined |= uint64_t{1} << i;
        }
        if (p.type.kind != types::Kind::Any) {
          auto coerced = Coerce(f.slots[i], p.type, pos);
          if (!coerced.ok()) return f.in->Fail(coerced.error());
          f.slots[i] = std::move(*coerced);
        }
      }
      return true;
    }
    // Converts the returned value to the declared return type.
    bool Epilogue(Interp* in, Value& out) const {
      const ast::TypeRef* rt = decl->return_type;
      auto coerced = Coerce(out, *return_type, rt->pos);
      if (!coerced.ok()) {
        return in->Fail(Errorf(rt->pos, "%s fonksiyonunun donus degeri: %s", decl->name.text(),
                               coerced.error().Message()));
      }
      out = std::move(*coerced);
      return true;
    }
    // The defined set of a frame holding the first `given` parameters.
    uint64_t Given(size_t given) const {
      return given >= 64 ? ~uint64_t{0} : (uint64_t{1} << given) - 1;
    }
    // A whole call of the body on a frame whose first `given` parameters are bound.
    bool Call(Frame& f, size_t given, const token::Position& pos, Value& out) const {
      if ((has_prologue || given < params) && !Prologue(f, given, pos)) return false;
      const Flow flow = body.Run(f);
      if (flow != Flow::kReturn && !Outcome(flow, f.in, pos, out)) return false;
      return !return_type || Epilogue(f.in, out);
    }
  };


  // --- expressions ---------------------------------------------------------------------------

  // Literals without a counted payload: shared read-only by every thread.
  class Const final : public Expr {
   public:
    explicit Const(Value v) : v_(v) {}
    bool Eval(Frame&, Value& out) const override {
      out = v_;
      return true;
    }

   private:
    Value v_;
  };

  class Text final : public Expr {
   public:
    Text(std::string_view text, bool html) : text_(text), html_(html) {}
    bool Eval(Frame&, Value& out) const override {
      out = html_ ? Value::Raw(text_) : Value::Str(text_);
      return true;
    }

   private:
    std::string_view text_;
    bool html_;
  };

  class Var final : public Expr {
   public:
    Var(const ast::Variable* node, uint32_t slot) : node_(node), slot_(slot) {}
    bool Eval(Frame& f, Value& out) const override {
      if (f.Has(slot_)) {
        out = f.slots[slot_];
        return true;
      }
      return Outer(f, out);
    }

   private:
    [[gnu::noinline]] bool Outer(Frame& f, Value& out) const {
      if (const Binding* b = f.outer->Lookup(node_->name)) {
        out = b->value;
        return true;
      }
      return f.in->EvalVariable(node_, f.outer, out);  // the error
    }

    const ast::Variable* node_;
    uint32_t slot_;
  };

  class Name final : public Expr {
   public:
    explicit Name(const ast::Ident* node) : node_(node) {}
    bool Eval(Frame& f, Value& out) const override {
      return f.in->ResolveName(node_->name, node_->pos, out);
    }

   private:
    const ast::Ident* node_;
  };

  class Self final : public Expr {
   public:
    explicit Self(const ast::Expression* node) : node_(node) {}
    bool Eval(Frame& f, Value& out) const override {
      if (f.self) {
        out = *f.self;
        return true;
      }
      return f.in->SelfValue(f.outer, node_->pos, out);
    }

   private:
    const ast::Expression* node_;
  };

  // The subject of the innermost `with`.
  class WithSubject final : public Expr {
   public:
    explicit WithSubject(const ast::Expression* node) : node_(node) {}
    bool Eval(Frame& f, Value& out) const override {
      if (f.in->with_stack_.empty()) {
        return f.in->Fail(
            Errorf(node_->pos, "'with' blogu disinda nokta ile baslayan zincir kullanilamaz"));
      }
      out = f.in->with_stack_.back();
      return true;
    }

   private:
    const ast::Expression* node_;
  };

  class Template final : public Expr {
   public:
    Template(const ast::TemplateLit* node, Exprs parts) : node_(node), parts_(std::move(parts)) {}
    bool Eval(Frame& f, Value& out) const override {
      std::string html;
      for (size_t i = 0; i < parts_.size(); ++i) {
        const ast::Expression* part = node_->parts[i];
        if (part->kind == ast::ExprKind::HTMLLit) {
          html += static_cast<const ast::HTMLLit*>(part)->value;
          continue;
        }
        Value v;
        if (!parts_[i]->Eval(f, v)) return false;
        if (auto st = AppendHtmlPart(html, v, node_->pos); !st.ok()) return f.in->Fail(st.error());
        if (html.size() > kMaxTextBytes) return f.in->Fail(TextTooLarge(node_->pos));
      }
      out = Value::Raw(std::move(html));
      return true;
    }

   private:
    const ast::TemplateLit* node_;
    Exprs parts_;
  };

  class ArrayLit final : public Expr {
   public:
    explicit ArrayLit(Exprs elements) : elements_(std::move(elements)) {}
    bool Eval(Frame& f, Value& out) const override {
      std::vector<Value> items(elements_.size());
      for (size_t i = 0; i < items.size(); ++i) {
        if (!elements_[i]->Eval(f, items[i])) return false;
      }
      out = Value(NewArray(std::move(items)));
      return true;
    }

   private:
    Exprs elements_;
  };

  class ObjectLit final : public Expr {
   public:
    ObjectLit(const ast::ObjectLit* node, Exprs values) : node_(node), values_(std::move(values)) {}
    bool Eval(Frame& f, Value& out) const override {
      Ref<Object> o = NewObject();
      for (size_t i = 0; i < values_.size(); ++i) {
        Value v;
        if (!values_[i]->Eval(f, v)) return false;
        o->Set(node_->pairs[i].key.text(), std::move(v));
      }
      out = Value(std::move(o));
      return true;
    }

   private:
    const ast::ObjectLit* node_;
    Exprs values_;
  };

  class Member final : public Expr {
   public:
    Member(const ast::MemberExpr* node, ExprPtr x) : node_(node), x_(std::move(x)) {}
    bool Eval(Frame& f, Value& out) const override {
      Value x;
      if (!x_->Eval(f, x)) return false;
      return f.in->Member(x, node_->name, node_->pos, out);
    }

   private:
    const ast::MemberExpr* node_;
    ExprPtr x_;
  };

  class Index final : public Expr {
   public:
    Index(const ast::IndexExpr* node, ExprPtr x, ExprPtr index)
        : node_(node), x_(std::move(x)), index_(std::move(index)) {}
    bool Eval(Frame& f, Value& out) const override {
      Value x, index;
      if (!x_->Eval(f, x) || !index_->Eval(f, index)) return false;
      return f.in->Index(x, index, node_->pos, out);
    }

   private:
    const ast::IndexExpr* node_;
    ExprPtr x_, index_;
  };

  // One operand, finished by the tree's code for the evaluated value (`-x`, `not x`,
  // `x as T`).
  template <class Node, bool (Interp::*Finish)(const Node*, const Value&, Value&)>
  class Unary final : public Expr {
   public:
    Unary(const Node* node, ExprPtr x) : node_(node), x_(std::move(x)) {}
    bool Eval(Frame& f, Value& out) const override {
      Value v;
      if (!x_->Eval(f, v)) return false;
      return (f.in->*Finish)(node_, v, out);
    }

   private:
    const Node* node_;
    ExprPtr x_;
  };
  using Prefix = Unary<ast::PrefixExpr, &Interp::PrefixValue>;
  using Cast = Unary<ast::CastExpr, &Interp::CastValue>;

  class Infix : public Expr {
   public:
    Infix(const ast::InfixExpr* node, ExprPtr l, ExprPtr r)
        : node_(node), l_(std::move(l)), r_(std::move(r)) {}
    bool Eval(Frame& f, Value& out) const override {
      Value l;
      if (!l_->Eval(f, l)) return false;
      const token::Kind op = node_->op;
      if (op == token::Kind::AND || op == token::Kind::OR) {
        const bool left = l.Truthy();
        if (left == (op == token::Kind::OR)) {
          out = Value::Bool(left);
          return true;
        }
        Value r;
        if (!r_->Eval(f, r)) return false;
        out = Value::Bool(r.Truthy());
        return true;
      }
      Value r;
      if (!r_->Eval(f, r)) return false;
      return f.in->InfixValues(node_, l, r, out);
    }
    // A comparison decides without making a boolean value first.
    bool Truth(Frame& f, bool& truth) const override {
      if (!IsComparison(node_->op)) return Expr::Truth(f, truth);
      Value l, r;
      if (!l_->Eval(f, l) || !r_->Eval(f, r)) return false;
      if (l.is(ValueKind::Int) && r.is(ValueKind::Int)) {
        truth = CompareInts(node_->op, l.int_value(), r.int_value());
        return true;
      }
      Value v;
      if (!f.in->InfixValues(node_, l, r, v)) return false;
      truth = v.Truthy();
      return true;
    }

   protected:
    const ast::InfixExpr* node_;
    ExprPtr l_, r_;
  };

  // Integer arithmetic of one operator, chosen when lowering: + - * wrap, comparisons go
  // through doubles like every number.
  template <token::Kind Op>
  static void IntArith(int64_t a, types::Kind ak, int64_t b, types::Kind bk, Value& out) {
    const auto x = static_cast<uint64_t>(a);
    const auto y = static_cast<uint64_t>(b);
    const auto v = static_cast<int64_t>(Op == token::Kind::PLUS    ? x + y
                                        : Op == token::Kind::MINUS ? x - y
                                                                   : x * y);
    out.SetInt(v, WiderIntKindFast(ak, bk, v));
  }
  static constexpr bool IsArith(token::Kind op) {
    return op == token::Kind::PLUS || op == token::Kind::MINUS || op == token::Kind::STAR;
  }

  // `$variable op integer literal`, decided in place while the variable holds an integer.
  template <token::Kind Op>
  class VarInt final : public Infix {
   public:
    VarInt(const ast::InfixExpr* node, ExprPtr l, ExprPtr r, uint32_t slot)
        : Infix(node, std::move(l), std::move(r)),
          slot_(slot),
          k_(static_cast<const ast::IntLit*>(node->right)->value),
          k_kind_(types::SmallestIntKind(k_)) {}
    // The slow roads stay out of line, so that the fast ones need no frame of their own.
    bool Eval(Frame& f, Value& out) const override {
      if (f.Has(slot_)) {
        const Value& v = f.slots[slot_];
        if (v.is(ValueKind::Int)) {
          if constexpr (IsArith(Op)) {
            IntArith<Op>(v.int_value(), v.sub_kind(), k_, k_kind_, out);
          } else {
            out = Value::Bool(CompareInts(Op, v.int_value(), k_));
          }
          return true;
        }
      }
      return SlowEval(f, out);
    }
    bool Truth(Frame& f, bool& truth) const override {
      if constexpr (!IsArith(Op)) {
        if (f.Has(slot_) && f.slots[slot_].is(ValueKind::Int)) {
          truth = CompareInts(Op, f.slots[slot_].int_value(), k_);
          return true;
        }
      }
      return SlowTruth(f, truth);
    }

   private:
    // A variable of the enclosing scopes holding an integer is still decided in place.
    [[gnu::noinline]] bool SlowEval(Frame& f, Value& out) const {
      if (const Value* v = OuterInt(f)) {
        if constexpr (IsArith(Op)) {
          IntArith<Op>(v->int_value(), v->sub_kind(), k_, k_kind_, out);
        } else {
          out = Value::Bool(CompareInts(Op, v->int_value(), k_));
        }
        return true;
      }
      return Infix::Eval(f, out);
    }
    [[gnu::noinline]] bool SlowTruth(Frame& f, bool& truth) const {
      if constexpr (!IsArith(Op)) {
        if (const Value* v = OuterInt(f)) {
          truth = CompareInts(Op, v->int_value(), k_);
          return true;
        }
      }
      return Infix::Truth(f, truth);
    }
    const Value* OuterInt(Frame& f) const {
      if (f.Has(slot_)) return nullptr;
      const Binding* b = f.outer->Lookup(static_cast<const ast::Variable*>(node_->left)->name);
      return b && b->value.is(ValueKind::Int) ? &b->value : nullptr;
    }

    uint32_t slot_;
    int64_t k_;
    types::Kind k_kind_;
  };

  // `a op b` for an arithmetic operator or a comparison: two integers in place.
  template <token::Kind Op>
  class IntInfix final : public Infix {
   public:
    using Infix::Infix;
    bool Eval(Frame& f, Value& out) const override {
      Value l, r;
      if (!l_->Eval(f, l) || !r_->Eval(f, r)) return false;
      if (l.is(ValueKind::Int) && r.is(ValueKind::Int)) {
        if constexpr (IsArith(Op)) {
          IntArith<Op>(l.int_value(), l.sub_kind(), r.int_value(), r.sub_kind(), out);
        } else {
          out = Value::Bool(CompareInts(Op, l.int_value(), r.int_value()));
        }
        return true;
      }
      return f.in->InfixValues(node_, l, r, out);
    }
  };

  // The node of `op`'s own specialisation, or null for other operators.
  template <class Base, template <token::Kind> class Node, class... A>
  static std::unique_ptr<const Base> ForOp(token::Kind op, A&&... a) {
    switch (op) {
      case token::Kind::PLUS:
        return std::make_unique<Node<token::Kind::PLUS>>(std::forward<A>(a)...);
      case token::Kind::MINUS:
        return std::make_unique<Node<token::Kind::MINUS>>(std::forward<A>(a)...);
      case token::Kind::STAR:
        return std::make_unique<Node<token::Kind::STAR>>(std::forward<A>(a)...);
      case token::Kind::LT:
        return std::make_unique<Node<token::Kind::LT>>(std::forward<A>(a)...);
      case token::Kind::GT:
        return std::make_unique<Node<token::Kind::GT>>(std::forward<A>(a)...);
      case token::Kind::LT_EQ:
        return std::make_unique<Node<token::Kind::LT_EQ>>(std::forward<A>(a)...);
      case token::Kind::GT_EQ:
        return std::make_unique<Node<token::Kind::GT_EQ>>(std::forward<A>(a)...);
      case token::Kind::EQ:
        return std::make_unique<Node<token::Kind::EQ>>(std::forward<A>(a)...);
      case token::Kind::NOT_EQ:
        return std::make_unique<Node<token::Kind::NOT_EQ>>(std::forward<A>(a)...);
      default:
        return nullptr;
    }
  }

  // A call: the callee, then the arguments, then the call, as the tree makes it.
  class Call : public Expr {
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
      if (Func* fn = callee.AsFunc(); fn && fn->GetOwner() == in && fn->Lowered() &&
                                      fn->Lowered()->params == nargs_) {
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
      if (outer != f.in->globals_.get()) [[unlikely]] return CallHeld(f, lf, outer, out);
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
    [[gnu::noinline]] bool InvokeGrown(Frame& f, const Function& lf, Env* outer,
                                       Value& out) const {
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
      Frame callee{in, outer, slots, lf.Params(), &out, false, nullptr, slots + lf.vars};
      if (lf.has_prologue || lf.return_type) [[unlikely]] {
        return lf.Call(callee, nargs_, node_->pos, out);
      }
      const Flow flow = lf.body.Run(callee);
      if (flow == Flow::kReturn) [[likely]] return true;
      return Outcome(flow, in, node_->pos, out);
    }

    const ast::CallExpr* node_;
    ExprPtr callee_;
    Exprs args_;
    uint32_t nargs_;
  };

  // A call by bare name: a function of the file first, else the name's other meanings. The
  // usual case, a lowered function of this file, is taken in one step.
  class CallName final : public Call {
   public:
    CallName(const ast::CallExpr* node, Exprs args)
        : Call(node, nullptr, std::move(args)),
          name_(static_cast<const ast::Ident*>(node->callee)->name) {}
    bool Eval(Frame& f, Value& out) const override {
      if (const Value* v = f.in->funcs_.Find(name_)) {
        Func* fn = v->AsFunc();
        if (fn && fn->GetOwner() == f.in && fn->Lowered() &&
            fn->Lowered()->params == nargs_) [[likely]] {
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

  class MethodCall final : public Expr {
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
      Frame callee{in,           cls->Scope(), slots.at(0), lf.Params(),
                   &out,         false,        &self,       slots.at(lf.vars)};
      return lf.Call(callee, args_.size(), node_->pos, out);
    }

    const ast::CallExpr* node_;
    ExprPtr self_;
    Exprs args_;
  };

  class New final : public Expr {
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

  // --- statements ----------------------------------------------------------------------------

  class Return final : public Stmt {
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
  class ReturnVar final : public Stmt {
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

  class ExprStmt final : public Stmt {
   public:
    explicit ExprStmt(ExprPtr x) : x_(std::move(x)) {}
    Flow Run(Frame& f) const override {
      Value ignored;
      return x_->Eval(f, ignored) ? Flow::kNormal : Flow::kError;
    }

   private:
    ExprPtr x_;
  };

  class Signal final : public Stmt {
   public:
    explicit Signal(Flow flow) : flow_(flow) {}
    Flow Run(Frame&) const override { return flow_; }

   private:
    Flow flow_;
  };

  class If final : public Stmt {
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
  class IfOnly final : public Stmt {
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
  class IfVarInt final : public Stmt {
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

  class While final : public Stmt {
   public:
    While(const ast::WhileStmt* node, ExprPtr cond, Block body)
        : node_(node), cond_(std::move(cond)), body_(std::move(body)) {}
    Flow Run(Frame& f) const override {
      for (;;) {
        if (f.in->Stopping(node_->pos)) return Flow::kError;
        bool truth;
        if (!cond_->Truth(f, truth)) return Flow::kError;
        if (!truth) return Flow::kNormal;
        switch (const Flow flow = body_.Run(f)) {  // each turn in a scope of its own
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

   private:
    const ast::WhileStmt* node_;
    ExprPtr cond_;
    Block body_;
  };

  // `switch`: the first case with a value equal to the subject runs, in a scope of its own.
  class Switch final : public Stmt {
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
  class Try final : public Stmt {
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
        flow = f.in_scopes ? CatchInScope(f, caught) : Catch(f, caught);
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
    Flow CatchInScope(Frame& f, const base::Error& caught) const {
      Env scope(f.outer, Env::OnStack{});
      if (!node_->catch_var.empty()) {
        scope.Define(node_->catch_var, Binding{f.in->ErrorValue(caught)});
      }
      Frame inner{f.in, &scope, nullptr, 0, f.ret, true, f.self};
      return catch_.RunStmts(inner);
    }

    const ast::TryStmt* node_;
    Block body_, catch_, finally_;
    uint32_t var_;
  };

  // `with x ... end with`: `.name` chains in the body start from x.
  class With final : public Stmt {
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
  class For final : public Stmt {
   public:
    For(const ast::ForStmt* node, ExprPtr iterable, Block body, uint32_t var, uint32_t index)
        : node_(node), iterable_(std::move(iterable)), body_(std::move(body)), var_(var),
          index_(index) {}
    Flow Run(Frame& f) const override {
      Value iterable;
      if (!iterable_->Eval(f, iterable)) return Flow::kError;
      return f.in->ForEach(node_, iterable, [&](Value item, Value index, bool* stop) {
        return TurnOutcome(f.in_scopes ? TurnInScope(f, item, index) : Turn(f, item, index),
                           stop);
      });
    }

   private:
    Flow Turn(Frame& f, Value& item, Value& index) const {
      const bool has_index = !node_->index_var.empty();
      const bool has_var = !node_->var.empty();
      const uint64_t before = f.defined;
      // The bindings the loop variables shadow come back after the turn.
      const bool had_index = has_index && f.Has(index_);
      const bool had_var = has_var && f.Has(var_);
      Value saved_index, saved_var;
      if (had_index) saved_index = std::move(f.slots[index_]);
      if (had_var) saved_var = std::move(f.slots[var_]);
      if (has_index) {
        f.slots[index_] = std::move(index);
        f.defined |= uint64_t{1} << index_;
      }
      if (has_var) {
        f.slots[var_] = std::move(item);
        f.defined |= uint64_t{1} << var_;
      }
      const Flow flow = body_.RunStmts(f);
      Forget(f, before);
      if (had_var) f.slots[var_] = std::move(saved_var);
      if (had_index) f.slots[index_] = std::move(saved_index);
      return flow;
    }
    Flow TurnInScope(Frame& f, Value& item, Value& index) const {
      if (node_->var.empty() && node_->index_var.empty() && !body_.scoped) {
        return body_.RunStmts(f);  // nothing would ever be bound in the turn's scope
      }
      Env scope(f.outer, Env::OnStack{});
      if (!node_->index_var.empty()) scope.Define(node_->index_var, Binding{std::move(index)});
      if (!node_->var.empty()) scope.Define(node_->var, Binding{std::move(item)});
      Frame inner{f.in, &scope, nullptr, 0, f.ret, true, f.self};
      return body_.RunStmts(inner);
    }

    const ast::ForStmt* node_;
    ExprPtr iterable_;
    Block body_;
    uint32_t var_, index_;
  };

  // The type and constancy of a declared name's binding, kept in its hidden slot: absent for a
  // binding made by an assignment.
  static Value MetaOf(types::Type type, bool constant) {
    return Value::Int(static_cast<int64_t>(type.kind) | (int64_t{type.nullable} << 8) |
                          (int64_t{constant} << 9),
                      types::Kind::Int64);
  }
  static Binding BindingOf(const Value& meta) {
    Binding b;
    if (meta.is(ValueKind::Int)) {
      const int64_t m = meta.int_value();
      b.type = types::Type{static_cast<types::Kind>(m & 0xff), ((m >> 8) & 1) != 0};
      b.constant = ((m >> 9) & 1) != 0;
    }
    return b;
  }

  // `$x as T = value`, `$x *= value`: binds in the current scope with its type and constancy,
  // replacing a binding of the same scope, as on the tree.
  class Declare final : public Stmt {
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
  class AssignDeclared final : public Stmt {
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
        return f.in->AssignBinding(b, name, std::move(v), node_->pos) ? Flow::kNormal
                                                                       : Flow::kError;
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
  class AssignVar final : public Stmt {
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
  class AppendVar final : public Stmt {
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
      return f.in->AssignBinding(b, name, std::move(v), node_->pos) ? Flow::kNormal
                                                                     : Flow::kError;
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

  class AssignMember final : public Stmt {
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

  class AssignIndex final : public Stmt {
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

  // The slots of one lowered call, taken from the top of the interpreter's slot stack and
  // emptied when the call ends. Slots above the top are always empty, so taking costs nothing.
  class SlotFrame {
   public:
    SlotFrame(Interp* in, uint32_t n) : stack_(in->slot_stack_), top_(stack_.top), n_(n) {
      if (static_cast<size_t>(stack_.end - top_) < n) [[unlikely]] {
        grown_ = true;
        end_ = stack_.end;
        next_ = stack_.next;
        stack_.Grow(n);
      }
      base_ = stack_.top;
      stack_.top = base_ + n;
    }
    ~SlotFrame() {
      for (uint32_t i = 0; i < n_; ++i) base_[i] = Value();
      if (grown_) [[unlikely]] {
        if (end_ == nullptr) {  // the stack's first chunk stays, empty, for the next calls
          stack_.top = base_;
          return;
        }
        stack_.end = end_;
        stack_.next = next_;
      }
      stack_.top = top_;
    }
    SlotFrame(const SlotFrame&) = delete;
    SlotFrame& operator=(const SlotFrame&) = delete;
    Value* at(size_t i) const { return base_ + i; }

   private:
    SlotStack& stack_;
    Value* top_;
    uint32_t n_;
    bool grown_ = false;
    Value* base_;
    Value* end_;    // only when grown
    size_t next_;  // only when grown
  };

  // --- lowering ------------------------------------------------------------------------------

  class Builder {
   public:
    Builder(const ast::FuncDecl* decl, const uint8_t* flags) : decl_(decl), flags_(flags) {}

    // One statement, to run in the tree's scopes.
    std::unique_ptr<LoweredFunc> BuildStatement(const ast::Statement* s) {
      auto fn = std::make_unique<Function>();
      auto lowered = Statement(s);
      if (!lowered || !ok_) return nullptr;
      fn->body.Add(std::move(lowered));
      return fn;
    }

    std::unique_ptr<LoweredFunc> Build() {
      auto fn = std::make_unique<Function>();
      fn->decl = decl_;
      for (const ast::Param& p : decl_->params) {
        if (slots_.contains(p.name)) return nullptr;  // a repeated name binds one variable
        SlotOf(p.name);
        Function::Param info;
        if (p.type) {
          if (!IsSourceType(p.type)) return nullptr;  // the tree reports it at each call
          info.type = types::Type{p.type->type.kind, p.type->nullable};
          typed_.insert(p.name);
          fn->has_prologue = true;
        }
        if (p.default_value) {
          info.default_value = Expression(p.default_value);
          fn->has_prologue = true;
        }
        fn->param_info.push_back(std::move(info));
      }
      if (const ast::TypeRef* rt = decl_->return_type) {
        if (!IsSourceType(rt)) return nullptr;
        fn->return_type = types::Type{rt->type.kind, rt->nullable};
      }
      CollectDeclared(decl_->body);
      fn->body.stmts.reserve(decl_->body.size());
      for (const ast::Statement* s : decl_->body) {
        auto lowered = Statement(s);
        if (!lowered) return nullptr;
        fn->body.Add(std::move(lowered));
      }
      if (!ok_ || slots_.size() > kMaxLoweredSlots) return nullptr;
      if (!declared_.empty() && !DeclarationsStayInTheirBlocks()) return nullptr;
      fn->params = static_cast<uint32_t>(decl_->params.size());
      fn->param_mask = fn->params >= 64 ? ~uint64_t{0} : (uint64_t{1} << fn->params) - 1;
      fn->vars = static_cast<uint32_t>(slots_.size());
      fn->slots = static_cast<uint32_t>(slots_.size() + meta_.size());
      return fn;
    }

   private:
    uint32_t SlotOf(ast::Symbol name) {
      auto [it, added] = slots_.try_emplace(name, static_cast<uint32_t>(slots_.size()));
      return it->second;
    }

    ExprPtr Fail() {
      ok_ = false;
      return nullptr;
    }

    Block LowerBlock(ast::List<const ast::Statement*> body) {
      Block block;
      block.scoped = !body.empty() && (flags_[body[0]->id] & ProgramInfo::kBlockDefines);
      parent_.push_back(current_);
      const int saved = current_;
      current_ = static_cast<int>(parent_.size()) - 1;
      for (const ast::Statement* s : body) {
        auto lowered = Statement(s);
        if (!lowered) {
          ok_ = false;
          break;
        }
        block.Add(std::move(lowered));
        if (const auto* a = s->As<ast::AssignStmt>()) {
          if (const auto* v = a->target->As<ast::Variable>()) block.names.push_back(v->name);
        }
        block.declares |= s->kind == ast::StmtKind::VarDecl;
      }
      current_ = saved;
      return block;
    }

    // A declaration binds in its own block's scope even when an outer block of the frame has
    // bound the name, and frames have no such shadowing: a declared name must not be defined in
    // any block around its declaration, nor be a parameter or a loop or catch variable.
    bool DeclarationsStayInTheirBlocks() const {
      for (const auto* defined : {&defs_, &decls_}) {
        for (const auto& [name, block] : *defined) {
          if (!declared_.contains(name)) continue;
          for (const auto& [decl_name, decl_block] : decls_) {
            if (decl_name != name) continue;
            for (int b = parent_[decl_block]; b >= 0; b = parent_[b]) {
              if (b == block) return false;
            }
          }
        }
      }
      for (const ast::Param& p : decl_->params) {
        if (declared_.contains(p.name)) return false;
      }
      for (ast::Symbol name : turn_names_) {
        if (declared_.contains(name)) return false;
      }
      return true;
    }

    // The names declared anywhere in `body`, found before lowering so that every assignment to
    // them is lowered with their checks.
    void CollectDeclared(ast::List<const ast::Statement*> body) {
      for (const ast::Statement* s : body) {
        using K = ast::StmtKind;
        switch (s->kind) {
          case K::VarDecl:
            declared_.insert(static_cast<const ast::VarDecl*>(s)->name);
            break;
          case K::If: {
            const auto* x = static_cast<const ast::IfStmt*>(s);
            for (const ast::IfClause& c : x->clauses) CollectDeclared(c.body);
            CollectDeclared(x->else_body);
            break;
          }
          case K::For:
            CollectDeclared(static_cast<const ast::ForStmt*>(s)->body);
            break;
          case K::While:
            CollectDeclared(static_cast<const ast::WhileStmt*>(s)->body);
            break;
          case K::With:
            CollectDeclared(static_cast<const ast::WithStmt*>(s)->body);
            break;
          case K::Switch: {
            const auto* x = static_cast<const ast::SwitchStmt*>(s);
            for (const ast::SwitchCase& c : x->cases) CollectDeclared(c.body);
            CollectDeclared(x->default_body);
            break;
          }
          case K::Try: {
            const auto* x = static_cast<const ast::TryStmt*>(s);
            CollectDeclared(x->body);
            CollectDeclared(x->catch_body);
            CollectDeclared(x->finally_body);
            break;
          }
          default:
            break;
        }
      }
    }

    // The hidden slot holding the type and constancy of a declared name's binding.
    uint32_t MetaOf(ast::Symbol name) {
      auto [it, added] = meta_.try_emplace(name, static_cast<uint32_t>(meta_.size()));
      return it->second;
    }

    Exprs List(ast::List<const ast::Expression*> list) {
      Exprs out;
      out.reserve(list.size());
      for (const ast::Expression* e : list) out.push_back(Expression(e));
      return out;
    }

    std::unique_ptr<const Stmt> Statement(const ast::Statement* s) {
      using K = ast::StmtKind;
      switch (s->kind) {
        case K::Return: {
          const auto* r = static_cast<const ast::ReturnStmt*>(s);
          if (r->value && r->value->kind == ast::ExprKind::Variable) {
            const auto* v = static_cast<const ast::Variable*>(r->value);
            return std::make_unique<ReturnVar>(v, SlotOf(v->name));
          }
          return std::make_unique<Return>(r->value ? Expression(r->value) : nullptr);
        }
        case K::Expression:
          return std::make_unique<ExprStmt>(
              Expression(static_cast<const ast::ExpressionStmt*>(s)->x));
        case K::Break:
          return std::make_unique<Signal>(Flow::kBreak);
        case K::Continue:
          return std::make_unique<Signal>(Flow::kContinue);
        case K::If: {
          const auto* x = static_cast<const ast::IfStmt*>(s);
          if (x->clauses.size() == 1 && !x->has_else) {
            const ast::IfClause& c = x->clauses[0];
            const auto* cmp = c.cond->As<ast::InfixExpr>();
            if (cmp && IsComparison(cmp->op) && cmp->left->kind == ast::ExprKind::Variable &&
                cmp->right->kind == ast::ExprKind::IntLit) {
              const uint32_t slot = SlotOf(static_cast<const ast::Variable*>(cmp->left)->name);
              const int64_t k = static_cast<const ast::IntLit*>(cmp->right)->value;
              return ForOp<Stmt, IfVarInt>(cmp->op, Expression(c.cond), LowerBlock(c.body), slot,
                                           k);
            }
            return std::make_unique<IfOnly>(Expression(c.cond), LowerBlock(c.body));
          }
          std::vector<If::Clause> clauses;
          for (const ast::IfClause& c : x->clauses) {
            clauses.push_back(If::Clause{Expression(c.cond), LowerBlock(c.body)});
          }
          return std::make_unique<If>(std::move(clauses), x->has_else, LowerBlock(x->else_body));
        }
        case K::While: {
          const auto* x = static_cast<const ast::WhileStmt*>(s);
          return std::make_unique<While>(x, Expression(x->cond), LowerBlock(x->body));
        }
        case K::Assign:
          return Assignment(static_cast<const ast::AssignStmt*>(s));
        case K::VarDecl: {
          const auto* x = static_cast<const ast::VarDecl*>(s);
          if (x->type && !IsSourceType(x->type)) return nullptr;  // the tree reports it
          decls_.emplace_back(x->name, current_);
          declared_.insert(x->name);
          return std::make_unique<Declare>(x, Expression(x->value), SlotOf(x->name),
                                           MetaOf(x->name));
        }
        case K::Switch: {
          const auto* x = static_cast<const ast::SwitchStmt*>(s);
          std::vector<Switch::Case> cases;
          for (const ast::SwitchCase& c : x->cases) {
            cases.push_back(Switch::Case{&c, List(c.values), c.in ? Expression(c.in) : nullptr,
                                         LowerBlock(c.body)});
          }
          return std::make_unique<Switch>(Expression(x->subject), std::move(cases),
                                          x->has_default, LowerBlock(x->default_body));
        }
        case K::Try: {
          const auto* x = static_cast<const ast::TryStmt*>(s);
          if (typed_.contains(x->catch_var)) return nullptr;  // as for loop variables
          turn_names_.push_back(x->catch_var);
          const uint32_t var = x->catch_var.empty() ? 0 : SlotOf(x->catch_var);
          return std::make_unique<Try>(x, LowerBlock(x->body), LowerBlock(x->catch_body),
                                       LowerBlock(x->finally_body), var);
        }
        case K::With: {
          const auto* x = static_cast<const ast::WithStmt*>(s);
          return std::make_unique<With>(Expression(x->subject), LowerBlock(x->body));
        }
        case K::For: {
          const auto* x = static_cast<const ast::ForStmt*>(s);
          // A loop variable over a typed parameter would bind an untyped name in its slot.
          if (typed_.contains(x->var) || typed_.contains(x->index_var)) return nullptr;
          turn_names_.push_back(x->var);
          turn_names_.push_back(x->index_var);
          const uint32_t var = x->var.empty() ? 0 : SlotOf(x->var);
          const uint32_t index = x->index_var.empty() ? 0 : SlotOf(x->index_var);
          return std::make_unique<For>(x, Expression(x->iterable), LowerBlock(x->body), var,
                                       index);
        }
        default:
          return nullptr;
      }
    }

    std::unique_ptr<const Stmt> Assignment(const ast::AssignStmt* s) {
      switch (s->target->kind) {
        case ast::ExprKind::Variable: {
          const ast::Symbol name = static_cast<const ast::Variable*>(s->target)->name;
          const uint32_t slot = SlotOf(name);
          defs_.emplace_back(name, current_);
          if (declared_.contains(name)) {
            return std::make_unique<AssignDeclared>(s, slot, MetaOf(name), Expression(s->value));
          }
          types::Type type{types::Kind::Any, false};
          if (typed_.contains(name)) type = TypeOfParam(name);
          auto general = std::make_unique<const AssignVar>(s, slot, Expression(s->value), type);
          const auto* plus = s->value->As<ast::InfixExpr>();
          if (plus && plus->op == token::Kind::PLUS &&
              (type.kind == types::Kind::Any || type.kind == types::Kind::String)) {
            const auto* left = plus->left->As<ast::Variable>();
            if (left && left->name == name && IsPlainOperand(plus->right)) {
              return std::make_unique<AppendVar>(s, slot, Expression(plus->right),
                                                 std::move(general));
            }
          }
          return general;
        }
        case ast::ExprKind::Member: {
          const auto* m = static_cast<const ast::MemberExpr*>(s->target);
          return std::make_unique<AssignMember>(s, Expression(m->x), Expression(s->value));
        }
        case ast::ExprKind::Index: {
          const auto* ix = static_cast<const ast::IndexExpr*>(s->target);
          return std::make_unique<AssignIndex>(s, Expression(ix->x), Expression(ix->index),
                                               Expression(s->value));
        }
        default:
          return nullptr;
      }
    }

    ExprPtr Expression(const ast::Expression* e) {
      using K = ast::ExprKind;
      switch (e->kind) {
        case K::IntLit: {
          const int64_t v = static_cast<const ast::IntLit*>(e)->value;
          return std::make_unique<Const>(Value::Int(v, types::SmallestIntKind(v)));
        }
        case K::FloatLit:
          return std::make_unique<Const>(Value::Float(static_cast<const ast::FloatLit*>(e)->value));
        case K::BoolLit:
          return std::make_unique<Const>(Value::Bool(static_cast<const ast::BoolLit*>(e)->value));
        case K::NullLit:
          return std::make_unique<Const>(Value::Null());
        case K::StringLit:
          return std::make_unique<Text>(static_cast<const ast::StringLit*>(e)->value, false);
        case K::HTMLLit:
          return std::make_unique<Text>(static_cast<const ast::HTMLLit*>(e)->value, true);
        case K::TemplateLit: {
          const auto* t = static_cast<const ast::TemplateLit*>(e);
          Exprs parts;
          for (const ast::Expression* p : t->parts) {
            parts.push_back(p->kind == K::HTMLLit ? nullptr : Expression(p));
          }
          return std::make_unique<Template>(t, std::move(parts));
        }
        case K::ArrayLit:
          return std::make_unique<ArrayLit>(List(static_cast<const ast::ArrayLit*>(e)->elements));
        case K::ObjectLit: {
          const auto* o = static_cast<const ast::ObjectLit*>(e);
          Exprs values;
          for (const ast::ObjectPair& p : o->pairs) values.push_back(Expression(p.value));
          return std::make_unique<ObjectLit>(o, std::move(values));
        }
        case K::Variable: {
          const auto* v = static_cast<const ast::Variable*>(e);
          return std::make_unique<Var>(v, SlotOf(v->name));
        }
        case K::Ident:
          return std::make_unique<Name>(static_cast<const ast::Ident*>(e));
        case K::Self:
          return std::make_unique<Self>(e);
        case K::Member: {
          const auto* m = static_cast<const ast::MemberExpr*>(e);
          return std::make_unique<Member>(m, Expression(m->x));
        }
        case K::Index: {
          const auto* ix = static_cast<const ast::IndexExpr*>(e);
          return std::make_unique<Index>(ix, Expression(ix->x), Expression(ix->index));
        }
        case K::Prefix: {
          const auto* p = static_cast<const ast::PrefixExpr*>(e);
          return std::make_unique<Prefix>(p, Expression(p->right));
        }
        case K::Cast: {
          const auto* c = static_cast<const ast::CastExpr*>(e);
          return std::make_unique<Cast>(c, Expression(c->x));
        }
        case K::Infix: {
          const auto* x = static_cast<const ast::InfixExpr*>(e);
          ExprPtr l = Expression(x->left);
          ExprPtr r = Expression(x->right);
          if (!IsArith(x->op) && !IsComparison(x->op)) {
            return std::make_unique<Infix>(x, std::move(l), std::move(r));
          }
          if (x->left->kind == K::Variable && x->right->kind == K::IntLit) {
            const uint32_t slot = SlotOf(static_cast<const ast::Variable*>(x->left)->name);
            return ForOp<Expr, VarInt>(x->op, x, std::move(l), std::move(r), slot);
          }
          return ForOp<Expr, IntInfix>(x->op, x, std::move(l), std::move(r));
        }
        case K::Call: {
          const auto* c = static_cast<const ast::CallExpr*>(e);
          if (c->callee->kind == K::Member) {
            const auto* m = static_cast<const ast::MemberExpr*>(c->callee);
            ExprPtr self = Expression(m->x);
            return std::make_unique<MethodCall>(c, std::move(self), List(c->args));
          }
          if (c->callee->kind == K::Ident) return std::make_unique<CallName>(c, List(c->args));
          ExprPtr callee = Expression(c->callee);
          return std::make_unique<Call>(c, std::move(callee), List(c->args));
        }
        case K::New: {
          const auto* n = static_cast<const ast::NewExpr*>(e);
          return std::make_unique<New>(n, List(n->args));
        }
        case K::WithSubject:
          return std::make_unique<WithSubject>(e);
        default:  // function literals
          return Fail();
      }
    }

    types::Type TypeOfParam(ast::Symbol name) const {
      for (const ast::Param& p : decl_->params) {
        if (p.name == name) return types::Type{p.type->type.kind, p.type->nullable};
      }
      return types::Type{types::Kind::Any, false};
    }

    const ast::FuncDecl* decl_;
    const uint8_t* flags_;
    std::unordered_map<ast::Symbol, uint32_t, ast::SymbolHash> slots_;
    // Declarations: the declared names, their hidden slots (numbered after the variables'),
    // where names are defined and declared (by block), the blocks' parents, and the loop and
    // catch variables.
    std::unordered_set<ast::Symbol, ast::SymbolHash> declared_;
    std::unordered_map<ast::Symbol, uint32_t, ast::SymbolHash> meta_;
    std::vector<std::pair<ast::Symbol, int>> defs_, decls_;
    std::vector<int> parent_{-1};  // block 0 is the function body
    int current_ = 0;
    std::vector<ast::Symbol> turn_names_;
    std::unordered_set<ast::Symbol, ast::SymbolHash> typed_;  // typed parameters
    bool ok_ = true;
  };
};

std::unique_ptr<LoweredFunc> LowerFunction(const ast::FuncDecl* decl, const uint8_t* flags) {
  return Interp::Lowered::Builder(decl, flags).Build();
}

std::unique_ptr<LoweredFunc> LowerStatement(const ast::Statement* s, const uint8_t* flags) {
  return Interp::Lowered::Builder(nullptr, flags).BuildStatement(s);
}

Flow Interp::RunLoweredStatement(const LoweredFunc& lf, Env* env) {
  Lowered::Frame f{this, env, nullptr, 0, &ret_, true};
  return static_cast<const Lowered::Function&>(lf).body.RunStmts(f);
}

bool Interp::RunLowered(const LoweredFunc& lf, Env* outer, Value* slots, size_t given,
                        const token::Position& pos, Value& out) {
  const auto& fn = static_cast<const Lowered::Function&>(lf);
  Lowered::Frame f{this, outer, slots, fn.Given(given), &out, false, nullptr, slots + fn.vars};
  return fn.Call(f, given, pos, out);
}

bool Interp::CallLoweredFromTree(const ast::CallExpr* e, Func* fn, Env* env, Value& out) {
  const LoweredFunc& lf = *fn->Lowered();
  Lowered::SlotFrame slots(this, lf.slots);
  for (uint32_t i = 0; i < lf.params; ++i) {
    if (!Eval(e->args[i], env, *slots.at(i))) return false;
  }
  if (call_depth_ >= kMaxCallDepth || !StackHasRoom()) return Fail(TooDeep(e->pos));
  if (Stopping(e->pos)) return false;
  DepthGuard depth(call_depth_);
  return RunLowered(lf, fn->Scope(), slots.at(0), lf.params, e->pos, out);
}

bool Interp::CallLoweredWithArgs(const LoweredFunc& lf, Env* outer, Args args,
                                 const token::Position& pos, Value& out) {
  Lowered::SlotFrame slots(this, lf.slots);
  for (size_t i = 0; i < args.size(); ++i) *slots.at(i) = args[i];
  return RunLowered(lf, outer, slots.at(0), args.size(), pos, out);
}

void Interp::SlotStack::Grow(size_t n) {
  // The frames below keep their chunk; a chunk once made is kept for later calls.
  if (next == chunks.size() || chunks[next].size < n) {
    const size_t size = std::max<size_t>(n, kChunk);
    chunks.insert(chunks.begin() + static_cast<ptrdiff_t>(next),
                  Chunk{std::make_unique<Value[]>(size), size});
  }
  top = chunks[next].values.get();
  end = top + chunks[next].size;
  ++next;
}

}  // namespace tavik::runtime
