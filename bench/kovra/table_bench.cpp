// 100,000 rows of (id int64 primary key, email unique, age int32, note text): a bulk insert in
// one transaction, primary-key lookups, unique-index lookups and a scan filtered on age, each
// beside the same work in SQLite (WAL, synchronous=FULL, prepared statements). Run on a real
// disk with interleaved repetitions and compare the pairs:
//   TMPDIR=/some/disk build/bench/kovra/kovra_table_bench
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "bench_dir.h"
#include "kovra/catalog/compile.h"
#include "kovra/kovql/parser.h"
#include "kovra/storage/tx.h"
#include "kovra/table/table.h"

namespace {

using kovra::storage::Store;
using kovra::storage::StoreOptions;
using kovra::table::Row;
using kovra::table::Table;
using kovra::table::Value;

constexpr int kRows = 100000;
// Lookups use the first 20,000 entries of Order(), which are distinct random ids. This must not
// exceed kRows, as Order() is indexed without a check.
constexpr int kLookups = 20000;

std::string Email(int64_t i) { return "user" + std::to_string(i) + "@example.org"; }
// Ages run from 18 to 77. 7919 % 60 is 59, so the age falls by one per id: id 1 gives 77, id 2
// gives 76, id 60 gives 18 and id 61 gives 77 again. Any 60 consecutive ids cover each age once.
int64_t Age(int64_t i) { return 18 + (i * 7919) % 60; }
const std::string kNote(60, 'n');

// A permutation of 1 to kRows, built on first use and then shared. The fixed seed gives both
// databases the same shuffled insert order, so neither is fed ascending keys.
const std::vector<int64_t>& Order() {
  static const std::vector<int64_t> order = [] {
    std::vector<int64_t> o(kRows);
    for (int i = 0; i < kRows; ++i) o[i] = i + 1;
    std::shuffle(o.begin(), o.end(), std::mt19937(3));
    return o;
  }();
  return order;
}

kovra::catalog::Schema UsersSchema() {
  auto st = kovra::kovql::Parse(
      "create_schema('users').fields({id: {type: int64, primary_key: true}, email: {type: "
      "string, max_length: 200, index: {unique: true}}, age: {type: int32}, note: {type: "
      "text}})");
  auto s = kovra::catalog::CompileCreateSchema((*st)[0], kovra::catalog::New(kovra::catalog::Now()))
               .value()
               .schema;
  // The schema is handed straight to Create and Open, so its id is set by hand. Each store holds
  // this one table, so 1 cannot clash.
  s.id = 1;
  return s;
}

// Offers the same Insert() as Sqlite, so that BM_Insert can take either. Members are initialised
// in the order declared, so dir must stay ahead of store, which opens a path inside it.
struct Kovra {
  std::string dir = BenchDir("kovra_table");
  std::unique_ptr<Store> store = std::move(Store::Open(dir + "/db", StoreOptions()).value());
  kovra::catalog::Schema schema = UsersSchema();

