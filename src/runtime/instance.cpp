#include "runtime/instance.h"

#include <algorithm>
#include <stdexcept>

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
    for (MethodEntry& e : methods_) {
      if (e.name == m->name) {
        e.decl = m;
        replaced = true;
      }
    }
    if (!replaced) methods_.push_back(MethodEntry{m->name, m});
    method_bits_ |= MethodBit(m->name);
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
  for (const MethodEntry& m : methods_) {
    if (m.name.text() == name) return m.decl;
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
  if (!owner_) return;
  keep_ = owner_->shared_from_this();
  owner_->SharedOut();
}

MethodTable::iterator MethodTable::LowerBound(std::string_view key) {
  return std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
}

MethodTable::iterator MethodTable::find(std::string_view key) {
  // A few methods, the usual table: looked through, most names told apart by their size.
  if (entries_.size() <= 8) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first.size() == key.size() && it->first == key) return it;
    }
    return entries_.end();
  }
  auto it = LowerBound(key);
  return it != entries_.end() && it->first == key ? it : entries_.end();
}

MethodTable::const_iterator MethodTable::find(std::string_view key) const {
  return const_cast<MethodTable*>(this)->find(key);
}

Value& MethodTable::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("MethodTable::at");
  return it->second;
}

const Value& MethodTable::at(std::string_view key) const {
  return const_cast<MethodTable*>(this)->at(key);
}

Value MethodTable::Get(std::string_view key) const {
  auto it = find(key);
  return it == end() ? Value() : it->second;
}

void MethodTable::Set(std::string_view key, Value v) {
  auto it = LowerBound(key);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(v);
    return;
  }
  Insert(it, std::string(key), std::move(v));
}

std::pair<MethodTable::iterator, bool> MethodTable::emplace(std::string key, Value v) {
  auto it = LowerBound(key);
  if (it != entries_.end() && it->first == key) return {it, false};
  return {Insert(it, std::move(key), std::move(v)), true};
}

MethodTable::iterator MethodTable::Insert(iterator at, std::string key, Value v) {
  // The first growth makes room for four: most tables hold a few methods.
  if (entries_.size() == entries_.capacity() && entries_.size() < 4) {
    const auto offset = at - entries_.begin();
    entries_.reserve(4);
    at = entries_.begin() + offset;
  }
  return entries_.emplace(at, std::move(key), std::move(v));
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

void Instance::OnShare() {
  if (class_) monitor_ = std::make_unique<RunLock>();
}

int MonitorWaiters(const Value& v) {
  const Instance* inst = v.AsInstance();
  return inst && inst->Monitor() ? inst->Monitor()->Waiting() : 0;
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
