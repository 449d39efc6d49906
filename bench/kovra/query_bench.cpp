// from() statements through DB::ExecAs over 100,000 rows (id int64 primary key, email unique,
// age int32, note text) beside the same statements in SQLite through prepared statements (WAL,
// synchronous=FULL), one statement per iteration and each in its own transaction on both
// sides: primary-key and unique-index lookups, a scan filtered on age, order by age limit 10,
// an update by primary key and a one-row insert (both durable). SQLite runs in WAL mode with
// synchronous=FULL, so each of its commits, like each of Kovra's, is one log append and one
// flush (fdatasync) of the log. The "paired" rows run both engines in one loop and report the
// ratio of their times, which holds up on a shared disk where separate runs do not. Run on a
// real disk with interleaved repetitions and compare the pairs:
//   TMPDIR=/some/disk build/bench/kovra/kovra_query_bench
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "bench_dir.h"
#include "kovra/kovra/db.h"

namespace {

using kovra::Param;

constexpr int kRows = 100000;
constexpr int kBatch = 1000;

std::string Email(int64_t i) { return "user" + std::to_string(i) + "@example.org"; }
int64_t Age(int64_t i) { return 18 + (i * 7919) % 60; }
const std::string kNote(60, 'n');
// Ages written by the update benchmarks: a new value every time, in every repetition, since
// SQLite skips the write (and its sync) of a row whose bytes do not change.
int64_t NextAge() {
  static int64_t n = 1000;
  return ++n;
}

const std::vector<int64_t>& Order() {
  static const std::vector<int64_t> order = [] {
    std::vector<int64_t> o(kRows);
    for (int i = 0; i < kRows; ++i) o[i] = i + 1;
    std::shuffle(o.begin(), o.end(), std::mt19937(3));
    return o;
  }();
  return order;
}

struct Kovra {
  std::string dir = BenchDir("kovra_query");
  std::unique_ptr<kovra::DB> db;
  int64_t next_id = kRows + 1;

  Kovra() {
    db = std::move(kovra::DB::Open(dir + "/db").value());
    db->SetPasswordParams({.Memory = 64, .Time = 1, .Threads = 1});
    if (!db->CreateRoot("bench password").ok()) std::abort();
    Must(
        "create_schema('users').fields({id: {type: int64, primary_key: true}, email: {type: "
        "string, max_length: 200, index: {unique: true}}, age: {type: int32}, note: {type: "
        "text}}).commit()",
        {});
    std::string insert = "from('users').insert_many([";
    for (int i = 0; i < kBatch; ++i) {
      insert += (i ? ", {" : "{") + std::string("id: $") + std::to_string(4 * i + 1) +
                ", email: $" + std::to_string(4 * i + 2) + ", age: $" + std::to_string(4 * i + 3) +
                ", note: $" + std::to_string(4 * i + 4) + "}";
    }
    insert += "])";
    for (int b = 0; b < kRows / kBatch; ++b) {
      std::vector<Param> params;
      for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) {
        const int64_t id = Order()[size_t(i)];
        params.insert(params.end(), {Param(id), Param(Email(id)), Param(Age(id)), Param(kNote)});
      }
      Must(insert, params);
    }
  }
  ~Kovra() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  int64_t Must(std::string_view script, const std::vector<Param>& params) {
    auto out = db->ExecAs({}, "root", script, params);
    if (out.error) {
      std::fprintf(stderr, "%s\n", out.error.Message().c_str());
      std::abort();
    }
    return out.results.back().RowsAffected;
  }
};

struct Sqlite {
  std::string dir = BenchDir("sqlite_query");
  sqlite3* db = nullptr;
  int64_t next_id = kRows + 1;

