/*
 * Takes the release executable out of an archive held in memory and returns its bytes.
 * ExtractBinary gets the library's functions from Archive() and picks the zip or the gzip tar
 * reader by file name. Both walk the entries in order, match on the last path element alone and
 * pass the first match to ReadEntry, which stops at the size limit.
 */
#include "cli/update_archive.h"

#include <memory>

#include "base/format.h"
#include "cli/archive_api.h"
#include "cli/update_manifest.h"

namespace tavik::cli {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

using ArchiveHandle = std::unique_ptr<archive, decltype(&archive_read_free)>;

// The message belongs to the archive object, so this must be called before that is freed.
Error ArchiveError(const ArchiveApi& lib, archive* a) {
  const char* text = lib.error_string(a);
  // The text may carry names from the downloaded archive.
  return Error(text != nullptr ? Printable(text) : "bilinmeyen arsiv hatasi");
}

// Cuts at either kind of slash; "bin/" gives an empty element.
std::string_view LastElement(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool IsReleaseBinary(const ArchiveApi& lib, archive_entry* entry) {
  const char* path = lib.entry_pathname(entry);
  return path != nullptr && LastElement(path) == kReleaseBinaryName;
}

// The current entry's content; refused when it holds more than `limit` bytes.
Result<std::string> ReadEntry(const ArchiveApi& lib, archive* a, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const la_ssize_t n = lib.read_data(a, buf, sizeof buf);
    if (n < 0) return ArchiveError(lib, a);
    if (n == 0) return out;
    // Counted on the bytes actually unpacked and tested before they are added, so out never grows
    // past limit, whatever size the archive declares.
    if (out.size() + static_cast<size_t>(n) > limit) {
      return Errorf("arsivdeki %s dosyasi beklenenden buyuk (en fazla %d bayt)", kReleaseBinaryName,
                    limit);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ExtractFromZip(const ArchiveApi& lib, std::string_view data, size_t limit) {
  // The handle frees the reader on every return. The reader works on the caller's bytes, which
  // must stay valid until then.
  ArchiveHandle a(lib.read_new(), lib.read_free);
  lib.read_support_format_zip_seekable(a.get());
  if (lib.read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Errorf("arsiv acilamadi: %v", ArchiveError(lib, a.get()));
  }
  for (bool first = true;; first = false) {
    archive_entry* entry = nullptr;
    const int rc = lib.read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return Errorf("arsivde %s yok", kReleaseBinaryName);
    // Library failures are negative and graver ones lower, so an entry that only raised a warning
    // is still used.
    if (rc < ARCHIVE_WARN) {
      // The central directory is read with the first header.
      if (first) return Errorf("arsiv acilamadi: %v", ArchiveError(lib, a.get()));
      return ArchiveError(lib, a.get());
    }
    if (IsReleaseBinary(lib, entry)) return ReadEntry(lib, a.get(), limit);
  }
}

// A gzip header takes at least 10 bytes, and testing the size first keeps both reads in range. The
// casts matter because 0x8b is negative in a signed char.
Result<std::string> ExtractFromTarGz(const ArchiveApi& lib, std::string_view data, size_t limit) {
  // Only a gzip stream is accepted, never a bare tar or another compression.
  if (data.size() < 10 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b) {
    return Error("arsiv acilamadi: gzip: invalid header");
  }
  ArchiveHandle a(lib.read_new(), lib.read_free);
  lib.read_support_filter_gzip(a.get());
  lib.read_support_format_tar(a.get());
  if (lib.read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Errorf("arsiv acilamadi: %v", ArchiveError(lib, a.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = lib.read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return Errorf("arsivde %s yok", kReleaseBinaryName);
    if (rc < ARCHIVE_WARN) return Errorf("arsiv okunamadi: %v", ArchiveError(lib, a.get()));
    // A directory or link with the executable's name is passed over, and the search goes on.
    if (lib.entry_filetype(entry) == AE_IFREG && IsReleaseBinary(lib, entry)) {
      return ReadEntry(lib, a.get(), limit);
    }
  }
}

}  // namespace

Result<std::string> ExtractBinary(std::string_view name, std::string_view archive_bytes,
                                  size_t limit) {
  Result<const ArchiveApi*> lib = Archive();
  if (!lib.ok()) return lib.error();
  // The test is case-sensitive; a name without this ending goes to the gzip reader, which checks
  // the leading bytes itself.
  if (name.ends_with(".zip")) return ExtractFromZip(**lib, archive_bytes, limit);
  return ExtractFromTarGz(**lib, archive_bytes, limit);
}

}  // namespace tavik::cli
