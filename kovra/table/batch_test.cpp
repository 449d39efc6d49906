// Batches of random rows go into a table through InsertBatch and, into its twin, through Insert
// one row after another: both must refuse the same first row with the same error, or store the
// same rows, index entries and row count. Seeds are fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <random>

#include "base/format.h"
#include "kovra/catalog/compile.h"
#include "kovra/catalog/errcode.h"
#include "kovra/kovql/parser.h"
#include "kovra/storage/fault_env.h"
#include "kovra/table/coerce.h"
#include "kovra/table/consistency.h"
#include "kovra/table/table.h"

namespace kovra::table {
namespace {

using tavik::base::Sprintf;

catalog::Schema Compile(std::string_view script) {
  auto st = kovql::Parse(script);
  EXPECT_TRUE(st.ok() && st->size() == 1) << (st.ok() ? "" : st.error().Message());
  auto r = catalog::CompileCreateSchema((*st)[0], catalog::New(catalog::Now()));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message()) << "\n" << script;
  catalog::Schema s = r.ok() ? r->schema : catalog::Schema{};
  s.id = 1;
  return s;
}

std::string Err(const Error& e) {
  const std::string code = errcode::Of(e);
  return e.Message() + (code.empty() ? "" : " [" + code + "]");
}

struct Db {
  storage::FaultEnv env;
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<storage::Tx> tx;
  catalog::Schema schema;

  explicit Db(const std::string& script) {
    storage::StoreOptions o;
    o.FileSystem = &env;
    store = std::move(storage::Store::Open("/c", o).value());
    schema = Compile(script);
    tx = std::move(store->Begin(true).value());
    EXPECT_TRUE(Create(*tx, schema).ok());
    EXPECT_TRUE(tx->Commit().ok());
    tx = std::move(store->Begin(true).value());
  }
  // The next transaction; the one open is kept (commit) or dropped.
  void Next(bool commit) {
    if (commit) {
      EXPECT_TRUE(tx->Commit().ok());
    } else {
      tx->Rollback();
    }
    tx = std::move(store->Begin(true).value());
  }
  Table Open() { return Table::Open(*tx, schema); }
  std::vector<Row> All() {
    std::vector<Row> out;
    EXPECT_TRUE(Open()
                    .Scan([&](const Row& r) -> Result<bool> {
                      out.push_back(r);
                      return true;
                    })
                    .ok());
    return out;
  }
  // Every row, every index entry, the row count.
  std::string Contents() {
    Table t = Open();
    std::string out;
    EXPECT_TRUE(t.Scan([&](const Row& r) -> Result<bool> {
                   out += Sprintf("%d:%q:", r.part, std::string(r.key.begin(), r.key.end()));
                   for (const Value& v : r.vals) out += Display(catalog::Field{}, v) + "|";
                   out += "\n";
                   return true;
                 }).ok());
    for (const catalog::Index& ix : schema.indexes) {
      if (ix.primary) continue;
      EXPECT_TRUE(t.ScanIndex(ix, {}, false, [&](const IndexEntry& e) -> Result<bool> {
                     out += ix.name +
                            Sprintf(" %q %d\n", std::string(e.key.begin(), e.key.end()), e.part);
                     return true;
                   }).ok());
    }
    out += Sprintf("count %d\n", t.Count().value());
    EXPECT_TRUE(CheckIndexConsistency(*tx, schema).ok());
    return out;
  }
};

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  std::string Schema() {
    pk_ = Pick(4);  // 0 none, 1 int64, 2 int64 autoincrement, 3 text
    std::string s = "create_schema('t').fields({";
    if (pk_ == 1) s += "id: {type: int64, primary_key: true}, ";
    if (pk_ == 2) s += "id: {type: int64, primary_key: true, autoincrement: true}, ";
    if (pk_ == 3) s += "id: {type: string, max_length: 600, primary_key: true}, ";
    s += "u: {type: int32, nullable: true, index: {unique: true}}, ";
    s += "e: {type: string, max_length: 8, nullable: true, index: {unique: true}}, ";
    s += "tag: {type: string, max_length: 800, nullable: true, index: true}, ";
    s += "n: {type: int8, nullable: true}, ";
    s += "b: {type: int64, default: 3}})";
    if (Chance(40)) s += Sprintf(".set_partition({b: {period: %d}})", 1 + Pick(6));
    return s;
  }

