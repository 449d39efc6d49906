#include "kovra/table/write_memo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "kovra/catalog/compile.h"
#include "kovra/kovql/parser.h"
#include "kovra/storage/fault_env.h"
#include "kovra/table/table.h"

namespace kovra::table {
namespace {

// Keys of 100 bytes, so that a few thousand rows make a tree of many branches.
std::string Key(int64_t n) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%011lld", static_cast<long long>(n));
  return std::string(89, 'k') + digits;
}

// A table written one statement per transaction through the writer's memo, kept over every
// commit, as the database does.
struct WriterDb {
  storage::FaultEnv env;
  std::unique_ptr<storage::Store> store;
  catalog::Schema schema;
  WriteMemo memo;
  uint64_t generation = 0;

  WriterDb() {
    auto st = kovql::Parse(
        "create_schema('rows').fields({k: {type: string, primary_key: true, max_length: 120}, "
        "v: {type: string, max_length: 100}})");
    schema = catalog::CompileCreateSchema(st.value()[0], catalog::New(catalog::Now()))
                 .value()
                 .schema;
    schema.id = 1;
    storage::StoreOptions o;
    o.FileSystem = &env;
    store = std::move(storage::Store::Open("/w", o).value());
    auto tx = store->Begin(true).value();
    EXPECT_TRUE(Create(*tx, schema).ok());
    EXPECT_TRUE(tx->Commit().ok());
  }
  template <class Fn>
  void Write(Fn fn) {
    auto tx = store->Begin(true).value();
    memo.Begin(*tx, generation);
    {
      Table t = Table::Open(*tx, schema, {}, nullptr, &memo);
      fn(t);
    }
    ASSERT_TRUE(tx->Commit().ok());
    memo.End(++generation);
  }
  // Every row, read without any memo.
  std::map<std::string, std::string> Rows() {
    auto tx = store->Begin(false).value();
    Table t = Table::Open(*tx, schema);
    std::map<std::string, std::string> out;
    EXPECT_TRUE(t.Scan([&](const Row& r) -> Result<bool> {
                   out.emplace(std::get<std::string>(r.vals[0]), std::get<std::string>(r.vals[1]));
                   return true;
                 }).ok());
    return out;
  }
};

// A table that grows at its end leaves its old right-hand branches behind; the writer reads
// them no more, and its memo lets them go instead of holding every branch that writes ever
// went through (with their parses) until the table is some hundred branches large.
TEST(WriteMemo, LetsGoOfBranchesWritesNoLongerReach) {
  WriterDb db;
  db.Write([](Table& t) {
    for (int64_t i = 0; i < 20000; ++i) ASSERT_TRUE(t.Insert({Key(i * 1000), std::string("a")}).ok());
  });
  std::mt19937_64 rng(7);
  for (int i = 0; i < 600; ++i) {  // writes all over the tree
    db.Write([&](Table& t) {
      ASSERT_TRUE(t.Insert({Key(int64_t(rng() % 20000) * 1000 + 1 + i), std::string("b")}).ok());
    });
  }
  const size_t spread = db.memo.HeldPages();
  ASSERT_GT(spread, 20u) << "the tree should have many branches";
  for (int64_t i = 0; i < 600; ++i) {  // then only at the end
    db.Write([&](Table& t) { ASSERT_TRUE(t.Insert({Key(30'000'000 + i), std::string("c")}).ok()); });
  }
  EXPECT_LE(db.memo.HeldPages(), 8u) << "held after writes all over the tree: " << spread;
}

// Sweeps between commits never change what a write sees: random inserts, updates and deletes
// through the memo, across many sweeps, leave the rows a plain model says.
TEST(WriteMemo, WritesThroughItMatchAModel) {
  WriterDb db;
  std::map<std::string, std::string> model;
  std::mt19937_64 rng(11);
  db.Write([&](Table& t) {
    for (int64_t i = 0; i < 4000; ++i) {
      ASSERT_TRUE(t.Insert({Key(i * 10), std::string("v0")}).ok());
      model[Key(i * 10)] = "v0";
    }
  });
  for (int i = 1; i <= 1500; ++i) {
    const std::string k = Key(int64_t(rng() % 45000));
    const std::string v = "v" + std::to_string(i);
    db.Write([&](Table& t) {
      auto row = t.GetByPK(k);
      ASSERT_TRUE(row.ok());
      const bool there = row->has_value();
      ASSERT_EQ(there, model.count(k) == 1) << k;
      if (!there) {
        ASSERT_TRUE(t.Insert({k, v}).ok());
        model[k] = v;
      } else if (i % 3 == 0) {
        ASSERT_TRUE(t.Delete((*row)->part, (*row)->key, (*row)->vals).ok());
        model.erase(k);
      } else {
        ASSERT_TRUE(t.Update((*row)->part, (*row)->key, (*row)->vals, {Missing{}, v}).ok());
        model[k] = v;
      }
    });
    if (i % 500 == 0) {
      ASSERT_EQ(db.Rows(), model) << "after " << i << " commits";
    }
  }
}

}  // namespace
}  // namespace kovra::table
