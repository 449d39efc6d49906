#include "cli/archive_api.h"

#include <mutex>
#include <optional>
#include <type_traits>

#include "base/format.h"

namespace tavik::cli {

using base::Errorf;
using base::Result;
using base::Status;

Result<ArchiveLibrary> ArchiveLibrary::Load(const std::string& file) {
  Result<base::DynamicLibrary> lib = base::DynamicLibrary::Open(file);
  if (!lib.ok()) return Errorf("libarchive yuklenemedi: %s", lib.error().Message());
  ArchiveApi api;
  // Naming each function once ties the looked-up symbol to the slot's type.
#define TAVIK_BIND(slot) \
  lib->Bind<std::remove_pointer_t<decltype(&archive_##slot)>>(api.slot, "archive_" #slot)
  for (const Status& s :
       {TAVIK_BIND(read_new), TAVIK_BIND(read_free), TAVIK_BIND(read_support_filter_gzip),
        TAVIK_BIND(read_support_format_tar), TAVIK_BIND(read_support_format_zip_seekable),
        TAVIK_BIND(read_open_memory), TAVIK_BIND(read_next_header), TAVIK_BIND(read_data),
        TAVIK_BIND(error_string), TAVIK_BIND(entry_pathname), TAVIK_BIND(entry_filetype)}) {
    if (!s.ok()) return Errorf("libarchive yuklenemedi: %s", s.error().Message());
  }
#undef TAVIK_BIND
  return ArchiveLibrary(std::move(*lib), api);
}

Result<const ArchiveApi*> Archive() {
  static std::once_flag once;
  static std::optional<Result<ArchiveLibrary>> loaded;
  std::call_once(once, [] { loaded.emplace(ArchiveLibrary::Load()); });
  if (!loaded->ok()) return loaded->error();
  return &loaded->value().api();
}

}  // namespace tavik::cli
