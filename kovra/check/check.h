#pragma once

// The consistency checker behind `kovra check`: it reads every page of every data file of a
// database (checksums, authentication, versions against the .sum files), walks each file's
// free list and every tree (key order, the leaves' links as a scan follows them, the catalog
// blob's chain), and compares every secondary index with its table and every row count with
// the rows. It only reads. Errors: none of its own; what it finds is the report.
// Threads: one call at a time per database; it runs beside readers and holds writers off (it
// reads under the database's shared lock, in one read transaction).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovra/kovra/db.h"

namespace kovra::check {

// One thing found wrong, by file and page.
struct Finding {
  std::string file;              // a data or side file of the container; empty: the container
  std::optional<uint64_t> page;  // the page, when one page is at fault
  std::string what;
  // "file page N: what", or "file: what".
  std::string Text() const;
};

struct Report {
  std::vector<Finding> findings;
  bool opened = false;  // the container opened (else the one finding is why not)
  uint64_t files = 0, pages = 0, trees = 0, rows = 0, indexes = 0;
  bool ok() const { return opened && findings.empty(); }
};

// Checks an open database.
Report CheckDB(DB& db);

// Opens the container at `path` without recovery and checks it; a refused open is the one
// finding, with the open's own message (which names the file and the way back).
Report CheckContainer(const std::string& path, Options opt);

}  // namespace kovra::check
