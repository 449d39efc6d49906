#include "kovra/keys/keys.h"

#include <argon2.h>
#include <sodium.h>

#include "kovra/storage/cipher.h"

namespace kovra::keys {

namespace {

using storage::Errorf;

constexpr std::string_view kLabel = "KOVRA-DEK-V01";  // 13 bytes, fixed for every wrap
static_assert(kLabel.size() == 13);
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

std::string Associated(std::string_view container_id) {
  return std::string(kLabel) + std::string(container_id);
}

}  // namespace

KDF DefaultKDF() {
  storage::SodiumInit();
  KDF k;
  k.Salt.resize(16);
  randombytes_buf(k.Salt.data(), k.Salt.size());
  return k;
}

Result<Bytes> FromPassphrase(std::string_view passphrase, const KDF& kdf) {
  if (kdf.Salt.size() < 16 || kdf.Memory < 8192 || kdf.Time < 1 || kdf.Threads < 1) {
    return Errorf("kovra: key derivation parameters are too weak or missing");
  }
  Bytes key(32);
  const int rc = argon2id_hash_raw(kdf.Time, kdf.Memory, kdf.Threads, passphrase.data(),
                                   passphrase.size(), kdf.Salt.data(), kdf.Salt.size(),
                                   key.data(), key.size());
  if (rc != ARGON2_OK) return Errorf("argon2id: %s", argon2_error_message(rc));
  return key;
}

Result<std::string> Wrap(std::span<const uint8_t> kek, std::span<const uint8_t> data_key,
                         std::string_view container_id) {
  storage::SodiumInit();
  if (kek.size() != 32) return Errorf("chacha20poly1305: bad key length");
  Bytes sealed(kNonce + data_key.size() + kTag);
  randombytes_buf(sealed.data(), kNonce);
  const std::string ad = Associated(container_id);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data() + kNonce, &clen, data_key.data(), data_key.size(),
      reinterpret_cast<const uint8_t*>(ad.data()), ad.size(), nullptr, sealed.data(), kek.data());
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(sealed.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), sealed.data(), sealed.size(), variant);
  out.resize(out.size() - 1);
  return out;
}

Result<Bytes> Unwrap(std::span<const uint8_t> kek, std::string_view wrapped,
                     std::string_view container_id) {
  storage::SodiumInit();
  Bytes raw(wrapped.size());
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(raw.data(), raw.size(), wrapped.data(), wrapped.size(), nullptr, &len,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != wrapped.data() + wrapped.size()) {
    return Errorf("kovra: wrapped key is not valid base64");
  }
  raw.resize(len);
  if (kek.size() != 32) return Errorf("chacha20poly1305: bad key length");
  if (raw.size() < kNonce + kTag) return Errorf("kovra: wrapped key is too short");
  const std::string ad = Associated(container_id);
  Bytes key(raw.size() - kNonce - kTag);
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          key.data(), &mlen, nullptr, raw.data() + kNonce, raw.size() - kNonce,
          reinterpret_cast<const uint8_t*>(ad.data()), ad.size(), raw.data(), kek.data()) != 0 ||
      mlen != 32) {
    sodium_memzero(key.data(), key.size());
    return ErrWrongKey;
  }
  return key;
}

}  // namespace kovra::keys
