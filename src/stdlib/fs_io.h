#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// Whole-file writes and reads and directory listings for scripts.
namespace tavik::stdlib {

// Replaces the file at `path` with `bytes` through a temporary file beside it and a rename, so
// a failed write never leaves a half-written file. A new file gets 0644 under the umask, an
// existing one keeps its permission bits; a symbolic link is written through to its target.
// Errors read "op path: reason".
base::Status WriteWholeFile(const std::string& path, std::string_view bytes);

// The whole file, bytes unchanged.
base::Result<std::string> ReadWholeFile(const std::string& path);

// One entry of a directory; `dir` tells a directory (not following links) from anything else.
struct DirEntry {
  std::string name;
  bool dir = false;
};

// The entries of `dir` other than "." and "..", sorted by name in byte order.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// Whether a failure of the functions above was a missing file or directory.
bool IsNotFound(const base::Error& err);

}  // namespace tavik::stdlib
