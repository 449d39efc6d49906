// After recovery gave up lost data files: the counts and secondary indexes of the schemas
// that lost rows are made again from the rows that are left, so that no count or index entry
// refers to a row that is gone.
#include "base/format.h"
#include "kovra/kovra/db.h"
#include "kovra/table/codec.h"
#include "kovra/table/table.h"

namespace kovra {

using tavik::base::Sprintf;

Outcome<std::vector<std::string>> DB::RebuildAfterLoss(const std::vector<std::string>& lost) {
  const bool indexes_lost =
      std::find(lost.begin(), lost.end(), std::string("indexes.db")) != lost.end();
  std::vector<std::string> notes;
  std::lock_guard w(write_mu_);
  catalog::Catalog next = cat_->Clone();
  Status s = Update(
      [&](storage::Tx& tx) -> Status {
        for (catalog::Schema& schema : next.schemas) {
          const std::string dir = table::SchemaDir(schema.id);
          bool rows_lost = false;
          for (const std::string& f : lost) rows_lost = rows_lost || f.starts_with(dir);
          if (!rows_lost && !(indexes_lost && !schema.indexes.empty())) continue;
          uint64_t rows = 0;
          auto t = table::Table::Open(tx, schema);
          if (auto st = t.Scan([&](const table::Row&) -> tavik::base::Result<bool> {
                ++rows;
                return true;
              });
              !st) {
            return st;
          }
          auto cat = tx.File("catalog.db", false);
          if (!cat) return cat.error();
          auto meta = table::ReadMeta(*cat, schema.meta_page);
          if (!meta) return meta.error();
          const uint64_t before = meta->rows;
          meta->rows = rows;
          if (auto st = table::WriteMeta(*cat, schema.meta_page, *meta); !st) return st;
          size_t rebuilt = 0;
          for (catalog::Index& ix : schema.indexes) {
            if (ix.primary) continue;
            // The old tree still lists rows that are gone; with indexes.db lost it is gone too.
            if (!indexes_lost) {
              if (auto st = table::FreeIndex(tx, ix); !st) return st;
            }
            if (auto st = table::BuildIndex(tx, schema, ix); !st) return st;
            ++rebuilt;
          }
          notes.push_back(Sprintf("schema '%s': %d rows left of %d; its count and %d indexes "
                                  "are rebuilt from them",
                                  schema.name, rows, before, rebuilt));
        }
        return SaveCatalog(tx, next);
      },
      [&] { cat_ = std::make_shared<const catalog::Catalog>(std::move(next)); });
  if (!s) return s.error();
  return notes;
}

}  // namespace kovra
