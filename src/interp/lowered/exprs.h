#pragma once

// Expression nodes: literals, variables, members, indexes and operators.

#include <atomic>
#include <charconv>
#include <cstring>

#include "interp/lowered/frame.h"
#include "interp/text_sum.h"

namespace tavik::interp {

using runtime::AppendHtmlPart;
using runtime::Array;
using runtime::Binding;
using runtime::Class;
using runtime::Errorf;
using runtime::Instance;
using runtime::MemoryBudgetError;
using runtime::MemoryOver;
using runtime::MethodTable;
using runtime::NewArray;
using runtime::NewObject;
using runtime::Object;
using runtime::Ref;
using runtime::StoredItem;
using runtime::TextTooLarge;
using runtime::Value;
using runtime::ValueKind;

using runtime::kMaxTextBytes;

// Literals without a counted payload: shared read-only by every thread.
class Interp::Lowered::Const final : public Expr {
 public:
  explicit Const(Value v) : v_(v) {}
  bool Eval(Frame&, Value& out) const override {
    out = v_;
    return true;
  }
  const Value& value() const { return v_; }

 private:
  Value v_;
};

class Interp::Lowered::Text final : public Expr {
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

class Interp::Lowered::Var final : public Expr {
 public:
  Var(const ast::Variable* node, uint32_t slot) : node_(node), slot_(slot) {}
  uint32_t slot() const { return slot_; }
  bool Eval(Frame& f, Value& out) const override {
    if (f.Has(slot_)) {
      out = f.slots[slot_];
      return true;
    }
    if (const Binding* b = f.Lookup(slot_, node_->name)) {  // a name bound around a loop
      out = b->value;
      return true;
    }
    return Outer(f, out);
  }
  const Value* Look(Frame& f, Value& tmp) const override { return LookHere(f, tmp); }
  [[gnu::always_inline]] inline const Value* LookHere(Frame& f, Value& tmp) const {
    if (f.Has(slot_)) return &f.slots[slot_];
    if (const Binding* b = f.Lookup(slot_, node_->name)) return &b->value;
    return Outer(f, tmp) ? &tmp : nullptr;
  }
  // The stored value, or null when the variable is bound nowhere (the error is Eval's to make).
  [[gnu::always_inline]] inline const Value* Peek(Frame& f) const {
    if (f.Has(slot_)) [[likely]] return &f.slots[slot_];
    if (const Binding* b = Stable(f, slot_)) [[likely]] return &b->value;
    return PeekOuter(f);
  }
  // The stored value when it is in the frame or at a stable slot; null otherwise.
  [[gnu::always_inline]] inline const Value* PeekFast(Frame& f) const {
    if (f.Has(slot_)) [[likely]] return &f.slots[slot_];
    if (const Binding* b = Stable(f, slot_)) return &b->value;
    return nullptr;
  }
  // The binding of a variable of a tree loop's own scope at its stable slot, when it was noted
  // and still holds; null otherwise, and then Frame::Lookup decides.
  [[gnu::always_inline]] static inline Binding* Stable(Frame& f, uint32_t slot) {
    if (!f.where) return nullptr;
    Binding* b = f.where->bound[slot];
    return b && f.where->moves == f.outer->Moves() ? b : nullptr;
  }

 private:
  // Out of line, so that readers of frame variables keep their registers.
  [[gnu::noinline]] const Value* PeekOuter(Frame& f) const {
    if (const Binding* b = f.Lookup(slot_, node_->name)) return &b->value;
    return nullptr;
  }

  [[gnu::noinline]] bool Outer(Frame& f, Value& out) const {
    if (const Binding* b = f.Lookup(slot_, node_->name)) {
      out = b->value;
      return true;
    }
    return f.in->EvalVariable(node_, f.outer, out);  // the error
  }

  const ast::Variable* node_;
  uint32_t slot_;
};

// A variable operand is looked at by its own code directly, without a virtual call.
inline const Value* Interp::Lowered::LookAt(const Expr* e, const Var* var, Frame& f,
                                            Value& tmp) {
  return var ? var->LookHere(f, tmp) : e->Look(f, tmp);
}

class Interp::Lowered::Name final : public Expr {
 public:
  explicit Name(const ast::Ident* node) : node_(node) {}
  bool Eval(Frame& f, Value& out) const override {
    // What FindName's note of the name gives while no table of names has changed since.
    Interp* in = f.in;
    const ast::Symbol name = node_->name;
    const NameNote& note = in->name_notes_[name.id() % in->name_notes_.size()];
    if (note.name == name && note.versions == in->NameVersions()) [[likely]] {
      out = note.global ? *note.global : note.value;
      return true;
    }
    return in->ResolveName(name, node_->pos, out);
  }

 private:
  const ast::Ident* node_;
};

class Interp::Lowered::Self final : public Expr {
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
class Interp::Lowered::WithSubject final : public Expr {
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

class Interp::Lowered::Template final : public Expr {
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

class Interp::Lowered::ArrayLit final : public Expr {
 public:
  ArrayLit(const ast::Expression* node, Exprs elements)
      : node_(node), elements_(std::move(elements)) {}
  bool Eval(Frame& f, Value& out) const override {
    std::vector<Value> items(elements_.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (!elements_[i]->Eval(f, items[i])) return false;
    }
    out = Value(NewArray(std::move(items)));
    if (MemoryOver()) [[unlikely]] {
      out = Value();
      return f.in->Fail(MemoryBudgetError(node_->pos));
    }
    return true;
  }

