/*
 * Checks a database in one pass and gathers what is wrong into a Report instead of stopping at the
 * first fault. CheckContainer opens the database and hands it to CheckDB, which runs a Checker
 * inside Inspect. Run reads the pages of all files first, then the catalog blob, then each
 * schema's trees, indexes and row count. That order matters: Tree stays silent about a file it
 * cannot open because Pages has reported it.
 */
#include "kovra/check/check.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "kovra/btree/btree.h"
#include "kovra/storage/blob.h"
#include "kovra/storage/le.h"
#include "kovra/storage/state.h"
#include "kovra/storage/store.h"
#include "kovra/storage/tx.h"
#include "kovra/table/codec.h"
#include "kovra/table/consistency.h"
#include "kovra/table/table.h"

namespace kovra::check {

using tavik::base::Errorf;
using tavik::base::Sprintf;

std::string Finding::Text() const {
  std::string out = file.empty() ? "container" : file;
  // Tests whether a page is set, not its number, so page 0 is printed too.
  if (page) out += " page " + std::to_string(*page);
  return out + ": " + what;
}

namespace {

// Past this many findings in one file the rest of it is not listed: the file is damaged.
constexpr size_t kPerFile = 20;

struct Checker {
  storage::Tx& tx;
  const catalog::Catalog& cat;
  Report& report;
  std::map<std::string, size_t> per_file;

  void Add(const std::string& file, std::optional<uint64_t> page, std::string what) {
    // The count goes up before the test, so the 20th finding is listed and the 21st dropped. It is
    // shared by all checks that name the same file.
    if (++per_file[file] > kPerFile) return;
    report.findings.push_back({file, page, std::move(what)});
  }
  void Add(const std::string& file, std::optional<uint64_t> page, const Error& err) {
    Add(file, page, err.Message());
  }

  // Every page reads back whole (checksum, authentication, version); the free list holds free
  // pages only, as many as the header counts, without a loop.
  void Pages(const std::string& path) {
    auto view = tx.File(path, false);
    // Page 0 stands for the file as a whole here, as in the free count below; the loop over pages
    // starts at 1.
    if (!view) return Add(path, 0, view.error());
    ++report.files;
    std::set<uint64_t> bad;
    for (uint64_t n = 1; n < view->PageCount(); ++n) {
      ++report.pages;
      if (auto page = view->ReadPage(n); !page) {
        bad.insert(n);
        Add(path, n, page.error());
      }
    }
    uint64_t free = 0;
    std::set<uint64_t> seen;
    for (uint64_t at = view->FreeHead(); at != 0;) {
      // Each page may appear once: a failed insert means the list came back to a page it had
      // visited, and without this test the walk would not end.
      if (at >= view->PageCount() || !seen.insert(at).second) {
        return Add(path, at, "the free list points outside the file or loops");
      }
      // The link to the next free page cannot be read from a bad page. The walk ends without
      // comparing counts, since a partial count would add a false finding.
      if (bad.count(at)) return;  // reported above
      auto page = view->ReadPage(at);
      if (!page) return;
      if (storage::PageType((*page)[0]) != storage::PageType::kFreelist) {
        return Add(path, at, "is on the free list but is no free page");
      }
      ++free;
      // The next free page's number is stored at byte 16 of the page; 0 ends the list.
      at = storage::Get64(page->data() + 16);
    }
    if (free != view->FreePages()) {
      Add(path, 0, Sprintf("the header counts %d free pages, the free list holds %d",
                           view->FreePages(), free));
    }
  }

  // A tree's keys come in strictly ascending order as a scan follows its leaves.
  void Tree(const std::string& path, storage::PageID root, const std::string& name) {
    auto view = tx.File(path, false);
    if (!view) return;  // reported with the file's pages
    ++report.trees;
    storage::Bytes last;
    bool first = true;
    uint64_t entries = 0;
    Status st = btree::Tree::Open(*view, root).Scan(
        std::nullopt, [&](auto key, auto) -> tavik::base::Result<bool> {
          ++entries;
          // The comparison is strict, so a repeated key is a finding as well as a lower one. The
          // first key has nothing to compare with.
          if (!first && !std::lexicographical_compare(last.begin(), last.end(), key.begin(),
                                                      key.end())) {
            return Errorf("%s: key %d is not above the one before it", name, entries);
          }
          first = false;
          last.assign(key.begin(), key.end());
          return true;
        });
    if (!st) Add(path, root, Sprintf("%s (tree at page %d): %s", name, root, st.error().Message()));
  }

  void Run() {
    const std::vector<std::string> files = tx.Files("");
    for (const std::string& f : files) Pages(f);
    // The catalog blob's chain.
    if (auto view = tx.File("catalog.db", false); view && view->Root() != 0) {
      if (auto blob = storage::ReadBlob(*view, view->Root()); !blob) {
        Add("catalog.db", view->Root(), blob.error());
      }
    }
    for (const catalog::Schema& schema : cat.schemas) {
      auto t = table::Table::Open(tx, schema);
      for (int64_t part : t.Partitions()) {
        const std::string path = table::PartitionFile(schema.id, part);
        // A partition without a file in the listing is passed over, not reported.
        if (std::find(files.begin(), files.end(), path) == files.end()) continue;
        // In a partition file the tree of rows has its root at page 1, whereas index trees share
        // one file and bring their own root.
        Tree(path, 1, Sprintf("rows of '%s' partition %d", schema.name, part));
      }
      for (const catalog::Index& ix : schema.indexes) {
        // A root of 0 means there is no tree to walk.
        if (ix.primary || ix.root == 0) continue;
        ++report.indexes;
        Tree("indexes.db", ix.root, Sprintf("index %s of '%s'", ix.name, schema.name));
      }
      auto count = t.Count();
      if (count) report.rows += *count;
      // Every index against its table, and the count against the rows.
      if (Status st = table::CheckIndexConsistency(tx, schema); !st) {
        const std::string& m = st.error().Message();
        // The start of the message decides which file is blamed, so rewording it in
        // CheckIndexConsistency would move row count findings to indexes.db.
        if (m.starts_with("meta says")) {
          Add("catalog.db", schema.meta_page, Sprintf("the row count of '%s': %s", schema.name, m));
        } else {
          Add("indexes.db", std::nullopt, Sprintf("'%s': %s", schema.name, m));
        }
      }
    }
  }
};

}  // namespace

Report CheckDB(DB& db) {
  Report report;
  // The caller's database is open already, so a failure of Inspect is a finding, not a refused
  // open.
  report.opened = true;
  Status st = db.Inspect([&](storage::Tx& tx, const catalog::Catalog& cat) -> Status {
    Checker{tx, cat, report, {}}.Run();
    return {};
  });
  if (!st) report.findings.push_back({"", std::nullopt, st.error().Message()});
  return report;
}

Report CheckContainer(const std::string& path, Options opt) {
  // Overrides the caller's options, so that the check reports damage without recovering it and
  // does not create a missing container.
  opt.Recover = false;
  opt.Mode = storage::kOpenExisting;
  auto db = DB::Open(path, std::move(opt));
  if (!db) {
    Report report;
    report.findings.push_back({"", std::nullopt, db.error().Message()});
    return report;
  }
  Report report = CheckDB(**db);
  // A failed close is added to the findings, so a report that was ok until then no longer is.
  if (Status st = (*db)->Close(); !st) {
    report.findings.push_back({"", std::nullopt, st.error().Message()});
  }
  return report;
}

}  // namespace kovra::check
