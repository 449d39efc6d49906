/*
 * Keeps the named values of library modules and imported files as heap objects that report what
 * they hold through Trace and drop it in Break. A namespace pairs a map for lookup with a vector
 * for definition order, and Define and Break keep the two in step.
 */
#include "runtime/module.h"

#include <algorithm>

namespace tavik::runtime {

Module::Module(std::string name) : HeapObject(ObjectKind::Module), Name(std::move(name)) {}

std::vector<std::string> Module::MemberNames() const {
  std::vector<std::string> names;
  for (const auto& [name, v] : Members) names.push_back(name);
  for (const auto& [name, g] : Getters) names.push_back(name);
  for (const auto& [name, s] : Setters) names.push_back(name);
  std::sort(names.begin(), names.end());
  // Only adjacent repeats are dropped, so the sort must come first: getters a, b and setter b give
  // a, b, b, then a, b.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> Module::SetterNames() const {
  std::vector<std::string> names;
  for (const auto& [name, s] : Setters) names.push_back(name);
  return names;  // a std::map is already in byte order
}

void Module::Trace(Tracer& tracer) const {
  for (const auto& [name, v] : Members) tracer.Visit(v);
}

void Module::Break() {
  Members.clear();
  // Closures can own references too, and Trace reports only Members.
  Getters.clear();
  Setters.clear();
  Call = nullptr;
}

Namespace::Namespace(std::string name, std::string file)
    : HeapObject(ObjectKind::Namespace), Name(std::move(name)), File(std::move(file)) {}

void Namespace::Define(std::string_view name, Value value) {
  auto it = values_.find(name);
  if (it != values_.end()) {
    // Replacing in place leaves names_ alone: defining x, y, then x again still lists x, y.
    it->second = std::move(value);
    return;
  }
  names_.emplace_back(name);
  values_.emplace(std::string(name), std::move(value));
}

const Value* Namespace::Get(std::string_view name) const {
  auto it = values_.find(name);
  // The pointer survives later Defines, as map nodes do not move, but not Break.
  return it == values_.end() ? nullptr : &it->second;
}

void Namespace::Trace(Tracer& tracer) const {
  for (const auto& [name, v] : values_) tracer.Visit(v);
}

void Namespace::Break() {
  values_.clear();
  names_.clear();
}

Ref<Module> NewModule(std::string name) { return Ref<Module>(new Module(std::move(name))); }

Ref<Namespace> NewNamespace(std::string name, std::string file) {
  return Ref<Namespace>(new Namespace(std::move(name), std::move(file)));
}

}  // namespace tavik::runtime
