/*
 * Offers containers on their sockets through a server module loaded at run time, and withdraws
 * each one when its Offer is destroyed. OfferOpenedContainers sets a process-wide switch and log;
 * OfferIfOn reads both, gets the module's function table and wraps the server handle in an Offer.
 * Failures past the switch check go to the log and return nullptr.
 */
#include "kovraconn/offer.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "kovra/client/module_api.h"
#include "kovra/server/serve_module.h"

namespace tavik::kovraconn {

namespace serve = kovra::server::module;

struct Offer::Loaded {
  base::DynamicLibrary lib;
  const serve::Api* api;
};

namespace {

// The engine calls of the server module that the program may make nowhere else: referenced
// here so that the linker keeps them among the symbols the program exports for the module.
struct ServedEngine {
  decltype(&kovra::DB::Backup) backup = &kovra::DB::Backup;
  decltype(&kovra::DB::Figures) figures = &kovra::DB::Figures;
  decltype(&kovra::DB::ChangeKey) change_key = &kovra::DB::ChangeKey;
  decltype(&kovra::DB::GetEncryption) encryption = &kovra::DB::GetEncryption;
};
// Nothing reads this constant, so without the attribute the compiler could drop it together with
// the references it holds.
[[gnu::used]] const ServedEngine kServedEngine{};

struct Switch {
  std::mutex mu;
  std::atomic<bool> on{false};
  kovra::server::LogFn log;
};

Switch& TheSwitch() {
  static Switch s;
  return s;
}

base::Result<Offer::Loaded> Load() {
  auto lib = kovra::client::module::LoadBeside(serve::kFileName);
  if (!lib) return lib.error();
  const serve::Api* (*entry)() = nullptr;
  if (auto st = lib->Bind(entry, serve::kEntry); !st) return st.error();
  const serve::Api* api = entry();
  // The null test comes first because the other two read through the pointer. A table of 48 bytes
  // where this program expects 56 is refused even when the abi numbers agree.
  if (api == nullptr || api->abi != serve::kAbi || api->size != sizeof(serve::Api)) {
    return base::Error(
        base::Sprintf("%s belongs to another build of tavik", std::string(serve::kFileName)));
  }
  return Offer::Loaded{std::move(*lib), api};
}

// The module, loaded by the first offer; later offers get the same or the same error.
base::Result<const Offer::Loaded*> Module() {
  static std::once_flag once;
  static std::optional<base::Result<Offer::Loaded>> loaded;
  std::call_once(once, [] { loaded.emplace(Load()); });
  if (!loaded->ok()) return loaded->error();
  return &loaded->value();
}

}  // namespace

Offer::~Offer() { api_->api->withdraw(server_); }

void OfferOpenedContainers(std::function<void(std::string_view)> log) {
  Switch& s = TheSwitch();
  std::lock_guard lock(s.mu);
  // Tested before the move, which may leave the function empty.
  s.on = log != nullptr;
  s.log = std::move(log);
}

std::unique_ptr<Offer> OfferIfOn(kovra::DB& db, const std::string& path, kovra::Keychain* keys) {
  Switch& s = TheSwitch();
  if (!s.on) return nullptr;
  kovra::server::LogFn log;
  {
    // The lock covers only the copy, so loading the module and logging run outside it. If offering
    // is turned off after the check above, the copy is empty, which say allows for.
    std::lock_guard lock(s.mu);
    log = s.log;
  }
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  auto mod = Module();
  if (!mod) {
    say(base::Sprintf("%s is not offered to the kovra tools: %v", path, mod.error()));
    return nullptr;
  }
  std::string error;
  void* server = (*mod)->api->offer(db, path, log, keys, error);
  if (server == nullptr) {
    say(base::Sprintf("%s is not offered to the kovra tools: %s", path, error));
    return nullptr;
  }
  return std::make_unique<Offer>(*mod, server);
}

}  // namespace tavik::kovraconn
