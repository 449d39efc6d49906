/*
 * Binds ISA-L at run time: the first Isal() call loads the library and fills one static table
 * through Symbols, and later calls reuse that result, even a failed one.
 */
#include "kovra/backup/isal.h"

#include <vector>

#include "base/dynlib.h"

namespace kovra::backup {

namespace {

// A function added to IsalApi needs its slot and exported name here too, or its pointer stays
// null.
std::vector<tavik::base::SymbolSlot> Symbols(IsalApi& a) {
  return {{a.crc32_gzip_refl, "crc32_gzip_refl"},        {a.deflate_init, "isal_deflate_init"},
          {a.deflate_set_dict, "isal_deflate_set_dict"}, {a.deflate, "isal_deflate"},
          {a.inflate_init, "isal_inflate_init"},         {a.inflate, "isal_inflate"}};
}

}  // namespace

tavik::base::Result<const IsalApi*> Isal() {
  // Never unmapped: the table is the process's to its end.
  static const tavik::base::Result<tavik::base::LibraryTable<IsalApi>> loaded =
      tavik::base::LibraryTable<IsalApi>::Load("libisal.so.2", tavik::base::kNeverUnload, "libisal",
                                               Symbols);
  return tavik::base::TableOf(loaded);
}

}  // namespace kovra::backup
