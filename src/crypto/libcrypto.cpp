/*
 * Loads libcrypto at run time and hands out one table of its functions, shared by the whole
 * process.
 */
#include "crypto/libcrypto.h"

#include <vector>

#include "base/dynlib.h"

namespace tavik::crypto::detail {

namespace {

// Pairs each field of the table with the exported name that fills it. A field added to
// LibcryptoApi needs a row here too, or it keeps its null default.
std::vector<base::SymbolSlot> Symbols(LibcryptoApi& a) {
  return {{a.md5, "MD5"},
          {a.cipher_ctx_new, "EVP_CIPHER_CTX_new"},
          {a.cipher_ctx_free, "EVP_CIPHER_CTX_free"},
          {a.aes_256_cbc, "EVP_aes_256_cbc"},
          {a.cipher_init, "EVP_CipherInit_ex"},
          {a.set_padding, "EVP_CIPHER_CTX_set_padding"},
          {a.cipher_update, "EVP_CipherUpdate"},
          {a.cipher_final, "EVP_CipherFinal_ex"},
          {a.err_get, "ERR_get_error"},
          {a.err_string, "ERR_error_string_n"},
          {a.err_clear, "ERR_clear_error"}};
}

}  // namespace

base::Result<const LibcryptoApi*> Libcrypto() {
  // Never unmapped: the library registers an exit handler and keeps per-thread state.
  static const base::Result<base::LibraryTable<LibcryptoApi>> loaded =
      base::LibraryTable<LibcryptoApi>::Load("libcrypto.so.3", base::kNeverUnload, "libcrypto",
                                             Symbols);
  return base::TableOf(loaded);
}

}  // namespace tavik::crypto::detail
