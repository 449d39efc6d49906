/*
 * Seals and opens byte ranges with libsodium's XChaCha20-Poly1305, writing into buffers the caller
 * has already sized. Seal puts the nonce at the front of its output and Open reads it back from
 * there, so only the key and associated data must be supplied again.
 */
#include "crypto/aead.h"

#include <sodium.h>

#include "crypto/random.h"
#include "crypto/sodium.h"

namespace tavik::crypto {

static_assert(kAeadKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kAeadNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kAeadTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

bool Seal(AeadKey key, std::span<const uint8_t> plain, std::span<const uint8_t> ad,
          std::span<uint8_t> out) {
  // 16 plain bytes need an `out` of exactly 56.
  if (out.size() != plain.size() + kAeadOverhead) return false;
  detail::SodiumReady();
  // Must precede the encryption, which reads its nonce from the front of `out`.
  MustFillRandom(out.first(kAeadNonceSize));
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kAeadNonceSize, &n, plain.data(),
                                             plain.size(), ad.data(), ad.size(), nullptr,
                                             out.data(), key.data());
  return true;
}

bool Open(AeadKey key, std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
          std::span<uint8_t> out) {
  // The minimum is tested first because the unsigned subtraction would wrap for a shorter
  // `sealed`.
  if (sealed.size() < kAeadOverhead || out.size() != sealed.size() - kAeadOverhead) return false;
  detail::SodiumReady();
  return crypto_aead_xchacha20poly1305_ietf_decrypt(
             out.data(), nullptr, nullptr, sealed.data() + kAeadNonceSize,
             sealed.size() - kAeadNonceSize, ad.data(), ad.size(), sealed.data(), key.data()) == 0;
}

}  // namespace tavik::crypto
