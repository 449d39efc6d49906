// How full a container's pages are, tree by tree: for each table partition and each secondary
// index, its leaves and branches, the bytes they hold against their pages' payload, and the
// overflow pages of its values; for each file its pages and free pages. Reads only.
//
//   kovra_fill_report <container>        (KOVRA_PASSPHRASE when the container is encrypted)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "kovra/btree/btree.h"
#include "kovra/kovra/db.h"
#include "kovra/storage/tx.h"
#include "kovra/table/codec.h"
#include "kovra/table/table.h"

namespace {

using kovra::Status;

// A tree without branch pages has a capacity of 0, which prints as 0% instead of dividing by zero.
double Pct(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : 100.0 * double(part) / double(whole);
}

// Fill is the bytes held over the page count times the payload. With a payload of 4080, 10 leaves
// can hold 40,800 bytes, so 30,600 bytes held print as 75.0%. Leaves and branches are rated
// separately, and overflow pages are only counted.
void Print(const std::string& name, const kovra::btree::Fill& f, uint64_t payload) {
  std::printf("%-34s %9llu %7llu %5.1f%% %6llu %5.1f%% %9llu %5d\n", name.c_str(),
              (unsigned long long)f.cells, (unsigned long long)f.leaves,
              Pct(f.leaf_bytes, f.leaves * payload), (unsigned long long)f.branches,
              Pct(f.branch_bytes, f.branches * payload), (unsigned long long)f.overflow, f.depth);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <container>\n", argv[0]);
    return 2;
  }
  kovra::Options opt;
  opt.Mode = kovra::storage::kOpenExisting;
  // The passphrase is set only when the variable exists; otherwise the option keeps its default.
  if (const char* pass = std::getenv("KOVRA_PASSPHRASE")) opt.Passphrase = pass;
  auto db = kovra::DB::Open(argv[1], std::move(opt));
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Message().c_str());
    return 1;
  }
  Status st = (*db)->Inspect([&](kovra::storage::Tx& tx, const kovra::catalog::Catalog& cat) {
    std::printf("%-34s %9s %7s %6s %6s %6s %9s %5s\n", "tree", "cells", "leaves", "fill",
                "branch", "fill", "overflow", "depth");
    for (const std::string& path : tx.Files("")) {
      auto view = tx.File(path, false);
      if (!view) return Status(view.error());
      std::printf("file %-29s %llu pages, %llu free\n", path.c_str(),
                  (unsigned long long)view->PageCount(), (unsigned long long)view->FreePages());
    }
    for (const kovra::catalog::Schema& schema : cat.schemas) {
      auto t = kovra::table::Table::Open(tx, schema);
      // Measures the tree rooted at the given page of a file and prints its line. Errors come back
      // as a Status, so the loops below stop at the first tree that cannot be read.
      auto measure = [&](const std::string& path, kovra::storage::PageID root,
                         const std::string& name) -> Status {
        auto view = tx.File(path, false);
        if (!view) return Status(view.error());
        auto f = kovra::btree::Tree::Open(*view, root).Measure();
        if (!f) return Status(f.error());
        // The payload is the page size less 16 bytes, so 4096-byte pages count as 4080 in both
        // percentages.
        Print(name, *f, view->PageSize() - 16);
        return {};
      };
      for (int64_t part : t.Partitions()) {
        // A partition's tree is opened at page 1 of a file of its own, while the indexes below
        // share one file and are told apart by their root pages.
        const std::string path = kovra::table::PartitionFile(schema.id, part);
        if (Status s = measure(path, 1, schema.name + " rows " + std::to_string(part)); !s) {
          return s;
        }
      }
      for (const kovra::catalog::Index& ix : schema.indexes) {
        // A root of 0 is taken to mean there is no tree to measure, and primary indexes get no
        // line here.
        if (ix.primary || ix.root == 0) continue;
        if (Status s = measure("indexes.db", ix.root, schema.name + " index " + ix.name); !s) {
          return s;
        }
      }
    }
    return Status();
  });
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  // A failed close also gives exit code 1, even though the report has already been printed.
  return (*db)->Close() ? 0 : 1;
}
