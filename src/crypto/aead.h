#pragma once

#include <cstdint>
#include <span>

// XChaCha20-Poly1305 in the sealed layout every stored format of the project uses:
// nonce (24 bytes) ‖ ciphertext ‖ tag (16 bytes), the nonce fresh and random per seal.
// Thread-safe.
namespace tavik::crypto {

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 24;
inline constexpr size_t kAeadTagSize = 16;
// What sealing adds to the plain bytes.
inline constexpr size_t kAeadOverhead = kAeadNonceSize + kAeadTagSize;

using AeadKey = std::span<const uint8_t, kAeadKeySize>;

// Seals `plain` with associated data `ad` into `out`, which must be plain.size() +
// kAeadOverhead bytes long (else nothing is written and false is answered).
bool Seal(AeadKey key, std::span<const uint8_t> plain, std::span<const uint8_t> ad,
          std::span<uint8_t> out);

// Opens `sealed` with `ad` into `out`, which must be sealed.size() - kAeadOverhead bytes long
// (it may be empty). False when `sealed` is too short, `out` has the wrong size, or the bytes
// do not authenticate under this key and associated data; `out` is then unspecified.
bool Open(AeadKey key, std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
          std::span<uint8_t> out);

}  // namespace tavik::crypto
