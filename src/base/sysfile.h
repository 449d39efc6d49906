#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tavik::base {

// An operating-system failure on a path, worded "op path: reason".
Error SysError(std::string_view op, std::string_view path, int err);

// mkdir -p: creates `dir` and its missing parents with `mode`; an existing directory is fine.
Status MakeDirs(const std::string& dir, unsigned mode = 0755);

// Replaces `path` with `text` through a uniquely named temporary file in the same directory and
// a rename, so a reader never sees half a file.
Status WriteFileAtomic(const std::string& path, std::string_view text, unsigned mode = 0644);

}  // namespace tavik::base
