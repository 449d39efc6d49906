#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavik::cli {

// The name of the executable inside a release archive.
inline constexpr std::string_view kReleaseBinaryName = "tavik";

// Takes the executable out of a release archive: a zip when `name` ends in ".zip", else a
// gzip-compressed tar (regular files only). The entry is the first whose last path element is
// kReleaseBinaryName; one larger than `limit` bytes is refused.
base::Result<std::string> ExtractBinary(std::string_view name, std::string_view archive,
                                        size_t limit);

}  // namespace tavik::cli