 private:
  const ast::Expression* node_;
  Exprs elements_;
};

class Interp::Lowered::ObjectLit final : public Expr {
 public:
  ObjectLit(const ast::ObjectLit* node, Exprs values) : node_(node), values_(std::move(values)) {}
  bool Eval(Frame& f, Value& out) const override {
    Ref<Object> o = NewObject();
    o->Reserve(values_.size());  // one allocation for the literal's keys
    for (size_t i = 0; i < values_.size(); ++i) {
      Value v;
      if (!values_[i]->Eval(f, v)) return false;
      o->Set(node_->pairs[i].key.text(), std::move(v));
    }
    if (MemoryOver()) [[unlikely]]
      return f.in->Fail(MemoryBudgetError(node_->pos));
    out = Value(std::move(o));
    return true;
  }

 private:
  const ast::ObjectLit* node_;
  Exprs values_;
};

// Where a node found its field last. Lowered bodies are shared by every run and thread, and the
// position is only a hint that each use checks, so relaxed loads and stores do.
class Interp::Lowered::FieldHint {
 public:
  explicit FieldHint(ast::Symbol name) : name_(name), size_(name.text().size()) {
    const std::string_view text = name.text();
    if (size_ > kPacked) return;
    std::memcpy(packed_, text.data(), size_);
    mask_[0] = size_ >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size_)) - 1;
    mask_[1] = size_ <= 8 ? 0 : size_ == 16 ? ~uint64_t{0} : (uint64_t{1} << (8 * (size_ - 8))) - 1;
  }
  ast::Symbol name() const { return name_; }

  // The field where the hint says, or null: the answer of the common case, with no calls, so
  // that its callers need no frame. Null says nothing; Find and Read then decide.
  [[gnu::always_inline]] inline Value* Quick(Instance* inst) const {
    Object::Entry* e = inst->Fields->EntryAt(at_.load(std::memory_order_relaxed));
    return e && Holds(e->first) ? &e->second : nullptr;
  }
  // The same for reading `self.name`, which gives a method of that name before a field.
  [[gnu::always_inline]] inline Value* QuickRead(const Value& self) const {
    Instance* inst = self.AsInstance();
    if (!inst || !inst->Methods.empty()) return nullptr;
    if (const Class* cls = inst->ClassDef(); cls && cls->MayHaveMethod(name_)) return nullptr;
    return Quick(inst);
  }

  // The stored field of `inst`, or null.
  [[gnu::always_inline]] inline Value* Find(Instance* inst) const { return FindIn(*inst->Fields); }
  // The value of the key in `o`, or null.
  [[gnu::always_inline]] inline Value* FindIn(Object& o) const {
    Object::Entry* e = o.EntryAt(at_.load(std::memory_order_relaxed));
    if (e && Holds(e->first)) [[likely]]
      return &e->second;
    return Search(o);
  }
  // The field of the instance `self` when reading `self.name` gives that field (no method has
  // the name), else null.
  Value* Read(const Value& self) const {
    Instance* inst = self.AsInstance();
    if (!inst) return nullptr;
    if (!inst->Methods.empty() && inst->Methods.contains(name_.text(), memo_)) return nullptr;
    if (const Class* cls = inst->ClassDef(); cls && cls->MethodEntryOf(name_)) return nullptr;
    return Find(inst);
  }

 private:
  static constexpr size_t kPacked = 16;
  [[gnu::noinline]] Value* Search(Object& fields) const {
    const int64_t at = fields.PositionOf(name_.text());
    if (at < 0) return nullptr;
    at_.store(static_cast<uint32_t>(at), std::memory_order_relaxed);
    return &fields.EntryAt(static_cast<uint32_t>(at))->second;
  }

  // Whether `key` is the name: a name of up to 16 bytes is compared as two words. Every string
  // has 16 readable bytes at data() (its own buffer when short, a larger allocation otherwise);
  // the bytes past its end are masked off.
  [[gnu::always_inline]] inline bool Holds(const std::string& key) const {
    if (key.size() != size_) return false;
    if (size_ > kPacked) [[unlikely]]
      return std::string_view(key) == name_.text();
    uint64_t w[2];
    std::memcpy(w, key.data(), sizeof w);
    return (((w[0] ^ packed_[0]) & mask_[0]) | ((w[1] ^ packed_[1]) & mask_[1])) == 0;
  }

  ast::Symbol name_;
  size_t size_;
  uint64_t packed_[2] = {};  // the name's bytes
  uint64_t mask_[2] = {};    // the bytes of a word that belong to the name
  mutable std::atomic<uint32_t> at_{0};
  MethodTable::Memo memo_;
};

// `x.name`. A key of an object, or a field of an instance that no method hides, is read where
// it is kept, found at the place it was found last (a loop's rows are built alike).
class Interp::Lowered::Member final : public Expr {
 public:
  Member(const ast::MemberExpr* node, ExprPtr x)
      : node_(node), x_(std::move(x)), x_var_(dynamic_cast<const Var*>(x_.get())),
        hint_(node->name) {}
  bool Eval(Frame& f, Value& out) const override {
    Value held;
    const Value* x = LookX(f, held);
    if (!x) return false;
    if (const Value* v = Stored(*x)) [[likely]] {
      out = *v;
      return true;
    }
    if (x == &held || x->AsInstance() || x->AsObject()) {
      return f.in->Member(*x, node_->name, node_->pos, out);
    }
    held = *x;  // a getter runs library code: the value is held while it runs
    return f.in->Member(held, node_->name, node_->pos, out);
  }
  const Value* Look(Frame& f, Value& tmp) const override {
    Value held;
    const Value* x = LookX(f, held);
    if (!x) return nullptr;
    if (x != &held) {
      if (const Value* field = Stored(*x)) return field;
    }
    return Eval(f, tmp) ? &tmp : nullptr;
  }

