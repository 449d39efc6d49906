// Key sources: new key material for a container and the unlocking of its data key.
#include "kovra/kovra/keys_source.h"

#include "base/format.h"
#include "crypto/codec.h"
#include "crypto/random.h"
#include "crypto/secure.h"

namespace kovra {
namespace {

using tavik::base::Errorf;
namespace crypto = tavik::crypto;

// Wipes a secret buffer when it goes out of scope.
struct Wiped {
  // Move a key in instead of copying it, since only this buffer is wiped; the destructor also
  // covers the early error returns.
  storage::Bytes bytes;
  ~Wiped() { crypto::Wipe(bytes); }
};

void WipeString(std::string& s) { crypto::Wipe(std::span<char>(s)); }

}  // namespace

// Names must match exactly, in lower case; empty text means the same as none.
Outcome<Encryption> ParseEncryption(std::string_view text) {
  if (text.empty() || text == "none") return Encryption::kNone;
  if (text == "keychain") return Encryption::kKeychain;
  if (text == "passphrase") return Encryption::kPassphrase;
  return Errorf("encryption must be keychain, passphrase or none (got %q)", std::string(text));
}

// NewKeyMaterial stores these names as the key source and Unlock compares against them, so
// renaming one would leave existing containers that Unlock no longer recognises.
std::string_view EncryptionName(Encryption e) {
  switch (e) {
    case Encryption::kKeychain:
      return "keychain";
    case Encryption::kPassphrase:
      return "passphrase";
    default:
      return "none";
  }
}

// Four random bytes add eight hex digits, as in db-ID-1a2b3c4d, so a new key for the same
// container gets its own entry instead of overwriting the earlier one.
std::string KeyAccount(std::string_view container_id) {
  return "db-" + std::string(container_id) + "-" + crypto::LowerHex(crypto::MustRandomBytes(4));
}

Status ValidPassphrase(std::string_view passphrase) {
  size_t points = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes, which have the form
  // 10xxxxxx: "é" is the bytes C3 A9 and counts once.
  for (unsigned char c : passphrase) points += (c & 0xC0) != 0x80;
  if (points < kMinPassphrase) {
    return Errorf("the encryption passphrase must be at least %d characters",
                  static_cast<int>(kMinPassphrase));
  }
  return {};
}

// Makes or derives a key-encryption key, wraps the data key with it and records in info what
// Unlock needs to get it back. The key-encryption key itself is never put into info. A null kdf
// means the default parameters.
Outcome<KeyMaterial> NewKeyMaterial(const Options& opt, const std::string& container_id,
                                    std::span<const uint8_t> dek, const keys::KDF* kdf) {
  KeyMaterial km;
  km.info.Encryption = storage::kCipherName;
  km.info.ContainerID = container_id;
  km.info.KeySource = std::string(EncryptionName(opt.Encrypt));
  Wiped kek;
  if (opt.Encrypt == Encryption::kKeychain) {
    if (opt.Keys == nullptr) return ErrKeychainRequired;
    kek.bytes.resize(32);
    crypto::MustFillRandom(kek.bytes);
    km.info.KeyRef = KeyAccount(container_id);
    std::string secret = keys::Base64(kek.bytes);
    auto st = opt.Keys->Set(km.info.KeyRef, secret);
    WipeString(secret);
    if (!st) return Errorf("kovra: storing the key in the keychain: %w", st.error());
    Keychain* kc = opt.Keys;
    // Set only once the entry exists, so that a later failure can remove it. The account name is
    // copied but the keychain is held by pointer, so it must outlive this material.
    km.undo = [kc, account = km.info.KeyRef] { (void)kc->Delete(account); };
  } else if (opt.Encrypt == Encryption::kPassphrase) {
    if (auto st = ValidPassphrase(opt.Passphrase); !st) return st.error();
    keys::KDF params = kdf != nullptr ? *kdf : keys::DefaultKDF();
    auto k = keys::FromPassphrase(opt.Passphrase, params);
    if (!k) return k.error();
    kek.bytes = std::move(*k);
    // The salt and the costs are stored with the container because Unlock must derive the same key
    // from them, even if the defaults change later.
    km.info.KDFSalt = keys::Base64(params.Salt);
    km.info.KDFMemory = params.Memory;
    km.info.KDFTime = params.Time;
    km.info.KDFThreads = params.Threads;
  } else {
    return Errorf("kovra: unknown encryption %d", static_cast<int>(opt.Encrypt));
  }
  // Unlock passes the container ID stored in info to Unwrap, so the same ID must be used here.
  auto wrapped = keys::Wrap(kek.bytes, dek, container_id);
  if (!wrapped) {
    km.undo();
    return wrapped.error();
  }
  km.info.WrappedKey = std::move(*wrapped);
  return km;
}

// Follows the key source recorded in the container, not opt.Encrypt; opt only supplies the
// keychain or the passphrase.
Outcome<storage::Bytes> Unlock(const Options& opt, const storage::Info& info) {
  Wiped kek;
  if (info.KeySource == "keychain") {
    if (opt.Keys == nullptr) return ErrKeychainRequired;
    auto secret = opt.Keys->Get(info.KeyRef);
    if (!secret) return Errorf("%w (%s): %v", ErrKeyNotInKeychain, info.KeyRef, secret.error());
    auto raw = keys::Unbase64(*secret);
    WipeString(*secret);
    // The entry must decode to exactly 32 bytes, the size NewKeyMaterial creates. A key of another
    // size is wiped by hand, because it has not been moved into kek.
    if (!raw || raw->size() != 32) {
      if (raw) crypto::Wipe(*raw);
      return Errorf("%w: the keychain entry %s is malformed", ErrWrongKey, info.KeyRef);
    }
    kek.bytes = std::move(*raw);
  } else if (info.KeySource == "passphrase") {
    // Asked for before the costly derivation starts. The minimum length is checked only when key
    // material is created.
    if (opt.Passphrase.empty()) return ErrPassphraseRequired;
    auto kdf = keys::StoredKDF(info.KDFSalt, info.KDFMemory, info.KDFTime, info.KDFThreads);
    if (!kdf) return kdf.error();
    auto k = keys::FromPassphrase(opt.Passphrase, *kdf);
    if (!k) return k.error();
    kek.bytes = std::move(*k);
  } else {
    return Errorf("%w: unknown key_source %q", ErrUnsupportedFeature, info.KeySource);
  }
  return keys::Unwrap(kek.bytes, info.WrappedKey, info.ContainerID);
}

}  // namespace kovra
