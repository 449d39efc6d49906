/*
 * Implements the two callable heap values: script functions, which hold their scope and point to
 * the interpreter that runs them, and built-ins, which wrap a C++ callable. Both report the heap
 * values they hold to a Tracer and drop them in Break, so cycles through closures and receivers
 * can be undone. Bound built-ins go through BindBody, which puts the receiver in a traced field.
 */
#include "runtime/func.h"

#include "ast/stmt.h"
#include "runtime/env.h"
#include "runtime/instance.h"

namespace tavik::runtime {

Func::Func(const ast::FuncDecl* decl, Ref<Env> env, Owner* owner)
    : HeapObject(ObjectKind::Func),
      decl_(decl),
      name_(decl ? decl->name : ast::Symbol()),
      env_(std::move(env)),
      owner_(owner) {}

std::string Func::Display() const {
  if (name_.empty()) return "func (isimsiz)";
  std::string out = "func ";
  out += name_.text();
  return out;
}

void Func::Trace(Tracer& tracer) const { tracer.VisitObject(env_.get()); }

void Func::Break() {
  env_.reset();
  owner_ = nullptr;
  keep_.reset();
}

// A shared function can outlive the run that made it, so a shared_ptr now backs the plain owner_
// pointer. Without an owner there is nothing to keep.
void Func::OnShare() {
  if (!owner_) return;
  keep_ = owner_->shared_from_this();
  owner_->SharedOut();
}

Native::Native(std::string name, NativeFn fn)
    : HeapObject(ObjectKind::Native), Fn(std::move(fn)), own_name_(std::move(name)) {
  // Set in the body because Name is declared before own_name_ and so is initialized first.
  Name = own_name_;
}

Native::Native(StaticName name, NativeFn fn)
    : HeapObject(ObjectKind::Native), Name(name.text), Fn(std::move(fn)) {}

Native::~Native() = default;

Native::Method::Method(Ref<Class> c, Value s, const ast::FuncDecl* d)
    : cls(std::move(c)), self(std::move(s)), decl(d) {}
Native::Method::~Method() = default;

void Native::SetBoundMethod(Ref<Class> cls, Value self, const ast::FuncDecl* decl) {
  method_ = std::make_unique<Method>(std::move(cls), std::move(self), decl);
}

void Native::Trace(Tracer& tracer) const {
  tracer.Visit(Bound);
  if (!method_) return;
  tracer.VisitObject(method_->cls.get());
  tracer.Visit(method_->self);
}

void Native::Break() {
  Fn = nullptr;
  bound_body_ = nullptr;
  Bound = Value();
  method_.reset();
}

Ref<Native> NewNative(std::string name, NativeFn fn) {
  return Ref<Native>(new Native(std::move(name), std::move(fn)));
}

Ref<Native> NewNative(StaticName name, NativeFn fn) {
  return Ref<Native>(new Native(name, std::move(fn)));
}

// Gives `n` its receiver and body (the two NewBoundNative differ in the name only).
Ref<Native> BindBody(Ref<Native> n, Value bound, BoundFn fn) {
  n->Bound = std::move(bound);
  n->bound_body_ = std::move(fn);
  // The closure lives inside the Native, so the plain pointer cannot outlive it.
  n->Fn = [self = n.get()](const Context& ctx, Args args) {
    return self->bound_body_(ctx, self->Bound, args);
  };
  return n;
}

Ref<Native> NewBoundNative(std::string name, Value bound, BoundFn fn) {
  return BindBody(NewNative(std::move(name), nullptr), std::move(bound), std::move(fn));
}

Ref<Native> NewBoundNative(StaticName name, Value bound, BoundFn fn) {
  return BindBody(NewNative(name, nullptr), std::move(bound), std::move(fn));
}

Ref<Native> NewReceiverNative(StaticName name, BoundFn fn) {
  // The empty receiver is a placeholder until BindTo makes a copy with the real one.
  Ref<Native> n = BindBody(NewNative(name, nullptr), Value(), std::move(fn));
  n->binds_on_access_ = true;
  return n;
}

// An empty own_name_ marks a static name, which can be borrowed again; an owned name is copied,
// since the new native may outlive this one.
Ref<Native> Native::BindTo(Value receiver) const {
  Ref<Native> n = own_name_.empty()
                      ? NewBoundNative(StaticName{Name}, std::move(receiver), bound_body_)
                      : NewBoundNative(own_name_, std::move(receiver), bound_body_);
  // Lets SameMethod match two separate bindings of one method to the same receiver.
  n->origin_ = this;
  return n;
}

}  // namespace tavik::runtime
