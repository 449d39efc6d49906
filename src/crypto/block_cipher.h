#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// AES-256-CBC over whole blocks, for the legacy encrypted text form of the library's crypto
// module (stdlib/crypto_cipher.h), which pads and encodes around it. Nothing authenticates it;
// new stored formats use aead.h. Thread-safe.
namespace tavik::crypto {

inline constexpr size_t kAesBlockSize = 16;

enum class CipherDirection { kEncrypt, kDecrypt };

// Runs AES-256-CBC without padding over `in` (a multiple of 16 bytes) under the 32-byte `key`
// and the 16-byte `iv`. Fails only when the library cannot be loaded, the cipher cannot be set up
// or the sizes are wrong, with the library's reason.
base::Result<std::string> Aes256Cbc(CipherDirection direction, std::string_view key,
                                    std::string_view iv, std::string_view in);

}  // namespace tavik::crypto
