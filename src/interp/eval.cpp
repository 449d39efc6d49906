// Expressions: literals, variables and names, operators, casts and templates.

#include <cmath>

#include "base/format.h"
#include "interp/interp.h"
#include "interp/interp_internal.h"
#include "interp/scope_hint.h"
#include "runtime/array.h"
#include "runtime/convert.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/ops.h"

namespace tavik::interp {

using runtime::AddTexts;
using runtime::AppendHtmlPart;
using runtime::Binding;
using runtime::Coerce;
using runtime::Env;
using runtime::Errorf;
using runtime::EvalPrefix;
using runtime::GlobalTable;
using runtime::MemoryBudgetError;
using runtime::MemoryOver;
using runtime::NewArray;
using runtime::NewHintedScriptError;
using runtime::NewObject;
using runtime::NewStr;
using runtime::Object;
using runtime::Ref;
using runtime::TextTooLarge;
using runtime::Value;
using runtime::ValueKind;

using runtime::kMaxTextBytes;

namespace {

// `$variable op integer literal` with an integer in the variable: decided from the binding and
// the literal in place (loops and recursion are full of `$i + 1`, `$n < 2`).
const Value* IntVariable(const ast::InfixExpr* e, Env* env) {
  // The operand kinds are tested before the lookup, so other shapes cost two comparisons. The
  // result points into the binding itself and stays good just as long as nothing runs that could
  // change or drop that binding; both callers use it at once.
  if (e->left->kind != ast::ExprKind::Variable || e->right->kind != ast::ExprKind::IntLit) {
    return nullptr;
  }
  // An undefined variable gives null here, not an error. The caller then takes its general road,
  // which evaluates the variable again and reports it with its position.
  const Binding* b = env->Lookup(static_cast<const ast::Variable*>(e->left)->name);
  return b && b->value.is(ValueKind::Int) ? &b->value : nullptr;
}

}  // namespace

bool Interp::EvalIntLit(const ast::IntLit* e, Value& out) {
  out = Value::Int(e->value, types::SmallestIntKind(e->value));
  return true;
}

// A hit copies the value out, so the caller's copy stays put if the variable is assigned later.
bool Interp::EvalVariable(const ast::Variable* e, Env* env, Value& out) {
  if (const Binding* b = env->Lookup(e->name)) {
    out = b->value;
    return true;
  }
  // The hint is worked out just for a name that was not found. Without a program, or with nothing
  // to suggest, the hint is empty and the plain error below is used.
  std::string hint = program_ ? UndefinedVariableHint(*program_, e->name) : std::string();
  if (!hint.empty()) {
    return Fail(NewHintedScriptError(
        e->pos, base::Sprintf("tanimsiz degisken: $%s", e->name.text()), std::move(hint)));
  }
  return Fail(Errorf(e->pos, "tanimsiz degisken: $%s", e->name.text()));
}

// Operands go back through Eval. A false return means the error has been recorded already, so
// callers pass it up without adding their own.
bool Interp::EvalOther(const ast::Expression* e, Env* env, Value& out) {
  using K = ast::ExprKind;
  switch (e->kind) {
    case K::FloatLit:
      out = Value::Float(static_cast<const ast::FloatLit*>(e)->value);
      return true;
    case K::StringLit:
      out = Value::Str(static_cast<const ast::StringLit*>(e)->value);
      return true;
    case K::HTMLLit:
      out = Value::Raw(static_cast<const ast::HTMLLit*>(e)->value);
      return true;
    case K::BoolLit:
      out = Value::Bool(static_cast<const ast::BoolLit*>(e)->value);
      return true;
    case K::NullLit:
      out = Value::Null();
      return true;
    case K::TemplateLit:
      return EvalTemplate(static_cast<const ast::TemplateLit*>(e), env, out);
    case K::ArrayLit: {
      const auto* lit = static_cast<const ast::ArrayLit*>(e);
      // The vector gets its full size first and each element is evaluated straight into its slot,
      // left to right. A failing element ends the literal and `out` is not touched.
      std::vector<Value> items(lit->elements.size());
      for (size_t i = 0; i < items.size(); ++i) {
        if (!Eval(lit->elements[i], env, items[i])) return false;
      }
      out = Value(NewArray(std::move(items)));
      // The budget is looked at after the array exists, so `out` is cleared first to let go of the
      // array before the error is made.
      if (MemoryOver()) [[unlikely]] {
        out = Value();
        return Fail(MemoryBudgetError(e->pos));
      }
      return true;
    }
    case K::ObjectLit: {
      const auto* lit = static_cast<const ast::ObjectLit*>(e);
      Ref<Object> o = NewObject();
      o->Reserve(lit->pairs.size());  // one allocation for the literal's keys
      for (const ast::ObjectPair& p : lit->pairs) {
        Value v;
        if (!Eval(p.value, env, v)) return false;
        o->Set(p.key.text(), std::move(v));
      }
      // `out` has not been set yet, so returning here drops the object together with `o`.
      if (MemoryOver()) [[unlikely]]
        return Fail(MemoryBudgetError(e->pos));
      out = Value(std::move(o));
      return true;
    }
    case K::WithSubject:
      if (with_stack_.empty()) {
        return Fail(Errorf(e->pos, "'with' blogu disinda nokta ile baslayan zincir kullanilamaz"));
      }
      // The innermost `with` block is the last entry; ExecWith pushes the subject and pops it when
      // the block ends.
      out = with_stack_.back();
      return true;
    case K::Self:
      return SelfValue(env, e->pos, out);
    case K::FuncLit:
      // The function takes a counted reference to the scope it is made in. That scope must
      // therefore live on the heap, which is what kBlockCapturesFlag decides in ExecScoped and
      // LoopBody.
      out = Value(MakeFunc(static_cast<const ast::FuncLit*>(e)->decl, Ref<Env>(env)));
      return true;
    case K::Prefix: {
      const auto* p = static_cast<const ast::PrefixExpr*>(e);
      Value v;
      if (!Eval(p->right, env, v)) return false;
      return PrefixValue(p, v, out);
    }
    case K::Cast:
      return EvalCast(static_cast<const ast::CastExpr*>(e), env, out);
    case K::Member: {
      const auto* m = static_cast<const ast::MemberExpr*>(e);
      Value x;
      if (!Eval(m->x, env, x)) return false;
      return Member(x, m->name, e->pos, out);
    }
    case K::Index: {
      const auto* ix = static_cast<const ast::IndexExpr*>(e);
      Value x, index;
      // The container is evaluated before the index, and an error in it leaves the index
      // unevaluated.
      if (!Eval(ix->x, env, x) || !Eval(ix->index, env, index)) return false;
      return Index(x, index, e->pos, out);
    }
    case K::New:
      return EvalNew(static_cast<const ast::NewExpr*>(e), env, out);
    default:
      break;
  }
  return Fail(Errorf(e->pos, "desteklenmeyen ifade turu: %d", static_cast<int>(e->kind)));
}

// Kept small so that the common `$n < 2` pays no frame of the general road.
bool Interp::Cond(const ast::Expression* e, Env* env, bool& truth) {
  if (const auto* infix = e->As<ast::InfixExpr>(); infix && IsComparison(infix->op)) {
    if (const Value* lp = IntVariable(infix, env)) {
      // With $k holding 120, `$k < 136` compares 120 with 136 directly: no Value is built and the
      // integer kinds play no part.
      truth = CompareInts(infix->op, lp->int_value(),
                          static_cast<const ast::IntLit*>(infix->right)->value);
      return true;
    }
  }
  return CondSlow(e, env, truth);
}

bool Interp::CondSlow(const ast::Expression* e, Env* env, bool& truth) {
  // An integer comparison decides without making a boolean value first.
  if (const auto* infix = e->As<ast::InfixExpr>()) {
    const token::Kind op = infix->op;
    if (IsComparison(op)) {
      Value l, r;
      // Both sides are evaluated once, in order, whatever their kinds. Pairs that are not both
      // integers go on to the runtime operator, which can fail.
      if (!Eval(infix->left, env, l) || !Eval(infix->right, env, r)) return false;
      if (l.is(ValueKind::Int) && r.is(ValueKind::Int)) {
        truth = CompareInts(op, l.int_value(), r.int_value());
        return true;
      }
      auto result = runtime::EvalInfix(op, l, r, infix->pos);
      if (!result.ok()) return Fail(result.error());
      truth = result->Truthy();
      return true;
    }
  }
  Value v;
  if (!Eval(e, env, v)) return false;
  truth = v.Truthy();
  return true;
}

bool Interp::EvalInfix(const ast::InfixExpr* e, Env* env, Value& out) {
  // Looking up a variable and reading a literal have no side effects, so when IntFastPath
  // declines, the slow road can start over from the operands.
  if (const Value* l = IntVariable(e, env)) {
    const int64_t v = static_cast<const ast::IntLit*>(e->right)->value;
    // The literal is given the same kind that EvalIntLit would give it, so the result's kind does
    // not depend on which road was taken.
    if (IntFastPath(e->op, l->int_value(), l->sub_kind(), v, types::SmallestIntKind(v), out)) {
      return true;
    }
  }
  return EvalInfixSlow(e, env, out);
}

bool Interp::EvalInfixSlow(const ast::InfixExpr* e, Env* env, Value& out) {
  Value l;
  if (!Eval(e->left, env, l)) return false;
  if (e->op == token::Kind::AND || e->op == token::Kind::OR) {
    const bool left = l.Truthy();
    // One test covers both operators: true equals true for OR and false equals false for AND, and
    // in those cases the left side decides and the right is not evaluated. Otherwise the right
    // side's truth is the answer. The result is a boolean, not the operand itself.
    if (left == (e->op == token::Kind::OR)) {
      out = Value::Bool(left);
      return true;
    }
    Value r;
    if (!Eval(e->right, env, r)) return false;
    out = Value::Bool(r.Truthy());
    return true;
  }
  Value r;
  if (!Eval(e->right, env, r)) return false;
  return InfixValues(e, l, r, out);
}

// Works on operands already evaluated and tries the cheap cases first: two integers, then a `+`
// that AddTexts accepts, then the general operator. IntFastPath and AddTexts may decline, so a
// false from them means "try the next", not an error.
bool Interp::InfixValues(const ast::InfixExpr* e, const Value& l, const Value& r, Value& out) {
  if (l.is(ValueKind::Int) && r.is(ValueKind::Int) &&
      IntFastPath(e->op, l.int_value(), l.sub_kind(), r.int_value(), r.sub_kind(), out)) {
    return true;
  }
  if (e->op == token::Kind::PLUS && AddTexts(l, r, out)) {
    if (IsLarge(out)) LookAtStopSoon();
    return true;
  }
  auto result = runtime::EvalInfix(e->op, l, r, e->pos);
  if (!result.ok()) return Fail(result.error());
  out = std::move(*result);
  if (IsLarge(out)) LookAtStopSoon();
  return true;
}

bool Interp::PrefixValue(const ast::PrefixExpr* p, const Value& v, Value& out) {
  // NOT works on the truth of a value of whatever kind and cannot fail, so it never reaches
  // EvalPrefix.
  if (p->op == token::Kind::NOT) {
    out = Value::Bool(!v.Truthy());
    return true;
  }
  auto r = EvalPrefix(p->op, v, p->pos);
  if (!r.ok()) return Fail(r.error());
  out = std::move(*r);
  return true;
}

bool Interp::EvalTemplate(const ast::TemplateLit* e, Env* env, Value& out) {
  std::string html;
  for (const ast::Expression* part : e->parts) {
    if (part->kind == ast::ExprKind::HTMLLit) {
      // Literal markup is appended as it stands, without making a Value; the other parts go
      // through AppendHtmlPart, which can refuse a value.
      html += static_cast<const ast::HTMLLit*>(part)->value;
      continue;
    }
    Value v;
    if (!Eval(part, env, v)) return false;
    if (auto st = AppendHtmlPart(html, v, e->pos); !st.ok()) return Fail(st.error());
    // The size is tested after each evaluated part, so a template that has grown too large fails
    // before its later parts are evaluated.
    if (html.size() > kMaxTextBytes) return Fail(TextTooLarge(e->pos));
  }
  out = Value::Raw(std::move(html));
  return true;
}

bool Interp::EvalCast(const ast::CastExpr* e, Env* env, Value& out) {
  Value v;
  if (!Eval(e->x, env, v)) return false;
  return CastValue(e, v, out);
}

bool Interp::CastValue(const ast::CastExpr* e, const Value& v, Value& out) {
  // The type name is checked after the operand was evaluated, so an error in the operand is
  // reported first. An unknown type is reported at the type's own position, not at the cast's.
  if (!IsSourceType(e->type))
    return Fail(Errorf(e->type->pos, "bilinmeyen tip: %q", e->type->name));
  auto r = Coerce(v, types::Type{e->type->type.kind, e->type->nullable}, e->pos, true);
  if (!r.ok()) return Fail(r.error());
  out = std::move(*r);
  return true;
}

bool Interp::ResolveName(ast::Symbol name, const token::Position& pos, Value& out) {
  const Value* found = FindName(name, pos, out);
  if (!found) return false;
  // FindName either filled `out` itself or points at a value stored elsewhere; just the second
  // case needs a copy.
  if (found != &out) out = *found;
  return true;
}

// Returns a pointer to `held` or to an entry of the provider's table, and null once an error is
// recorded. The tables are searched in a fixed order and the first hit wins, so a script function
// hides a module or a global of the same name.
const Value* Interp::FindName(ast::Symbol name, const token::Position& pos, Value& held) {
  const uint64_t versions = NameVersions();
  // Each name has one possible slot, its id modulo the table size. With N slots, the ids 3 and N +
  // 3 share one and overwrite each other's note, so the name must be compared as well.
  NameNote& note = name_notes_[name.id() % name_notes_.size()];
  // A note is read before the tables. It is right just as long as the version number changes
  // whenever a table searched earlier gains this name.
  if (note.name == name && note.versions == versions) {
    if (note.global) return note.global;
    held = note.value;
    return &held;
  }
  if (auto it = funcs_.find(name); it != funcs_.end()) {
    held = it->second;
    return &held;
  }
  if (auto it = js_blocks_.find(name); it != js_blocks_.end()) {
    held = it->second;
    return &held;
  }
  if (auto it = classes_.find(name); it != classes_.end()) {
    held = Value(it->second);
    return &held;
  }
  if (auto it = imports_.find(name); it != imports_.end()) {
    held = Value(it->second);
    return &held;
  }
  if (auto it = modules_.find(name); it != modules_.end()) {
    held = it->second;
    note = NameNote{name, versions, held};
    return &held;
  }
  static const ast::Symbol mode = ast::Symbol::Intern("mode");
  if (name == mode) {
    held = NewStr(data_.mode.String());
    return &held;
  }
  if (provider_) {
    const GlobalTable& globals = provider_->Globals();
    if (auto it = globals.find(name.text()); it != globals.end()) {
      // The fast road hands out the address of the table's entry and notes that address with an
      // empty value. The entry must stay where it is for as long as the note can match.
      if (!info_ || !info_->fast) {  // the plain road copies, as tests compare
        held = it->second;
        note = NameNote{name, versions, held};
        return &held;
      }
      note = NameNote{name, versions, Value(), &it->second};
      return &it->second;
    }
    // The name is a module that exists but was not loaded, so the message tells the script's
    // writer which `use` line to add.
    if (provider_->Module(name.text())) {
      Fail(Errorf(pos, "%q modulu yuklenmemis; dosyanin basina 'use %s' ekleyin", name.text(),
                  name.text()));
      return nullptr;
    }
  }
  Fail(Errorf(pos, "tanimsiz isim: %q", name.text()));
  return nullptr;
}

}  // namespace tavik::interp