 private:
  // What StoredMember gives, or null when it would give null.
  [[gnu::always_inline]] inline const Value* Stored(const Value& x) const {
    if (Object* o = x.AsObject()) return hint_.FindIn(*o);
    return hint_.Read(x);
  }
  // The subject as x_->Look gives it; a variable's read without a virtual call.
  [[gnu::always_inline]] inline const Value* LookX(Frame& f, Value& held) const {
    return x_var_ ? x_var_->LookHere(f, held) : x_->Look(f, held);
  }

  const ast::MemberExpr* node_;
  ExprPtr x_;
  const Var* x_var_;  // x_ when it is a variable
  FieldHint hint_;
};

class Interp::Lowered::Index final : public Expr {
 public:
  // An operand read without a virtual call and without running any code: a variable, an
  // integer constant, an index of such operands or an integer operation on them. Each read
  // answers only when no general code is needed; otherwise it gives up, and then nothing has
  // run, so the caller's general road starts afresh.
  struct Operand {
    // kItem: an index whose list and key are both variables, read inline by its reader;
    // kItemOfItem: the same for an index of such an item by a variable (`$b[$k][$j]`).
    enum class Kind : uint8_t { kNone, kVar, kInt, kIndex, kArith, kItem, kItemOfItem };
    // Kinds whose operand is an index node.
    static constexpr bool IsIndex(Kind k) {
      return k == Kind::kIndex || k == Kind::kItem || k == Kind::kItemOfItem;
    }
    Kind kind = Kind::kNone;
    types::Kind int_kind = types::Kind::Invalid;  // of a constant
    const Expr* node = nullptr;
    int64_t int_value = 0;  // of a constant
    uint32_t slot = 0;  // of a variable, read without going through its node
    // `arith`: whether an integer operation may stand here (it has no stored value).
    static Operand Of(const Expr* e, bool arith = true);
    bool peeks() const { return kind != Kind::kNone; }
    // The value where it is stored: a variable's or an item's; null otherwise.
    [[gnu::always_inline]] inline const Value* Stored(Frame& f) const;
    // The operand when it is an integer.
    [[gnu::always_inline]] inline bool Int(Frame& f, int64_t& v, types::Kind& k) const;
    // The same with the kind fixed when lowering, for readers specialised by their operands.
    // `Fast` reads without calling out: variables only in the frame or at a stable slot, items
    // only of lists; what it cannot read the caller reads again the full way.
    template <Kind K, bool Fast = false>
    [[gnu::always_inline]] inline const Value* StoredAs(Frame& f) const;
    template <Kind K, bool Fast = false>
    [[gnu::always_inline]] inline bool IntAs(Frame& f, int64_t& v, types::Kind& k) const;
    // Calls `make` with the kind `k` as a compile-time constant.
    template <class Make>
    static auto WithKind(Kind k, Make make) {
      switch (k) {
        case Kind::kVar:
          return make(std::integral_constant<Kind, Kind::kVar>{});
        case Kind::kInt:
          return make(std::integral_constant<Kind, Kind::kInt>{});
        case Kind::kIndex:
          return make(std::integral_constant<Kind, Kind::kIndex>{});
        case Kind::kArith:
          return make(std::integral_constant<Kind, Kind::kArith>{});
        case Kind::kItem:
          return make(std::integral_constant<Kind, Kind::kItem>{});
        case Kind::kItemOfItem:
          return make(std::integral_constant<Kind, Kind::kItemOfItem>{});
        default:
          return make(std::integral_constant<Kind, Kind::kNone>{});
      }
    }
    // The operand as a key: where it is stored, or an integer made in `tmp`.
    const Value* Key(Frame& f, Value& tmp) const {
      int64_t v;
      types::Kind k;
      if (kind == Kind::kVar || IsIndex(kind)) return Stored(f);
      if (!Int(f, v, k)) return nullptr;
      tmp = Value::Int(v, k);
      return &tmp;
    }
  };

  Index(const ast::IndexExpr* node, ExprPtr x, ExprPtr index)
      : node_(node),
        x_(std::move(x)),
        index_(std::move(index)),
        x_var_(dynamic_cast<const Var*>(x_.get())),
        index_var_(dynamic_cast<const Var*>(index_.get())),
        pure_(IsPure(node->index)),
        xo_(Operand::Of(x_.get(), false)),
        io_(Operand::Of(index_.get())),
        peeks_(pure_ && IsPure(node->x) && xo_.peeks() && io_.peeks()),
        peek_(peeks_ ? PeekFor(xo_.kind, io_.kind) : nullptr) {}
  bool Eval(Frame& f, Value& out) const override {
    if (peeks_) {
      if (const Value* item = Peek(f)) {
        out = *item;
        return true;
      }
    }
    return EvalGeneral(f, out);
  }
  const Value* Look(Frame& f, Value& tmp) const override {
    if (peeks_) {
      if (const Value* item = Peek(f)) return item;
    }
    return LookGeneral(f, tmp);
  }
  bool peeks() const { return peeks_; }
  // The list and the key as Peek reads them.
  const Operand& ListOperand() const { return xo_; }
  const Operand& KeyOperand() const { return io_; }
  // The kind of operand this index is, when it peeks.
  Operand::Kind OperandKind() const {
    if (io_.kind == Operand::Kind::kVar) {
      if (xo_.kind == Operand::Kind::kVar) return Operand::Kind::kItem;
      if (xo_.kind == Operand::Kind::kItem) return Operand::Kind::kItemOfItem;
    }
    return Operand::Kind::kIndex;
  }
  // The stored item an array in range or a key present gives; null for anything else (a
  // character of a text, a missing key, an error), which the general road decides.
  const Value* Peek(Frame& f) const { return peek_(*this, f); }

