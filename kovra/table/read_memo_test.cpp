#include "kovra/table/read_memo.h"

#include <gtest/gtest.h>

#include <random>

#include "kovra/catalog/compile.h"
#include "kovra/kovql/parser.h"
#include "kovra/storage/fault_env.h"
#include "kovra/table/table.h"

namespace kovra::table {
namespace {

constexpr int kRows = 3000;
constexpr int kGroups = 50;

catalog::Schema Items(const std::string& name = "items", int64_t id = 1) {
  auto st = kovql::Parse("create_schema('" + name +
                         "').fields({id: {type: int64, primary_key: true}, grp: {type: int32, "
                         "index: true}, name: {type: string, max_length: 100}})");
  auto r = catalog::CompileCreateSchema(st.value()[0], catalog::New(catalog::Now()));
  catalog::Schema s = r.value().schema;
  s.id = id;
  return s;
}

// Rows read through a plain table and through memos must agree, before and after commits.
struct MemoDb {
  storage::FaultEnv env;
  std::unique_ptr<storage::Store> store;
  catalog::Schema schema = Items();
  uint64_t generation = 0;

  MemoDb() {
    storage::StoreOptions o;
    o.FileSystem = &env;
    store = std::move(storage::Store::Open("/c", o).value());
    Write([&](Table&, storage::Tx& tx) { EXPECT_TRUE(Create(tx, schema).ok()); });
    Write([&](Table& t, storage::Tx&) {
      for (int64_t id = 1; id <= kRows; ++id) {
        const std::string name = "item " + std::to_string(id) + std::string(40, 'x');
        ASSERT_TRUE(t.Insert({id, int64_t(id % kGroups), name}).ok());
      }
    });
  }
  template <class Fn>
  void Write(Fn fn) {
    auto tx = store->Begin(true).value();
    Table t = Table::Open(*tx, schema);
    fn(t, *tx);
    ASSERT_TRUE(tx->Commit().ok());
    ++generation;
  }
  // What a lookup of every probe gives, as text; `parts` picks the reads: 1 by key, 2 through
  // the index, 4 a scan.
  std::string Read(ReadMemo* memo, int parts = 7) {
    auto tx = store->Begin(false).value();
    MemoScope scope(memo, *tx, generation);
    Table t = Table::Open(*tx, schema, {}, memo);
    std::string out;
    auto add = [&](const Row& r) -> Result<bool> {
      out += std::to_string(std::get<int64_t>(r.vals[0])) + ":" + std::get<std::string>(r.vals[2]) +
             ";";
      return true;
    };
    for (int64_t id : parts & 1 ? std::vector<int64_t>{1, kRows / 2, kRows, kRows + 1, 3 * kRows}
                                : std::vector<int64_t>{}) {
      auto row = t.GetByPK(id);
      EXPECT_TRUE(row.ok());
      if (row.ok() && *row) (void)add(**row);
      out += "|";
    }
    for (int64_t g : parts & 2 ? std::vector<int64_t>{0, 7, kGroups + 3} : std::vector<int64_t>{}) {
      EXPECT_TRUE(t.LookupIndex("idx_grp", g, add).ok());
      out += "|";
    }
    if (parts & 4) {
      EXPECT_TRUE(t.Scan(add).ok());
    }
    return out;
  }
};

TEST(ReadMemo, ReadsAgreeWithPlainReadsAcrossCommits) {
  struct Case {
    const char* name;
    size_t shared_budget;
  };
  // No shared pages, a few (stripes dropped again and again), and room for every page.
  for (const Case& c : {Case{"none", 0}, Case{"tiny", 70}, Case{"all", 100000}}) {
    SCOPED_TRACE(c.name);
    MemoDb db;
    SharedPages shared(c.shared_budget);
    ReadMemo memo(&shared);
    const std::string before = db.Read(nullptr);
    ASSERT_NE(before.find("1:item 1x"), std::string::npos);
    ASSERT_NE(before.find("|7:item 7x"), std::string::npos);  // group 7's first, by the index
    EXPECT_EQ(db.Read(&memo), before);
    EXPECT_EQ(db.Read(&memo), before);  // now from what the memo kept

    // Every row changes, and rows come and go, so kept pages no longer hold.
    db.Write([](Table& t, storage::Tx&) {
      std::vector<Row> rows;
      ASSERT_TRUE(t.Scan([&](const Row& r) -> Result<bool> {
                     rows.push_back(r);
                     return true;
                   }).ok());
      for (const Row& r : rows) {
        if (std::get<int64_t>(r.vals[0]) % 3 == 0) {
          ASSERT_TRUE(t.Delete(r.part, r.key, r.vals).ok());
        } else {
          ASSERT_TRUE(
              t.Update(r.part, r.key, r.vals, {Missing{}, Missing{}, std::string("new")}).ok());
        }
      }
      // Enough new rows to split leaves and branches.
      for (int64_t id = kRows + 1; id <= 3 * kRows; ++id) {
        ASSERT_TRUE(t.Insert({id, int64_t(kGroups + 3), std::string("late")}).ok());
      }
    });
    shared.Clear();  // what the database does at each commit
    const std::string after = db.Read(nullptr);
    ASSERT_NE(after, before);
    ASSERT_NE(after.find(std::to_string(3 * kRows) + ":late"), std::string::npos);
    EXPECT_EQ(db.Read(&memo), after);
    EXPECT_EQ(db.Read(&memo), after);
  }
}

// A memo keeps its trees and page tables from one generation to the next, emptied: over many
// commits of random changes, reads of changing subsets of the trees (so that some are dropped
// and made again) and a table dropped and made anew (new roots in the same files), every read
// through it is the plain one.
TEST(ReadMemo, ReadsAgreeWithPlainReadsOverManyGenerations) {
  MemoDb db;
  SharedPages shared(100000);
  ReadMemo memo(&shared);
  std::mt19937_64 rng(12345);
  for (int gen = 0; gen < 40; ++gen) {
    SCOPED_TRACE(gen);
    const int parts = 1 + int(rng() % 7);
    const std::string plain = db.Read(nullptr, parts);
    ASSERT_EQ(db.Read(&memo, parts), plain);
    ASSERT_EQ(db.Read(&memo, parts), plain);
    if (gen % 13 == 12) {
      // Another table's index takes the pages freed, so the new index has another root.
      db.Write([&](Table&, storage::Tx& tx) {
        ASSERT_TRUE(Drop(tx, db.schema).ok());
        catalog::Schema other = Items("other" + std::to_string(gen), 2 + gen);
        ASSERT_TRUE(Create(tx, other).ok());
        ASSERT_TRUE(Create(tx, db.schema).ok());
      });
    }
    db.Write([&](Table& t, storage::Tx&) {
      for (int i = 0; i < 200; ++i) {
        const int64_t id = 1 + int64_t(rng() % (3 * kRows));
        const int64_t grp = int64_t(rng() % (kGroups + 4));
        auto row = t.GetByPK(id);
        ASSERT_TRUE(row.ok());
        if (!*row) {
          ASSERT_TRUE(t.Insert({id, grp, "g" + std::to_string(gen)}).ok());
        } else if (rng() % 2 == 0) {
          ASSERT_TRUE(t.Delete((*row)->part, (*row)->key, (*row)->vals).ok());
        } else {
          ASSERT_TRUE(t.Update((*row)->part, (*row)->key, (*row)->vals,
                               {Missing{}, grp, "u" + std::to_string(gen)})
                          .ok());
        }
      }
    });
    shared.Clear();
  }
}

TEST(ReadMemo, ReadersShareOnePageTable) {
  MemoDb db;
  SharedPages shared(100000);
  ReadMemo a(&shared), b(&shared);
  const std::string want = db.Read(nullptr);
  EXPECT_EQ(db.Read(&a), want);
  EXPECT_EQ(db.Read(&b), want);
  EXPECT_EQ(shared.FileNumber("indexes.db"), shared.FileNumber("indexes.db"));
  EXPECT_NE(shared.FileNumber("indexes.db"), shared.FileNumber("catalog.db"));
}

// Keys of 400 bytes make branches of a few cells: more branch pages than a memo keeps, so it
// drops them and keeps others again while lookups go on, and every answer stays the plain one.
TEST(ReadMemo, MoreBranchesThanAreKept) {
  auto st = kovql::Parse(
      "create_schema('wide').fields({k: {type: string, max_length: 500, primary_key: true}, n: "
      "{type: int64}})");
  catalog::Schema schema =
      catalog::CompileCreateSchema(st.value()[0], catalog::New(catalog::Now())).value().schema;
  schema.id = 1;
  storage::FaultEnv env;
  storage::StoreOptions o;
  o.FileSystem = &env;
  auto store = std::move(storage::Store::Open("/c", o).value());
  constexpr int64_t kWide = 16000;
  auto key = [](int64_t i) {
    std::string k = std::to_string(i < kWide ? i * 7919 % kWide : i);  // scattered; past: misses
    return std::string(400 - k.size(), 'k') + k;
  };
  {
    auto tx = store->Begin(true).value();
    ASSERT_TRUE(Create(*tx, schema).ok());
    Table t = Table::Open(*tx, schema);
    for (int64_t i = 0; i < kWide; ++i) ASSERT_TRUE(t.Insert({key(i), i}).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  SharedPages shared(1000);
  ReadMemo memo(&shared);
  for (int pass = 0; pass < 2; ++pass) {
    auto tx = store->Begin(false).value();
    MemoScope scope(&memo, *tx, 1);
    Table t = Table::Open(*tx, schema, {}, &memo);
    for (int64_t i = 0; i < kWide + 50; i += 1 + pass) {
      auto row = t.GetByPK(key(i));
      ASSERT_TRUE(row.ok());
      ASSERT_EQ(row->has_value(), i < kWide) << i;
      if (*row) {
        ASSERT_EQ(std::get<int64_t>((*row)->vals[1]), i);
      }
    }
  }
}

// The shared pages hold no more than their share of the bound the page cache passes (its
// capacity today) nor of their budget; a working set within both is found again whole.
TEST(SharedPages, KeepWithinTheCacheCapacityAndTheBudget) {
  struct Case {
    const char* name;
    size_t budget, bound, puts;
    size_t most;  // pages found again at most
    size_t least;  // at least
  };
  // Each of the 64 stripes keeps its share plus one before it is dropped whole.
  for (const Case& c : {Case{"cache small", 4096, 256, 3000, 64 * 5, 0},
                        Case{"cache full", 4096, 4096, 3000, 3000, 1500},
                        Case{"budget small", 128, 4096, 3000, 64 * 2, 0},
                        Case{"fits", 4096, 1024, 200, 200, 200}}) {
    SCOPED_TRACE(c.name);
    SharedPages shared(c.budget);
    const uint32_t file = shared.FileNumber("/c/t");
    const auto page = std::make_shared<const storage::Bytes>(16, uint8_t{7});
    for (storage::PageID id = 1; id <= c.puts; ++id) shared.Put(file, id, page, c.bound);
    size_t found = 0;
    for (storage::PageID id = 1; id <= c.puts; ++id) found += shared.Get(file, id) ? 1 : 0;
    EXPECT_LE(found, c.most);
    EXPECT_GE(found, c.least);
    EXPECT_EQ(page.use_count(), long(found + 1));  // dropped pages are let go
  }
}

// A working set re-read through memos and shared pages bounded by the store's cache reaches
// the store no more once read: the bound follows the cache as it grows.
TEST(ReadMemo, AReReadWorkingSetStaysOutOfTheStore) {
  MemoDb db;
  SharedPages shared(4096);
  ReadMemo first(&shared), second(&shared);
  const std::string plain = db.Read(nullptr);
  EXPECT_EQ(db.Read(&first), plain);
  EXPECT_EQ(db.Read(&second), plain);
  const auto reads = [&] {
    const storage::StoreStats st = db.store->Stats();
    return st.CacheHits + st.CacheMiss;
  };
  const uint64_t before = reads();
  EXPECT_EQ(db.Read(&second), plain);
  EXPECT_EQ(db.Read(&first), plain);
  EXPECT_EQ(reads(), before);
  EXPECT_GE(db.store->CacheCapacity(), size_t{256});
}

}  // namespace
}  // namespace kovra::table
