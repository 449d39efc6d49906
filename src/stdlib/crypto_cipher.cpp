/*
 * Turns text into one fixed encrypted form and back. Encryption pads to whole blocks, runs
 * AES-256-CBC and applies base64 twice; decryption undoes these steps in reverse and stops at the
 * first that does not fit. Both need a CipherKey from DeriveCipherKey, and no state is kept
 * between calls.
 */
#include "stdlib/crypto_cipher.h"

#include "crypto/block_cipher.h"
#include "crypto/codec.h"
#include "crypto/digest.h"

namespace tavik::stdlib::crypto {

namespace {

constexpr size_t kBlock = tavik::crypto::kAesBlockSize;
using tavik::crypto::Base64Alphabet;
using tavik::crypto::DecodeBase64;
using tavik::crypto::EncodeBase64;
using tavik::crypto::Sha256Hex;

// Runs AES-256-CBC without the library's padding over whole blocks.
base::Result<std::string> RunCipher(std::string_view in, const CipherKey& key, bool encrypt) {
  return tavik::crypto::Aes256Cbc(
      encrypt ? tavik::crypto::CipherDirection::kEncrypt : tavik::crypto::CipherDirection::kDecrypt,
      key.key, key.iv, in);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The length of the plain text inside `padded`, or nothing when the padding is wrong.
// Every one of the last sixteen bytes is looked at, whatever the padding length says, so the
// time does not tell where the padding went wrong.
std::optional<size_t> UnpaddedLength(std::string_view padded) {
  // `padded` must hold at least one block, since back() and the loop read its last sixteen bytes
  // unguarded; DecryptText makes sure of it.
  const auto n = static_cast<uint8_t>(padded.back());
  unsigned bad = static_cast<unsigned>(n == 0) | static_cast<unsigned>(n > kBlock);
  for (size_t i = 0; i < kBlock; ++i) {
    const auto b = static_cast<uint8_t>(padded[padded.size() - 1 - i]);
    // With n = 3 the mask is 1 for i = 0, 1 and 2, so those bytes must equal 3; for the others it
    // is 0 and a mismatch does not count.
    const unsigned in_pad = static_cast<unsigned>(i < n);
    bad |= in_pad & static_cast<unsigned>(b != n);
  }
  if (bad != 0) return std::nullopt;
  return padded.size() - n;
}

}  // namespace

CipherKey DeriveCipherKey(std::string_view key_text, std::string_view iv_text) {
  return CipherKey{Sha256Hex(key_text).substr(0, 32), Sha256Hex(iv_text).substr(0, 16)};
}

base::Result<std::string> EncryptText(std::string_view plain, const CipherKey& key) {
  std::string padded(plain);
  // Between 1 and 16, never 0: 17 bytes get 15 more, and 16 bytes get a whole extra block. The
  // last byte can therefore always be read as the padding length.
  const size_t n = kBlock - plain.size() % kBlock;
  padded.append(n, static_cast<char>(n));
  base::Result<std::string> sealed = RunCipher(padded, key, true);
  if (!sealed) return sealed.error();
  const std::string inner = EncodeBase64(*sealed, Base64Alphabet::kStandard, true);
  return EncodeBase64(inner, Base64Alphabet::kStandard, true);
}

base::Result<std::optional<std::string>> DecryptText(std::string_view text, const CipherKey& key) {
  const std::optional<std::string> inner =
      DecodeBase64(TrimSpace(text), Base64Alphabet::kStandard, true);
  if (!inner) return std::optional<std::string>();
  const std::optional<std::string> sealed =
      DecodeBase64(TrimSpace(*inner), Base64Alphabet::kStandard, true);
  // An empty text passes the modulo test, so it is refused separately before UnpaddedLength reads
  // the last block.
  if (!sealed || sealed->empty() || sealed->size() % kBlock != 0) {
    return std::optional<std::string>();
  }
  base::Result<std::string> padded = RunCipher(*sealed, key, false);
  if (!padded) return padded.error();
  const std::optional<size_t> len = UnpaddedLength(*padded);
  if (!len) return std::optional<std::string>();
  padded->resize(*len);
  return std::optional<std::string>(std::move(*padded));
}

}  // namespace tavik::stdlib::crypto