 private:
  // Peek for the operands' kinds, chosen when lowering: each reader is small and reads its
  // operands in place, without testing their kinds again on every turn.
  using PeekFn = const Value* (*)(const Index&, Frame&);
  static PeekFn PeekFor(Operand::Kind x, Operand::Kind index);
  template <Operand::Kind X, Operand::Kind I, bool Fast = false>
  [[gnu::always_inline]] static inline const Value* PeekAs(const Index& n, Frame& f);
  // The reader Peek calls: without calls out while it can, else the full way.
  template <Operand::Kind X, Operand::Kind I>
  static const Value* PeekAt(const Index& n, Frame& f);
  template <Operand::Kind X, Operand::Kind I>
  [[gnu::noinline]] static const Value* PeekSlow(const Index& n, Frame& f) {
    return PeekAs<X, I>(n, f);
  }
  static const Value* PeekNothing(const Index&, Frame&) { return nullptr; }
  // Items of objects and anything but a list.
  [[gnu::noinline]] static const Value* PeekOther(const Index& n, Frame& f, const Value& x) {
    const Value* index = n.io_.Stored(f);
    return index ? StoredItem(x, *index) : nullptr;
  }

  [[gnu::noinline]] bool EvalGeneral(Frame& f, Value& out) const {
    Value xt, it;
    if (!pure_) {  // the index may change what `x` reads: `x` is held first
      if (!x_->Eval(f, xt) || !index_->Eval(f, it)) return false;
      return f.in->Index(xt, it, node_->pos, out);
    }
    const Value* x = LookAt(x_.get(), x_var_, f, xt);
    if (!x) return false;
    const Value* index = LookAt(index_.get(), index_var_, f, it);
    return index && f.in->Index(*x, *index, node_->pos, out);
  }
  [[gnu::noinline]] const Value* LookGeneral(Frame& f, Value& tmp) const {
    if (!pure_) return EvalGeneral(f, tmp) ? &tmp : nullptr;
    Value xt, it;
    const Value* x = LookAt(x_.get(), x_var_, f, xt);
    if (!x) return nullptr;
    const Value* index = LookAt(index_.get(), index_var_, f, it);
    if (!index) return nullptr;
    if (x != &xt) {
      if (const Array* a = x->AsArray(); a && index->is(ValueKind::Int)) {  // the common case
        const auto i = static_cast<uint64_t>(index->int_value());
        if (i < a->Items.size()) return &a->Items[i];
      } else if (const Value* item = StoredItem(*x, *index)) {
        return item;
      }
    }
    return f.in->Index(*x, *index, node_->pos, tmp) ? &tmp : nullptr;
  }

  const ast::IndexExpr* node_;
  ExprPtr x_, index_;
  const Var* x_var_;
  const Var* index_var_;
  bool pure_;
  Operand xo_, io_;
  bool peeks_;
  PeekFn peek_;
};

// One operand, finished by the tree's code for the evaluated value (`-x`, `not x`,
// `x as T`).
template <class Node, bool (Interp::*Finish)(const Node*, const Value&, Value&)>
class Interp::Lowered::Unary final : public Expr {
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

class Interp::Lowered::Infix : public Expr {
 public:
  Infix(const ast::InfixExpr* node, ExprPtr l, ExprPtr r)
      : node_(node),
        l_(std::move(l)),
        r_(std::move(r)),
        lo_(Index::Operand::Of(l_.get())),
        ro_(Index::Operand::Of(r_.get())),
        peeks_(lo_.peeks() && ro_.peeks() &&
               (IsArith(node->op) || IsComparison(node->op))),
        peek_int_(peeks_ && IsArith(node->op) ? PeekIntFor(node->op, lo_.kind, ro_.kind)
                                              : nullptr),
        test_(peeks_ && IsComparison(node->op) ? TestFor(node->op, lo_.kind, ro_.kind)
                                               : nullptr) {}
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
  // `+ - *` of two operands read as integers; false otherwise, and then nothing has run.
  bool PeekInt(Frame& f, int64_t& v, types::Kind& k) const { return peek_int_(*this, f, v, k); }
  bool PeeksInt() const { return peeks_ && IsArith(node_->op); }
  token::Kind Operator() const { return node_->op; }
  // A comparison of two operands read as integers, decided in `truth`; false otherwise, and
  // then nothing has run.
  using TestFn = bool (*)(const Infix&, Frame&, bool&);
  TestFn Test() const { return test_; }
  const Expr* right() const { return r_.get(); }