  Sqlite() {
    if (sqlite3_open((dir + "/db.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db,
                 "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE users(id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, "
                 "age INTEGER NOT NULL, note TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = Prepare("INSERT INTO users VALUES(?,?,?,?)");
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int64_t id : Order()) Insert(st, id);
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  ~Sqlite() {
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
    return st;
  }
  void Insert(sqlite3_stmt* st, int64_t id) {
    const std::string email = Email(id);
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_text(st, 2, email.data(), int(email.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, Age(id));
    sqlite3_bind_text(st, 4, kNote.data(), int(kNote.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  // Steps through every row, reading each column out as the engine's result does.
  int64_t Rows(sqlite3_stmt* st) {
    int64_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < 4; ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      ++n;
    }
    sqlite3_reset(st);
    return n;
  }
};

// Both live to the end of the process, like the benchmark's data; their directories go at exit.
Kovra& KovraFilled() {
  static Kovra* db = [] {
    auto* k = new Kovra();
    std::atexit([] { delete &KovraFilled(); });
    return k;
  }();
  return *db;
}
Sqlite& SqliteFilled() {
  static Sqlite* db = [] {
    auto* s = new Sqlite();
    std::atexit([] { delete &SqliteFilled(); });
    return s;
  }();
  return *db;
}

enum class Op { kPK, kEmail, kScan, kTop, kUpdate, kInsert };

const char* KovraScript(Op op) {
  switch (op) {
    case Op::kPK:
      return "from('users').where({id: $1})";
    case Op::kEmail:
      return "from('users').where({email: $1})";
    case Op::kScan:
      return "from('users').where({age: $1})";
    case Op::kTop:
      return "from('users').order({age: 'asc'}).limit(10)";
    case Op::kUpdate:
      return "from('users').where({id: $1}).update({age: $2})";
    case Op::kInsert:
      return "from('users').insert_one({id: $1, email: $2, age: $3, note: $4})";
  }
  return nullptr;
}

const char* SqliteText(Op op) {
  switch (op) {
    case Op::kPK:
      return "SELECT id, email, age, note FROM users WHERE id = ?";
    case Op::kEmail:
      return "SELECT id, email, age, note FROM users WHERE email = ?";
    case Op::kScan:
      return "SELECT id, email, age, note FROM users WHERE age = ?";
    case Op::kTop:
      return "SELECT id, email, age, note FROM users ORDER BY age LIMIT 10";
    case Op::kUpdate:
      return "UPDATE users SET age = ? WHERE id = ?";
    case Op::kInsert:
      return "INSERT INTO users VALUES(?,?,?,?)";
  }
  return nullptr;
}

// One statement of `op` for the i-th iteration.
void KovraStep(Kovra& k, Op op, const char* script, size_t i) {
  const int64_t id = Order()[i % kRows];
  std::vector<Param> params;
  switch (op) {
    case Op::kPK:
      params = {Param(id)};
      break;
    case Op::kEmail:
      params = {Param(Email(id))};
      break;
    case Op::kScan:
      params = {Param(Age(id))};
      break;
    case Op::kTop:
      break;
    case Op::kUpdate:
      params = {Param(id), Param(NextAge())};
      break;
    case Op::kInsert: {
      const int64_t n = k.next_id++;
      params = {Param(n), Param(Email(n)), Param(Age(n)), Param(kNote)};
      break;
    }
  }
  benchmark::DoNotOptimize(k.Must(script, params));
}

void SqliteStep(Sqlite& s, Op op, sqlite3_stmt* st, size_t i) {
  const int64_t id = Order()[i % kRows];
  switch (op) {
    case Op::kPK:
      sqlite3_bind_int64(st, 1, id);
      benchmark::DoNotOptimize(s.Rows(st));
      break;
    case Op::kEmail: {
      const std::string email = Email(id);
      sqlite3_bind_text(st, 1, email.data(), int(email.size()), SQLITE_STATIC);
      benchmark::DoNotOptimize(s.Rows(st));
      break;
    }
    case Op::kScan:
      sqlite3_bind_int64(st, 1, Age(id));
      benchmark::DoNotOptimize(s.Rows(st));
      break;
    case Op::kTop:
      benchmark::DoNotOptimize(s.Rows(st));
      break;
    case Op::kUpdate:
      sqlite3_bind_int64(st, 1, NextAge());
      sqlite3_bind_int64(st, 2, id);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_reset(st);
      break;
    case Op::kInsert:
      s.Insert(st, s.next_id++);
      break;
  }
}

void BM_Kovra(benchmark::State& state, Op op) {
  Kovra& k = KovraFilled();
  const char* script = KovraScript(op);
  size_t i = 0;
  for (auto _ : state) KovraStep(k, op, script, i++);
  state.SetItemsProcessed(state.iterations());
}

void BM_Sqlite(benchmark::State& state, Op op) {
  Sqlite& s = SqliteFilled();
  sqlite3_stmt* st = s.Prepare(SqliteText(op));
  size_t i = 0;
  for (auto _ : state) SqliteStep(s, op, st, i++);
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations());
}

double Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// The thread's user and kernel time so far and its page faults; the kernel splits the times by
// tick samples, so they are meaningful only summed over many statements.
struct Usage {
  double user = 0, sys = 0, faults = 0;
};
Usage ThreadUsage() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  auto us = [](const timeval& tv) { return double(tv.tv_sec) * 1e6 + double(tv.tv_usec); };
  return {us(ru.ru_utime), us(ru.ru_stime), double(ru.ru_minflt + ru.ru_majflt)};
}

// Both engines in one loop, one statement each per iteration and the order swapped every
// time, so that both see the same machine (a shared disk's flush time swings tenfold within
// seconds). Reports each side's mean wall and CPU time per statement and their ratio
// (kovra / sqlite: below 1 is faster than SQLite).
void BM_Paired(benchmark::State& state, Op op) {
  Kovra& k = KovraFilled();
  Sqlite& s = SqliteFilled();
  const char* script = KovraScript(op);
  sqlite3_stmt* st = s.Prepare(SqliteText(op));
  double kw = 0, sw = 0, kc = 0, sc = 0;
  Usage ku, su;
  size_t i = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool kovra_turn = (side == 0) == (i % 2 == 0);
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = ThreadCpuMicros();
      const Usage u0 = ThreadUsage();
      if (kovra_turn) {
        KovraStep(k, op, script, i);
      } else {
        SqliteStep(s, op, st, i);
      }
      const Usage u1 = ThreadUsage();
      const double cpu = ThreadCpuMicros() - c0;
      const double wall = Micros(std::chrono::steady_clock::now() - t0);
      (kovra_turn ? kw : sw) += wall;
      (kovra_turn ? kc : sc) += cpu;
      Usage& u = kovra_turn ? ku : su;
      u.user += u1.user - u0.user;
      u.sys += u1.sys - u0.sys;
      u.faults += u1.faults - u0.faults;
    }
    ++i;
  }
  sqlite3_finalize(st);
  const double n = double(std::max<size_t>(i, 1));
  state.counters["kovra_us"] = kw / n;
  state.counters["sqlite_us"] = sw / n;
  state.counters["ratio"] = sw > 0 ? kw / sw : 0;
  state.counters["kovra_cpu_us"] = kc / n;
  state.counters["sqlite_cpu_us"] = sc / n;
  state.counters["cpu_ratio"] = sc > 0 ? kc / sc : 0;
  state.counters["kovra_user_us"] = ku.user / n;
  state.counters["kovra_sys_us"] = ku.sys / n;
  state.counters["kovra_faults"] = ku.faults / n;
  state.counters["sqlite_user_us"] = su.user / n;
  state.counters["sqlite_sys_us"] = su.sys / n;
  state.counters["sqlite_faults"] = su.faults / n;
}

#define PAIR(name, op, unit)                                                                \
  BENCHMARK_CAPTURE(BM_Kovra, name, op)->Name(#name "/kovra")->UseRealTime()->Unit(unit);   \
  BENCHMARK_CAPTURE(BM_Sqlite, name, op)->Name(#name "/sqlite")->UseRealTime()->Unit(unit); \
  BENCHMARK_CAPTURE(BM_Paired, name, op)->Name(#name "/paired")->UseRealTime()->Unit(unit)

PAIR(PrimaryKeyLookup, Op::kPK, benchmark::kMicrosecond);
PAIR(UniqueLookup, Op::kEmail, benchmark::kMicrosecond);
PAIR(FilteredScan, Op::kScan, benchmark::kMillisecond);
PAIR(OrderByAgeLimit10, Op::kTop, benchmark::kMillisecond);
PAIR(UpdateByPrimaryKey, Op::kUpdate, benchmark::kMicrosecond);
PAIR(InsertOne, Op::kInsert, benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
