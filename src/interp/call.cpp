// Calls: the call-depth limit, user functions with their parameters and return types, built-ins
// with their Context, callable modules, static classes, and `new`.

#include "interp/analysis.h"
#include "interp/interp.h"
#include "interp/interp_internal.h"
#include "interp/stack.h"
#include "runtime/convert.h"
#include "runtime/error.h"

namespace tavik::interp {

using runtime::Args;
using runtime::Binding;
using runtime::BoundFn;
using runtime::Class;
using runtime::Coerce;
using runtime::Env;
using runtime::Errorf;
using runtime::Func;
using runtime::HeapScope;
using runtime::LoweredFunc;
using runtime::Module;
using runtime::Native;
using runtime::NativeFn;
using runtime::NewEnv;
using runtime::Ref;
using runtime::Value;
using runtime::ValueKind;
using members::ArrayMethodBody;

using members::StringMethodBody;

bool Interp::EvalArgs(ast::List<const ast::Expression*> args, Env* env, ArgList& out) {
  for (const ast::Expression* a : args) {
    Value v;
    if (!Eval(a, env, v)) return false;
    out.Push(std::move(v));
  }
  return true;
}

// Kept small for the common call of a plain function of this file by its bare name; the rest
// takes the general road.
bool Interp::EvalCall(const ast::CallExpr* e, Env* env, Value& out) {
  if (e->callee->kind == ast::ExprKind::Ident) {
    if (const Value* v = funcs_.Find(static_cast<const ast::Ident*>(e->callee)->name)) {
      if (Func* fn = v->AsFunc(); fn && fn->GetOwner() == this &&
                                  (flags_[fn->Decl()->id] & kPlainFuncFlag) &&
                                  fn->Decl()->params.size() == e->args.size()) {
        Ref<Func> hold(fn);  // a redefinition during the call must not free it
        return CallPlain(e, fn, env, out);
      }
    }
  }
  return EvalCallSlow(e, env, out);
}

bool Interp::EvalCallSlow(const ast::CallExpr* e, Env* env, Value& out) {
  if (e->callee->kind == ast::ExprKind::Member) {
    return EvalMethodCall(e, static_cast<const ast::MemberExpr*>(e->callee), env, out);
  }
  Value held;
  const Value* found = &held;
  // A bare name resolves to a user function first (the common call), else by the full order.
  if (e->callee->kind == ast::ExprKind::Ident) {
    const auto* name = static_cast<const ast::Ident*>(e->callee);
    if (auto it = funcs_.find(name->name); it != funcs_.end()) {
      held = it->second;
    } else if (found = FindName(name->name, name->pos, held); !found) {
      return false;
    }
  } else if (!Eval(e->callee, env, held)) {
    return false;
  }
  const Value& callee = *found;
  if (Func* fn = callee.AsFunc(); fn && fn->GetOwner() == this) {
    const ast::FuncDecl* decl = fn->Decl();
    if ((flags_[decl->id] & kPlainFuncFlag) && decl->params.size() == e->args.size()) {
      return CallPlain(e, fn, env, out);
    }
  }
  ArgList args(e->args.size());
  if (!EvalArgs(e->args, env, args)) return false;
  return CallEvaluated(e, callee, args.span(), out);
}

bool Interp::CallEvaluated(const ast::CallExpr* e, const Value& callee, Args args, Value& out) {
  // A function of this file: straight to its body (Call's other cases are for the rest).
  if (Func* fn = callee.AsFunc(); fn && fn->GetOwner() == this) {
    if (call_depth_ >= kMaxCallDepth) return Fail(TooDeep(e->pos));
    if (Stopping(e->pos)) return false;
    DepthGuard depth(call_depth_);
    return CallFuncHere(fn->Decl(), fn->Scope(), args, e->pos, out);
  }
  return Call(callee, args, e->pos, out);
}

// The call of a plain function of this file with one argument per parameter: the arguments are
// evaluated straight into the call's scope on the native stack. Same order and outcomes as the
// general road: arguments first, then the depth limit.
bool Interp::CallPlain(const ast::CallExpr* e, Func* fn, Env* env, Value& out) {
  if (fn->Lowered()) return CallLoweredFromTree(e, fn, env, out);
  const ast::FuncDecl* decl = fn->Decl();
  Env scope(fn->Scope(), Env::OnStack{});
  for (size_t i = 0; i < decl->params.size(); ++i) {
    // Nothing but this call can see the new scope yet, so the slot stays put meanwhile.
    if (!Eval(e->args[i], env, scope.Slot(decl->params[i].name).value)) return false;
  }
  if (call_depth_ >= kMaxCallDepth || !StackHasRoom()) return Fail(TooDeep(e->pos));
  if (Stopping(e->pos)) return false;
  DepthGuard depth(call_depth_);
  for (const ast::Statement* s : decl->body) {
    // A `return <value>` of the body itself, the usual way out, is taken without the statement
    // dispatch; it does what Exec does for it.
    if (s->kind == ast::StmtKind::Return) {
      if (const ast::Expression* x = static_cast<const ast::ReturnStmt*>(s)->value) {
        if (!Eval(x, &scope, ret_)) return false;
        out = std::move(ret_);
        return true;
      }
    }
    switch (Exec(s, &scope)) {
      case Flow::kNormal:
        continue;
      case Flow::kReturn:
        out = std::move(ret_);
        return true;
      case Flow::kError:
        return false;
      case Flow::kBreak:
        return Fail(NormalizeSignal(Flow::kBreak, e->pos));
      case Flow::kContinue:
        return Fail(NormalizeSignal(Flow::kContinue, e->pos));
    }
  }
  out = Value::Null();
  return true;
}

// `x.method(...)` on an instance of a script class calls the method directly, without making
// the bound method value that the member access would give.
bool Interp::EvalMethodCall(const ast::CallExpr* e, const ast::MemberExpr* m, Env* env,
                            Value& out) {
  Value self;
  if (!Eval(m->x, env, self)) return false;
  return MethodCallOn(
      e, m, self, [&](ArgList& args) { return EvalArgs(e->args, env, args); }, out);
}

base::Result<Value> Interp::CallValue(const Value& callee, Args args, const token::Position& pos) {
  Entered entry(this);  // a host or another run may call in from any thread
  HeapScope scope(&run_->heap);
  Value out;
  if (!Call(callee, args, pos, out)) return std::move(err_);
  return out;
}

bool Interp::Call(const Value& callee, Args args, const token::Position& pos, Value& out) {
  if (call_depth_ >= kMaxCallDepth) return Fail(TooDeep(pos));
  if (Stopping(pos)) return false;
  DepthGuard depth(call_depth_);
  switch (callee.kind()) {
    case ValueKind::Func:
      return CallFunc(callee.AsFunc(), args, pos, out);
    case ValueKind::Native:
      return CallNative(callee.AsNative(), args, pos, out);
    case ValueKind::Module: {
      Module* m = callee.AsModule();
      if (!m->Call) return Fail(Errorf(pos, "%s modulu dogrudan cagrilamaz", m->Name));
      auto r = m->Call(At(pos), args);
      if (!r.ok()) return Fail(r.error());
      out = std::move(*r);
      return true;
    }
    case ValueKind::Class: {
      Class* cls = callee.AsClass();
      if (!cls->IsStatic()) {
        return Fail(Errorf(pos, "%s bir dynamic class; ornek olusturmak icin 'new %s(...)' yazin",
                           cls->Name(), cls->Name()));
      }
      return Instantiate(cls, args, pos, out);
    }
    case ValueKind::Absent:
      return Fail(Errorf(pos, "cagrilamaz deger"));
    default:
      return Fail(Errorf(pos, "%s tipi cagrilamaz", callee.Type().String()));
  }
}

bool Interp::CallNative(Native* fn, Args args, const token::Position& pos, Value& out) {
  if (const Native::Method* m = fn->BoundMethod()) {
    return CallBound(m->cls.get(), m->self, m->decl, args, pos, out);
  }
  if (!fn->Fn) return Fail(Errorf(pos, "cagrilamaz deger"));
  auto r = fn->Fn(At(pos), args);
  if (!r.ok()) return Fail(r.error());
  out = std::move(*r);
  return true;
}

bool Interp::CallWaitingMethod(const BoundFn& bound, const NativeFn& plain, const Value& self,
                               Args args, const token::Position& pos, Value& out) {
  // Call's and CallNative's steps for the value the method would be.
  if (call_depth_ >= kMaxCallDepth) return Fail(TooDeep(pos));
  if (Stopping(pos)) return false;
  DepthGuard depth(call_depth_);
  auto r = bound ? bound(At(pos), self, args) : plain(At(pos), args);
  if (!r.ok()) return Fail(r.error());
  out = std::move(*r);
  return true;
}

Interp::BuiltinBody Interp::BuiltinMethodBody(const Value& self, ast::Symbol name) {
  switch (self.kind()) {
    case ValueKind::Str:
    case ValueKind::Raw:
      return StringMethodBody(name.text());
    case ValueKind::Array:
      return ArrayMethodBody(name.text());
    default:
      return nullptr;
  }
}

bool Interp::CallBuiltinMethod(BuiltinBody body, const Value& self, Args args,
                               const token::Position& pos, Value& out) {
  if (call_depth_ >= kMaxCallDepth) return Fail(TooDeep(pos));
  if (Stopping(pos)) return false;
  DepthGuard depth(call_depth_);
  auto r = body(At(pos), self, args);
  if (!r.ok()) return Fail(r.error());
  out = std::move(*r);
  return true;
}

bool Interp::CallFunc(Func* fn, Args args, const token::Position& pos, Value& out) {
  auto* owner = static_cast<Interp*>(fn->GetOwner());
  if (!owner) return Fail(Errorf(pos, "cagrilamaz deger"));  // its run has ended
  if (owner == this) {
    // A lowered function keeps its form (library callbacks, a sort's comparison, come here
    // for every call): CallFuncHere's checks in its order, without the program's table.
    if (const LoweredFunc* lf = fn->Lowered(); lf && args.size() <= lf->params) {
      if (!StackHasRoom()) return Fail(TooDeep(pos));
      return CallLoweredWithArgs(*lf, fn->Scope(), args, pos, out);
    }
    return CallFuncHere(fn->Decl(), fn->Scope(), args, pos, out);
  }
  // A function of another file runs in the interpreter of that file.
  Entered entry(owner);
  if (owner->CallFuncHere(fn->Decl(), fn->Scope(), args, pos, out)) return true;
  return Fail(std::move(owner->err_));
}

bool Interp::CallFuncHere(const ast::FuncDecl* decl, Env* parent, Args args,
                          const token::Position& pos, Value& out) {
  if (!StackHasRoom()) return Fail(TooDeep(pos));
  if (args.size() > decl->params.size()) {
    // A call from library code (a route handler's, a hook's) has no place in the script: the
    // function's own declaration then shows which function it was.
    return Fail(Errorf(pos.line > 0 ? pos : decl->pos, "%s en fazla %d parametre alir, %d verildi",
                       decl->name.text(),
                       decl->params.size(), args.size()));
  }
  if (flags_[decl->id] & kLoweredFlag) {
    return CallLoweredWithArgs(*info_->Lowered(decl), parent, args, pos, out);
  }
  // The call's scope lives on the native stack unless the body can keep it (a closure).
  if (BodyCaptures(decl)) {
    Ref<Env> scope = NewEnv(Ref<Env>(parent));
    return RunBody(decl, scope.get(), args, pos, out);
  }
  Env scope(parent, Env::OnStack{});
  return RunBody(decl, &scope, args, pos, out);
}

bool Interp::RunBody(const ast::FuncDecl* decl, Env* scope, Args args, const token::Position& pos,
                     Value& out) {
  const std::string_view name = decl->name.text();
  for (size_t i = 0; i < decl->params.size(); ++i) {
    const ast::Param& p = decl->params[i];
    Value v;
    if (i < args.size()) {
      v = args[i];
    } else if (p.default_value) {
      if (!Eval(p.default_value, scope, v)) return false;
    } else {
      return Fail(Errorf(pos, "%s fonksiyonu icin $%s parametresi eksik", name, p.name.text()));
    }
    types::Type type{types::Kind::Any, false};
    if (p.type) {
      if (!IsSourceType(p.type)) {
        return Fail(Errorf(p.type->pos, "bilinmeyen tip: %q", p.type->name));
      }
      type = types::Type{p.type->type.kind, p.type->nullable};
      auto coerced = Coerce(v, type, pos);
      if (!coerced.ok()) return Fail(coerced.error());
      v = std::move(*coerced);
    }
    scope->Define(p.name, Binding{std::move(v), type});
  }
  switch (ExecBlock(decl->body, scope)) {
    case Flow::kNormal:
      out = Value::Null();
      break;
    case Flow::kReturn:
      out = std::move(ret_);
      break;
    case Flow::kError:
      return false;
    case Flow::kBreak:
      return Fail(NormalizeSignal(Flow::kBreak, pos));
    case Flow::kContinue:
      return Fail(NormalizeSignal(Flow::kContinue, pos));
  }
  if (const ast::TypeRef* rt = decl->return_type) {
    if (!IsSourceType(rt)) return Fail(Errorf(rt->pos, "bilinmeyen tip: %q", rt->name));
    auto coerced = Coerce(out, types::Type{rt->type.kind, rt->nullable}, rt->pos);
    if (!coerced.ok()) {
      return Fail(
          Errorf(rt->pos, "%s fonksiyonunun donus degeri: %s", name, coerced.error().Message()));
    }
    out = std::move(*coerced);
  }
  return true;
}

bool Interp::EvalNew(const ast::NewExpr* e, Env* env, Value& out) {
  ArgList args(e->args.size());
  if (!EvalArgs(e->args, env, args)) return false;
  return NewWith(e, args.span(), out);
}

bool Interp::NewWith(const ast::NewExpr* e, Args args, Value& out) {
  Ref<Class> cls;
  if (!LookupClass(e->ns, e->class_name, e->pos, cls)) return false;
  if (cls) return Instantiate(cls.get(), args, e->pos, out);
  if (!e->ns.empty()) {
    return Fail(Errorf(e->pos, "%s ad alaninda %q sinifi yok", e->ns.text(), e->class_name.text()));
  }
  if (!provider_) {
    return Fail(Errorf(e->pos, "standart kutuphane yuklu degil: 'new %s' calistirilamiyor",
                       e->class_name.text()));
  }
  auto r = provider_->Construct(At(e->pos), e->class_name.text(), args);
  if (!r.ok()) return Fail(r.error());
  out = std::move(*r);
  return true;
}

bool Interp::LookupClass(ast::Symbol ns, ast::Symbol name, const token::Position& pos,
                         Ref<Class>& out) {
  if (ns.empty()) {
    if (auto it = classes_.find(name); it != classes_.end()) out = it->second;
    return true;
  }
  auto it = imports_.find(ns);
  if (it == imports_.end()) {
    return Fail(Errorf(pos, "tanimsiz ad alani: %q (dosyanin basinda 'use \"...\" as %s' var mi?)",
                       ns.text(), ns.text()));
  }
  const Value* v = it->second->Get(name.text());
  if (!v) return true;
  Class* cls = v->AsClass();
  if (!cls) return Fail(Errorf(pos, "%s.%s bir sinif degil", ns.text(), name.text()));
  out = Ref<Class>(cls);
  return true;
}

}  // namespace tavik::interp