  // `a op b` for op + - *, chosen at run time: wrapping, of the kind IntArith gives.
  [[gnu::always_inline]] static void IntOp(token::Kind op, int64_t a, types::Kind ak, int64_t b,
                                           types::Kind bk, int64_t& v, types::Kind& k) {
    const auto x = static_cast<uint64_t>(a);
    const auto y = static_cast<uint64_t>(b);
    v = static_cast<int64_t>(op == token::Kind::PLUS    ? x + y
                             : op == token::Kind::MINUS ? x - y
                                                        : x * y);
    k = WiderIntKindFast(ak, bk, v);
  }

  // The operands' kinds as Peek reads them.
  Index::Operand::Kind LeftKind() const { return lo_.kind; }
  Index::Operand::Kind RightKind() const { return ro_.kind; }
  const Index::Operand& LeftOperand() const { return lo_; }
  const Index::Operand& RightOperand() const { return ro_; }
  // PeekInt and Test for a known operator and operands' kinds, for readers that inline them.
  template <token::Kind Op, Index::Operand::Kind L, Index::Operand::Kind R, bool Fast = false>
  [[gnu::always_inline]] static inline bool PeekIntAs(const Infix& n, Frame& f, int64_t& v, types::Kind& k);
  template <token::Kind Op, Index::Operand::Kind L, Index::Operand::Kind R, bool Fast = false>
  [[gnu::always_inline]] static inline bool TestAs(const Infix& n, Frame& f, bool& truth);

 protected:
  // PeekInt and Test for the operator and the operands' kinds, chosen when lowering.
  using PeekIntFn = bool (*)(const Infix&, Frame&, int64_t&, types::Kind&);
  static PeekIntFn PeekIntFor(token::Kind op, Index::Operand::Kind l, Index::Operand::Kind r);
  template <token::Kind Op, Index::Operand::Kind L, Index::Operand::Kind R>
  static bool PeekIntAt(const Infix& n, Frame& f, int64_t& v, types::Kind& k) {
    if (PeekIntAs<Op, L, R, true>(n, f, v, k)) return true;
    return PeekIntSlow<Op, L, R>(n, f, v, k);
  }
  template <token::Kind Op, Index::Operand::Kind L, Index::Operand::Kind R>
  [[gnu::noinline]] static bool PeekIntSlow(const Infix& n, Frame& f, int64_t& v,
                                            types::Kind& k) {
    return PeekIntAs<Op, L, R>(n, f, v, k);
  }
  static TestFn TestFor(token::Kind op, Index::Operand::Kind l, Index::Operand::Kind r);
  template <token::Kind Op, Index::Operand::Kind L, Index::Operand::Kind R>
  static bool TestAt(const Infix& n, Frame& f, bool& truth) {
    if (TestAs<Op, L, R, true>(n, f, truth)) return true;
    return TestSlow<Op, L, R>(n, f, truth);
  }
  template <token::Kind Op, Index::Operand::Kind L, Index::Operand::Kind R>
  [[gnu::noinline]] static bool TestSlow(const Infix& n, Frame& f, bool& truth) {
    return TestAs<Op, L, R>(n, f, truth);
  }

  const ast::InfixExpr* node_;
  ExprPtr l_, r_;
  Index::Operand lo_, ro_;
  bool peeks_;  // both operands read by Peek, the operator arithmetic or a comparison
  PeekIntFn peek_int_;
  TestFn test_;
};

template <token::Kind Op>
class Interp::Lowered::VarInt final : public Infix {
 public:
  VarInt(const ast::InfixExpr* node, ExprPtr l, ExprPtr r, uint32_t /*slot, the variable's own*/)
      : Infix(node, std::move(l), std::move(r)),
        k_(static_cast<const ast::IntLit*>(node->right)->value),
        k_kind_(types::SmallestIntKind(k_)) {}
  // The variable is read where it is stored, in the frame or around it; the slow roads stay
  // out of line, so that the fast ones need no frame of their own.
  bool Eval(Frame& f, Value& out) const override {
    const Value* v = var_->Peek(f);
    if (v && v->is(ValueKind::Int)) {
      if constexpr (IsArith(Op)) {
        IntArith<Op>(v->int_value(), v->sub_kind(), k_, k_kind_, out);
      } else {
        out = Value::Bool(CompareInts(Op, v->int_value(), k_));
      }
      return true;
    }
    return SlowEval(f, out);
  }
  bool Truth(Frame& f, bool& truth) const override {
    if constexpr (!IsArith(Op)) {
      const Value* v = var_->Peek(f);
      if (v && v->is(ValueKind::Int)) {
        truth = CompareInts(Op, v->int_value(), k_);
        return true;
      }
    }
    return SlowTruth(f, truth);
  }

 private:
  [[gnu::noinline]] bool SlowEval(Frame& f, Value& out) const { return Infix::Eval(f, out); }
  [[gnu::noinline]] bool SlowTruth(Frame& f, bool& truth) const {
    return Infix::Truth(f, truth);
  }

