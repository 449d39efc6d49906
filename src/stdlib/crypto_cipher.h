#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// The fixed encrypted text form: AES-256-CBC over PKCS#7 padding, base64 twice. Texts in this
// form are exchanged with other systems, so every step of it stays byte for byte. It is a legacy
// form: nothing authenticates the ciphertext.
namespace tavik::stdlib::crypto {

// AES key and IV: the leading 32 and 16 lower-case hexadecimal digits of the SHA-256 digests of
// the key and iv texts, taken as ASCII bytes.
struct CipherKey {
  std::string key;  // 32 bytes
  std::string iv;   // 16 bytes
};
CipherKey DeriveCipherKey(std::string_view key_text, std::string_view iv_text);

// The encrypted text of `plain`; fails only when the cipher cannot be set up.
base::Result<std::string> EncryptText(std::string_view plain, const CipherKey& key);

// The plain text, or nothing when `text` is not base64 twice over, not whole blocks, or not
// padded correctly; fails only when the cipher cannot be set up. White space around the text and
// around the inner base64 text is ignored.
base::Result<std::optional<std::string>> DecryptText(std::string_view text, const CipherKey& key);

}  // namespace tavik::stdlib::crypto
