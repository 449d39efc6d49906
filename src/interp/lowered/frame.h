#pragma once

// Lowered bodies: plain functions whose variables live in fixed slots of a frame on the native
// stack. Every node does what the tree evaluator does for its syntax, in the same order and
// with the same messages (most share the tree's code for evaluated operands); a function with
// any construct the lowering does not know stays on the tree.
//
// This header holds the frame, the node interfaces and the helpers every node shares.

#include <bit>
#include <memory>
#include <optional>
#include <vector>

#include "interp/interp.h"
#include "interp/interp_internal.h"
#include "interp/lowered.h"
#include "interp/stack.h"
#include "runtime/array.h"
#include "runtime/convert.h"
#include "runtime/error.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "runtime/ops.h"
#include "runtime/places.h"

namespace tavik::interp {

using runtime::Binding;
using runtime::Coerce;
using runtime::Env;
using runtime::Errorf;
using runtime::LoweredFunc;
using runtime::Value;

using runtime::ValueKind;

struct Interp::Lowered {
  // Per slot of a loop of the tree, where the scopes' lookup of its name found it last
  // (Env::Where), so that a loop finds its outer variables without a search; and for a name of
  // the loop's own scope (the program's variables, for a loop of the program), the binding
  // itself, a stable slot trusted while the scope has not moved its bindings since.
  struct OuterPlaces {
    uint32_t where[kMaxLoweredSlots] = {};
    Binding* bound[kMaxLoweredSlots] = {};
    uint32_t moves = 0;  // the scope's Env::Moves when the bindings were noted
  };

  // One call's variables: slot i holds a variable while bit i of `defined` is set. A variable
  // not defined here is looked up in `outer`, the scope the function was defined in (for a loop
  // run from the tree, the scope the loop runs in). The frame has no nested scopes: nothing in
  // a lowered body can bind a name that is already bound, so a block's scope is the set of
  // slots it defined, dropped when it ends.
  struct Frame {
    Interp* in;
    Env* outer;
    Value* slots;
    uint64_t defined;
    Value* ret;  // where `return` puts its value: the destination of the call
    const Value* self = nullptr;  // the receiver of a method called without a `self` scope
    // The hidden slots of declared names (their type and constancy), after the variables.
    Value* meta = nullptr;
    // Loops of the tree: where the names bound around the loop are (OuterPlaces); null when
    // not kept.
    OuterPlaces* where = nullptr;
    bool Has(uint32_t slot) const { return (defined >> slot) & 1; }
    // The binding of `name` (slot `slot`) in the scopes around the frame.
    [[gnu::always_inline]] inline Binding* Lookup(uint32_t slot, ast::Symbol name) const {
      if (where) {
        Binding* b = where->bound[slot];
        if (b && where->moves == outer->Moves()) [[likely]] return b;
        return Note(slot, name);
      }
      return outer->Lookup(name);
    }
    // Finds the binding and notes where it is (run.cpp).
    [[gnu::noinline]] Binding* Note(uint32_t slot, ast::Symbol name) const;
    // The variable of `slot` where it is stored, in the frame or at a stable slot of the scope
    // around a loop (as Var::Peek reads it); null otherwise, and then its node decides.
    [[gnu::always_inline]] inline const Value* Stored(uint32_t slot) const {
      if (Has(slot)) [[likely]] return &slots[slot];
      if (!where) return nullptr;
      const Binding* b = where->bound[slot];
      return b && where->moves == outer->Moves() ? &b->value : nullptr;
    }
  };

