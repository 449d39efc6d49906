/*
 * Holds the built-in library's modules, classes and globals by name and hands them to running
 * scripts. Registration stores each entry in a sorted map that owns it, and modules, factories and
 * classes also get a pointer in a hashed index, which Module and Construct search. A kept module
 * is built at most once and pinned, while a factory builds a new value on each look-up.
 * Registration of these entries takes no lock, so it has to finish before runs share the registry;
 * the server list alone is guarded by the mutex.
 */
#include "stdlib/registry.h"

#include <algorithm>
#include <utility>

#include "runtime/heap.h"
#include "stdlib/cache.h"
#include "stdlib/crypto.h"
#include "stdlib/env_parser.h"
#include "stdlib/fs.h"
#include "stdlib/json.h"
#include "stdlib/math.h"
#include "stdlib/modes.h"
#include "stdlib/out.h"
#include "stdlib/path.h"
#include "stdlib/redis.h"
#include "stdlib/security.h"
#include "stdlib/time_module.h"
#include "stdlib/url.h"

namespace tavik::stdlib {

namespace {

using runtime::Value;

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

// A module whose only member is its server's usual port.
runtime::Ref<runtime::Module> PortModule(std::string name, int64_t port) {
  auto m = runtime::NewModule(std::move(name));
  // The port is typed as int16, whose maximum is 32767; the largest one passed below is 6379.
  m->Members["default_port"] = Value::Int(port, types::Kind::Int16);
  return m;
}

// Any value that is not text goes through its display form, so the int 5 becomes the raw text "5".
// There is no failure path, which lets it also serve as the one-argument entry of the raw global.
Value RawOf(const Value& v) {
  // A text's bytes are shared, not copied: texts never change once made.
  if (v.is(runtime::ValueKind::Str) || v.is(runtime::ValueKind::Raw)) {
    return v.WithTextKind(runtime::ValueKind::Raw, types::Kind::Text);
  }
  return Value::Raw(v.Display());
}

base::Result<Value> RawFn(const runtime::Context& ctx, runtime::Args args) {
  if (args.size() != 1) return ctx.Errorf("raw() tek bir deger bekler");
  return RawOf(args[0]);
}

}  // namespace

// Every run on every core reads the library's modules and globals: pinned, they are not counted,
// so those reads write nothing to the objects' cache lines.
Registry::~Registry() {
  // A module whose builder never ran has no value and was never pinned, so it is skipped.
  for (const auto& [name, kept] : modules_) {
    if (kept->made.load(std::memory_order_acquire)) runtime::PinValue(kept->value, false);
  }
  for (const auto& [name, v] : globals_) runtime::PinValue(v, false);
}

// After the first build, a look-up costs one atomic load. Threads that arrive during the build
// wait in call_once and then read the same value.
const Value& Registry::Kept::Get() {
  if (!made.load(std::memory_order_acquire)) [[unlikely]] {
    std::call_once(once, [this] {
      runtime::HeapScope no_run(nullptr);  // process-lived, like the modules made at start
      value = Value(build());
      // Lets go of whatever the builder captured, since it is not called again.
      build = nullptr;
      runtime::PinValue(value, true);  // nothing else holds it yet
      // Must come last: the release store pairs with the acquire load above, so a thread that sees
      // true also sees the finished, pinned value.
      made.store(true, std::memory_order_release);
    });
  }
  return value;
}

// A replaced module is unpinned before its slot is overwritten, because the pin was set by this
// registry. One that was never built needs no unpinning.
void Registry::Keep(const std::string& name, std::unique_ptr<Kept> kept) {
  auto at = modules_.find(name);
  if (at == modules_.end()) {
    at = modules_.emplace(name, nullptr).first;
  } else if (at->second->made.load(std::memory_order_acquire)) {
    runtime::PinValue(at->second->value, false);
  }
  at->second = std::move(kept);
  // The index key views the map's own string, not the name argument, which may die with the
  // caller. A factory already in the slot stays and keeps precedence.
  module_index_[at->first].module = at->second.get();
}

void Registry::RegisterModule(runtime::Ref<runtime::Module> module) {
  auto kept = std::make_unique<Kept>();
  // Copied because the module reference is given up before Keep needs the name.
  const std::string name = module->Name;
  kept->value = Value(module);
  module = nullptr;  // the slot holds it alone, unless the caller kept it too
  runtime::PinValue(kept->value, true);
  kept->made.store(true, std::memory_order_release);
  Keep(name, std::move(kept));
}

void Registry::RegisterModule(std::string name, ModuleBuilder build) {
  auto kept = std::make_unique<Kept>();
  kept->build = std::move(build);
  Keep(name, std::move(kept));
}

void Registry::RegisterModuleFactory(std::string name, ModuleFactory factory) {
  // Assigning to an existing key reuses its map node, so the address put in the index stays valid
  // across later registrations.
  const auto at = factories_.insert_or_assign(std::move(name), std::move(factory)).first;
  module_index_[at->first].factory = &at->second;
}

void Registry::RegisterClass(std::string name, Constructor constructor) {
  const auto at = classes_.insert_or_assign(std::move(name), std::move(constructor)).first;
  class_index_[at->first] = &at->second;
}

void Registry::RegisterGlobal(std::string name, Value value) {
  Value& slot = globals_[std::move(name)];
  // The old value is unpinned while the slot still holds it; after the assignment it could no
  // longer be reached.
  runtime::PinValue(slot, false);
  slot = std::move(value);
  runtime::PinValue(slot, true);
}

base::Result<Value> Registry::Construct(const runtime::Context& ctx, std::string_view class_name,
                                        runtime::Args args) {
  // Classes are tried before modules, so a name that is both, such as env_parser or redis, can be
  // constructed.
  if (auto it = class_index_.find(class_name); it != class_index_.end()) {
    return (*it->second)(ctx, args);
  }
  if (IsModule(class_name)) {
    return ctx.Errorf(
        "%q bir modul, sinif degil: 'new %s' yazilmaz, dogrudan kullanilir (kayitli siniflar: %s)",
        class_name, class_name, Join(ClassNames()));
  }
  return ctx.Errorf("bilinmeyen sinif: %q (kayitli siniflar: %s)", class_name, Join(ClassNames()));
}

std::optional<Value> Registry::Module(std::string_view name) {
  const auto it = module_index_.find(name);
  if (it == module_index_.end()) return std::nullopt;
  if (it->second.factory != nullptr) return (*it->second.factory)();
  return it->second.module->Get();
}

std::vector<std::string> Registry::ModuleNames() {
  std::vector<std::string> names;
  names.reserve(modules_.size() + factories_.size());
  for (const auto& entry : modules_) names.push_back(entry.first);
  for (const auto& entry : factories_) names.push_back(entry.first);
  // Two sorted lists placed end to end are not sorted as a whole.
  std::sort(names.begin(), names.end());
  return names;
}

bool Registry::IsModule(std::string_view name) const {
  return factories_.contains(name) || modules_.contains(name);
}

bool Registry::IsClass(std::string_view name) const { return classes_.contains(name); }

std::vector<std::string> Registry::ClassNames() const {
  std::vector<std::string> names;
  names.reserve(classes_.size());
  for (const auto& entry : classes_) names.push_back(entry.first);  // a sorted map
  return names;
}

void Registry::RegisterServer(ServerFn server) {
  std::lock_guard lock(mu_);
  servers_.push_back(std::move(server));
}

void Registry::ResetServers() {
  std::lock_guard lock(mu_);
  // Swapping with an empty vector also frees the buffer, which clear() would keep.
  std::vector<ServerFn>().swap(servers_);
}

bool Registry::HasServers() const {
  std::lock_guard lock(mu_);
  return !servers_.empty();
}

base::Status Registry::WaitForServers(std::stop_token stop) {
  std::vector<ServerFn> servers;
  {
    std::lock_guard lock(mu_);
    // The servers run from a copy with the mutex released, so one of them can call RegisterServer
    // without deadlocking.
    servers = servers_;
  }
  base::Status first;
  for (const ServerFn& serve : servers) {
    base::Status st = serve(stop);
    // A failure does not stop the loop: the remaining servers still run, and later errors are
    // dropped.
    if (!st && first.ok()) first = std::move(st);
  }
  return first;
}

std::unique_ptr<Registry> Default() {
  // Ready modules are process-lived, shared by every run: build them outside any run's heap.
  runtime::HeapScope no_run(nullptr);
  auto r = std::make_unique<Registry>();
  r->RegisterModule("out", OutModule);
  r->RegisterModule("path", PathModule);
  r->RegisterModule("fs", [] { return FSModule(); });
  r->RegisterModule("time", TimeModule);
  r->RegisterModule("http_server", [] { return PortModule("http_server", 3000); });
  r->RegisterModule("postgres", [] { return PortModule("postgres", 5432); });
  r->RegisterModule("mysql", [] { return PortModule("mysql", 3306); });
  r->RegisterModule("env_parser", EnvParserModule);
  r->RegisterModule("json", JSONModule);
  r->RegisterModule("math", MathModule);
  r->RegisterModule("url", URLModule);
  r->RegisterModule("redis", [] { return PortModule("redis", 6379); });

  r->RegisterModuleFactory("crypto", [] { return Value(CryptoModule()); });
  r->RegisterModuleFactory("security", [] { return Value(SecurityModule()); });
  r->RegisterModuleFactory("modes", [] { return Value(ModesModule()); });
  r->RegisterModuleFactory("cache", [] { return Value(CacheModule()); });

  r->RegisterClass("env_parser", NewEnvParser);

  r->RegisterClass("redis", NewRedis);

  runtime::Ref<runtime::Native> raw = runtime::NewNative("raw", RawFn);
  // Set before registration, since registering pins the value and it must be complete by then.
  raw->OneArg = RawOf;
  r->RegisterGlobal("raw", Value(std::move(raw)));
  // Runs last because it adds placeholders only for names not yet present.
  RegisterPlanned(*r);
  return r;
}

}  // namespace tavik::stdlib
