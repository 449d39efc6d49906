// Script classes: definition, instances with their fields, constructors and destructors, bound
// methods and `self`.

#include "interp/analysis.h"
#include "interp/interp.h"
#include "interp/interp_internal.h"
#include "runtime/array.h"
#include "runtime/convert.h"
#include "runtime/error.h"
#include "runtime/object.h"

namespace tavik::interp {

using runtime::Args;
using runtime::Binding;
using runtime::Class;
using runtime::Coerce;
using runtime::Env;
using runtime::Errorf;
using runtime::HeapScope;
using runtime::Instance;
using runtime::IsNull;
using runtime::Native;
using runtime::NewArray;
using runtime::NewEnv;
using runtime::NewInstance;
using runtime::NewNative;
using runtime::NewObject;
using runtime::Owner;
using runtime::Ref;

using runtime::Value;

// Both checks come before the class is stored, so a duplicate name or a `__destruct` with
// parameters leaves `classes_` as it was.
bool Interp::DefineClass(const ast::ClassDecl* decl, Env* env) {
  if (classes_.contains(decl->name)) {
    return Fail(Errorf(decl->pos, "%q sinifi zaten tanimli", decl->name.text()));
  }
  for (const ast::FuncDecl* m : decl->methods) {
    if (m->name.text() == "__destruct" && !m->params.empty()) {
      return Fail(Errorf(m->pos, "%s.__destruct parametre almaz", decl->name.text()));
    }
  }
  Ref<Class> cls(new Class(decl, Ref<Env>(env), this));
  cls->SetLowered([&](const ast::FuncDecl* m) { return info_->Lowered(m); });
  // Stored before the single instance is built below, so that the constructor and the field
  // defaults can already find the class by its name through LookupClass.
  classes_[decl->name] = cls;
  if (!cls->IsStatic()) return true;
  // A static class gets its single instance now, unless its constructor needs arguments.
  if (const ast::FuncDecl* ctor = cls->Constructor()) {
    // One parameter without a default is enough to put the instance off: `__construct($a, $b = 2)`
    // returns here with the class defined and no singleton, while `__construct($a = 1)` goes on to
    // Instantiate with no arguments.
    for (const ast::Param& p : ctor->params) {
      if (!p.default_value) return true;
    }
  }
  Value single;
  if (!Instantiate(cls.get(), {}, decl->pos, single)) return false;
  cls->SetSingleton(Ref<Instance>(single.AsInstance()));
  return true;
}

// The starting value of a typed field that has no default. Nullable is tested before the kinds, so
// a nullable integer starts as null, not 0. The numeric and string branches pass `k` on, which
// keeps the declared kind on the value.
bool Interp::ZeroValue(const ast::TypeRef* type, const token::Position& pos, Value& out) {
  using types::Kind;
  if (!IsSourceType(type)) return Fail(Errorf(pos, "bilinmeyen tip: %q", type->name));
  const Kind k = type->type.kind;
  if (type->nullable) {
    out = Value::Null();
  } else if (types::IsInteger(k)) {
    out = Value::Int(0, k);
  } else if (types::IsFloat(k)) {
    out = Value::Float(0, k);
  } else if (types::IsString(k)) {
    out = Value::Str("", k);
  } else if (k == Kind::Bool) {
    out = Value::Bool(false);
  } else if (k == Kind::Object) {
    // Made anew on each call, so two instances do not share one object; the same goes for the
    // array below.
    out = Value(NewObject());
  } else if (k == Kind::Array) {
    out = Value(NewArray());
  } else {
    out = Value::Null();
  }
  return true;
}

bool Interp::Instantiate(Class* cls, Args args, const token::Position& pos, Value& out) {
  auto* owner = static_cast<Interp*>(cls->GetOwner());
  if (!owner) return Fail(Errorf(pos, "cagrilamaz deger"));  // its run has ended
  if (owner != this) {
    // A class of another file builds its instances in that file's interpreter.
    if (owner->Instantiate(cls, args, pos, out)) return true;
    return Fail(std::move(owner->err_));
  }
  Ref<Instance> inst = NewInstance(std::string(cls->Name()));
  inst->SetClassDef(Ref<Class>(cls));
  for (const ast::ClassField& f : cls->Decl()->fields) {
    Value v;
    if (f.default_value) {
      // Evaluated for each new instance in the class's scope, before the constructor runs;
      // CallBound binds `self` only later, in a scope below this one.
      if (!Eval(f.default_value, cls->Scope(), v)) return false;
    } else if (f.type) {
      if (!ZeroValue(f.type, f.pos, v)) return false;
    } else {
      v = Value::Null();
    }
    // Null skips the conversion whatever the type says, since ZeroValue answers null for the kinds
    // it has no zero for.
    if (f.type && !IsNull(v)) {
      const types::Type type = IsSourceType(f.type)
                                   ? types::Type{f.type->type.kind, f.type->nullable}
                                   : types::Type{types::Kind::Any, false};
      auto coerced = Coerce(v, type, f.pos);
      if (!coerced.ok()) return Fail(coerced.error());
      v = std::move(*coerced);
    }
    inst->Fields->Set(f.name.text(), std::move(v));
  }
  const Value self(inst);
  if (const ast::FuncDecl* ctor = cls->Constructor()) {
    // The constructor is a call like any other: it counts toward the depth limit.
    if (call_depth_ >= kMaxCallDepth) return Fail(TooDeep(pos));
    if (Stopping(pos)) return false;
    DepthGuard depth(call_depth_);
    Value ignored;
    // The constructor's return value is dropped. When it fails, the instance is given up before
    // its destructor is registered, so `__destruct` does not run for a half-built object.
    if (!CallBound(cls, self, ctor, args, pos, ignored)) return false;
  } else if (!args.empty()) {
    return Fail(
        Errorf(pos, "%s bir kurucu (__construct) tanimlamiyor; parametre alamaz", cls->Name()));
  }
  if (const ast::FuncDecl* dtor = cls->Destructor()) {
    // Runs with the run's clean-ups, the latest instance first; its outcome is ignored.
    std::weak_ptr<Owner> weak = weak_from_this();
    // The closure holds the class and the instance, so both live at least until the clean-ups. The
    // interpreter is held weakly: once it is gone the destructor is skipped.
    OnClose([weak, keep = Ref<Class>(cls), self, dtor, pos] {
      std::shared_ptr<Owner> alive = weak.lock();
      if (!alive) return;
      auto* in = static_cast<Interp*>(alive.get());
      HeapScope scope(&in->run_->heap);
      Value ignored;
      // A failed call leaves its error in `err_`; it is cleared so that the clean-up leaves no
      // error behind.
      if (!in->CallBound(keep.get(), self, dtor, {}, pos, ignored)) in->err_ = {};
    });
  }
  out = self;
  return true;
}

// Runs a method in three steps: take the instance's monitor if it has one, move to the interpreter
// that owns the class, then bind `self` and call. The first two steps call CallBound again, which
// then finds that step done.
bool Interp::CallBound(Class* cls, const Value& self, const ast::FuncDecl* method, Args args,
                       const token::Position& pos, Value& out) {
  // Requests call a shared instance one at a time.
  if (const Instance* inst = self.AsInstance(); inst && inst->Monitor()) [[unlikely]] {
    // A method that calls another one on the same instance already holds the monitor and passes
    // straight through.
    if (!MonitorScope::Holding(inst->Monitor())) {
      // `self` refers to a value of the caller, which may change during the wait or the call. The
      // copy is declared before the monitor scope, so the instance outlives the release of its
      // monitor.
      const Value keep = self;
      MonitorScope one_at_a_time(inst->Monitor());
      return CallBound(cls, keep, method, args, pos, out);
    }
  }
  auto* owner = static_cast<Interp*>(cls->GetOwner());
  if (!owner) return Fail(Errorf(pos, "cagrilamaz deger"));  // its run has ended
  if (owner != this) {
    Entered entry(owner);
    if (owner->CallBound(cls, self, method, args, pos, out)) return true;
    return Fail(std::move(owner->err_));
  }
  // `self` lives in a scope of its own between the class's scope and the call's scope.
  if (BodyCaptures(method)) {
    // A closure made in the body can outlive the call and reaches `self` through this scope, so it
    // goes on the heap. CallFuncHere decides by the same flag for the call's own scope.
    Ref<Env> with_self = NewEnv(Ref<Env>(cls->Scope()));
    with_self->Define(SelfSymbol(), Binding{self});
    return CallFuncHere(method, with_self.get(), args, pos, out);
  }
  Env with_self(cls->Scope(), Env::OnStack{});
  with_self.Define(SelfSymbol(), Binding{self});
  return CallFuncHere(method, &with_self, args, pos, out);
}

bool Interp::SelfValue(Env* env, const token::Position& pos, Value& out) {
  if (const Binding* b = env->Lookup(SelfSymbol())) {
    out = b->value;
    return true;
  }
  return Fail(Errorf(pos, "'self' yalnizca sinif metotlarinin icinde kullanilabilir"));
}

// The method as a value, named `Class.method`. It needs no native function, because CallNative
// looks for the bound method first and hands it to CallBound.
Value Interp::BoundMethod(Class* cls, const Value& self, const ast::FuncDecl* method) {
  std::string name(cls->Name());
  name += '.';
  name += method->name.text();
  Ref<Native> bound = NewNative(std::move(name), nullptr);
  bound->SetBoundMethod(Ref<Class>(cls), self, method);
  return Value(std::move(bound));
}

}  // namespace tavik::interp