  const Var* var_ = static_cast<const Var*>(l_.get());
  int64_t k_;
  types::Kind k_kind_;
};

// `a op b` for an arithmetic operator or a comparison: two integers in place.
template <token::Kind Op>
class Interp::Lowered::IntInfix final : public Infix {
 public:
  IntInfix(const ast::InfixExpr* node, ExprPtr l, ExprPtr r)
      : Infix(node, std::move(l), std::move(r)),
        look_l_(CanLook(node->left) && IsPure(node->right)),
        look_r_(CanLook(node->right)),
        l_var_(dynamic_cast<const Var*>(l_.get())),
        r_var_(dynamic_cast<const Var*>(r_.get())) {}
  bool Eval(Frame& f, Value& out) const override {
    // Operands that run code (calls) never peek: take the general road without a call.
    if (!peeks_) return General(f, out);
    int64_t a, b;
    types::Kind ak, bk;
    if (lo_.Int(f, a, ak) && ro_.Int(f, b, bk)) {
      if constexpr (IsArith(Op)) {
        IntArith<Op>(a, ak, b, bk, out);
      } else {
        out = Value::Bool(CompareInts(Op, a, b));
      }
      return true;
    }
    return EvalGeneral(f, out);
  }
  // A comparison of two integers decides on the stored operands, without copies.
  bool Truth(Frame& f, bool& truth) const override {
    if constexpr (IsArith(Op)) {
      return Infix::Truth(f, truth);
    } else {
      if (test_ && test_(*this, f, truth)) return true;
      return TruthGeneral(f, truth);
    }
  }

 private:
  [[gnu::noinline]] bool EvalGeneral(Frame& f, Value& out) const { return General(f, out); }
  [[gnu::always_inline]] bool General(Frame& f, Value& out) const {
    Value lt, rt;
    const Value* l;
    if (look_l_) {  // nothing runs between looking at the left operand and using it
      l = LookAt(l_.get(), l_var_, f, lt);
    } else {
      l = l_->Eval(f, lt) ? &lt : nullptr;
    }
    if (!l) return false;
    const Value* r;
    if (look_r_) {
      r = LookAt(r_.get(), r_var_, f, rt);
    } else {
      r = r_->Eval(f, rt) ? &rt : nullptr;
    }
    if (!r) return false;
    if (l->is(ValueKind::Int) && r->is(ValueKind::Int)) {
      if constexpr (IsArith(Op)) {
        IntArith<Op>(l->int_value(), l->sub_kind(), r->int_value(), r->sub_kind(), out);
      } else {
        out = Value::Bool(CompareInts(Op, l->int_value(), r->int_value()));
      }
      return true;
    }
    return f.in->InfixValues(node_, *l, *r, out);
  }
  [[gnu::noinline]] bool TruthGeneral(Frame& f, bool& truth) const {
    Value lt, rt;
    const Value* l = look_l_ ? LookAt(l_.get(), l_var_, f, lt) : (l_->Eval(f, lt) ? &lt : nullptr);
    if (!l) return false;
    const Value* r = look_r_ ? LookAt(r_.get(), r_var_, f, rt) : (r_->Eval(f, rt) ? &rt : nullptr);
    if (!r) return false;
    if (l->is(ValueKind::Int) && r->is(ValueKind::Int)) {
      truth = CompareInts(Op, l->int_value(), r->int_value());
      return true;
    }
    Value v;
    if (!f.in->InfixValues(node_, *l, *r, v)) return false;
    truth = v.Truthy();
    return true;
  }

