/*
 * Loads libarchive at run time and hands out one shared table of its functions.
 */
#include "cli/archive_api.h"

namespace tavik::cli {

namespace {

// Pairs each pointer with its exported name; a function added to ArchiveApi needs a row here, or
// its pointer stays null.
std::vector<base::SymbolSlot> Symbols(ArchiveApi& a) {
  return {{a.read_new, "archive_read_new"},
          {a.read_free, "archive_read_free"},
          {a.read_support_filter_gzip, "archive_read_support_filter_gzip"},
          {a.read_support_format_tar, "archive_read_support_format_tar"},
          {a.read_support_format_zip_seekable, "archive_read_support_format_zip_seekable"},
          {a.read_open_memory, "archive_read_open_memory"},
          {a.read_next_header, "archive_read_next_header"},
          {a.read_data, "archive_read_data"},
          {a.error_string, "archive_error_string"},
          {a.entry_pathname, "archive_entry_pathname"},
          {a.entry_filetype, "archive_entry_filetype"}};
}

}  // namespace

base::Result<ArchiveLibrary> LoadArchive(const std::string& file) {
  return ArchiveLibrary::Load(file, RTLD_NOW | RTLD_LOCAL, "libarchive yuklenemedi", Symbols);
}

base::Result<const ArchiveApi*> Archive() {
  // Concurrent first callers wait for this one initialisation. Being static, it also keeps the
  // library loaded for as long as callers use the table.
  static const base::Result<ArchiveLibrary> loaded = LoadArchive();
  return base::TableOf(loaded);
}

}  // namespace tavik::cli
