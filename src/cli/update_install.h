#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavik::cli {

// The running program's own executable (from /proc/self/exe), or
// "calistirilabilir dosya bulunamadi: %w".
base::Result<std::string> ExecutablePath();

// The file an update replaces: `executable`, or the running program's own when empty, with
// every symbolic link resolved. A path that is itself a symbolic link (a development install)
// is refused unless `force`; with `force` the link's target is replaced and the link stays.
base::Result<std::string> UpdateTarget(std::string_view executable, bool force);

// rename(2) by default; replaceable so that a failing final step can be shown.
using RenameFn = std::function<int(const std::string& from, const std::string& to)>;
int PosixRename(const std::string& from, const std::string& to);

// Writes `binary` beside `path`, runs it once with "version" and installs it only when it
// answers "tavik <version>". The old file is kept as <path>.old and put back when the final
// rename fails; the temporary file never outlives the call.
base::Status ReplaceExecutable(const std::string& path, std::string_view binary,
                               std::string_view version, const RenameFn& rename = PosixRename);

}  // namespace tavik::cli