  bool look_l_, look_r_;
  const Var* l_var_;
  const Var* r_var_;
};

inline Interp::Lowered::Index::Operand Interp::Lowered::Index::Operand::Of(const Expr* e,
                                                                          bool arith) {
  Operand o;
  o.node = e;
  if (const auto* var = dynamic_cast<const Var*>(e)) {
    o.kind = Kind::kVar;
    o.slot = var->slot();
  } else if (const auto* c = dynamic_cast<const Const*>(e); c && c->value().is(ValueKind::Int)) {
    o.kind = Kind::kInt;
    o.int_value = c->value().int_value();
    o.int_kind = c->value().sub_kind();
  } else if (const auto* ix = dynamic_cast<const Index*>(e); ix && ix->peeks()) {
    o.kind = ix->OperandKind();
  } else if (const auto* op = dynamic_cast<const Infix*>(e); arith && op && op->PeeksInt()) {
    o.kind = Kind::kArith;
  }
  return o;
}

inline const Value* Interp::Lowered::Index::Operand::Stored(Frame& f) const {
  if (kind == Kind::kVar) return static_cast<const Var*>(node)->Peek(f);
  if (IsIndex(kind)) return static_cast<const Index*>(node)->Peek(f);
  return nullptr;
}

inline bool Interp::Lowered::Index::Operand::Int(Frame& f, int64_t& v, types::Kind& k) const {
  // Tests in the order of how often each kind stands in a loop.
  const Value* stored;
  if (kind == Kind::kVar) {
    stored = static_cast<const Var*>(node)->Peek(f);
  } else if (kind == Kind::kInt) {
    v = int_value;
    k = int_kind;
    return true;
  } else if (IsIndex(kind)) {
    stored = static_cast<const Index*>(node)->Peek(f);
  } else if (kind == Kind::kArith) {
    return static_cast<const Infix*>(node)->PeekInt(f, v, k);
  } else {
    return false;
  }
  if (!stored || !stored->is(ValueKind::Int)) return false;
  v = stored->int_value();
  k = stored->sub_kind();
  return true;
}


template <Interp::Lowered::Index::Operand::Kind K, bool Fast>
inline const Value* Interp::Lowered::Index::Operand::StoredAs(Frame& f) const {
  if constexpr (K == Kind::kVar) {
    if (f.Has(slot)) [[likely]] return &f.slots[slot];
    if constexpr (Fast) {
      const Binding* b = Var::Stable(f, slot);
      return b ? &b->value : nullptr;
    }
    return static_cast<const Var*>(node)->Peek(f);
  }
  if constexpr (K == Kind::kIndex) return static_cast<const Index*>(node)->Peek(f);
  if constexpr (K == Kind::kItem) {
    return Index::PeekAs<Kind::kVar, Kind::kVar, Fast>(*static_cast<const Index*>(node), f);
  }
  if constexpr (K == Kind::kItemOfItem) {
    return Index::PeekAs<Kind::kItem, Kind::kVar, Fast>(*static_cast<const Index*>(node), f);
  }
  return nullptr;
}

template <Interp::Lowered::Index::Operand::Kind K, bool Fast>
inline bool Interp::Lowered::Index::Operand::IntAs(Frame& f, int64_t& v, types::Kind& k) const {
  if constexpr (K == Kind::kInt) {
    v = int_value;
    k = int_kind;
    return true;
  } else if constexpr (K == Kind::kArith) {
    return static_cast<const Infix*>(node)->PeekInt(f, v, k);
  } else if constexpr (K == Kind::kVar || IsIndex(K)) {
    const Value* stored = StoredAs<K, Fast>(f);
    if (!stored || !stored->is(ValueKind::Int)) return false;
    v = stored->int_value();
    k = stored->sub_kind();
    return true;
  } else {
    return false;
  }
}

template <Interp::Lowered::Index::Operand::Kind X, Interp::Lowered::Index::Operand::Kind I,
          bool Fast>
inline const Value* Interp::Lowered::Index::PeekAs(const Index& n, Frame& f) {
  const Value* x = n.xo_.StoredAs<X, Fast>(f);
  if (!x) return nullptr;
  if (const Array* a = x->AsArray()) [[likely]] {
    int64_t i;
    types::Kind k;
    if (!n.io_.IntAs<I, Fast>(f, i, k)) return nullptr;
    const auto at = static_cast<uint64_t>(i);
    return at < a->Items.size() ? &a->Items[at] : nullptr;
  }
  if constexpr (Fast) return nullptr;
  return PeekOther(n, f, *x);
}

template <Interp::Lowered::Index::Operand::Kind X, Interp::Lowered::Index::Operand::Kind I>
const Value* Interp::Lowered::Index::PeekAt(const Index& n, Frame& f) {
  // The fast reading misses an item out of range like the full one, which is then not asked.
  const Value* x = n.xo_.StoredAs<X, true>(f);
  if (!x) return PeekSlow<X, I>(n, f);
  if (const Array* a = x->AsArray()) [[likely]] {
    int64_t i;
    types::Kind k;
    if (!n.io_.IntAs<I, true>(f, i, k)) return PeekSlow<X, I>(n, f);
    const auto at = static_cast<uint64_t>(i);
    return at < a->Items.size() ? &a->Items[at] : nullptr;
  }
  return PeekOther(n, f, *x);
}

inline Interp::Lowered::Index::PeekFn Interp::Lowered::Index::PeekFor(Operand::Kind x,
                                                                    Operand::Kind index) {
  if (x != Operand::Kind::kVar && !Operand::IsIndex(x)) return &PeekNothing;
  return Operand::WithKind(x, [&](auto xk) {
    return Operand::WithKind(index, [&](auto ik) -> PeekFn {
      constexpr Operand::Kind kX = decltype(xk)::value;
      if constexpr (kX == Operand::Kind::kVar || Operand::IsIndex(kX)) {
        return &PeekAt<kX, decltype(ik)::value>;
      } else {
        return &PeekNothing;
      }
    });
  });
}

template <token::Kind Op, Interp::Lowered::Index::Operand::Kind L,
          Interp::Lowered::Index::Operand::Kind R, bool Fast>
inline bool Interp::Lowered::Infix::PeekIntAs(const Infix& n, Frame& f, int64_t& v, types::Kind& k) {
  int64_t a, b;
  types::Kind ak, bk;
  if (!n.lo_.IntAs<L, Fast>(f, a, ak) || !n.ro_.IntAs<R, Fast>(f, b, bk)) return false;
  IntOp(Op, a, ak, b, bk, v, k);
  return true;
}

template <token::Kind Op, Interp::Lowered::Index::Operand::Kind L,
          Interp::Lowered::Index::Operand::Kind R, bool Fast>
inline bool Interp::Lowered::Infix::TestAs(const Infix& n, Frame& f, bool& truth) {
  int64_t a, b;
  types::Kind ak, bk;
  if (!n.lo_.IntAs<L, Fast>(f, a, ak) || !n.ro_.IntAs<R, Fast>(f, b, bk)) return false;
  truth = CompareInts(Op, a, b);
  return true;
}

inline Interp::Lowered::Infix::PeekIntFn Interp::Lowered::Infix::PeekIntFor(
    token::Kind op, Index::Operand::Kind l, Index::Operand::Kind r) {
  return Index::Operand::WithKind(l, [&](auto lk) {
    return Index::Operand::WithKind(r, [&](auto rk) -> PeekIntFn {
      constexpr Index::Operand::Kind kL = decltype(lk)::value, kR = decltype(rk)::value;
      switch (op) {
        case token::Kind::PLUS:
          return &PeekIntAt<token::Kind::PLUS, kL, kR>;
        case token::Kind::MINUS:
          return &PeekIntAt<token::Kind::MINUS, kL, kR>;
        default:
          return &PeekIntAt<token::Kind::STAR, kL, kR>;
      }
    });
  });
}

inline Interp::Lowered::Infix::TestFn Interp::Lowered::Infix::TestFor(token::Kind op,
                                                                     Index::Operand::Kind l,
                                                                     Index::Operand::Kind r) {
  return Index::Operand::WithKind(l, [&](auto lk) {
    return Index::Operand::WithKind(r, [&](auto rk) -> TestFn {
      constexpr Index::Operand::Kind kL = decltype(lk)::value, kR = decltype(rk)::value;
      switch (op) {
        case token::Kind::LT:
          return &TestAt<token::Kind::LT, kL, kR>;
        case token::Kind::GT:
          return &TestAt<token::Kind::GT, kL, kR>;
        case token::Kind::LT_EQ:
          return &TestAt<token::Kind::LT_EQ, kL, kR>;
        case token::Kind::GT_EQ:
          return &TestAt<token::Kind::GT_EQ, kL, kR>;
        case token::Kind::EQ:
          return &TestAt<token::Kind::EQ, kL, kR>;
        default:
          return &TestAt<token::Kind::NOT_EQ, kL, kR>;
      }
    });
  });
}

// `a + b + c + …` (two steps or more) with a text literal among its operands: once the sum is a
// text, each operand is appended to one buffer (TextSum) and the sum made once at the end,
// instead of every `+` copying the whole text so far into a new one. The same steps in the same
// order as the tree's: each operand evaluated after the previous `+`, which may fail.
//
// A short sum of texts and integers starting from a text (a row's `"<li>" + $i + "</li>"`) is
// built on the stack; at the first operand of another kind, or once it outgrows that room, the
// text so far goes on as the base of a TextSum.
class Interp::Lowered::TextChain final : public Expr {
 public:
  struct Step {
    const ast::InfixExpr* node;
    ExprPtr operand;
    // A text literal's text, appended straight to a text sum without making its value.
    std::optional<std::string_view> literal = std::nullopt;
  };
  // `first_literal`: the first operand's text when it is a text literal.
  TextChain(ExprPtr first, std::optional<std::string_view> first_literal, std::vector<Step> steps)
      : first_(std::move(first)), first_literal_(first_literal), steps_(std::move(steps)) {}
  bool Eval(Frame& f, Value& out) const override {
    Value first;
    std::string_view text;
    if (first_literal_) {
      text = *first_literal_;  // a literal has no effect: its value is not made
    } else {
      if (!first_->Eval(f, first)) return false;
      if (!first.is(ValueKind::Str) || first.sub_kind() != types::Kind::String) {
        return Sum(f, std::move(first), 0, nullptr, out);
      }
      text = first.text();
    }
    if (text.size() > kShort) return Sum(f, Value::Str(text), 0, nullptr, out);
    char buf[kShort];
    std::memcpy(buf, text.data(), text.size());
    size_t n = text.size();
    for (size_t i = 0; i < steps_.size(); ++i) {
      const Step& step = steps_[i];
      Value x;
      char digits[24];
      std::string_view part;
      if (step.literal) {
        part = *step.literal;
      } else {
        if (!step.operand->Eval(f, x)) return false;
        if (x.is(ValueKind::Str)) {
          part = x.text();
        } else if (x.is(ValueKind::Int)) {  // as AppendDisplay writes it
          const auto r = std::to_chars(digits, digits + sizeof digits, x.int_value());
          part = std::string_view(digits, static_cast<size_t>(r.ptr - digits));
        } else {
          return Sum(f, Value::Str(std::string_view(buf, n)), i, &x, out);
        }
      }
      if (part.size() > kShort - n) {
        return Sum(f, Value::Str(std::string_view(buf, n)), i, step.literal ? nullptr : &x, out);
      }
      std::memcpy(buf + n, part.data(), part.size());
      n += part.size();
    }
    out = Value::Str(std::string_view(buf, n));
    return true;
  }