  // Values that collide (keys, unique values), fail (too long, out of range, wrong kind, null
  // partition key) or are left to their defaults, now and then.
  std::vector<Value> Row() {
    std::vector<Value> r;
    if (pk_ == 1 || pk_ == 2) {
      r.push_back(pk_ == 2 && Chance(50) ? Value(Missing{}) : Value(int64_t(Pick(400))));
    } else if (pk_ == 3) {
      static const char* kHeads[] = {"a", "b", "ab", "", "\xc3\xa7"};
      r.push_back(Chance(2) ? Value(std::string(520 + Pick(3), 'k'))
                            : Value(std::string(kHeads[Pick(5)]) + std::to_string(Pick(300))));
    }
    r.push_back(Chance(30) ? Value() : Value(int64_t(Pick(600))));
    r.push_back(Chance(30) ? Value() : Value("e" + std::to_string(Pick(500))));
    r.push_back(Chance(40) ? Value()
                           : Value(std::string(Chance(3) ? 600 : 3, char('a' + Pick(3)))));
    r.push_back(Chance(2)   ? Value(int64_t(500))
                : Chance(2) ? Value(std::string("x"))
                            : Value(int64_t(Pick(100))));
    r.push_back(Chance(40) ? Value(Missing{}) : Chance(1) ? Value() : Value(int64_t(Pick(30) - 5)));
    return r;
  }

 private:
  std::mt19937 rng_;
  int pk_ = 0;
};

TEST(TableBatch, AgreesWithOneInsertAfterAnother) {
  int refused = 0, kept = 0;
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    Gen g(seed);
    const std::string script = g.Schema();
    Db one(script), batch(script);
    for (int round = 0; round < 8; ++round) {
      std::vector<std::vector<Value>> rows;
      const int n = g.Chance(20) ? 1 + g.Pick(3) : 20 + g.Pick(400);
      for (int i = 0; i < n; ++i) rows.push_back(g.Row());
      // One after another, up to the first refusal.
      std::string want = "ok";
      std::vector<Row> want_rows;
      Table t1 = one.Open();
      t1.BatchMeta();
      for (size_t r = 0; r < rows.size(); ++r) {
        auto got = t1.Insert(rows[r]);
        if (!got.ok()) {
          want = Sprintf("row %d: %s", r, Err(got.error()));
          break;
        }
        want_rows.push_back(*got);
      }
      if (want == "ok") {
        ASSERT_TRUE(t1.FlushMeta().ok());
      }
      Table t2 = batch.Open();
      t2.BatchMeta();
      std::vector<Row> got_rows;
      auto failed = t2.InsertBatch(rows, &got_rows);
      ASSERT_TRUE(failed.ok()) << Err(failed.error());
      std::string got = "ok";
      if (*failed) got = Sprintf("row %d: %s", (*failed)->row, Err((*failed)->error));
      if (got == "ok") {
        ASSERT_TRUE(t2.FlushMeta().ok());
      }
      const std::string what = Sprintf("seed %d round %d: %s", seed, round, script);
      ASSERT_EQ(got, want) << what;
      const bool keep = got == "ok";
      (keep ? kept : refused)++;
      if (keep) {
        ASSERT_EQ(got_rows, want_rows) << what;
        ASSERT_EQ(batch.Contents(), one.Contents()) << what;
      }
      one.Next(keep);
      batch.Next(keep);
    }
    ASSERT_EQ(batch.Contents(), one.Contents()) << "seed " << seed;
  }
  // Both roads were compared: batches that went in and batches refused at some row.
  EXPECT_GT(refused, 20);
  EXPECT_GT(kept, 20);
}

