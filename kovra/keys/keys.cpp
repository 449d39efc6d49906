/*
 * Derives a key-encryption key from a passphrase with Argon2id and uses it to seal a data key into
 * base64 text tied to one container. DefaultKDF supplies a new salt, which has to be kept with the
 * costs, since FromPassphrase repeats a key only for the same values. The resulting key goes to
 * Wrap, and later to Unwrap with the same container id. Parameters read back from a file pass
 * through StoredKDF before they reach FromPassphrase.
 */
#include "kovra/keys/keys.h"

#include <optional>

#include "crypto/aead.h"
#include "crypto/argon2.h"
#include "crypto/codec.h"
#include "crypto/random.h"
#include "crypto/secure.h"
#include "kovra/storage/errors.h"

namespace kovra::keys {

namespace {

namespace crypto = tavik::crypto;
using storage::Errorf;

constexpr std::string_view kLabel = "KOVRA-DEK-V01";  // 13 bytes, fixed for every wrap
static_assert(kLabel.size() == 13);

// The associated data that Wrap and Unwrap must agree on: id "ab" gives "KOVRA-DEK-V01ab".
// Changing the label or the layout would stop keys wrapped earlier from opening.
std::string Associated(std::string_view container_id) {
  return std::string(kLabel) + std::string(container_id);
}

// Only borrows the bytes. The temporary string from Associated lives until the full Seal or Open
// expression ends, which is long enough.
std::span<const uint8_t> View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// Bounds of derivation parameters read from files: the floor is the key module's own, the
// ceilings far above anything written here (default 64 MiB, 3 passes, 4 threads).
constexpr int64_t kMaxKDFMemory = 4 * 1024 * 1024;  // KiB: 4 GiB
constexpr int64_t kMaxKDFTime = 64;
constexpr int64_t kMaxKDFThreads = 64;

}  // namespace

KDF DefaultKDF() {
  KDF k;
  k.Salt.resize(16);
  crypto::MustFillRandom(k.Salt);
  return k;
}

Result<Bytes> FromPassphrase(std::string_view passphrase, const KDF& kdf) {
  // Only the lower bounds are checked here; the ceilings for values from files are in StoredKDF.
  if (kdf.Salt.size() < 16 || kdf.Memory < 8192 || kdf.Time < 1 || kdf.Threads < 1) {
    return Errorf("kovra: key derivation parameters are too weak or missing");
  }
  Bytes key(32);
  if (auto st =
          crypto::Argon2idDerive(passphrase, kdf.Salt, {kdf.Memory, kdf.Time, kdf.Threads}, key);
      !st) {
    return st.error();
  }
  return key;
}

Result<std::string> Wrap(std::span<const uint8_t> kek, std::span<const uint8_t> data_key,
                         std::string_view container_id) {
  // first<N>() is undefined on a shorter span, so the length is checked before it is called.
  if (kek.size() != crypto::kAeadKeySize) return Errorf("chacha20poly1305: bad key length");
  Bytes sealed(data_key.size() + crypto::kAeadOverhead);
  crypto::Seal(crypto::AeadKey(kek.first<crypto::kAeadKeySize>()), data_key,
               View(Associated(container_id)), sealed);
  std::string out = crypto::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()),
      crypto::Base64Alphabet::kStandard, true);
  return out;
}

Result<Bytes> Unwrap(std::span<const uint8_t> kek, std::string_view wrapped,
                     std::string_view container_id) {
  std::optional<std::string> raw =
      crypto::DecodeBase64(wrapped, crypto::Base64Alphabet::kStandard, true);
  if (!raw) return Errorf("kovra: wrapped key is not valid base64");
  if (kek.size() != crypto::kAeadKeySize) return Errorf("chacha20poly1305: bad key length");
  // Without this check the size_t subtraction below would wrap round to a huge length.
  if (raw->size() < crypto::kAeadOverhead) return Errorf("kovra: wrapped key is too short");
  Bytes key(raw->size() - crypto::kAeadOverhead);
  // Wrap takes a data key of any length, so text that opens but doesn't hold 32 bytes is refused
  // here, and the buffer is wiped first.
  if (!crypto::Open(crypto::AeadKey(kek.first<crypto::kAeadKeySize>()), View(*raw),
                    View(Associated(container_id)), key) ||
      key.size() != 32) {
    crypto::Wipe(key);
    return ErrWrongKey;
  }
  return key;
}

std::string Base64(std::span<const uint8_t> bytes) {
  return crypto::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      crypto::Base64Alphabet::kStandard, true);
}

Result<storage::Bytes> Unbase64(std::string_view text) {
  std::optional<std::string> raw =
      crypto::DecodeBase64(text, crypto::Base64Alphabet::kStandard, true);
  if (!raw) return storage::Error("not valid base64");
  storage::Bytes out(raw->begin(), raw->end());
  crypto::Wipe(std::span<char>(*raw));
  return out;
}

Result<KDF> StoredKDF(std::string_view salt_b64, int64_t memory, int64_t time, int64_t threads) {
  auto salt = Unbase64(salt_b64);
  if (!salt) return Errorf("%w: kdf_salt", storage::ErrCorrupt);
  // The checks run on the int64_t values because narrowing first would hide bad ones: 256 threads
  // would become 0 in a uint8_t. Salt length is left to FromPassphrase.
  if (memory < 8192 || memory > kMaxKDFMemory || time < 1 || time > kMaxKDFTime || threads < 1 ||
      threads > kMaxKDFThreads) {
    return Errorf("%w: kdf parameters out of range (memory %d KiB, time %d, threads %d)",
                  storage::ErrCorrupt, memory, time, threads);
  }
  return KDF{std::move(*salt), static_cast<uint32_t>(memory), static_cast<uint32_t>(time),
             static_cast<uint8_t>(threads)};
}

}  // namespace kovra::keys