 private:
  static constexpr size_t kShort = 256;

  // The sum from step `from` on, `base` being the sum before it; `x`, when given, is the value
  // of step `from`'s operand, evaluated already.
  bool Sum(Frame& f, Value base, size_t from, const Value* x, Value& out) const {
    // The appended part is built in the thread's spare room, which keeps its size from sum to
    // sum; a sum inside an operand finds it lent and builds in one of its own.
    TextSum sum(std::move(base), room_.load(std::memory_order_relaxed), /*lend=*/true);
    for (size_t i = from; i < steps_.size(); ++i) {
      const Step& step = steps_[i];
      if (i == from && x != nullptr) {
        if (!sum.Add(f.in, step.node, *x)) return false;
        continue;
      }
      if (step.literal && sum.AddsTextDirectly()) {
        if (!sum.AddText(f.in, step.node, *step.literal)) return false;
        continue;
      }
      Value v;
      if (!step.operand->Eval(f, v) || !sum.Add(f.in, step.node, v)) return false;
    }
    NoteRoom(sum.TextSize());
    out = sum.Take();
    return true;
  }

  // The largest sum seen (up to a bound) is the next one's first room: a loop's sums take theirs
  // once. Shared by every run; written only when it grows, so threads rarely touch it.
  void NoteRoom(size_t size) const {
    constexpr size_t kMostRoom = 4096;
    if (size > kMostRoom) size = kMostRoom;
    if (size > room_.load(std::memory_order_relaxed)) {
      room_.store(static_cast<uint32_t>(size), std::memory_order_relaxed);
    }
  }

  ExprPtr first_;
  std::optional<std::string_view> first_literal_;
  std::vector<Step> steps_;
  mutable std::atomic<uint32_t> room_{0};
};

}  // namespace tavik::interp
