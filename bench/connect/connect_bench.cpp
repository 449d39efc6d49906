// postgres.query and mysql.query of a one-row primary-key SELECT, each beside the raw client
// doing the same work, against servers started here on loopback; pgbench -S -c1 -M extended
// runs first as an outside reference. Run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true for paired, alternating runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "connect/mysql.h"
#include "connect/postgres.h"
#include "connect/test_servers.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/testing.h"

namespace {

using namespace tavik;
using connect::testing::MariaServer;
using connect::testing::PgServer;
using runtime::Value;

// Measures primary-key lookups through the script connectors and through the two C client
// libraries, on servers that main starts. main publishes the servers through pg and my, fills a
// table on each, and only then runs the benchmarks, which read those pointers. Each benchmark
// connects before its loop and walks the ids in order, so connecting is not part of the figure.
constexpr int kRows = 100000;  // pgbench scale 1

// Borrowed from the owning pointers in main: set before the benchmarks run and valid until main
// returns.
PgServer* pg = nullptr;
MariaServer* my = nullptr;

// Builds the connector's options object by hand and ends the process when connecting fails, so the
// caller needs no check of its own.
Value Open(const runtime::Context& ctx, bool postgres) {
  auto o = runtime::NewObject();
  o->Set("host", runtime::NewStr("127.0.0.1"));
  o->Set("port", runtime::NewInt(postgres ? pg->port() : my->port()));
  o->Set("user", runtime::NewStr("tavik"));
  o->Set("password", runtime::NewStr(postgres ? PgServer::kPassword : MariaServer::kPassword));
  o->Set("database", runtime::NewStr("tavik"));
  std::vector<Value> args{Value(o)};
  auto db = postgres ? connect::NewPostgres(ctx, args) : connect::NewMySQL(ctx, args);
  if (!db) {
    std::fprintf(stderr, "connect: %s\n", db.error().Message().c_str());
    std::exit(1);
  }
  return *db;
}

// Finds the query method once, outside the loop, and calls its native function directly, so no
// script is interpreted in the timing. The argument vector is rebuilt on each pass and does count.
void ScriptQuery(benchmark::State& state, bool postgres, const char* sql) {
  stdlib::testing::FakeRun run;
  const auto ctx = run.Context();
  const Value db = Open(ctx, postgres);
  const runtime::Native* query = db.AsInstance()->Methods.at("query").AsNative();
  int64_t aid = 0;
  for (auto _ : state) {
    // Ids wrap within 1 to kRows: aid 0 gives 1, 99999 gives 100000 and 100000 gives 1 again.
    std::vector<Value> args{runtime::NewStr(sql), runtime::NewInt(aid++ % kRows + 1)};
    auto r = query->Fn(ctx, args);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  (void)db.AsInstance()->Methods.at("close").AsNative()->Fn(ctx, {});
}

void BM_PostgresQuery(benchmark::State& state) {
  ScriptQuery(state, true, "SELECT abalance FROM pgbench_accounts WHERE aid = $1");
}

void BM_PostgresRawExecParams(benchmark::State& state) {
  const std::string port = std::to_string(pg->port());
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* vals[] = {"127.0.0.1", port.c_str(), "tavik", PgServer::kPassword, "tavik", nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  int64_t aid = 0;
  for (auto _ : state) {
    // The null type, length and format arrays below make libpq send a text parameter and leave its
    // type to the server, so the id is formatted on each pass.
    const std::string text = std::to_string(aid++ % kRows + 1);
    const char* params[] = {text.c_str()};
    PGresult* r = PQexecParams(c, "SELECT abalance FROM pgbench_accounts WHERE aid = $1", 1,
                               nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) state.SkipWithError(PQresultErrorMessage(r));
    // The last argument of the call, 0, asks for text results, so converting the balance to an
    // integer belongs to the compared work.
    benchmark::DoNotOptimize(atoi(PQgetvalue(r, 0, 0)));
    PQclear(r);
  }
  PQfinish(c);
}

void BM_MySQLQuery(benchmark::State& state) {
  ScriptQuery(state, false, "SELECT abalance FROM accounts WHERE aid = ?");
}

void BM_MySQLRawPreparedStatement(benchmark::State& state) {
  MYSQL* m = mysql_init(nullptr);
  // Pins the transport to TCP, so the client library cannot pick a local socket instead.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m, "127.0.0.1", "tavik", MariaServer::kPassword, "tavik", my->port(),
                          nullptr, 0)) {
    state.SkipWithError(mysql_error(m));
    return;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(m);
  const std::string sql = "SELECT abalance FROM accounts WHERE aid = ?";
  mysql_stmt_prepare(stmt, sql.data(), sql.size());
  int64_t aid = 0, balance = 0;
  // Binds hold addresses, not values: aid and balance must outlive the statement's use, and
  // writing a new aid before an execute is enough to change the parameter.
  MYSQL_BIND param{}, result{};
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &aid;
  result.buffer_type = MYSQL_TYPE_LONGLONG;
  result.buffer = &balance;
  mysql_stmt_bind_param(stmt, &param);
  mysql_stmt_bind_result(stmt, &result);
  int64_t i = 0;
  for (auto _ : state) {
    // i counts passes while aid is the bound buffer, so pass 0 sends 1.
    aid = i++ % kRows + 1;
    if (mysql_stmt_execute(stmt) != 0) state.SkipWithError(mysql_stmt_error(stmt));
    while (mysql_stmt_fetch(stmt) == 0) benchmark::DoNotOptimize(balance);
    mysql_stmt_free_result(stmt);
  }
  mysql_stmt_close(stmt);
  mysql_close(m);
}

BENCHMARK(BM_PostgresQuery);
BENCHMARK(BM_PostgresRawExecParams);
BENCHMARK(BM_MySQLQuery);
BENCHMARK(BM_MySQLRawPreparedStatement);

// Runs a command; its output, or empty when it fails.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

// The owning server pointers live on this frame, so both servers outlast the benchmarks. If either
// fails to start, the reason goes to stderr and the exit status is 1.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string why;
  auto pg_server = PgServer::Start(why);
  if (!pg_server) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  auto my_server = MariaServer::Start(why);
  if (!my_server) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  pg = pg_server.get();
  my = my_server.get();
  // pgbench takes the password from its environment and so does not prompt for it.
  const std::string conn = "PGPASSWORD=" + std::string(PgServer::kPassword) +
                           " pgbench -h 127.0.0.1 -p " + std::to_string(pg->port()) + " -U tavik ";
  // Creates and fills pgbench_accounts, which both the pgbench run below and the Postgres
  // benchmarks query, so it has to come first.
  Capture(conn + "-i -s 1 -q tavik 2>&1");
  const std::string pgbench = Capture(conn + "-S -c1 -M extended -T 5 tavik 2>&1");
  // Runs at most once: the break leaves after the first match, and output without this text skips
  // the body.
  for (size_t at = pgbench.find("latency average"); at != std::string::npos;) {
    std::printf("pgbench -S -c1 -M extended: %s\n",
                pgbench.substr(at, pgbench.find('\n', at) - at).c_str());
    break;
  }
  for (size_t at = pgbench.find("tps = "); at != std::string::npos;) {
    std::printf("pgbench -S -c1 -M extended: %s\n",
                pgbench.substr(at, pgbench.find('\n', at) - at).c_str());
    break;
  }
  my->Exec("CREATE TABLE tavik.accounts (aid INT PRIMARY KEY, abalance INT NOT NULL)");
  // seq_1_to_100000 is a table of MariaDB's sequence engine with one row per number, so the ids
  // cover exactly the range 1 to kRows that the benchmarks ask for.
  my->Exec("INSERT INTO tavik.accounts SELECT seq, 0 FROM seq_1_to_100000");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
