#pragma once

// The report of `kovra info`: what a container holds and what it takes on disk.

#include <string>

#include "kovra/kovra/db.h"
#include "kovra/tools/render.h"

namespace kovra::tools {

// The container's format, encryption, files, page fill, log size, users and one line per
// schema (rows, files, pages, bytes), as a table or as one JSON object.
Outcome<std::string> InfoReport(DB& db, Format format);

// Bytes as people read them: 512 B, 4.0 KiB, 1.5 MiB, 2.3 GiB.
std::string ByteText(uint64_t n);

}  // namespace kovra::tools