// One-row batches find an existing key or unique value by a single descent: wherever it lies
// in its tree (the first entry of a leaf included, where the descent ends in the leaf before),
// each one is refused.
TEST(TableBatch, OneRowBatchesMeetEveryStoredKeyAndUniqueValue) {
  Db db(
      "create_schema('t').fields({id: {type: int64, primary_key: true}, "
      "e: {type: string, max_length: 40, index: {unique: true}}})");
  auto row = [](int64_t id, int64_t e) {
    return std::vector<Value>{Value(id), Value(Sprintf("value-%06d-padding-the-entry", e))};
  };
  {
    Table t = db.Open();
    t.BatchMeta();
    std::vector<std::vector<Value>> rows;
    for (int64_t i = 0; i < 3000; ++i) rows.push_back(row(2 * i, 2 * i));
    auto failed = t.InsertBatch(rows, nullptr);
    ASSERT_TRUE(failed.ok() && !*failed);
    ASSERT_TRUE(t.FlushMeta().ok());
  }
  db.Next(true);
  for (int64_t i = 0; i < 3000; ++i) {
    for (bool same_key : {true, false}) {
      Table t = db.Open();
      // The stored key with a new value, or a new key with the stored value.
      auto failed =
          t.InsertBatch({same_key ? row(2 * i, 2 * i + 1) : row(2 * i + 1, 2 * i)}, nullptr);
      ASSERT_TRUE(failed.ok());
      ASSERT_TRUE(failed->has_value()) << i << " " << same_key;
      EXPECT_EQ(errcode::Of((*failed)->error), "unique_violation") << i;
      db.Next(false);
    }
  }
}

// Updates that change only the rows' own records, of a random part of the rows in a random
// order: UpdateRecords against Update one row after another.
TEST(TableBatch, RecordUpdatesAgreeWithOneUpdateAfterAnother) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Gen g(seed);
    const std::string script = g.Schema();
    Db one(script), batch(script);
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < 300; ++i) rows.push_back(g.Row());
    for (Db* db : {&one, &batch}) {
      for (const auto& r : rows) {
        bool ok = false;
        {
          Table t = db->Open();
          ok = t.Insert(r).ok();
        }
        db->Next(ok);  // a refused row leaves nothing
      }
    }
    for (int round = 0; round < 6; ++round) {
      const size_t fields = one.schema.fields.size();
      std::vector<Value> change(fields, Value(Missing{}));
      // n, and b when it does not choose the partition.
      const size_t n = fields - 2, b = fields - 1;
      if (g.Chance(70)) change[n] = g.Chance(10) ? Value(int64_t(900)) : Value(int64_t(g.Pick(50)));
      if (g.Chance(50)) change[b] = Value(int64_t(g.Pick(9)));
      Table t1 = one.Open();
      if (!t1.RecordOnly(change)) change[b] = Value(Missing{});
      ASSERT_TRUE(t1.RecordOnly(change));
      std::vector<Row> picked;
      for (const Row& r : one.All()) {
        if (g.Chance(40)) picked.push_back(r);
      }
      std::shuffle(picked.begin(), picked.end(), std::mt19937(seed * 31 + uint32_t(round)));
      std::string want = "ok";
      std::vector<Row> want_rows;
      for (const Row& r : picked) {
        auto got = t1.Update(r.part, r.key, r.vals, change);
        if (!got.ok()) {
          want = Err(got.error());
          break;
        }
        want_rows.push_back(*got);
      }
      auto got = batch.Open().UpdateRecords(picked, change);
      const std::string what = Sprintf("seed %d round %d: %s", seed, round, script);
      ASSERT_EQ(got.ok() ? "ok" : Err(got.error()), want) << what;
      const bool keep = want == "ok";
      if (keep) {
        ASSERT_EQ(*got, want_rows) << what;
        ASSERT_EQ(batch.Contents(), one.Contents()) << what;
      }
      one.Next(keep);
      batch.Next(keep);
    }
  }
}

}  // namespace
}  // namespace kovra::table
