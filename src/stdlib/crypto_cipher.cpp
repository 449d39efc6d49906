#include "stdlib/crypto_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "stdlib/crypto_codec.h"
#include "stdlib/crypto_digest.h"

namespace tavik::stdlib::crypto {

namespace {

constexpr size_t kBlock = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

base::Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  std::string msg(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return base::Error(std::move(msg));
}

// Runs AES-256-CBC without the library's padding over whole blocks.
base::Result<std::string> RunCipher(std::string_view in, const CipherKey& key, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSSLError("EVP_CIPHER_CTX_new");
  const auto* k = reinterpret_cast<const unsigned char*>(key.key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(key.iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return OpenSSLError("aes-256-cbc");
  }
  std::string out(in.size() + kBlock, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return OpenSSLError("aes-256-cbc");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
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
  const auto n = static_cast<uint8_t>(padded.back());
  unsigned bad = static_cast<unsigned>(n == 0) | static_cast<unsigned>(n > kBlock);
  for (size_t i = 0; i < kBlock; ++i) {
    const auto b = static_cast<uint8_t>(padded[padded.size() - 1 - i]);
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
