#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include "base/result.h"

// Inside the package: OpenSSL's libcrypto, loaded on first use for the two primitives only it
// provides here (MD5 and AES-256-CBC). Linked into the program, its provider tables (about
// 400 KB of pointers) would be relocated, a copy-on-write fault per page, at every start,
// although most runs never call either.
namespace tavik::crypto::detail {

struct LibcryptoApi {
  decltype(&MD5) md5 = nullptr;
  decltype(&EVP_CIPHER_CTX_new) cipher_ctx_new = nullptr;
  decltype(&EVP_CIPHER_CTX_free) cipher_ctx_free = nullptr;
  decltype(&EVP_aes_256_cbc) aes_256_cbc = nullptr;
  decltype(&EVP_CipherInit_ex) cipher_init = nullptr;
  decltype(&EVP_CIPHER_CTX_set_padding) set_padding = nullptr;
  decltype(&EVP_CipherUpdate) cipher_update = nullptr;
  decltype(&EVP_CipherFinal_ex) cipher_final = nullptr;
  decltype(&ERR_get_error) err_get = nullptr;
  decltype(&ERR_error_string_n) err_string = nullptr;
  decltype(&ERR_clear_error) err_clear = nullptr;
};

// The table, loaded once per process from any thread; the error reads "libcrypto: <loader
// text>" when the library cannot be mapped.
base::Result<const LibcryptoApi*> Libcrypto();

}  // namespace tavik::crypto::detail
