// Per-schema figures for the administration tools: rows, files and pages.
#include <mutex>

#include "kovra/kovra/db.h"
#include "kovra/table/codec.h"
#include "kovra/table/table.h"

namespace kovra {

// All schemas are read in one transaction, so their figures belong to the same state. The first
// error discards the whole list rather than returning part of it.
Outcome<std::vector<SchemaFigures>> DB::Figures() {
  std::shared_lock l(mu_);
  if (closed_) return ErrClosed;
  std::vector<SchemaFigures> out;
  Status st = View([&](storage::Tx& tx) -> Status {
    for (const catalog::Schema& s : cat_->schemas) {
      SchemaFigures f;
      f.Name = s.name;
      auto t = table::Table::Open(tx, s);
      auto n = t.Count();
      if (!n) return n.error();
      f.Rows = *n;
      // The shared lock matters here: ExecDropSchema removes files under the exclusive lock, so
      // none disappears between being listed and being opened.
      for (const std::string& file : tx.Files(table::SchemaDir(s.id))) {
        auto h = tx.File(file, false);
        if (!h) return h.error();
        ++f.Files;
        f.Pages += h->PageCount();
        f.FreePages += h->FreePages();
      }
      out.push_back(std::move(f));
    }
    return {};
  });
  if (!st) return st.error();
  return out;
}

}  // namespace kovra
