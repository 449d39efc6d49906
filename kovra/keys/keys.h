#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kovra/storage/env.h"

namespace kovra::keys {

using storage::Bytes;
using storage::ErrWrongKey;
using storage::Result;

// Argon2id parameters that turn a passphrase into a key-encryption key.
struct KDF {
  Bytes Salt;
  uint32_t Memory = 65536;  // KiB
  uint32_t Time = 3;
  uint8_t Threads = 4;
};

// A fresh 16-byte salt with the default costs.
KDF DefaultKDF();
// The 32-byte key-encryption key of a passphrase; weak or missing parameters are refused.
Result<Bytes> FromPassphrase(std::string_view passphrase, const KDF& kdf);
// The data key sealed under the key-encryption key and bound to the container id, base64.
Result<std::string> Wrap(std::span<const uint8_t> kek, std::span<const uint8_t> data_key,
                         std::string_view container_id);
// The data key again; a wrong key, another container or a damaged text gives ErrWrongKey.
Result<Bytes> Unwrap(std::span<const uint8_t> kek, std::string_view wrapped,
                     std::string_view container_id);

// Derivation parameters read from a file, refused when out of the range this engine writes
// or could afford (a forged file must not buy gigabytes of memory or hours of work).
Result<KDF> StoredKDF(std::string_view salt_b64, int64_t memory, int64_t time, int64_t threads);

// Standard base64 with padding.
std::string Base64(std::span<const uint8_t> bytes);
Result<storage::Bytes> Unbase64(std::string_view text);

}  // namespace kovra::keys
