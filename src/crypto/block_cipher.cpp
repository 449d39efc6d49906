/*
 * Runs AES-256-CBC through OpenSSL's EVP calls, reached by a function table that
 * detail::Libcrypto() supplies. Sizes are checked before the library is asked for, and each call
 * works in a cipher context of its own, released on every return path.
 */
#include "crypto/block_cipher.h"

#include <memory>

#include "crypto/libcrypto.h"

namespace tavik::crypto {

namespace {

using detail::LibcryptoApi;

// Carries the table because the context can only be freed through it, so the table must outlive
// the context.
struct CipherCtxFree {
  const LibcryptoApi* api;
  void operator()(EVP_CIPHER_CTX* c) const { api->cipher_ctx_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

base::Error OpenSSLError(const LibcryptoApi& api, std::string_view what) {
  const unsigned long code = api.err_get();
  std::string msg(what);
  if (code != 0) {
    char buf[256];
    api.err_string(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  // Drops whatever is still queued on this thread, so that a later failure does not report a stale
  // reason.
  api.err_clear();
  return base::Error(std::move(msg));
}

}  // namespace

base::Result<std::string> Aes256Cbc(CipherDirection direction, std::string_view key,
                                    std::string_view iv, std::string_view in) {
  if (key.size() != 32 || iv.size() != kAesBlockSize || in.size() % kAesBlockSize != 0) {
    return base::Error("aes-256-cbc: wrong key, iv or input length");
  }
  base::Result<const LibcryptoApi*> loaded = detail::Libcrypto();
  if (!loaded.ok()) return loaded.error();
  const LibcryptoApi& api = **loaded;
  CipherCtx ctx(api.cipher_ctx_new(), CipherCtxFree{&api});
  if (!ctx) return OpenSSLError(api, "EVP_CIPHER_CTX_new");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  const int enc = direction == CipherDirection::kEncrypt ? 1 : 0;
  // Padding is on by default in OpenSSL: encrypting would append a block, and decrypting would
  // check and strip the last one.
  if (api.cipher_init(ctx.get(), api.aes_256_cbc(), nullptr, k, v, enc) != 1 ||
      api.set_padding(ctx.get(), 0) != 1) {
    return OpenSSLError(api, "aes-256-cbc");
  }
  // Leaves the spare block EVP may ask for; 32 bytes in get a 48-byte buffer, cut back to the 32
  // written.
  std::string out(in.size() + kAesBlockSize, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (api.cipher_update(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) != 1 ||
      api.cipher_final(ctx.get(), o + n, &tail) != 1) {
    return OpenSSLError(api, "aes-256-cbc");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace tavik::crypto
