#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/module.h"
#include "runtime/provider.h"
#include "runtime/value.h"

namespace tavik::stdlib {

// What `new <class>(...)` runs: the calling context (at the `new`) and the arguments.
using Constructor = runtime::NativeFn;
// Builds a fresh module value on every call; it must touch no shared state.
using ModuleFactory = std::function<runtime::Value()>;
// Builds a module that is then kept for the registry's life, shared by every run.
using ModuleBuilder = std::function<runtime::Ref<runtime::Module>()>;
// One server registered by `listen`: serves until `stop` is raised; an error ends it early.
using ServerFn = std::function<base::Status(std::stop_token stop)>;

// The built-in library as the interpreter sees it. Modules, factories, classes and globals are
// filled before the registry is handed to any interpreter and only read afterwards (by every run
// and request at once, without a lock); only the server list changes later, under its mutex.
class Registry final : public runtime::Provider {
 public:
  Registry() = default;
  // Unpins the modules and globals and lets go of them: no run may hold them any more.
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stored under the module's own name, replacing an earlier one. Modules and globals are
  // pinned (runtime::PinValue) while registered: complete them before registering them.
  void RegisterModule(runtime::Ref<runtime::Module> module);
  // The same for the module `build` makes (named `name`), made on its first look-up, by whichever
  // thread comes first, outside any run's heap: a process pays only for the modules its scripts
  // use (each one built at start was page faults of its code and heap).
  void RegisterModule(std::string name, ModuleBuilder build);
  void RegisterModuleFactory(std::string name, ModuleFactory factory);
  void RegisterClass(std::string name, Constructor constructor);
  void RegisterGlobal(std::string name, runtime::Value value);

  // Provider.
  base::Result<runtime::Value> Construct(const runtime::Context& ctx, std::string_view class_name,
                                         runtime::Args args) override;
  const runtime::GlobalTable& Globals() override { return globals_; }
  std::optional<runtime::Value> Module(std::string_view name) override;
  std::vector<std::string> ModuleNames() override;

  // Whether `name` is a ready module or a factory (nothing is built).
  bool IsModule(std::string_view name) const;
  bool IsClass(std::string_view name) const;
  // Every class name, sorted by bytes.
  std::vector<std::string> ClassNames() const;

  // The servers of the current run, for the application host.
  void RegisterServer(ServerFn server);
  void ResetServers();
  bool HasServers() const;
  // Runs every server registered so far, one after another, each until it ends; returns the
  // first error. Servers registered meanwhile are not run by this call.
  base::Status WaitForServers(std::stop_token stop);

 private:
  // A shared module, made at registration or on first use.
  struct Kept {
    ModuleBuilder build;  // until made
    std::once_flag once;
    std::atomic<bool> made{false};
    runtime::Value value;  // pinned once made
    const runtime::Value& Get();
  };
  void Keep(const std::string& name, std::unique_ptr<Kept> kept);

  std::map<std::string, std::unique_ptr<Kept>, std::less<>> modules_;
  std::map<std::string, ModuleFactory, std::less<>> factories_;
  std::map<std::string, Constructor, std::less<>> classes_;
  // The same entries by hashed name (keys view the maps' own, which never move): every run
  // looks its `use`s and `new`s up here, where a search of a sorted map compares texts a few
  // times over.
  struct ModuleSlot {
    const ModuleFactory* factory = nullptr;
    Kept* module = nullptr;
  };
  std::unordered_map<std::string_view, ModuleSlot> module_index_;
  std::unordered_map<std::string_view, const Constructor*> class_index_;
  runtime::GlobalTable globals_;
  mutable std::mutex mu_;  // guards servers_ only
  std::vector<ServerFn> servers_;
};

// The standard registry: every module, factory, class and global of the library, then the
// placeholders of announced modules and classes. Built once per engine; cannot fail.
std::unique_ptr<Registry> Default();

// Adds placeholder modules and classes for announced names not yet present.
void RegisterPlanned(Registry& registry);

}  // namespace tavik::stdlib