  class Expr {
   public:
    virtual ~Expr() = default;
    virtual bool Eval(Frame& f, Value& out) const = 0;
    // The value where it is stored (a variable, an array item, a field), for a caller that
    // only looks at it before anything else runs; otherwise evaluated into `tmp`. Null on an
    // error.
    virtual const Value* Look(Frame& f, Value& tmp) const { return Eval(f, tmp) ? &tmp : nullptr; }
    // The value's truth as a condition.
    virtual bool Truth(Frame& f, bool& truth) const {
      Value v;
      if (!Eval(f, v)) return false;
      truth = v.Truthy();
      return true;
    }
  };
  using ExprPtr = std::unique_ptr<const Expr>;
  // Whether Look of the node's lowered form can point at a stored value (elsewhere Look only
  // evaluates, and Eval is called directly).
  static bool CanLook(const ast::Expression* e) {
    return e->kind == ast::ExprKind::Variable || e->kind == ast::ExprKind::Index ||
           e->kind == ast::ExprKind::Member;
  }
  // An expression whose evaluation runs no code and changes nothing, so that a value looked at
  // before it stays where it was.
  static bool IsPure(const ast::Expression* e) {
    using K = ast::ExprKind;
    switch (e->kind) {
      case K::IntLit:
      case K::FloatLit:
      case K::StringLit:
      case K::BoolLit:
      case K::NullLit:
      case K::HTMLLit:
      case K::Variable:
      case K::Self:
        return true;
      case K::Index: {
        const auto* x = static_cast<const ast::IndexExpr*>(e);
        return IsPure(x->x) && IsPure(x->index);
      }
      case K::Infix: {
        const auto* x = static_cast<const ast::InfixExpr*>(e);
        return IsPure(x->left) && IsPure(x->right);
      }
      case K::Prefix:
        return IsPure(static_cast<const ast::PrefixExpr*>(e)->right);
      case K::Member:  // a field or a method of self: reading one moves no stored value
        return static_cast<const ast::MemberExpr*>(e)->x->kind == K::Self;
      default:
        return false;
    }
  }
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

    void Add(std::unique_ptr<const Stmt> s) {
      stmts.push_back(std::move(s));
      n = static_cast<uint32_t>(stmts.size());
    }

    [[gnu::always_inline]] inline Flow Run(Frame& f) const {
      if (!scoped) {
        if (n == 1) return stmts[0]->Run(f);  // most branch bodies
        return RunStmts(f);
      }
      const uint64_t before = f.defined;
      const Flow flow = RunStmts(f);
      Forget(f, before);
      return flow;
    }
    [[gnu::always_inline]] inline Flow RunStmts(Frame& f, uint32_t first = 0) const {
      // Read once: the statements' calls could change anything the compiler cannot see.
      const std::unique_ptr<const Stmt>* s = stmts.data();
      const uint32_t count = n;
      for (uint32_t i = first; i < count; ++i) {
        const Flow flow = s[i]->Run(f);
        if (flow != Flow::kNormal) return flow;
      }
      return Flow::kNormal;
    }
  };

  // One turn of a `for`: the loop variables (slots `var` and `index`, when the loop names them)
  // bound over any binding of those names, the body run, and the bindings they shadowed back.
  static Flow ForTurn(Frame& f, const ast::ForStmt* node, const Block& body, uint32_t var,
                      uint32_t index, Value& item, Value& index_value) {
    const bool has_index = !node->index_var.empty();
    const bool has_var = !node->var.empty();
    const uint64_t before = f.defined;
    const bool had_index = has_index && f.Has(index);
    const bool had_var = has_var && f.Has(var);
    Value saved_index, saved_var;
    if (had_index) saved_index = std::move(f.slots[index]);
    if (had_var) saved_var = std::move(f.slots[var]);
    if (has_index) {
      f.slots[index] = std::move(index_value);
      f.defined |= uint64_t{1} << index;
    }
    if (has_var) {
      f.slots[var] = std::move(item);
      f.defined |= uint64_t{1} << var;
    }
    const Flow flow = body.RunStmts(f);
    Forget(f, before);
    if (had_var) f.slots[var] = std::move(saved_var);
    if (had_index) f.slots[index] = std::move(saved_index);
    return flow;
  }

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
    // Neither a prologue nor a return type: a call only runs the body (one test per call).
    bool plain = true;
    // A plain function whose first statement is `if $p op k then return $q end if` on its
    // parameters: the call tests it on the arguments before it makes a frame, and a call that
    // returns there runs no statement (the guard is still the body's first, for other roads).
    // The comparison is kept as a range of integers, [lo, lo + span] or outside it: for a
    // constant of magnitude below 2^53 that is exactly what comparing through doubles gives.
    struct EntryGuard {
      uint64_t lo = 0;
      uint64_t span = 0;
      bool outside = false;   // `!=`
      uint32_t slot = 0;      // $p
      uint32_t ret_slot = 0;  // $q
      bool Holds(int64_t v) const {
        return (static_cast<uint64_t>(v) - lo <= span) != outside;
      }
    };
    bool guarded = false;
    EntryGuard guard;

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

