// Parsing a 100-statement query script against SQLite preparing a comparable batch of SQL
// statements, and encoding/decoding a catalog of 100 schemas. Run with
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true for paired figures.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <time.h>

#include <cstdio>
#include <string>

#include "kovra/catalog/catalog.h"
#include "kovra/kovql/parser.h"

namespace {

// Four statement shapes, each written in both languages, cycled with changing numbers.
std::string KovqlScript() {
  std::string s;
  // Each value of i % 4 comes up 25 times, so the script has 25 statements of each shape and only
  // n tells those of one shape apart: the first shape gets 0, 4, ... 96.
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        s += "from('orders').where({customer_id: $1, status: 'open', total: {gt: " + n +
             "}}).order_by('created_at', desc).limit(50);\n";
        break;
      case 1:
        s += "from('orders').insert({customer_id: " + n +
             ", status: 'new', total: 12.5, note: 'first order'});\n";
        break;
      case 2:
        s += "from('orders').where({id: " + n + "}).update({status: 'paid', total: 99.95});\n";
        break;
      default:
        s += "from('customers').where({name: {like: 'a%'}, age: {gte: " + n +
             "}}).select('id', 'name', 'email');\n";
    }
  }
  return s;
}

// Statement i has the same shape and the same n as statement i of KovqlScript, so a change to one
// switch needs the matching change in the other to keep the comparison fair. Each statement ends
// in a semicolon, which is where SQLite stops preparing one and hands back the rest.
std::string SqlScript() {
  std::string s;
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        s += "SELECT * FROM orders WHERE customer_id = ?1 AND status = 'open' AND total > " + n +
             " ORDER BY created_at DESC LIMIT 50;\n";
        break;
      case 1:
        s += "INSERT INTO orders (customer_id, status, total, note) VALUES (" + n +
             ", 'new', 12.5, 'first order');\n";
        break;
      case 2:
        s += "UPDATE orders SET status = 'paid', total = 99.95 WHERE id = " + n + ";\n";
        break;
      default:
        s += "SELECT id, name, email FROM customers WHERE name LIKE 'a%' AND age >= " + n + ";\n";
    }
  }
  return s;
}

void BM_KovqlParse100(benchmark::State& state) {
  const std::string script = KovqlScript();
  for (auto _ : state) {
    auto r = kovra::kovql::Parse(script);
    // r->size() is read only after r.ok(). The 100 is the loop bound in KovqlScript and has to
    // change with it.
    if (!r.ok() || r->size() != 100) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  // Counts bytes of KovQL text, while BM_SqlitePrepare100 counts bytes of SQL text, so compare the
  // two by time per iteration and not by bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_KovqlParse100);

// SQLite resolves table and column names while preparing, so both tables must exist with every
// column SqlScript mentions, or PrepareAll stops short of 100. The tables stay empty because
// nothing is ever stepped. The caller closes the handle.
sqlite3* OpenOrders() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db,
               "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, status TEXT, "
               "total REAL, note TEXT, created_at TEXT);"
               "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, email TEXT, age INT);",
               nullptr, nullptr, nullptr);
  return db;
}

// Prepares (and finalizes) every statement of the batch; the number prepared.
int PrepareAll(sqlite3* db, const std::string& script) {
  const char* tail = script.c_str();
  int count = 0;
  while (*tail != '\0') {
    sqlite3_stmt* stmt = nullptr;
    // Each call compiles one statement and moves tail just past its semicolon. After the last one
    // tail still points at the final newline, which prepares to SQLITE_OK with a null stmt; that
    // ends the loop without being counted.
    if (sqlite3_prepare_v2(db, tail, -1, &stmt, &tail) != SQLITE_OK || stmt == nullptr) break;
    ++count;
    // A statement left unfinalized would make the later sqlite3_close fail with SQLITE_BUSY.
    sqlite3_finalize(stmt);
  }
  return count;
}

