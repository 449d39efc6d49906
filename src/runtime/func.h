#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ast/symbol.h"
#include "base/result.h"
#include "runtime/heap.h"
#include "runtime/owner.h"
#include "runtime/value.h"

namespace tavik::ast {
struct FuncDecl;
}

namespace tavik::runtime {

class Context;
class Env;
class Class;

// A function body in the interpreter's lowered form (see the interpreter's lowered.h): its
// slots, the first ones holding the parameters. Opaque to the object model otherwise.
class LoweredFunc {
 public:
  virtual ~LoweredFunc() = default;
  uint32_t params = 0;  // slots 0..params-1 hold the parameters
  uint32_t slots = 0;
};

// The argument list of a call: built once by the caller, read by the callee without copying.
using Args = std::span<const Value>;

// A built-in function: the calling script's Context and the arguments give a value or an error.
using NativeFn = std::function<base::Result<Value>(const Context& ctx, Args args)>;

// A script function: its declaration, the scope it was defined in (a closure) and the
// interpreter that defined it, which runs every call of it.
class Func final : public HeapObject {
 public:
  Func(const ast::FuncDecl* decl, Ref<Env> env, Owner* owner);

  const ast::FuncDecl* Decl() const { return decl_; }
  Env* Scope() const { return env_.get(); }
  // "func " + name, or "func (isimsiz)" for a literal.
  std::string Display() const;
  ast::Symbol Name() const { return name_; }

  // The body's lowered form (of the owner's program), or null: calls take it when set.
  const LoweredFunc* Lowered() const { return lowered_; }
  void SetLowered(const LoweredFunc* lowered) { lowered_ = lowered; }

  void SetOwner(Owner* owner) { owner_ = owner; }
  // Null once the run that made the function has ended.
  Owner* GetOwner() const { return owner_; }

  void Trace(Tracer& tracer) const override;

 private:
  void Break() override;
  void OnShare() override;

  const ast::FuncDecl* decl_;
  ast::Symbol name_;
  Ref<Env> env_;
  Owner* owner_;
  const LoweredFunc* lowered_ = nullptr;
  std::shared_ptr<Owner> keep_;  // only once shared: the defining interpreter must outlive us
};

// A native's name that is static text (a literal, a constant table): borrowed, never copied.
struct StaticName {
  std::string_view text;
};

// A built-in function value, named as scripts see it ("math.round", "Point.move").
class Native final : public HeapObject {
 public:
  Native(std::string name, NativeFn fn);
  Native(StaticName name, NativeFn fn);
  ~Native() override;

  // Views the native's own copy or the static text it was made with.
  std::string_view Name;
  NativeFn Fn;
  // The receiver of a bound built-in method. Kept here rather than in Fn's closure so that Trace
  // sees it: freezing the method must share its receiver too.
  Value Bound;
  // Set for a function of one argument that reads nothing else, runs no script code and cannot
  // fail (raw): a call with exactly one argument may run it instead of Fn, for the same value,
  // without an argument list or a result to unwrap.
  using OneArgFn = Value (*)(const Value& arg);
  OneArgFn OneArg = nullptr;

  // Set for the bound methods of script classes, which the interpreter calls itself.
  struct Method {
    Method(Ref<Class> c, Value s, const ast::FuncDecl* d);
    ~Method();
    Ref<Class> cls;
    Value self;
    const ast::FuncDecl* decl;
  };
  const Method* BoundMethod() const { return method_.get(); }
  void SetBoundMethod(Ref<Class> cls, Value self, const ast::FuncDecl* decl);

  // True for a method that an instance holds without its receiver (see NewReceiverNative).
  bool BindsOnAccess() const { return binds_on_access_; }
  // A new bound method over the same body, bound to `receiver`.
  Ref<Native> BindTo(Value receiver) const;
  // The same native, or two bindings of one such method to the same receiver (as one cached
  // bound method would be).
  bool SameMethod(const Native& other) const {
    return this == &other || (origin_ && origin_ == other.origin_ && Bound.SameAs(other.Bound));
  }

  void Trace(Tracer& tracer) const override;

 private:
  friend Ref<Native> NewReceiverNative(
      StaticName name, std::function<base::Result<Value>(const Context&, const Value&, Args)> fn);
  friend Ref<Native> BindBody(
      Ref<Native> n, Value bound,
      std::function<base::Result<Value>(const Context&, const Value&, Args)> fn);
  void Break() override;

  std::unique_ptr<Method> method_;
  bool binds_on_access_ = false;
  const Native* origin_ = nullptr;  // what BindTo copied; compared, never read through
  std::string own_name_;
  // The body of a bound built-in method; Fn calls it with Bound, and so stays small enough to
  // need no allocation of its own.
  std::function<base::Result<Value>(const Context&, const Value&, Args)> bound_body_;
};

Ref<Native> NewNative(std::string name, NativeFn fn);
Ref<Native> NewNative(StaticName name, NativeFn fn);

// A built-in method bound to `bound`: the body reads the receiver from the Native at each call.
using BoundFn = std::function<base::Result<Value>(const Context& ctx, const Value& bound, Args)>;
Ref<Native> NewBoundNative(std::string name, Value bound, BoundFn fn);
Ref<Native> NewBoundNative(StaticName name, Value bound, BoundFn fn);
// A built-in method whose receiver is the instance it is reached on: the instance keeps it
// unbound and member access binds a new copy each time, so an instance holding a method that
// answers the instance itself makes no reference cycle (a loop of such objects stays flat).
Ref<Native> NewReceiverNative(StaticName name, BoundFn fn);

inline Func* Value::AsFunc() const { return static_cast<Func*>(PointerIf(ValueKind::Func)); }
inline Native* Value::AsNative() const {
  return static_cast<Native*>(PointerIf(ValueKind::Native));
}

}  // namespace tavik::runtime
