#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "base/dynlib.h"
#include "base/result.h"

namespace tavik::cli {

// The libarchive functions the updater calls, resolved at run time: only `tavik update` reads
// archives, and linking libarchive would map it and its compression and XML libraries into every
// start of the program.
struct ArchiveApi {
  decltype(&archive_read_new) read_new = nullptr;
  decltype(&archive_read_free) read_free = nullptr;
  decltype(&archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&archive_read_support_format_zip_seekable) read_support_format_zip_seekable = nullptr;
  decltype(&archive_read_open_memory) read_open_memory = nullptr;
  decltype(&archive_read_next_header) read_next_header = nullptr;
  decltype(&archive_read_data) read_data = nullptr;
  decltype(&archive_error_string) error_string = nullptr;
  decltype(&archive_entry_pathname) entry_pathname = nullptr;
  decltype(&archive_entry_filetype) entry_filetype = nullptr;
};

// A loaded libarchive and its resolved table, valid while this object lives.
using ArchiveLibrary = base::LibraryTable<ArchiveApi>;

inline constexpr const char* kArchiveSoname = "libarchive.so.13";

// Loads `file` and resolves every function; fails with "libarchive yuklenemedi: <dlerror text>".
base::Result<ArchiveLibrary> LoadArchive(const std::string& file = kArchiveSoname);

// The process-wide table, loaded on the first call from any thread; later calls give the same
// table or the same error.
base::Result<const ArchiveApi*> Archive();

}  // namespace tavik::cli
