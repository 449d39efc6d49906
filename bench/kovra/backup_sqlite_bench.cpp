// Online backup and restore of a database of about SIZE_MB (default 1024) MB against SQLite's
// online backup of the same rows, in one run, rounds alternating which engine goes first:
// - backup time, with a writer committing one row at a time meanwhile;
// - the writer's p99 commit latency during the backup against its p99 just before it, alone;
// - restore time of that backup into a new database;
// - the restored copy checked: every row of the base set (count, sum of ids, sum of body
//   lengths) and the writer's rows a gap-free prefix (a committed prefix, no partial commit).
// Same durability: Kovra flushes every commit; SQLite in WAL mode with synchronous=FULL. SQLite's
// backup copies in one step (sqlite3_backup_step(-1)), which holds one read snapshot and lets
// WAL writers go on; the shell's .backup copies 100 pages a step and starts again whenever
// another connection writes, so under a steady writer it may never end. Kovra's backup is
// compressed and encrypted (argon2id with the default costs); SQLite's is a plain page copy.
// Kovra's restore writes past the page cache (direct I/O), SQLite's through it; both are
// flushed to the disk before the restore returns, so the disk's speed shows in both.
// TRACE=1 lists each slow commit during a backup: when it began, how long it took, and how long
// of it the writer waited for a processor (its thread's run-queue wait).
//   SIZE_MB=1024 ROUNDS=3 TMPDIR=/some/disk taskset -c 0-3 build/bench/kovra/kovra_backup_sqlite_bench
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_dir.h"
#include "kovra/backup/restore.h"
#include "kovra/catalog/catalog.h"
#include "kovra/kovra/db.h"
#include "kovra/storage/blob.h"
#include "kovra/storage/env.h"
#include "kovra/table/table.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kPass = "benchmark passphrase";
constexpr int64_t kWriterBase = 1000000000;

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <typename R>
auto Must(R&& r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of the whole process, every thread, in seconds.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string Load() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", l[0], l[1], l[2]);
  return buf;
}

// Row i's body, the same for both engines: about 1 KB that compresses as typical rows do.
std::string Body(std::mt19937_64& rng, int64_t i) {
  std::string body;
  for (int j = 0; j < 25; ++j) body += std::to_string(rng()) + " ";
  body += std::string(500, char('a' + i % 26));
  return body;
}

struct Sums {
  int64_t base_rows = 0, base_ids = 0, base_bytes = 0;
  std::vector<int64_t> writer_ids;
  bool operator==(const Sums& o) const {
    return base_rows == o.base_rows && base_ids == o.base_ids && base_bytes == o.base_bytes;
  }
  void Add(int64_t id, size_t body) {
    if (id >= kWriterBase) {
      writer_ids.push_back(id);
    } else {
      ++base_rows;
      base_ids += id;
      base_bytes += int64_t(body);
    }
  }
  // The writer's rows are exactly ids kWriterBase.. kWriterBase+n-1.
  bool Prefix() {
    std::sort(writer_ids.begin(), writer_ids.end());
    for (size_t i = 0; i < writer_ids.size(); ++i) {
      if (writer_ids[i] != kWriterBase + int64_t(i)) return false;
    }
    return true;
  }
};

double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
}

// Nanoseconds the calling thread has spent ready to run but waiting for a processor.
int64_t RunQueueWait() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (f == nullptr) return 0;
  long long ran = 0, waited = 0;
  const int got = std::fscanf(f, "%lld %lld", &ran, &waited);
  std::fclose(f);
  return got == 2 ? waited : 0;
}

// What a traced writer records of each commit: when it began, and how long of it the writer
// waited for a processor.
struct Trace {
  std::vector<Clock::time_point> starts;
  std::vector<double> cpu_wait_ms;
};

