// Commit costs of the container store beside SQLite (WAL, synchronous=FULL, 4 KiB pages), with
// the disk's own flush rate as the ceiling. Run on a real disk, not tmpfs:
//   TMPDIR=/some/disk build/bench/kovra/kovra_storage_bench
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "bench_dir.h"
#include "kovra/storage/tx.h"

namespace {

using kovra::storage::Bytes;
using kovra::storage::PageType;
using kovra::storage::Store;
using kovra::storage::StoreOptions;

// Builds a page whose first 16 bytes are zero except byte 0, which holds the page type.
// LeafPage(4096, 3) has bytes 1 to 15 at 0 and bytes 16 to 4095 at 3. The size must be at least
// 16.
Bytes LeafPage(size_t size, uint8_t fill) {
  Bytes p(size, fill);
  std::fill(p.begin(), p.begin() + 16, 0);
  p[0] = uint8_t(PageType::kLeaf);
  return p;
}

// Runs one or more statements and aborts on an error, so a failed setup cannot yield a timing.
void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err);
    std::abort();
  }
}

sqlite3* OpenSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The page size has to be set before WAL mode is entered, since SQLite cannot change it
  // afterwards. FULL makes each commit sync the WAL.
  Exec(db, "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  return db;
}

// One 4 KiB write and one fdatasync: the most commits a disk can acknowledge.
void BM_DiskFlush(benchmark::State& state) {
  const std::string dir = BenchDir("flush");
  const int fd = ::open((dir + "/f").c_str(), O_RDWR | O_CREAT, 0600);
  Bytes page(4096, 1);
  uint64_t off = 0;
  for (auto _ : state) {
    if (::pwrite(fd, page.data(), page.size(), off) < 0 || ::fdatasync(fd) != 0) std::abort();
    // Each write lands behind the last one, at 0, 4096, 8192 and so on, so the file grows and the
    // flush must also carry its new size.
    off += 4096;
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
  state.counters["commits/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DiskFlush)->UseRealTime()->MinTime(2);

void BM_KovraSinglePageCommit(benchmark::State& state) {
  const std::string dir = BenchDir("kovra_commit");
  auto store = std::move(Store::Open(dir + "/db", StoreOptions()).value());
  {
    // Allocates the pages in a transaction of its own, so the timed commits only overwrite
    // existing pages.
    auto tx = std::move(store->Begin(true).value());
    auto v = tx->File("t.db", true).value();
    for (int i = 0; i < 64; ++i) (void)v.Allocate(PageType::kLeaf);
    (void)tx->Commit();
  }
  uint64_t n = 0;
  for (auto _ : state) {
    // The transaction is scoped to the loop body, so it is destroyed before the next one begins.
    auto tx = std::move(store->Begin(true).value());
    auto v = tx->File("t.db", false).value();
    // Cycles through page ids 1 to 64: n = 0 gives 1, n = 63 gives 64 and n = 64 gives 1 again.
    // The fill byte changes with n, so a page gets new content on each visit.
    if (!v.WritePage(1 + n % 64, LeafPage(v.PageSize(), uint8_t(n))).ok()) std::abort();
    if (!tx->Commit().ok()) std::abort();
    ++n;
  }
  // The store is released before the directory under it is removed.
  store.reset();
  std::filesystem::remove_all(dir);
  state.counters["commits/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KovraSinglePageCommit)->UseRealTime()->MinTime(2);

void BM_SqliteSingleRowCommit(benchmark::State& state) {
  const std::string dir = BenchDir("sqlite_commit");
  sqlite3* db = OpenSqlite(dir + "/db.sqlite");
  Exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &st, nullptr);
  // Two values of 3000 bytes do not fit in one 4096-byte page, so each row has a leaf to itself
  // and a commit changes one row's page, as in the test above.
  Bytes value(3000, 7);
  uint64_t n = 0;
  for (auto _ : state) {
    // Keys repeat after 64 rows, so later statements replace rows and the table stops growing.
    sqlite3_bind_int64(st, 1, int64_t(n % 64));
    sqlite3_bind_blob(st, 2, value.data(), int(value.size()), SQLITE_STATIC);
    // No BEGIN is open, so each step is a transaction of its own and returns after its commit.
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(st);
    ++n;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
  state.counters["commits/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqliteSingleRowCommit)->UseRealTime()->MinTime(2);

// For SQLite, 100,000 pages of 4 KiB come to about 410 MB in one transaction.
constexpr int kBigPages = 100000;

void BM_KovraBigCommit(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = BenchDir("kovra_big");
    StoreOptions o;
    // 2^40 bytes is 1 TiB, which puts this limit far beyond what one run writes.
    o.CheckpointBytes = uint64_t(1) << 40;
    auto store = std::move(Store::Open(dir + "/db", o).value());
    auto tx = std::move(store->Begin(true).value());
    auto v = tx->File("t.db", true).value();
    const Bytes page = LeafPage(v.PageSize(), 3);
    for (int i = 0; i < kBigPages; ++i) {
      const auto id = v.Allocate(PageType::kLeaf).value();
      (void)v.WritePage(id, page);
    }
    // Only the commit is timed. Allocating and filling the pages happens while the clock is
    // paused, and so does the teardown below.
    state.ResumeTiming();
    if (!tx->Commit().ok()) std::abort();
    state.PauseTiming();
    tx.reset();
    (void)store->Close();
    store.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
// The count is fixed because the library otherwise picks it from measured time, which leaves out
// the long paused setup and could repeat it many times.
BENCHMARK(BM_KovraBigCommit)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SqliteBigCommit(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = BenchDir("sqlite_big");
    sqlite3* db = OpenSqlite(dir + "/db.sqlite");
    // A negative cache_size is in KiB, here about 1 GB. That holds all the dirty pages, so they
    // are not spilled to the WAL before the timed COMMIT.
    Exec(db, "PRAGMA cache_size=-1000000; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    Exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &st, nullptr);
    Bytes value(3900, 3);  // one row per 4 KiB page
    for (int i = 0; i < kBigPages; ++i) {
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_blob(st, 2, value.data(), int(value.size()), SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    state.ResumeTiming();
    Exec(db, "COMMIT");
    state.PauseTiming();
    // Closing the last connection checkpoints what is left in the WAL, so it is done with the
    // clock paused.
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SqliteBigCommit)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Opening a container whose log holds 8 MiB of committed pages: the scan and index of recovery.
void BM_KovraRecover8MiB(benchmark::State& state) {
  const std::string dir = BenchDir("kovra_recover");
  StoreOptions o;
  o.CheckpointBytes = uint64_t(1) << 40;
  {
    auto store = std::move(Store::Open(dir + "/db", o).value());
    // The log's own size ends the loop, at 8 << 20 = 8,388,608 bytes. Each round commits 16 pages,
    // so the log can pass the mark by part of one transaction.
    for (int t = 0; store->Stats().WALBytes < (8u << 20); ++t) {
      auto tx = std::move(store->Begin(true).value());
      auto v = tx->File("t.db", true).value();
      for (int i = 0; i < 16; ++i) {
        const auto id = v.Allocate(PageType::kLeaf).value();
        (void)v.WritePage(id, LeafPage(v.PageSize(), uint8_t(t)));
      }
      (void)tx->Commit();
    }
    // Copied while the store is still open, so the copy holds the log as the last commit left it,
    // whatever closing does to it.
    std::filesystem::copy(dir + "/db", dir + "/saved");
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a container that has not been opened since the copy, so the working one
    // is replaced from the saved one, untimed.
    std::filesystem::remove_all(dir + "/db");
    std::filesystem::copy(dir + "/saved", dir + "/db");
    state.ResumeTiming();
    auto store = Store::Open(dir + "/db", o);
    if (!store.ok()) std::abort();
    state.PauseTiming();
    // Releases the store before the next iteration deletes its files.
    store->reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_KovraRecover8MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// SQLite's counterpart: the first read of a database whose WAL holds 8 MiB.
void BM_SqliteRecover8MiB(benchmark::State& state) {
  const std::string dir = BenchDir("sqlite_recover");
  {
    sqlite3* db = OpenSqlite(dir + "/db.sqlite");
    // By default SQLite checkpoints at about 1000 WAL pages, roughly 4 MB, so the log would be
    // checkpointed long before it held 8 MiB.
    Exec(db, "PRAGMA wal_autocheckpoint=0; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &st, nullptr);
    Bytes value(3900, 3);
    // Each insert commits by itself and so lengthens the WAL. The file size is asked for even when
    // i is 0, which works because CREATE TABLE has already written to the WAL.
    for (int i = 0; std::filesystem::file_size(dir + "/db.sqlite-wal") < (8u << 20) || i == 0;
         ++i) {
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_blob(st, 2, value.data(), int(value.size()), SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    std::filesystem::create_directories(dir + "/saved");
    // The files must be copied before sqlite3_close, which would checkpoint the WAL and delete it.
    std::filesystem::copy(dir + "/db.sqlite", dir + "/saved/db.sqlite");
    std::filesystem::copy(dir + "/db.sqlite-wal", dir + "/saved/db.sqlite-wal");
    sqlite3_close(db);
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir + "/db.sqlite");
    std::filesystem::remove(dir + "/db.sqlite-wal");
    // Without the shared-memory index SQLite has to rebuild it from the WAL, which is the recovery
    // being timed. Removing a file that is already gone is no error here.
    std::filesystem::remove(dir + "/db.sqlite-shm");
    std::filesystem::copy(dir + "/saved/db.sqlite", dir + "/db.sqlite");
    std::filesystem::copy(dir + "/saved/db.sqlite-wal", dir + "/db.sqlite-wal");
    state.ResumeTiming();
    sqlite3* db = OpenSqlite(dir + "/db.sqlite");
    // sqlite3_open does little by itself, so a real read makes sure that the WAL has been scanned
    // within the timed part.
    Exec(db, "SELECT count(*) FROM sqlite_master");
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SqliteRecover8MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
