#pragma once

// Test support: the rows of a container's first schema, read straight from its files with no
// database layer between, to check what a write or a restore left on disk; and the cells a
// sink is handed, copied out as a caller must before the call returns.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kovra/kovra/db.h"

#include "kovra/catalog/catalog.h"
#include "kovra/storage/blob.h"
#include "kovra/storage/store.h"
#include "kovra/storage/tx.h"
#include "kovra/table/table.h"

namespace kovra {

// The first schema the catalog of `tx` lists.
inline catalog::Schema FirstSchema(storage::Tx& tx) {
  auto f = tx.File("catalog.db", false).value();
  auto blob = storage::ReadBlob(f, f.Root()).value();
  auto cat =
      catalog::Decode(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()))
          .value();
  return cat.schemas.at(0);
}

inline std::vector<std::vector<table::Value>> FirstSchemaRows(const std::string& path) {
  auto store = storage::OpenStore(path, {}).value();
  std::vector<std::vector<table::Value>> rows;
  {
    auto tx = store->Begin(false).value();
    const catalog::Schema schema = FirstSchema(*tx);
    auto t = table::Table::Open(*tx, schema);
    EXPECT_TRUE(t.Scan([&](const table::Row& r) -> Outcome<bool> {
                   rows.push_back(r.vals);
                   return true;
                 }).ok());
  }
  EXPECT_TRUE(store->Close().ok());
  return rows;
}

// The cells of one row handed to a sink, owned.
inline std::vector<Cell> OwnedCells(std::span<const CellView> cells) {
  std::vector<Cell> row;
  row.reserve(cells.size());
  for (const CellView& c : cells) {
    std::visit(
        [&](auto v) {
          if constexpr (std::is_same_v<decltype(v), std::string_view>) {
            row.emplace_back(std::string(v));
          } else {
            row.emplace_back(v);
          }
        },
        c);
  }
  return row;
}

}  // namespace kovra