// Commits one row at a time until `stop`, each commit's latency in ms; with `trace`, each
// commit's start and its wait for a processor too.
std::vector<double> Write(const std::function<void(int64_t)>& commit, std::atomic<int64_t>& next,
                          const std::atomic<bool>& stop, Trace* trace = nullptr) {
  std::vector<double> lat;
  while (!stop) {
    const int64_t w0 = trace != nullptr ? RunQueueWait() : 0;
    const auto t0 = Clock::now();
    commit(next++);
    lat.push_back(Seconds(Clock::now() - t0) * 1000);
    if (trace != nullptr) {
      trace->starts.push_back(t0);
      trace->cpu_wait_ms.push_back(double(RunQueueWait() - w0) / 1e6);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return lat;
}

struct Engine {
  std::string name;
  std::function<void(int64_t)> commit;
  std::function<void(const std::string&)> backup;                        // to a file
  std::function<void(const std::string&, const std::string&)> restore;  // file, new database
  std::function<Sums(const std::string&)> sums;                          // of a database
  std::string ext;
  std::atomic<int64_t> next{kWriterBase};
};

// ----- Kovra

std::unique_ptr<kovra::DB> MakeKovra(const std::string& dir, int64_t rows) {
  {
    auto db = Must(kovra::DB::Open(dir), "open");
    auto run = db->Exec(kovra::Context{},
                        "create_schema('rows').fields({id: {type: int64, primary_key: true}, "
                        "body: {type: text}}).commit()");
    if (run.error) Die(run.error.Message());
  }
  auto store = Must(kovra::storage::OpenStore(dir, {}), "store");
  std::mt19937_64 rng(7);
  for (int64_t at = 0; at < rows;) {
    auto tx = Must(store->Begin(true), "begin");
    auto f = Must(tx->File("catalog.db", false), "catalog");
    auto blob = Must(kovra::storage::ReadBlob(f, f.Root()), "blob");
    auto cat = Must(kovra::catalog::Decode(std::string_view(
                        reinterpret_cast<const char*>(blob.data()), blob.size())),
                    "decode");
    auto t = kovra::table::Table::Open(*tx, cat.schemas.at(0));
    for (int i = 0; i < 5000 && at < rows; ++i, ++at) {
      if (!t.Insert({at, Body(rng, at)}).ok()) Die("kovra insert");
    }
    if (!tx->Commit().ok()) Die("kovra commit");
  }
  if (!store->Close().ok()) Die("kovra close");
  return Must(kovra::DB::Open(dir), "reopen");
}

Sums KovraSumsOf(kovra::DB& db) {
  struct Sink final : kovra::RowSink {
    Sums s;
    void Start(const std::vector<std::string>&) override {}
    void Row(std::span<const kovra::CellView> cells) override {
      const auto* id = std::get_if<int64_t>(&cells[0]);
      const auto* body = std::get_if<std::string_view>(&cells[1]);
      if (id == nullptr || body == nullptr) Die("kovra: a row of other types");
      s.Add(*id, body->size());
    }
  } sink;
  auto run = db.Exec(kovra::Context{}, "from('rows').fields('id', 'body').get()", {}, sink);
  if (run.error) Die(run.error.Message());
  return sink.s;
}

Sums KovraSums(const std::string& dir) {
  auto db = Must(kovra::DB::Open(dir), "open to check");
  return KovraSumsOf(*db);
}

// ----- SQLite

sqlite3* OpenSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite open");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=60000;",
               nullptr, nullptr, nullptr);
  return db;
}

