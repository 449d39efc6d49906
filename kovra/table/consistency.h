#pragma once

// Test support: proves that a table's primary trees and secondary index trees agree.

#include <map>
#include <string>
#include <utility>

#include "base/format.h"
#include "kovra/table/table.h"

namespace kovra::table {

// Every index entry leads to a row that holds its value, every row is found through every
// index of its non-null values, and the meta page's row count matches the rows stored.
inline Status CheckIndexConsistency(storage::Tx& tx, const catalog::Schema& schema) {
  using tavik::base::Errorf;
  auto table = Table::Open(tx, schema);
  std::map<std::pair<int64_t, Bytes>, std::vector<Value>> rows;
  auto st = table.Scan([&](const Row& r) -> Result<bool> {
    rows.emplace(std::make_pair(r.part, r.key), r.vals);
    return true;
  });
  if (!st.ok()) return st;
  auto count = table.Count();
  if (!count.ok()) return count.error();
  if (*count != rows.size()) return Errorf("meta says %d rows, %d found", *count, rows.size());
  for (const auto& ix : schema.indexes) {
    if (ix.primary) continue;
    int place = -1;
    if (!schema.FindField(ix.field, &place)) return Errorf("index %s: no field", ix.name);
    auto view = tx.File("indexes.db", false);
    if (!view.ok()) return view.error();
    // The entries the rows call for, each with its row's partition.
    std::map<Bytes, int64_t> want;
    for (const auto& entry : rows) {
      const auto& at = entry.first;
      const auto& vals = entry.second;
      if (IsNull(vals[place])) continue;
      Bytes key = EncodeKey(vals[place]).value();
      key.insert(key.end(), at.second.begin(), at.second.end());
      want.emplace(std::move(key), at.first);
    }
    size_t entries = 0;
    std::string bad;
    st = btree::Tree::Open(*view, ix.root).Scan(std::nullopt, [&](auto key, auto val) -> Result<bool> {
      ++entries;
      auto it = want.find(Bytes(key.begin(), key.end()));
      if (it == want.end() || Varint(val).first != it->second) {
        bad = ix.name;
        return false;
      }
      return true;
    });
    if (!st.ok()) return st;
    if (!bad.empty()) return Errorf("index %s has an entry without its row", bad);
    size_t indexed = 0;
    for (const auto& entry : rows) {
      const auto& at = entry.first;
      const auto& vals = entry.second;
      if (IsNull(vals[place])) continue;
      ++indexed;
      bool found = false;
      st = table.LookupIndex(ix.name, vals[place], [&](const Row& hit) -> Result<bool> {
        found = found || (hit.part == at.first && hit.key == at.second && hit.vals == vals);
        return !found;
      });
      if (!st.ok()) return st;
      if (!found) return Errorf("row %s is not in index %s", table.DescribeRow(vals), ix.name);
    }
    if (entries != indexed) {
      return Errorf("index %s has %d entries for %d rows", ix.name, entries, indexed);
    }
  }
  return Status();
}

}  // namespace kovra::table