  // Integer arithmetic of one operator, chosen when lowering: + - * wrap, comparisons go
  // through doubles like every number.
  template <token::Kind Op>
  [[gnu::always_inline]] static void IntArith(int64_t a, types::Kind ak, int64_t b, types::Kind bk, Value& out) {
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

  // The type and constancy of a declared name's binding, kept in its hidden slot: absent for a
  // binding made by an assignment.
  static Value MetaOf(types::Type type, bool constant) {
    return Value::Int(
        static_cast<int64_t>(type.kind) | (int64_t{type.nullable} << 8) | (int64_t{constant} << 9),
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
      // Every frame puts back the stack it found, except that an empty stack may be left
      // holding its first chunk: the frame that took that chunk leaves the empty stack at its
      // start, so that calls into lowered code from the tree or a library (a sort's callback)
      // need no growth each. A frame found on a stack with no chunk therefore leaves the stack
      // as its inner frames left it, empty either way. The chunks made stay for later growth.
      if (!top_) [[unlikely]] {
        if (grown_) stack_.top = base_;
        return;
      }
      if (grown_) [[unlikely]] {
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
    Value* end_;   // only when grown
    size_t next_;  // only when grown
  };

  // The nodes, defined by concern in the headers of this folder.
  class Const;
  class Text;
  class Var;
  class Name;
  class Self;
  class WithSubject;
  class Template;
  class ArrayLit;
  class ObjectLit;
  class Member;
  class Index;
  template <class Node, bool (Interp::*Finish)(const Node*, const Value&, Value&)>
  class Unary;
  using Prefix = Unary<ast::PrefixExpr, &Interp::PrefixValue>;
  using Cast = Unary<ast::CastExpr, &Interp::CastValue>;
  class Infix;
  template <token::Kind Op>
  class VarInt;
  template <token::Kind Op>
  class IntInfix;
  class Invoker;
  class Call;
  class CallName;
  class MethodCall;
  class ReplaceChain;
  class New;
  class Return;
  class ReturnVar;
  template <token::Kind Op>
  class GuardReturn;
  template <token::Kind Op>
  class ReturnCalls;
  class ReturnSelf;
  class IntTerm;
  class ExprStmt;
  class Signal;
  class If;
  class IfOnly;
  template <token::Kind Op>
  class IfVarInt;
  class While;
  class Switch;
  class Try;
  class With;
  class For;
  class Declare;
  class AssignDeclared;
  class AssignVar;
  class UpdateVar;
  class Counted;
  template <token::Kind Op, uint8_t Read>
  class UpdateVarAs;
  class AppendVar;
  class AppendChain;
  class TextChain;
  class AssignMember;
  class AssignIndex;
  class FieldHint;
  class SelfMember;
  class AssignSelfField;
  class SumSelfField;
  class Builder;

  // Looks at `e`; through `var`'s own code when `e` is that variable (exprs.h).
  [[gnu::always_inline]] static inline const Value* LookAt(const Expr* e, const Var* var, Frame& f,
                                                           Value& tmp);
};

}  // namespace tavik::interp
