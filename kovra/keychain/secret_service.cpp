// The secret-service backend: libsecret's synchronous password calls.
#include "kovra/keychain/secret_service.h"

#include <libsecret/secret.h>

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

std::vector<tavik::base::SymbolSlot> Symbols(SecretApi& a) {
  // g_error_free comes from GLib, which libsecret depends on; lookups through the handle reach it.
  return {{a.lookup_sync, "secret_password_lookup_sync"},
          {a.store_sync, "secret_password_store_sync"},
          {a.clear_sync, "secret_password_clear_sync"},
          {a.free, "secret_password_free"},
          {a.wipe, "secret_password_wipe"},
          {a.error_free, "g_error_free"}};
}

// The process-wide table, loaded by the first caller; later calls give the same table or error.
Result<const SecretApi*> Api() {
  // Never unmapped: GLib's type system and D-Bus threads outlive any single call.
  static const auto loaded = tavik::base::LibraryTable<SecretApi>::Load(
      kSoname, tavik::base::kNeverUnload,
      std::string("keychain: secret service: cannot load ") + kSoname, Symbols);
  return tavik::base::TableOf(loaded);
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
