#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kovra/keys/keys.h"
#include "kovra/kovra/db.h"
#include "kovra/storage/info.h"

namespace kovra {

// The report of a database's encryption.
struct EncryptionInfo {
  bool Encrypted = false;
  std::string Algorithm;
  std::string KeySource;
};

// The shortest passphrase a new key accepts, in code points.
inline constexpr size_t kMinPassphrase = 12;

// "" and "none" give none; the match is exact.
Outcome<Encryption> ParseEncryption(std::string_view text);
// "keychain", "passphrase", or "none" for every other value.
std::string_view EncryptionName(Encryption e);
// "db-<container id>-<8 random hex digits>": a new account for every key made.
std::string KeyAccount(std::string_view container_id);
// At least 12 code points.
Status ValidPassphrase(std::string_view passphrase);

// The key fields of a container's information for a data key, and an undo action that removes
// whatever was stored outside the container.
struct KeyMaterial {
  storage::Info info;
  std::function<void()> undo = [] {};
};

// Wraps `dek` under a new key of the options' key source; `kdf` overrides the passphrase
// derivation's parameters (the package's own callers only).
Outcome<KeyMaterial> NewKeyMaterial(const Options& opt, const std::string& container_id,
                                    std::span<const uint8_t> dek,
                                    const keys::KDF* kdf = nullptr);
// The data key of an existing encrypted container.
Outcome<storage::Bytes> Unlock(const Options& opt, const storage::Info& info);

// Any store with Get/Set/Delete by account (keychain::System, keychain::MemoryStore) as the
// Keychain of Options.
template <class Store>
class KeychainOver final : public Keychain {
 public:
  explicit KeychainOver(Store& s) : s_(s) {}
  Outcome<std::string> Get(std::string_view account) override { return s_.Get(account); }
  Status Set(std::string_view account, std::string_view secret) override {
    return s_.Set(account, secret);
  }
  Status Delete(std::string_view account) override { return s_.Delete(account); }

 private:
  Store& s_;
};

}  // namespace kovra