void BM_SqlitePrepare100(benchmark::State& state) {
  sqlite3* db = OpenOrders();
  const std::string script = SqlScript();
  for (auto _ : state) {
    if (PrepareAll(db, script) != 100) state.SkipWithError("prepare count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepare100);

int64_t ThreadNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
  // 2,000,000,005.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Both in every iteration, alternating which goes first, each timed on this thread's CPU clock:
// the ratio holds up on a busy machine. kovql_per_sqlite below 1 means the parser is faster.
void BM_PairedParseVsPrepare(benchmark::State& state) {
  sqlite3* db = OpenOrders();
  const std::string sql = SqlScript();
  const std::string kovql = KovqlScript();
  int64_t kovql_ns = 0, sqlite_ns = 0;
  bool kovql_first = true;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      const int64_t t0 = ThreadNanos();
      // With kovql_first true, round 0 parses and round 1 prepares; with it false, round 0
      // prepares and round 1 parses. Either way each side runs once per iteration.
      if (kovql_first == (round == 0)) {
        auto r = kovra::kovql::Parse(kovql);
        benchmark::DoNotOptimize(r);
        kovql_ns += ThreadNanos() - t0;
      } else {
        benchmark::DoNotOptimize(PrepareAll(db, sql));
        sqlite_ns += ThreadNanos() - t0;
      }
    }
    kovql_first = !kovql_first;
  }
  const double n = static_cast<double>(state.iterations());
  // Mean microseconds for the whole 100-statement batch: 2,000,000 ns over 4 iterations gives 500.
  state.counters["kovql_us"] = static_cast<double>(kovql_ns) / n / 1000;
  state.counters["sqlite_us"] = static_cast<double>(sqlite_ns) / n / 1000;
  // A ratio of the summed times, so long iterations weigh more than they would in a mean of
  // per-iteration ratios.
  state.counters["kovql_per_sqlite"] =
      static_cast<double>(kovql_ns) / static_cast<double>(sqlite_ns);
  sqlite3_close(db);
}
BENCHMARK(BM_PairedParseVsPrepare);

kovra::catalog::Catalog HundredSchemas() {
  using namespace kovra::catalog;
  Catalog c = New(Now());
  for (int i = 0; i < 100; ++i) {
    Schema s;
    s.name = "table_" + std::to_string(i);
    // Indexed by f, so it needs one entry for each pass of the field loop; the f == 1, 2, 3 and 6
    // cases below rely on this order (string, decimal, datetime, int32).
    const char* types[] = {"int64", "string", "decimal", "datetime", "bool", "text", "int32", "guid"};
    for (int f = 0; f < 8; ++f) {
      Field fld;
      fld.id = static_cast<uint16_t>(f + 1);
      fld.name = "field_" + std::to_string(f);
      fld.type = types[f];
      fld.nullable = f != 0;
      fld.primary_key = f == 0;
      if (f == 1) {
        fld.max_length = 200;
        fld.encoding = "utf8";
        fld.checks.push_back(Check{.kind = "regex", .pattern = "^[a-z]+@[a-z.]+$"});
      }
      if (f == 2) fld.precision = 12, fld.scale = 2;
      if (f == 3) fld.format = "iso8601", fld.default_value = Default{.func = "now"};
      if (f == 6) fld.checks.push_back(Check{.kind = "range", .min = "0", .max = "120"});
      s.fields.push_back(fld);
    }
    s.indexes.push_back(Index{.name = "pk_" + s.name, .field = "field_0", .unique = true,
                              .type = "btree", .primary = true, .root = 3});
    s.indexes.push_back(Index{.name = "idx_field_1", .field = "field_1", .type = "btree"});
    // One past the highest field id given above, since ids run from 1 to 8.
    s.next_field_id = 9;
    // Distinct for each schema, from 10 to 109.
    s.meta_page = static_cast<uint64_t>(10 + i);
    (void)c.AddSchema(std::move(s), Now());
  }
  return c;
}

void BM_CatalogEncode100(benchmark::State& state) {
  const kovra::catalog::Catalog c = HundredSchemas();
  for (auto _ : state) benchmark::DoNotOptimize(kovra::catalog::Encode(c));
}
BENCHMARK(BM_CatalogEncode100);

void BM_CatalogDecode100(benchmark::State& state) {
  // Encoded once, outside the loop, so only Decode is timed; its size is also what the throughput
  // is based on.
  const std::string doc = kovra::catalog::Encode(HundredSchemas());
  for (auto _ : state) {
    auto c = kovra::catalog::Decode(doc);
    if (!c.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CatalogDecode100);

}  // namespace

BENCHMARK_MAIN();
