#pragma once

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include "base/result.h"

namespace kovra::backup {

// The ISA-L functions backups and restores use, from the library loaded on their first use
// (libisal.so.2): most runs of the program never back up or restore, and mapping the library at
// start cost every start a dozen page faults.
struct IsalApi {
  decltype(&::crc32_gzip_refl) crc32_gzip_refl = nullptr;
  decltype(&::isal_deflate_init) deflate_init = nullptr;
  decltype(&::isal_deflate_set_dict) deflate_set_dict = nullptr;
  decltype(&::isal_deflate) deflate = nullptr;
  decltype(&::isal_inflate_init) inflate_init = nullptr;
  decltype(&::isal_inflate) inflate = nullptr;
};

// The table, loaded once per process (safe from any thread); the error reads "libisal: <the
// loader's text>" when the library or one of its functions is missing.
tavik::base::Result<const IsalApi*> Isal();

}  // namespace kovra::backup
