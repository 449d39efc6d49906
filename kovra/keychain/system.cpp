// The keychain chosen by KOVRA_KEYCHAIN; read on every call, so System holds no state.
#include <cstdlib>

#include "kovra/keychain/keychain.h"
#include "kovra/keychain/secret_service.h"

namespace kovra::keychain {
namespace {

// kNone is a valid choice, not a parse failure: Get and Set then fail with ErrDisabled, while
// Delete still succeeds.
enum class Backend { kFile, kSecretService, kNone };

// Unset and empty both select the file store. Names are matched exactly, so "File" gives an error
// instead of falling back to a default.
Result<Backend> Chosen() {
  const char* v = std::getenv("KOVRA_KEYCHAIN");
  // getenv gives null for an unset variable, and a string_view must not be built from a null
  // pointer.
  std::string_view name = v == nullptr ? "" : v;
  if (name.empty() || name == "file") return Backend::kFile;
  if (name == "secret-service") return Backend::kSecretService;
  if (name == "none") return Backend::kNone;
  return storage::Errorf("keychain: KOVRA_KEYCHAIN must be file, secret-service or none (got %q)",
                         std::string(name));
}

const Error ErrDisabled = Error("keychain: no keychain is available (KOVRA_KEYCHAIN=none)");

// Builds the store anew for each call; if the default root can't be found, that error goes back to
// the caller unchanged.
Result<FileStore> Files() {
  auto root = DefaultFileRoot();
  if (!root) return root.error();
  return FileStore(*root);
}

}  // namespace

Result<std::string> System::Get(std::string_view account) const {
  auto b = Chosen();
  if (!b) return b.error();
  switch (*b) {
    case Backend::kFile: {
      auto f = Files();
      if (!f) return f.error();
      return f->Get(account);
    }
    case Backend::kSecretService:
      return SecretServiceGet(account);
    case Backend::kNone:
      break;
  }
  return ErrDisabled;
}

// The backend is chosen again here, so if the variable changes between a Set and a later Get, the
// Get looks in a different store.
Status System::Set(std::string_view account, std::string_view secret) const {
  auto b = Chosen();
  if (!b) return b.error();
  switch (*b) {
    case Backend::kFile: {
      auto f = Files();
      if (!f) return f.error();
      return f->Set(account, secret);
    }
    case Backend::kSecretService:
      return SecretServiceSet(account, secret);
    case Backend::kNone:
      break;
  }
  return ErrDisabled;
}

Status System::Delete(std::string_view account) const {
  auto b = Chosen();
  if (!b) return b.error();
  switch (*b) {
    case Backend::kFile: {
      auto f = Files();
      if (!f) return f.error();
      return f->Delete(account);
    }
    case Backend::kSecretService:
      return SecretServiceDelete(account);
    case Backend::kNone:
      break;
  }
  return {};  // nothing can be stored, so nothing is left to remove
}

}  // namespace kovra::keychain
