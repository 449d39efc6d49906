#include "engine/backend.h"

namespace tavik::engine {

namespace {

// Stands in until the interpreter is linked in.
class MissingInterpreter : public Interpreter {
 public:
  base::Status Run(const std::shared_ptr<const ast::Program>&) override {
    return base::Error("yorumlayici bu derlemede yok");
  }
  void RunCleanups() override {}
};

class PendingBackend : public Backend {
 public:
  std::unique_ptr<Interpreter> NewInterpreter(RunSettings) override {
    return std::make_unique<MissingInterpreter>();
  }
  void ResetServers() override {}
  base::Status WaitForServers(std::stop_token) override { return {}; }
  void CloseKovra() override {}
  void CloseServices() override {}
};

}  // namespace

std::unique_ptr<Backend> DefaultBackend() { return std::make_unique<PendingBackend>(); }

}  // namespace tavik::engine
