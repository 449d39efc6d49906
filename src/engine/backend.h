#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>

#include "ast/program.h"
#include "base/result.h"

namespace tavik::engine {

// Turns a path into its parsed program; the parse cache's Load.
using Loader =
    std::function<base::Result<std::shared_ptr<const ast::Program>>(std::string_view path)>;

// What the interpreter of one run is made from.
struct RunSettings {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::string work_dir;  // the application directory
  std::string file;      // absolute
  int64_t port = 0;      // 0: not given
  std::stop_token stop;  // raised once, when the run must end
  Loader loader;
  std::string mode;  // "development" or "production"
};

// One interpreter: runs the program, then its clean-up list.
class Interpreter {
 public:
  virtual ~Interpreter() = default;
  virtual base::Status Run(const std::shared_ptr<const ast::Program>& program) = 0;
  virtual void RunCleanups() = 0;
};

// The interpreter and the built-in library as the engine drives them. One backend lives as
// long as its engine and serves every run.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::unique_ptr<Interpreter> NewInterpreter(RunSettings settings) = 0;
  // The library registry's list of server functions: emptied before a run, served after it.
  virtual void ResetServers() = 0;
  virtual base::Status WaitForServers(std::stop_token stop) = 0;
  // End-of-run clean-ups of the library: database handles, then shared services.
  virtual void CloseKovra() = 0;
  virtual void CloseServices() = 0;
};

// The real interpreter with the standard library registry.
std::unique_ptr<Backend> DefaultBackend();

}  // namespace tavik::engine