void MakeSqlite(const std::string& path, int64_t rows) {
  sqlite3* db = OpenSqlite(path);
  sqlite3_exec(db, "CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT NOT NULL)", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows VALUES (?, ?)", -1, &st, nullptr);
  std::mt19937_64 rng(7);
  for (int64_t at = 0; at < rows;) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < 5000 && at < rows; ++i, ++at) {
      const std::string body = Body(rng, at);
      sqlite3_bind_int64(st, 1, at);
      sqlite3_bind_text(st, 2, body.data(), int(body.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) Die("sqlite insert");
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// One step copies the whole database under one read snapshot.
void SqliteCopy(sqlite3* from, const std::string& to) {
  sqlite3* dest = nullptr;
  if (sqlite3_open(to.c_str(), &dest) != SQLITE_OK) Die("sqlite open dest");
  sqlite3_exec(dest, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", from, "main");
  if (b == nullptr) Die(sqlite3_errmsg(dest));
  int rc;
  while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_OK || rc == SQLITE_BUSY ||
         rc == SQLITE_LOCKED) {
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) Die("sqlite backup failed");
  sqlite3_close(dest);
}

Sums SqliteSums(const std::string& path) {
  sqlite3* db = OpenSqlite(path);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, length(body) FROM rows", -1, &st, nullptr);
  Sums s;
  while (sqlite3_step(st) == SQLITE_ROW) {
    s.Add(sqlite3_column_int64(st, 0), size_t(sqlite3_column_int64(st, 1)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return s;
}

// Bytes under a path: a file's size, or every file's in a directory.
uint64_t BytesOf(const std::string& path) {
  if (!fs::is_directory(path)) return fs::file_size(path);
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  const int64_t size_mb = std::getenv("SIZE_MB") ? std::atoll(std::getenv("SIZE_MB")) : 1024;
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 3;
  const int64_t rows = size_mb * 1000;  // about 1 KB a row
  // TRACE=1 lists the commits during a backup slower than twice the p99 alone.
  const bool trace = std::getenv("TRACE") != nullptr && std::string(std::getenv("TRACE")) == "1";
  const std::string dir = BenchDir("backup_sqlite");
  std::printf("rows %lld (~%lld MB), %d rounds, in %s\n", (long long)rows, (long long)size_mb,
              rounds, dir.c_str());

  auto t0 = Clock::now();
  auto kdb = MakeKovra(dir + "/k.kovc", rows);
  std::printf("kovra made in %.1f s\n", Seconds(Clock::now() - t0));
  t0 = Clock::now();
  MakeSqlite(dir + "/s.db", rows);
  std::printf("sqlite made in %.1f s\n", Seconds(Clock::now() - t0));
  // What each restore writes and each backup reads: the files' own sizes.
  std::printf("kovra container %.0f MB, sqlite file %.0f MB\n", BytesOf(dir + "/k.kovc") / 1e6,
              BytesOf(dir + "/s.db") / 1e6);
  sqlite3* swriter = OpenSqlite(dir + "/s.db");
  sqlite3* sreader = OpenSqlite(dir + "/s.db");
  sqlite3_stmt* sins = nullptr;
  sqlite3_prepare_v2(swriter, "INSERT INTO rows VALUES (?, 'w')", -1, &sins, nullptr);
  const Sums kbase = KovraSumsOf(*kdb), sbase = SqliteSums(dir + "/s.db");
  if (!(kbase == sbase) || kbase.base_rows != rows) Die("the two databases differ");

  Engine k, s;
  k.name = "kovra";
  k.ext = ".kvz";
  k.commit = [&](int64_t id) {
    auto run = kdb->Exec(kovra::Context{}, "from('rows').insert_one({id: " + std::to_string(id) +
                                               ", body: 'w'})");
    if (run.error) Die(run.error.Message());
  };
  k.backup = [&](const std::string& to) {
    if (auto st = kdb->BackupFile(to, kPass); !st.ok()) Die(st.error().Message());
  };
  k.restore = [&](const std::string& from, const std::string& to) {
    auto c = kovra::backup::RestoreFile(kovra::storage::PosixEnv(), from, to, kPass);
    if (!c) Die(c.error().Message());
  };
  k.sums = KovraSums;
  s.name = "sqlite";
  s.ext = ".db";
  s.commit = [&](int64_t id) {
    sqlite3_bind_int64(sins, 1, id);
    if (sqlite3_step(sins) != SQLITE_DONE) Die(sqlite3_errmsg(swriter));
    sqlite3_reset(sins);
  };
  s.backup = [&](const std::string& to) { SqliteCopy(sreader, to); };
  s.restore = [&](const std::string& from, const std::string& to) {
    sqlite3* src = OpenSqlite(from);
    SqliteCopy(src, to);
    sqlite3_close(src);
  };
  s.sums = SqliteSums;

  struct Got {
    double backup_s, restore_s, p99_alone, p99_during, restore_cpu;
  };
  std::vector<double> r_backup, r_restore, k_p99, s_p99, r_restore_cpu;
  std::printf("load %s\n", Load().c_str());
  // Processor seconds count every thread: the backup's include the writer's commits, the
  // restore's are the restore alone.
  std::printf("round engine backup_s restore_s writer_p99_alone_ms writer_p99_during_ms "
              "commits_during checked backup_cpu_s restore_cpu_s backup_mb load\n");
  for (int round = 0; round < rounds; ++round) {
    Got got[2];
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (round + turn) % 2;
      Engine& e = which == 0 ? k : s;
      const std::string tag = dir + "/r" + std::to_string(round) + "_" + e.name;
      std::atomic<bool> stop{false};
      // The writer alone, then during the backup.
      std::vector<double> alone, during;
      {
        std::thread w([&] { alone = Write(e.commit, e.next, stop); });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        stop = true;
        w.join();
      }
      stop = false;
      const int64_t before = e.next;
      auto b0 = Clock::now();
      const double bc0 = CpuSeconds();
      Trace traced;
      std::thread w([&] { during = Write(e.commit, e.next, stop, &traced); });
      e.backup(tag + "_backup" + e.ext);
      const double backup_s = Seconds(Clock::now() - b0);
      const double backup_cpu = CpuSeconds() - bc0;
      stop = true;
      w.join();
      if (trace) {
        // Each slow commit: when it began, from the backup's start, how long it took and how
        // much of that the writer waited for a processor (the rest: the disk, locks).
        const double p99 = P99(alone);
        for (size_t i = 0; i < during.size(); ++i) {
          if (during[i] > 2 * p99) {
            std::printf("  %s slow commit at %+.3f s of %.3f: %.2f ms, %.2f ms waiting for a "
                        "processor\n",
                        e.name.c_str(), Seconds(traced.starts[i] - b0), backup_s, during[i],
                        traced.cpu_wait_ms[i]);
          }
        }
      }
      const int64_t commits = e.next - before;
      const double backup_mb = BytesOf(tag + "_backup" + e.ext) / 1e6;
      auto r0 = Clock::now();
      const double rc0 = CpuSeconds();
      e.restore(tag + "_backup" + e.ext, tag + "_restored" + (which == 0 ? ".kovc" : ".db"));
      const double restore_s = Seconds(Clock::now() - r0);
      const double restore_cpu = CpuSeconds() - rc0;
      Sums got_sums = e.sums(tag + "_restored" + (which == 0 ? ".kovc" : ".db"));
      const bool ok = got_sums == kbase && got_sums.Prefix() &&
                      int64_t(got_sums.writer_ids.size()) >= before - kWriterBase;
      got[which] = {backup_s, restore_s, P99(alone), P99(during), restore_cpu};
      std::printf("%d %s %.2f %.2f %.2f %.2f %lld %s %.2f %.2f %.0f %s\n", round, e.name.c_str(),
                  backup_s, restore_s, P99(alone), P99(during), (long long)commits,
                  ok ? "ok" : "WRONG", backup_cpu, restore_cpu, backup_mb, Load().c_str());
      std::fflush(stdout);
      if (!ok) Die("the restored copy is not a committed prefix of the database");
      fs::remove_all(tag + "_restored.kovc");
      fs::remove(tag + "_restored.db");
      fs::remove(tag + "_backup" + e.ext);
    }
    r_backup.push_back(got[0].backup_s / got[1].backup_s);
    r_restore.push_back(got[0].restore_s / got[1].restore_s);
    r_restore_cpu.push_back(got[0].restore_cpu / got[1].restore_cpu);
    k_p99.push_back(got[0].p99_during / got[0].p99_alone);
    s_p99.push_back(got[1].p99_during / got[1].p99_alone);
  }
  std::printf("median kovra/sqlite backup time %.2f, restore time %.2f (at or below 1 meets the "
              "target)\n",
              Median(r_backup), Median(r_restore));
  std::printf("median kovra/sqlite restore processor time %.2f\n", Median(r_restore_cpu));
  std::printf("median writer p99 during/alone: kovra %.2f, sqlite %.2f (at or below 2 meets the "
              "target)\n",
              Median(k_p99), Median(s_p99));
  sqlite3_finalize(sins);
  sqlite3_close(swriter);
  sqlite3_close(sreader);
  kdb.reset();
  fs::remove_all(dir);
}
