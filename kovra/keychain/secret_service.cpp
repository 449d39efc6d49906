// The secret-service backend: libsecret's synchronous password calls.
#include "kovra/keychain/secret_service.h"

#include <libsecret/secret.h>

namespace kovra::keychain {
namespace {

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
Error Take(GError* err, std::string_view op) {
  std::string msg = "keychain: secret service " + std::string(op) + ": " +
                    (err != nullptr && err->message != nullptr ? err->message : "failed");
  if (err != nullptr) g_error_free(err);
  return Error(msg);
}

}  // namespace

Result<std::string> SecretServiceGet(std::string_view account) {
  const std::string acc(account), svc(kService);
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(Schema(), nullptr, &err, "service", svc.c_str(),
                                          "account", acc.c_str(), nullptr);
  if (err != nullptr) return Take(err, "lookup");
  if (pw == nullptr) return ErrKeychainNotFound;
  std::string secret(pw);
  secret_password_free(pw);  // wipes before freeing
  return secret;
}

Status SecretServiceSet(std::string_view account, std::string_view secret) {
  const std::string acc(account), svc(kService), label = "Kovra database key " + acc;
  std::string copy(secret);
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           copy.c_str(), nullptr, &err, "service", svc.c_str(),
                                           "account", acc.c_str(), nullptr);
  secret_password_wipe(copy.data());
  if (!ok || err != nullptr) return Take(err, "store");
  return {};
}

Status SecretServiceDelete(std::string_view account) {
  const std::string acc(account), svc(kService);
  GError* err = nullptr;
  secret_password_clear_sync(Schema(), nullptr, &err, "service", svc.c_str(), "account",
                             acc.c_str(), nullptr);
  if (err != nullptr) return Take(err, "clear");
  return {};  // a missing entry is no failure
}

}  // namespace kovra::keychain
