// The secret-service backend: libsecret's synchronous password calls.
#include "kovra/keychain/secret_service.h"

#include <libsecret/secret.h>

#include <mutex>
#include <optional>

#include "base/dynlib.h"

namespace kovra::keychain {
namespace {

// The libsecret (and GLib) calls made here, resolved on first use: linked, libsecret and GLib's
// ~16 objects would be mapped into every start of the program, keychain or not.
struct SecretApi {
  decltype(&secret_password_lookup_sync) lookup_sync = nullptr;
  decltype(&secret_password_store_sync) store_sync = nullptr;
  decltype(&secret_password_clear_sync) clear_sync = nullptr;
  decltype(&secret_password_free) free = nullptr;
  decltype(&secret_password_wipe) wipe = nullptr;
  decltype(&g_error_free) error_free = nullptr;
};

constexpr const char* kSoname = "libsecret-1.so.0";

struct Loaded {
  tavik::base::DynamicLibrary lib;
  SecretApi api;
};

Result<Loaded> Load() {
  // Never unmapped: GLib's type system and D-Bus threads outlive any single call.
  auto lib = tavik::base::DynamicLibrary::Open(kSoname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib.ok()) {
    return storage::Errorf("keychain: secret service: cannot load %s: %s", kSoname,
                           lib.error().Message());
  }
  SecretApi api;
  // The slots are typed by the header's declarations; stored through void** as POSIX suggests,
  // since libsecret's variadic calls carry attributes a template argument would drop.
  const auto bind = [&](void** slot, const char* name) -> Status {
    auto sym = lib->Symbol(name);
    if (!sym.ok()) return sym.error();
    *slot = *sym;
    return {};
  };
#define TAVIK_BIND(slot, fn) bind(reinterpret_cast<void**>(&api.slot), #fn)
  // g_error_free comes from GLib, which libsecret depends on; lookups through the handle reach it.
  for (const Status& st :
       {TAVIK_BIND(lookup_sync, secret_password_lookup_sync),
        TAVIK_BIND(store_sync, secret_password_store_sync),
        TAVIK_BIND(clear_sync, secret_password_clear_sync), TAVIK_BIND(free, secret_password_free),
        TAVIK_BIND(wipe, secret_password_wipe), TAVIK_BIND(error_free, g_error_free)}) {
    if (!st.ok()) {
      return storage::Errorf("keychain: secret service: cannot load %s: %s", kSoname,
                             st.error().Message());
    }
  }
#undef TAVIK_BIND
  return Loaded{std::move(*lib), api};
}

// The process-wide table, loaded by the first caller; later calls give the same table or error.
Result<const SecretApi*> Api() {
  static std::once_flag once;
  static std::optional<Result<Loaded>> loaded;
  std::call_once(once, [] { loaded.emplace(Load()); });
  if (!loaded->ok()) return loaded->error();
  return &loaded->value().api;
}

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.tavik.Kovra.Key",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes a GError and turns it into an error of ours.
Error Take(const SecretApi& api, GError* err, std::string_view op) {
  std::string msg = "keychain: secret service " + std::string(op) + ": " +
                    (err != nullptr && err->message != nullptr ? err->message : "failed");
  if (err != nullptr) api.error_free(err);
  return Error(msg);
}

}  // namespace

Result<std::string> SecretServiceGet(std::string_view account) {
  auto api = Api();
  if (!api) return api.error();
  const std::string acc(account), svc(kService);
  GError* err = nullptr;
  gchar* pw = (*api)->lookup_sync(Schema(), nullptr, &err, "service", svc.c_str(), "account",
                                  acc.c_str(), nullptr);
  if (err != nullptr) return Take(**api, err, "lookup");
  if (pw == nullptr) return ErrKeychainNotFound;
  std::string secret(pw);
  (*api)->free(pw);  // wipes before freeing
  return secret;
}

Status SecretServiceSet(std::string_view account, std::string_view secret) {
  auto api = Api();
  if (!api) return api.error();
  const std::string acc(account), svc(kService), label = "Kovra database key " + acc;
  std::string copy(secret);
  GError* err = nullptr;
  gboolean ok =
      (*api)->store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), copy.c_str(), nullptr,
                         &err, "service", svc.c_str(), "account", acc.c_str(), nullptr);
  (*api)->wipe(copy.data());
  if (!ok || err != nullptr) return Take(**api, err, "store");
  return {};
}

Status SecretServiceDelete(std::string_view account) {
  auto api = Api();
  if (!api) return api.error();
  const std::string acc(account), svc(kService);
  GError* err = nullptr;
  (*api)->clear_sync(Schema(), nullptr, &err, "service", svc.c_str(), "account", acc.c_str(),
                     nullptr);
  if (err != nullptr) return Take(**api, err, "clear");
  return {};  // a missing entry is no failure
}

}  // namespace kovra::keychain