  void Insert() {
    // Creating the table and inserting all rows share one transaction, so the whole load costs one
    // commit.
    auto tx = std::move(store->Begin(true).value());
    if (!kovra::table::Create(*tx, schema).ok()) std::abort();
    auto t = Table::Open(*tx, schema);
    for (int64_t id : Order()) {
      // Values are given in the order of the schema's fields: id, email, age, note.
      if (!t.Insert({Value(id), Value(Email(id)), Value(Age(id)), Value(kNote)}).ok()) {
        std::abort();
      }
    }
    if (!tx->Commit().ok()) std::abort();
  }
  ~Kovra() {
    // Members are destroyed only after this body ends, so the store must be reset explicitly
    // before its directory is removed.
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

struct Sqlite {
  std::string dir = BenchDir("sqlite_table");
  sqlite3* db = nullptr;

  Sqlite() {
    if (sqlite3_open((dir + "/db.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
    // The columns mirror UsersSchema(). UNIQUE makes SQLite keep an index on email, so both sides
    // maintain a primary key and one unique index per row.
    sqlite3_exec(db,
                 "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE users(id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, "
                 "age INTEGER NOT NULL, note TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
  }
  void Insert() {
    sqlite3_stmt* st = nullptr;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO users VALUES(?,?,?,?)", -1, &st, nullptr);
    for (int64_t id : Order()) {
      // SQLITE_STATIC tells SQLite not to copy the text, so the string needs a name that lives
      // until the step is done. A temporary would be gone by then.
      const std::string email = Email(id);
      sqlite3_bind_int64(st, 1, id);
      sqlite3_bind_text(st, 2, email.data(), int(email.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, Age(id));
      sqlite3_bind_text(st, 4, kNote.data(), int(kNote.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // With synchronous=FULL the commit syncs the WAL, so its cost belongs to the timed insert.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  ~Sqlite() {
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
};

// Each iteration gets a new database, because inserting the same ids and emails twice would break
// their uniqueness. Opening and removing it are not timed.
template <class Db>
void BM_Insert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Db>();
    state.ResumeTiming();
    db->Insert();
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Insert<Kovra>)->Name("Insert/kovra")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Insert<Sqlite>)->Name("Insert/sqlite")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Filled databases shared by the read benchmarks.
Kovra& KovraFilled() {
  // The static is filled once, on first use. The read benchmarks call this before their loops, so
  // the fill is not timed.
  static Kovra* db = [] {
    auto* d = new Kovra();  // lives to the end of the process, like the benchmark's data
    d->Insert();
    return d;
  }();
  return *db;
}
Sqlite& SqliteFilled() {
  static Sqlite* db = [] {
    auto* d = new Sqlite();
    d->Insert();
    return d;
  }();
  return *db;
}

void BM_KovraGet(benchmark::State& state, bool by_email) {
  auto& db = KovraFilled();
  for (auto _ : state) {
    // One read transaction serves all 20,000 lookups, matched by the BEGIN and COMMIT in
    // BM_SqliteGet.
    auto tx = std::move(db.store->Begin(false).value());
    auto t = Table::Open(*tx, db.schema);
    int64_t found = 0;
    for (int i = 0; i < kLookups; ++i) {
      const int64_t id = Order()[i];
      if (by_email) {
        // Returning false ends the lookup after the first row, so one id adds at most 1 to found.
        auto st = t.LookupIndex("idx_email", Value(Email(id)), [&](const Row&) -> kovra::table::Result<bool> {
          ++found;
          return false;
        });
        if (!st.ok()) std::abort();
      } else {
        auto r = t.GetByPK(Value(id));
        if (!r.ok()) std::abort();
        // A missing row is not an error but an empty result, which adds 0.
        found += bool(*r);
      }
    }
    // Each id looked up was inserted, so any other count means a wrong answer, and the run stops
    // instead of reporting its time.
    if (found != kLookups) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kLookups);
}

void BM_SqliteGet(benchmark::State& state, bool by_email) {
  auto& db = SqliteFilled();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.db,
                     by_email ? "SELECT id, email, age, note FROM users WHERE email = ?"
                              : "SELECT id, email, age, note FROM users WHERE id = ?",
                     -1, &st, nullptr);
  for (auto _ : state) {
    // Without BEGIN each SELECT would start and end a read transaction of its own.
    sqlite3_exec(db.db, "BEGIN", nullptr, nullptr, nullptr);
    int64_t found = 0;
    for (int i = 0; i < kLookups; ++i) {
      const int64_t id = Order()[i];
      const std::string email = Email(id);
      if (by_email) {
        sqlite3_bind_text(st, 1, email.data(), int(email.size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_int64(st, 1, id);
      }
      if (sqlite3_step(st) == SQLITE_ROW) {
        // Read the row out as the table layer does.
        benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
        benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
        benchmark::DoNotOptimize(sqlite3_column_int64(st, 2));
        benchmark::DoNotOptimize(sqlite3_column_text(st, 3));
        ++found;
      }
      // Ends the read of this row and lets the next key be bound.
      sqlite3_reset(st);
    }
    sqlite3_exec(db.db, "COMMIT", nullptr, nullptr, nullptr);
    if (found != kLookups) std::abort();
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK_CAPTURE(BM_KovraGet, pk, false)->Name("GetByPK/kovra")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqliteGet, pk, false)->Name("GetByPK/sqlite")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KovraGet, email, true)->Name("GetByEmail/kovra")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqliteGet, email, true)->Name("GetByEmail/sqlite")->Unit(benchmark::kMillisecond);

// Rows of ages 30 to 39 out of a full scan (no index on age in either).
void BM_KovraScan(benchmark::State& state) {
  auto& db = KovraFilled();
  for (auto _ : state) {
    auto tx = std::move(db.store->Begin(false).value());
    auto t = Table::Open(*tx, db.schema);
    int64_t n = 0;
    auto st = t.Scan([&](const Row& r) -> kovra::table::Result<bool> {
      // Index 2 is age, after id and email. The schema says int32, yet the value is held as
      // int64_t, and std::get would throw for another type.
      const int64_t age = std::get<int64_t>(r.vals[2]);
      // Adds 1 for a match and 0 otherwise. Ten of the 60 ages match, which by Age() is 16,662 of
      // the 100,000 rows.
      n += age >= 30 && age <= 39;
      return true;
    });
    if (!st.ok() || n == 0) std::abort();
  }
  // Counts the rows scanned, not those matched; the SQLite scan does the same, so the two rates
  // compare.
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_SqliteScan(benchmark::State& state) {
  auto& db = SqliteFilled();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.db, "SELECT id, email, age, note FROM users WHERE age BETWEEN 30 AND 39",
                     -1, &st, nullptr);
  for (auto _ : state) {
    int64_t n = 0;
    // SQLite applies the age filter itself, so only matching rows come back, while the Kovra scan
    // filters in its callback.
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      ++n;
    }
    // Rewinds the statement so that the next iteration scans from the start.
    sqlite3_reset(st);
    if (n == 0) std::abort();
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_KovraScan)->Name("FilteredScan/kovra")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteScan)->Name("FilteredScan/sqlite")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
