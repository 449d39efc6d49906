#include "crypto/block_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace tavik::crypto {

namespace {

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

}  // namespace

base::Result<std::string> Aes256Cbc(CipherDirection direction, std::string_view key,
                                    std::string_view iv, std::string_view in) {
  if (key.size() != 32 || iv.size() != kAesBlockSize || in.size() % kAesBlockSize != 0) {
    return base::Error("aes-256-cbc: wrong key, iv or input length");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSSLError("EVP_CIPHER_CTX_new");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  const int enc = direction == CipherDirection::kEncrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, v, enc) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return OpenSSLError("aes-256-cbc");
  }
  std::string out(in.size() + kAesBlockSize, '\0');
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

}  // namespace tavik::crypto
