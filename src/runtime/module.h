#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/func.h"
#include "runtime/heap.h"
#include "runtime/value.h"

namespace tavik::runtime {

// A member computed when it is read, with the reading script's Context.
using Getter = std::function<base::Result<Value>(const Context& ctx)>;
// A member that scripts may assign, with the assigning script's Context.
using Setter = std::function<base::Status(const Context& ctx, const Value& value)>;

// A library module: named members, getters and setters, an optional call function that makes
// it callable, and a note marking an announced module that is not available yet.
class Module final : public HeapObject {
 public:
  explicit Module(std::string name);

  std::string Name;
  std::map<std::string, Value, std::less<>> Members;
  std::map<std::string, Getter, std::less<>> Getters;
  std::map<std::string, Setter, std::less<>> Setters;
  NativeFn Call;  // empty: not callable
  std::string Note;

  // Every name of Members, Getters and Setters, once each, sorted by bytes.
  std::vector<std::string> MemberNames() const;
  std::vector<std::string> SetterNames() const;

  void Trace(Tracer& tracer) const override;

 private:
  void Break() override;
};

// The exports of an imported source file, bound under the importing file's alias.
class Namespace final : public HeapObject {
 public:
  Namespace(std::string name, std::string file);

  std::string Name;
  std::string File;

  // Adds or replaces a name; a new name goes last in Names.
  void Define(std::string_view name, Value value);
  const Value* Get(std::string_view name) const;
  const std::vector<std::string>& Names() const { return names_; }

  void Trace(Tracer& tracer) const override;

 private:
  void Break() override;

  std::vector<std::string> names_;
  std::map<std::string, Value, std::less<>> values_;
};

Ref<Module> NewModule(std::string name);
Ref<Namespace> NewNamespace(std::string name, std::string file);

inline Module* Value::AsModule() const {
  return static_cast<Module*>(PointerIf(ValueKind::Module));
}
inline Namespace* Value::AsNamespace() const {
  return static_cast<Namespace*>(PointerIf(ValueKind::Namespace));
}

}  // namespace tavik::runtime
