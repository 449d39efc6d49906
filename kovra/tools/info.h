#pragma once

// The report of `kovra info`: what a container holds and what it takes on disk.

#include <string>

#include "kovra/kovra/db.h"
#include "kovra/kovra/keys_source.h"
#include "kovra/tools/render.h"

namespace kovra::tools {

// What the report tells, gathered from an open container or sent by the process that holds it.
struct InfoFacts {
  std::string path;
  Stats stats;
  std::vector<SchemaFigures> schemas;
  catalog::Pool pool;
  EncryptionInfo encryption;
};

Outcome<InfoFacts> GatherInfo(DB& db);

// The container's format, encryption, files, page fill, log size, users and one line per
// schema (rows, files, pages, bytes), as a table or as one JSON object.
std::string InfoReport(const InfoFacts& facts, Format format);

// Bytes as people read them: 512 B, 4.0 KiB, 1.5 MiB, 2.3 GiB.
std::string ByteText(uint64_t n);

}  // namespace kovra::tools
