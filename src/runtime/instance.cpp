#include "runtime/instance.h"

#include "ast/stmt.h"
#include "runtime/env.h"

namespace tavik::runtime {

Class::Class(const ast::ClassDecl* decl, Ref<Env> env, Owner* owner)
    : HeapObject(ObjectKind::Class),
      decl_(decl),
      name_(decl->name),
      static_(decl->class_kind != ast::ClassKind::Dynamic),
      env_(std::move(env)),
      owner_(owner) {
  for (const ast::FuncDecl* m : decl->methods) {
    const std::string_view name = m->name.text();
    if (name == "__construct" && !constructor_) constructor_ = m;
    if (name == "__destruct" && !destructor_) destructor_ = m;
    if (name.starts_with("__")) continue;
    bool replaced = false;
    for (auto& [sym, d] : methods_) {
      if (sym == m->name) {
        d = m;
        replaced = true;
      }
    }
    if (!replaced) methods_.emplace_back(m->name, m);
  }
}

bool Class::Exported() const { return IsExportedName(Name()); }

std::string Class::Display() const {
  std::string out = static_ ? "static class " : "dynamic class ";
  out += Name();
  return out;
}

void Class::SetSingleton(Ref<Instance> instance) { instance_ = std::move(instance); }

const ast::FuncDecl* Class::Method(std::string_view name) const {
  for (const auto& [sym, d] : methods_) {
    if (sym.text() == name) return d;
  }
  return nullptr;
}

void Class::Trace(Tracer& tracer) const {
  tracer.VisitObject(env_.get());
  tracer.VisitObject(instance_.get());
}

void Class::Break() {
  env_.reset();
  instance_.reset();
  owner_ = nullptr;
  keep_.reset();
}

void Class::OnShare() {
  if (owner_) keep_ = owner_->shared_from_this();
}

Instance::Instance(std::string class_name)
    : HeapObject(ObjectKind::Instance), ClassName(std::move(class_name)), Fields(NewObject()) {}

std::string Instance::Display() const {
  std::string out = ClassName;
  Value(Fields).AppendDisplay(out);
  return out;
}

void Instance::Trace(Tracer& tracer) const {
  tracer.VisitObject(Fields.get());
  for (const auto& [name, v] : Methods) tracer.Visit(v);
  tracer.VisitObject(class_.get());
}

// Fields stays: the object is tracked on its own and emptied with the others.
void Instance::Break() {
  Methods.clear();
  class_.reset();
  extra_.reset();
  extra_type_ = nullptr;
}

Ref<Instance> NewInstance(std::string class_name) {
  return Ref<Instance>(new Instance(std::move(class_name)));
}

}  // namespace tavik::runtime
