#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/func.h"
#include "runtime/value.h"

namespace tavik::ast {
class Program;
}

namespace tavik::runtime {

class Context;

// Global names of the library, by name.
using GlobalTable = std::map<std::string, Value, std::less<>>;

// The interpreter's only view of the built-in library (the library's module registry). One
// provider serves a run and all its requests at once, so every operation must be thread-safe.
class Provider {
 public:
  virtual ~Provider() = default;
  // A library object for `new <class_name>(...)`; `ctx` is positioned at the `new`.
  virtual base::Result<Value> Construct(const Context& ctx, std::string_view class_name,
                                        Args args) = 0;
  // The same table on every call; the interpreter only reads it.
  virtual const GlobalTable& Globals() = 0;
  // A module by name; one registered as a factory is built anew on every call.
  virtual std::optional<Value> Module(std::string_view name) = 0;
  // Every module name, sorted.
  virtual std::vector<std::string> ModuleNames() = 0;
};

// Turns an absolute path into its parsed program (the parse cache's Load).
using Loader =
    std::function<base::Result<std::shared_ptr<const ast::Program>>(const std::string& path)>;

}  // namespace tavik::runtime
