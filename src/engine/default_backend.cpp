/*
 * Connects the engine's backend interface to the real interpreter and the standard library
 * registry. For each run the engine's settings are translated into interpreter options, and the
 * resulting interpreter is wrapped so that the engine sees only its own interface. The runs of one
 * backend share its registry, which is why the server list has to be reset between them.
 */
#include <memory>

#include "engine/backend.h"
#include "interp/interp.h"
#include "kovraconn/kovra.h"
#include "library/library.h"
#include "stdlib/registry.h"
#include "stdlib/services.h"

namespace tavik::engine {

namespace {

class RuntimeInterpreter : public Interpreter {
 public:
  explicit RuntimeInterpreter(std::shared_ptr<interp::Interp> interp)
      : interp_(std::move(interp)) {}
  base::Status Run(const std::shared_ptr<const ast::Program>& program) override {
    return interp_->Run(program);
  }
  void RunCleanups() override { interp_->RunCleanups(); }

 private:
  std::shared_ptr<interp::Interp> interp_;
};

// The interpreter over the standard library registry, which lives as long as the engine.
class LibraryBackend : public Backend {
 public:
  std::unique_ptr<Interpreter> NewInterpreter(RunSettings s) override {
    interp::Options o;
    o.out = s.out;
    o.err = s.err;
    o.cwd = std::move(s.work_dir);
    o.file = std::move(s.file);
    // A plain pointer: the registry stays owned by the backend, which must therefore outlive the
    // interpreters it makes.
    o.provider = registry_.get();
    o.port = s.port;
    o.done = s.stop;
    // The loader is moved into the closure, so it lives on after the settings are gone.
    o.loader = [load = std::move(s.loader)](const std::string& path) { return load(path); };
    o.mode = runtime::Mode(std::move(s.mode));
    return std::make_unique<RuntimeInterpreter>(interp::New(std::move(o)));
  }
  void ResetServers() override { registry_->ResetServers(); }
  base::Status WaitForServers(std::stop_token stop) override {
    return registry_->WaitForServers(stop);
  }
  // Closes the Kovra databases that the run's scripts opened.
  void CloseKovra() override { kovraconn::CloseKovra(); }
  void CloseServices() override { stdlib::CloseServices(); }

 private:
  const std::unique_ptr<stdlib::Registry> registry_ = library::Default();
};

}  // namespace

std::unique_ptr<Backend> DefaultBackend() { return std::make_unique<LibraryBackend>(); }

}  // namespace tavik::engine
