// 100,000 random 16-byte keys with 100-byte values inserted in one transaction, then 100,000
// point lookups: the B+tree over the container store beside SQLite (a WITHOUT ROWID table with
// a BLOB key, prepared statements) and LMDB, the ceiling. Run on a real disk:
//   TMPDIR=/some/disk build/bench/kovra/kovra_btree_bench
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "bench_dir.h"
#include "kovra/btree/btree.h"
#include "kovra/storage/tx.h"

namespace {

using kovra::storage::Bytes;
using kovra::storage::Store;
using kovra::storage::StoreOptions;

// Shared by the three engines as the key count, the length of each lookup pass and the multiplier
// for items processed, so changing it scales them all alike.
constexpr int kKeys = 100000;

// Built once, on the first call, from a fixed seed, so each engine inserts the same keys in the
// same order. Each byte keeps the low 8 bits of one generator draw, 16 draws to a key. The vector
// lives until the process exits, which lets the SQLite bindings and LMDB values point into it
// without copying.
const std::vector<Bytes>& Keys() {
  static const std::vector<Bytes> keys = [] {
    std::mt19937_64 rng(1);
    std::vector<Bytes> out(kKeys, Bytes(16));
    for (auto& k : out) {
      for (auto& c : k) c = uint8_t(rng());
    }
    return out;
  }();
  return keys;
}

// A permutation of 0 to kKeys - 1 with its own fixed seed: a pass looks up each key exactly once,
// in an order unrelated to insertion, and the same order for each engine.
const std::vector<int>& LookupOrder() {
  static const std::vector<int> order = [] {
    std::vector<int> o(kKeys);
    for (int i = 0; i < kKeys; ++i) o[i] = i;
    std::shuffle(o.begin(), o.end(), std::mt19937(2));
    return o;
  }();
  return order;
}

const Bytes kValue(100, 0x5A);

// The order of the members matters: store's initializer reads dir, so dir must be declared first.
// A failed open has no value to take, and root stays 0 until Insert creates the tree.
struct Kovra {
  std::string dir = BenchDir("kovra_tree");
  std::unique_ptr<Store> store = std::move(Store::Open(dir + "/db", StoreOptions()).value());
  kovra::storage::PageID root = 0;

  void Insert() {
    auto tx = std::move(store->Begin(true).value());
    auto v = tx->File("t.db", true).value();
    // The root page is kept in the struct because the lookup benchmark reopens the tree from it in
    // a later transaction.
    root = kovra::btree::Tree::Create(v).value();
    auto t = kovra::btree::Tree::Open(v, root);
    for (const Bytes& k : Keys()) {
      if (!t.Insert(k, kValue).ok()) std::abort();
    }
    if (!tx->Commit().ok()) std::abort();
  }
  ~Kovra() {
    // The store is released by hand because members are destroyed only after this body, which
    // would be after its directory had been deleted.
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_KovraInsert(benchmark::State& state) {
  for (auto _ : state) {
    // Opening and deleting the database stay off the clock; what is timed is Insert, its commit
    // included. Each iteration needs a new database because Insert creates the tree itself.
    state.PauseTiming();
    auto db = std::make_unique<Kovra>();
    state.ResumeTiming();
    db->Insert();
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
// Wall time is reported because waiting for the disk during commit uses hardly any CPU time. Three
// iterations make 300,000 items.
BENCHMARK(BM_KovraInsert)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KovraLookup(benchmark::State& state) {
  Kovra db;
  db.Insert();
  for (auto _ : state) {
    // One read transaction serves the whole pass, so its cost is spread over 100,000 lookups.
    auto tx = std::move(db.store->Begin(false).value());
    auto v = tx->File("t.db", false).value();
    auto t = kovra::btree::Tree::Open(v, db.root);
    for (int i : LookupOrder()) {
      auto got = t.Get(Keys()[i]);
      // An error and a missing key are separate outcomes; both abort, since every key looked up
      // was inserted.
      if (!got.ok() || !got->has_value()) std::abort();
      benchmark::DoNotOptimize(got);
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_KovraLookup)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

struct Sqlite {
  std::string dir = BenchDir("sqlite_tree");
  sqlite3* db = nullptr;
  Sqlite() {
    sqlite3_open((dir + "/db.sqlite").c_str(), &db);
    // The page size is set before WAL mode because SQLite cannot change it once the database is in
    // WAL. With synchronous=FULL the log is synced at each commit.
    sqlite3_exec(db,
                 "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
  }
  void Insert() {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &st, nullptr);
    for (const Bytes& k : Keys()) {
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying, which holds here because
      // the keys and kValue outlive the statement.
      sqlite3_bind_blob(st, 1, k.data(), int(k.size()), SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, kValue.data(), int(kValue.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  ~Sqlite() {
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
};

void BM_SqliteInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Sqlite>();
    state.ResumeTiming();
    db->Insert();
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_SqliteInsert)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SqliteLookup(benchmark::State& state) {
  Sqlite db;
  db.Insert();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.db, "SELECT v FROM t WHERE k = ?", -1, &st, nullptr);
  for (auto _ : state) {
    for (int i : LookupOrder()) {
      const Bytes& k = Keys()[i];
      sqlite3_bind_blob(st, 1, k.data(), int(k.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_ROW) std::abort();
      benchmark::DoNotOptimize(sqlite3_column_blob(st, 0));
      // The reset comes after the column is used, because it invalidates the pointer that
      // sqlite3_column_blob returned.
      sqlite3_reset(st);
    }
  }
  // Must precede the destructor of db: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_SqliteLookup)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

struct Lmdb {
  std::string dir = BenchDir("lmdb_tree");
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  Lmdb() {
    mdb_env_create(&env);
    // The map size caps the database at 1 GiB. The raw data is 100,000 * 116 bytes, about 11.6 MB,
    // so there is ample room; past the cap mdb_put would return MDB_MAP_FULL.
    mdb_env_set_mapsize(env, size_t(1) << 30);
    if (mdb_env_open(env, dir.c_str(), 0, 0600) != 0) std::abort();
  }
  void Insert() {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    // A null name selects the environment's main database. The handle outlives this transaction
    // once it commits, so the lookups reuse dbi.
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    for (const Bytes& k : Keys()) {
      MDB_val key{k.size(), const_cast<uint8_t*>(k.data())};
      MDB_val val{kValue.size(), const_cast<uint8_t*>(kValue.data())};
      // MDB_NOOVERWRITE turns a duplicate key into an error, as the primary key does in SQLite.
      if (mdb_put(txn, dbi, &key, &val, MDB_NOOVERWRITE) != 0) std::abort();
    }
    if (mdb_txn_commit(txn) != 0) std::abort();
  }
  ~Lmdb() {
    mdb_env_close(env);
    std::filesystem::remove_all(dir);
  }
};

void BM_LmdbInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Lmdb>();
    state.ResumeTiming();
    db->Insert();
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_LmdbInsert)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LmdbLookup(benchmark::State& state) {
  Lmdb db;
  db.Insert();
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn);
    for (int i : LookupOrder()) {
      const Bytes& k = Keys()[i];
      MDB_val key{k.size(), const_cast<uint8_t*>(k.data())}, val{};
      if (mdb_get(txn, db.dbi, &key, &val) != 0) std::abort();
      benchmark::DoNotOptimize(val.mv_data);
    }
    // Ending a read transaction by abort discards nothing; it releases the snapshot, and must
    // happen before the environment is closed.
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_LmdbLookup)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
