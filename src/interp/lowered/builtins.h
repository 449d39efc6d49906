#pragma once

// Calls of built-in members that a loop makes on every turn, done where they stand: a key test
// or read on an object (`$o.has($k)`, `$o.get($k)`) without binding a method first, and a `for`
// over a split text that takes its pieces one at a time instead of making the whole list. Each
// does what the tree does, in the same order and with the same messages, and leaves every other
// case to the general node or road.

#include <string_view>

#include "interp/lowered/frame.h"
#include "members/members.h"

namespace tavik::interp {

using runtime::Errorf;
using runtime::NewInt;
using runtime::Object;
using runtime::Value;
using runtime::ValueKind;
using members::SplitSeparator;

using members::SplitToArray;

struct Interp::LoweredBuiltins {
  using Expr = Lowered::Expr;
  using ExprPtr = Lowered::ExprPtr;
  using Exprs = Lowered::Exprs;
  using Frame = Lowered::Frame;
  using Stmt = Lowered::Stmt;
  using Block = Lowered::Block;

  // `x.has(k)` or `x.get(k)` where x and k run no code. On an object none of whose keys hides
  // the member, the key is looked up at once; anything else goes to the general node.
  class ObjectKeyCall final : public Expr {
   public:
    ObjectKeyCall(const ast::CallExpr* node, bool has, ExprPtr self, ExprPtr key, ExprPtr general)
        : node_(node),
          has_(has),
          self_(std::move(self)),
          key_(std::move(key)),
          general_(std::move(general)) {}
    bool Eval(Frame& f, Value& out) const override {
      const Value* v = nullptr;  // set by Find when it succeeds
      if (!Find(f, v)) return false;
      if (v == &kGeneral) return general_->Eval(f, out);
      if (has_) {
        out = Value::Bool(v != nullptr);
      } else {
        out = v ? *v : Value::Null();
      }
      return true;
    }
    bool Truth(Frame& f, bool& truth) const override {
      if (!has_) return Expr::Truth(f, truth);
      const Value* v = nullptr;  // set by Find when it succeeds
      if (!Find(f, v)) return false;
      if (v == &kGeneral) return general_->Truth(f, truth);
      truth = v != nullptr;
      return true;
    }

   private:
    // Marks the cases the general node takes; nothing has run then but pure reads.
    static inline const Value kGeneral{};

    // The stored value of the key, null when there is none, or &kGeneral.
    bool Find(Frame& f, const Value*& found) const {
      Interp* in = f.in;
      Value self_tmp;
      const Value* self = self_->Look(f, self_tmp);
      if (!self) return false;
      const Object* o = self->AsObject();
      // At the depth limit the call itself fails: the general road says so.
      if (!o || o->MayHideMembers() || in->call_depth_ >= kMaxCallDepth) {
        found = &kGeneral;
        return true;
      }
      Value key_tmp;
      const Value* key = key_->Look(f, key_tmp);
      if (!key) return false;
      if (in->Stopping(node_->pos)) return false;
      if (!key->is(ValueKind::Str) && !key->is(ValueKind::Raw)) {
        return in->Fail(Errorf(node_->pos, "nesne anahtari metin olmalidir"));
      }
      found = o->Get(key->text());
      return true;
    }

    const ast::CallExpr* node_;
    bool has_;
    ExprPtr self_, key_;
    ExprPtr general_;
  };

  // `for $w in x.split(...)` (an index variable too, or none): on a text the pieces are made
  // one per turn, as the list the loop would walk holds them; on anything else, the call and
  // the loop as usual.
  class ForSplit final : public Stmt {
   public:
    ForSplit(const ast::ForStmt* node, ExprPtr text, Exprs args, Block body, uint32_t var,
             uint32_t index)
        : node_(node),
          call_(static_cast<const ast::CallExpr*>(node->iterable)),
          text_(std::move(text)),
          args_(std::move(args)),
          body_(std::move(body)),
          var_(var),
          index_(index) {}
    Flow Run(Frame& f) const override {
      Interp* in = f.in;
      Value self;
      if (!text_->Eval(f, self)) return Flow::kError;
      auto turn = [&](Value item, Value index, bool* stop) {
        return TurnOutcome(Turn(f, item, index), stop);
      };
      if (!self.is(ValueKind::Str) && !self.is(ValueKind::Raw)) {
        Value iterable;
        const auto* m = static_cast<const ast::MemberExpr*>(call_->callee);
        if (!in->MethodCallOn(
                call_, m, self, [&](ArgList& a) { return Lowered::EvalInto(f, args_, a); },
                iterable)) {
          return Flow::kError;
        }
        return in->ForEach(node_, iterable, turn);
      }
      // The member is found; then the arguments, the call's limits and string.split's own.
      ArgList args(args_.size());
      if (!Lowered::EvalInto(f, args_, args)) return Flow::kError;
      if (in->call_depth_ >= kMaxCallDepth) {
        in->Fail(TooDeep(call_->pos));
        return Flow::kError;
      }
      if (in->Stopping(call_->pos)) return Flow::kError;
      auto sep = SplitSeparator(call_->pos, args.span());
      if (!sep.ok()) {
        in->Fail(sep.error());
        return Flow::kError;
      }
      const std::string_view text = self.text();  // `self` holds it meanwhile
      if (sep->empty()) {
        auto pieces = SplitToArray(call_->pos, text, *sep);
        if (!pieces.ok()) {
          in->Fail(pieces.error());
          return Flow::kError;
        }
        return in->ForEach(node_, *pieces, turn);
      }
      bool stop = false;
      size_t from = 0;
      for (int64_t i = 0; !stop; ++i) {
        if (in->Stopping(node_->pos)) return Flow::kError;
        const size_t at = text.find(*sep, from);
        const bool last = at == std::string_view::npos;
        const std::string_view piece = last ? text.substr(from) : text.substr(from, at - from);
        const Flow flow = turn(Value::Str(piece), NewInt(i), &stop);
        if (flow != Flow::kNormal) return flow;
        if (last) break;
        from = at + sep->size();
      }
      return Flow::kNormal;
    }

   private:
    // One turn, as the lowered `for` runs it.
    Flow Turn(Frame& f, Value& item, Value& index) const {
      return Lowered::ForTurn(f, node_, body_, var_, index_, item, index);
    }

    const ast::ForStmt* node_;
    const ast::CallExpr* call_;
    ExprPtr text_;
    Exprs args_;
    Block body_;
    uint32_t var_, index_;
  };
};

}  // namespace tavik::interp
