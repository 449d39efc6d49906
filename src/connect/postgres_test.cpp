// The postgres class against a real PostgreSQL server started for this test binary.

#include "connect/postgres.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "connect/fake_pg_testing.h"
#include "connect/script_testing.h"
#include "connect/server_suite.h"
#include "connect/stall_proxy_testing.h"
#include "connect/test_servers.h"
#include "runtime/array.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/testing.h"

namespace tavik::connect {
namespace {

using runtime::Value;
using stdlib::testing::FakeRun;
using stdlib::testing::Show;
using testing::Fill;
using testing::PgServer;
using testing::RunSource;

// Most tests here send scripts through Run and compare the printed text; those that need the
// returned values themselves, or a second thread, call NewPostgres and Call directly.
class PostgresTest : public testing::ServerSuite<PgServer> {
 protected:
  // A script that opens $db on the test server first.
  static std::string Run(const std::string& body, const PgLimits& limits = {},
                         std::string_view modules = "out") {
    const std::string open =
        "$db = new postgres({host: \"127.0.0.1\", port: {port}, user: \"tavik\", "
        "password: \"s3cret-pg\", database: \"tavik\"})\n";
    // Fill goes over the opening and the body together, so a body may write {port} as well. The
    // other braces of the object literal stay, since only the exact text "{port}" is replaced.
    return RunSource(Fill(open + body, "port", Port()), limits, {}, modules);
  }
};

// Calls a method bound to the instance without going through a script. The vector is Call's own,
// so the arguments live until Fn returns.
base::Result<Value> Call(const runtime::Context& ctx, const Value& obj, const std::string& method,
                         std::vector<Value> args) {
  return obj.AsInstance()->Methods.at(method).AsNative()->Fn(ctx, args);
}

// Puts each expression into "SELECT ... AS v" and compares the first row's v with the wanted
// display and script type. One connection serves the whole table of cases.
TEST_F(PostgresTest, ConvertsEachColumnTypeToItsScriptValue) {
  struct Case {
    const char* expr;
    const char* want;  // display and type, as Show writes them
  };
  // Integer types are the script's own names: 7 from an int2 shows as int8, its 8-bit type, not
  // PostgreSQL's eight-byte one. 0.1::float4 shows the digits that a 32-bit 0.1 has once widened
  // to 64 bits. Times come out in UTC with the fraction cut, not rounded: 03:04:05.678+02 gives
  // 01:04:05Z, and 05.9 stays 05. A numeric stays a string and so keeps its trailing zeros, and an
  // array's lower bound, as in [0:1], is dropped.
  const Case cases[] = {
      {"NULL::int4", "null:null?"},
      {"7::int2", "7:int8"},
      {"40000::int4", "40000:int32"},
      {"5000000000::int8", "5000000000:int64"},
      {"-1.5::float4", "-1.5:float64"},
      {"0.1::float4", "0.10000000149011612:float64"},
      {"2.25::float8", "2.25:float64"},
      {"'Infinity'::float8", "+Inf:float64"},
      {"true", "true:bool"},
      {"'héllo'::text", "héllo:string"},
      {"'ab'::varchar(5)", "ab:string"},
      {"'x'::char(3)", "x  :string"},
      {"'\\x41420a'::bytea", "AB\n:string"},
      {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid",
       "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11:string"},
      {"'192.168.0.1/24'::inet", "192.168.0.1/24:string"},
      {"'10.1.0.0/16'::cidr", "10.1.0.0/16:string"},
      {"'2024-01-02 03:04:05.678+02'::timestamptz", "2024-01-02T01:04:05Z:string"},
      {"'2024-01-02 03:04:05.9'::timestamp", "2024-01-02T03:04:05Z:string"},
      {"'2024-01-02'::date", "2024-01-02T00:00:00Z:string"},
      {"'infinity'::timestamp", "infinity:string"},
      {"'{\"b\": 1, \"a\": [true, null, \"x\"], \"c\": {\"z\": 1, \"y\": 2.5}}'::json",
       "{a: [true, null, \"x\"], b: 1, c: {y: 2.5, z: 1}}:object"},
      {"'{\"b\": 1, \"a\": 2}'::jsonb", "{a: 2, b: 1}:object"},
      {"'[1, \"two\"]'::jsonb", "[1, \"two\"]:array"},
      {"'12345.678900'::numeric", "12345.678900:string"},
      {"'1 day 02:00'::interval", "1 day 02:00:00:string"},
      {"ARRAY[1, NULL, 3]::int4[]", "[1, null, 3]:array"},
      {"ARRAY['a b', 'c\"d', 'NULL', '', 'x\\y']",
       "[\"a b\", \"c\\\"d\", \"NULL\", \"\", \"x\\\\y\"]:array"},
      {"ARRAY[[1, 2], [3, 4]]", "[[1, 2], [3, 4]]:array"},
      {"'[0:1]={7,8}'::int8[]", "[7, 8]:array"},
      {"ARRAY['2024-01-02'::date]", "[\"2024-01-02T00:00:00Z\"]:array"},
      {"ARRAY['{\"k\": 1}'::jsonb]", "[{k: 1}]:array"},
      {"'{}'::text[]", "[]:array"},
  };
  FakeRun run;
  const auto ctx = run.Context();
  auto options = runtime::NewObject();
  options->Set("host", runtime::NewStr("127.0.0.1"));
  options->Set("port", runtime::NewInt(server_->port()));
  options->Set("user", runtime::NewStr("tavik"));
  options->Set("password", runtime::NewStr("s3cret-pg"));
  options->Set("database", runtime::NewStr("tavik"));
  std::vector<Value> args{Value(options)};
  auto db = NewPostgres(ctx, args);
  ASSERT_TRUE(db) << stdlib::testing::MessageOf(db.error());
  for (const Case& c : cases) {
    // The expression is part of the statement's text, because a bound parameter would arrive as a
    // plain value and its cast would never run.
    auto r = Call(ctx, *db, "query", {runtime::NewStr(std::string("SELECT ") + c.expr + " AS v")});
    ASSERT_TRUE(r) << c.expr << ": " << stdlib::testing::MessageOf(r.error());
    // A query result is an instance whose `rows` field is an instance too; the `items` of that one
    // is an array of objects keyed by column name, which is why each expression is named v.
    const Value rows = *r->AsInstance()->Fields->Get("rows");
    const Value first =
        *rows.AsInstance()->Fields->Get("items")->AsArray()->Items[0].AsObject()->Get("v");
    // A wrong conversion lets the loop go on to the other cases, while a failed query ends the
    // test above, as there is no row to look at.
    EXPECT_EQ(Show(first), c.want) << c.expr;
  }
  EXPECT_TRUE(Call(ctx, *db, "close", {}));
  // Outside a run nothing breaks the object's cycle through its bound methods.
  db->AsInstance()->Methods.clear();
}

// One thread runs a half-second statement while this one calls close. The statement must still
// deliver its row, and the connection must count as closed afterwards.
TEST_F(PostgresTest, CloseWaitsForTheRunningStatement) {
  FakeRun run;
  const auto ctx = run.Context();
  auto options = runtime::NewObject();
  options->Set("host", runtime::NewStr("127.0.0.1"));
  options->Set("port", runtime::NewInt(server_->port()));
  options->Set("user", runtime::NewStr("tavik"));
  options->Set("password", runtime::NewStr("s3cret-pg"));
  options->Set("database", runtime::NewStr("tavik"));
  std::vector<Value> args{Value(options)};
  auto db = NewPostgres(ctx, args);
  ASSERT_TRUE(db) << stdlib::testing::MessageOf(db.error());
  // Written by the worker alone and read only after the join, so it needs no lock.
  base::Result<Value> slow = Value::Null();
  std::thread worker([&] {
    // pg_sleep in the FROM clause gives one row, hence a single {v: 7}. The loop below finds the
    // statement by the start of this text, so the two must change together.
    slow = Call(ctx, *db, "query", {runtime::NewStr("SELECT 7 AS v FROM pg_sleep(0.5)")});
  });
  // Close once the server is running the statement.
  while (!server_
              ->Exec("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE query "
                     "LIKE 'SELECT 7 AS v%') THEN RAISE 'not yet'; END IF; END $$")
              .empty()) {
    // Exec gives an empty string on success, so RAISE keeps the loop going until the statement
    // shows up. The polling statement starts with DO and cannot match itself. An idle session
    // still lists its last statement, so the loop also ends if the sleep is already over. Closing
    // without this wait could come before the query and make it fail on a closed connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Call(ctx, *db, "close", {}));
  worker.join();
  ASSERT_TRUE(slow) << stdlib::testing::MessageOf(slow.error());
  EXPECT_EQ(Show(*slow->AsInstance()->Fields->Get("rows")->AsInstance()->Fields->Get("items")),
            "[{v: 7}]:array");
  EXPECT_EQ(Show(Call(ctx, *db, "is_closed", {})), "true:bool");
  db->AsInstance()->Methods.clear();
}

// Walks through the methods of the connection and of its rows in one script; the later steps rely
// on the table and the $rows made by the earlier ones.
TEST_F(PostgresTest, RunsStatementsWithBoundParametersAndKeepsTheRows) {
  // Array arguments are spread one level deep: 1, [" a'...", 2], "b", [3, "c"] fill $1 to $6 and
  // so make three rows. In [[1, 2]] the outer array is spread and the inner one is a single
  // parameter, sent as the text "[1, 2]".
  const std::string out = Run(R"S(
out($db.execute("CREATE TABLE t (id int PRIMARY KEY, n text)"))
out($db.execute("INSERT INTO t VALUES ($1, $2), ($3, $4), ($5, $6)", 1, [" a'; DROP TABLE t; --", 2], "b", [3, "c"]))
out($db.execute("UPDATE t SET n = n || $1", "!"))
out($db.query("SELECT $1::int + $2::int + $3::int + $4::int AS s", 1, [2, 3], 4).rows.first())
out($db.query("SELECT $1::text AS t", [[1, 2]]).rows.items)
out($db.query("SELECT $1::text AS a, $2::float8 AS b, $3::bool AS c, $4::int AS d", raw("<r>"), 1.5, false, null).rows.items)
$rows = $db.query("SELECT id, n, id AS x, n AS id FROM t ORDER BY 1").rows
out($rows.length, $rows.items)
$list = ["old"]
out($rows.to_array($list) == $list, $list)
out($rows.to_array(), $rows.first() == $rows.items[0])
$empty = $db.query("SELECT 1 WHERE false").rows
out($empty.length, $empty.first(), $empty.to_array())
for $bad in [func() return $rows.to_array(5) end func, func() return $rows.to_array([], []) end func, func() return $db.query("SELECT * FROM nope") end func, func() return $db.execute("DELETE FROM nope") end func, func() return $db.query() end func, func() return $db.query(1) end func]
    try
        $bad()
    catch ($e)
        out($e.message)
    end try
end for
out($db.execute("COPY t TO STDOUT"))
try
    $db.execute("COPY t FROM STDIN")
catch ($e)
    out($e.message)
end try
out($db.query("SELECT count(*) AS n FROM t").rows.first(), $rows.length)
$db.close()
$db.close()
out($db.is_closed())
try
    $db.query("SELECT 1")
catch ($e)
    out($e.message)
end try
try
    $db.execute("SELECT 1")
catch ($e)
    out($e.message)
end try
)S");
  // CREATE TABLE counts 0 rows, INSERT and UPDATE 3 each. When two columns share a name the later
  // one wins, so id shows the text of n and the number is left only under x. to_array adds to the
  // array it is given and returns that same array, so "old" stays in front. COPY TO STDOUT reports
  // its 3 rows and COPY FROM STDIN fails, yet the count after them still works. The second close
  // prints nothing, as it is no error.
  EXPECT_EQ(out, R"S(0
3
3
{s: 10}
[{t: "[1, 2]"}]
[{a: "<r>", b: 1.5, c: false, d: null}]
3 [{id: " a'; DROP TABLE t; --!", n: " a'; DROP TABLE t; --!", x: 1}, {id: "b!", n: "b!", x: 2}, {id: "c!", n: "c!", x: 3}]
true ["old", {id: " a'; DROP TABLE t; --!", n: " a'; DROP TABLE t; --!", x: 1}, {id: "b!", n: "b!", x: 2}, {id: "c!", n: "c!", x: 3}]
[{id: " a'; DROP TABLE t; --!", n: " a'; DROP TABLE t; --!", x: 1}, {id: "b!", n: "b!", x: 2}, {id: "c!", n: "c!", x: 3}] true
0 null []
postgres.rows.to_array bir dizi bekler, int8 verildi
postgres.rows.to_array 0-1 arasi parametre bekler, 2 verildi
sorgu calistirilamadi: ERROR: relation "nope" does not exist (SQLSTATE 42P01)
komut calistirilamadi: ERROR: relation "nope" does not exist (SQLSTATE 42P01)
postgres.query en az 1 parametre bekler, 0 verildi
postgres.query icin 1. parametre metin olmalidir, int8 verildi
3
komut calistirilamadi: ERROR: COPY from stdin failed: COPY FROM STDIN is not supported here (SQLSTATE 57014)
{n: 3} 3
true
postgres baglantisi kapali
postgres baglantisi kapali
)S");
}

TEST_F(PostgresTest, ConnectionValuesAreNeverReadAsKeywords) {
  // A password holding a tab, a blank and keywords that would point elsewhere if spliced.
  ASSERT_EQ(server_->Exec("CREATE ROLE odd LOGIN PASSWORD E'p\\t w host=10.255.255.1 port=1'"), "");
  // The `here` column proves that the session reached the test server and not the host named
  // inside the password. The second password differs only by a blank in place of the tab and must
  // be refused, so the whole text counts. The last database name must come back whole in the
  // server's error, which shows that its "host=" was not taken as a keyword.
  const std::string out = Run(R"S(
$odd = new postgres({host: "127.0.0.1", port: {port}, user: "odd", password: "p\t w host=10.255.255.1 port=1", database: "tavik"})
out($odd.query("SELECT current_user AS u, inet_server_port() = {port} AS here").rows.first())
try
    new postgres({host: "127.0.0.1", port: {port}, user: "odd", password: "p w host=10.255.255.1 port=1", database: "tavik"})
catch ($e)
    out($e.message)
end try
try
    new postgres({host: "127.0.0.1", port: 1, user: "tavik", database: "tavik"})
catch ($e)
    out($e.message)
end try
try
    new postgres({host: "127.0.0.1", port: {port}, user: "tavik", password: "s3cret-pg", database: "tavik host=10.255.255.1"})
catch ($e)
    out($e.message)
end try
)S");
  // $odd was never closed: the end of the run closed it.
  std::string open = "start";
  // `open` starts non-empty so that the server is asked at least once; the pauses add up to 500
  // times 20 ms, or 10 seconds, before the test gives up.
  for (int i = 0; i < 500 && !open.empty(); ++i) {  // the server may be slow to see it under load
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    open = server_->Exec(
        "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_stat_activity WHERE usename = 'odd') THEN "
        "RAISE 'still open'; END IF; END $$");
  }
  EXPECT_EQ(open, "");
  EXPECT_EQ(out.find("p w host"), std::string::npos);
  EXPECT_EQ(out, Fill(R"S({u: "odd", here: true}
postgres baglantisi kurulamadi: connection to server at "127.0.0.1", port {port} failed: FATAL:  password authentication failed for user "odd"
postgres baglantisi kurulamadi: connection to server at "127.0.0.1", port 1 failed: Connection refused Is the server running on that host and accepting TCP/IP connections?
postgres baglantisi kurulamadi: connection to server at "127.0.0.1", port {port} failed: FATAL:  database "tavik host=10.255.255.1" does not exist
)S",
                      "port", Port()));
}

// Runs a ten-minute sleep under a 300 ms limit, once through query and once through execute, and
// then uses the same connection again. cancel_grace keeps its default of 5 seconds, which leaves
// the server time to end the cancelled statement.
TEST_F(PostgresTest, StatementPastItsLimitIsCancelledAndTheConnectionStaysUsable) {
  // Without the cancel, the sleep would hold the test far past its time-out.
  const std::string out = Run(R"S(
for $call in [func() return $db.query("SELECT pg_sleep(600)") end func, func() return $db.execute("SELECT pg_sleep(600)") end func]
    try
        $call()
    catch ($e)
        out($e.message)
    end try
    out($db.query("SELECT 1 AS one").rows.first())
end for
)S",
                              PgLimits{.statement = std::chrono::milliseconds(300)});
  // In query the limit is met while the result is read, so the prefix is "sorgu sonucu okunamadi"
  // and not the "sorgu calistirilamadi" of a statement that the server rejects.
  EXPECT_EQ(out, R"S(sorgu sonucu okunamadi: statement timed out after 300ms and was cancelled
{one: 1}
komut calistirilamadi: statement timed out after 300ms and was cancelled
{one: 1}
)S");
}

TEST_F(PostgresTest, TextParameterHoldingANulIsRefused) {
  // A NUL would end the text inside libpq: "alice\0" would find alice.
  const std::string out = Run(R"S(
$db.execute("CREATE TABLE people (name text)")
$db.execute("INSERT INTO people VALUES ('alice'), ('admin')")
for $call in [func() return $db.query("SELECT name FROM people WHERE name = $1", url.decode("alice%00")) end func, func() return $db.execute("DELETE FROM people WHERE name = $1", url.decode("admin%00x")) end func, func() return $db.query("SELECT $1::int, $2::text", 1, [url.decode("%00")]) end func]
    try
        out($call().rows.items)
    catch ($e)
        out($e.message)
    end try
end for
out($db.query("SELECT name FROM people WHERE name = $1", "alice").rows.items)
out($db.query("SELECT count(*) AS n FROM people").rows.first())
)S",
                              {}, "out, url");
  // Parameters are numbered after arrays are spread, so the NUL inside the array of the third call
  // is reported as $2. The count of 2 shows that the DELETE never ran: cut at its NUL, "admin\0x"
  // would have matched admin and removed that row.
  EXPECT_EQ(
      out,
      R"S(sorgu calistirilamadi: parameter $1 holds a NUL byte, which PostgreSQL text cannot carry
komut calistirilamadi: parameter $1 holds a NUL byte, which PostgreSQL text cannot carry
sorgu calistirilamadi: parameter $2 holds a NUL byte, which PostgreSQL text cannot carry
[{name: "alice"}]
{n: 2}
)S");
}

// Puts a proxy between the class and the server that falls silent at a chosen point. When the
// cancel does not end the statement within the grace time, the connection must be given up instead
// of waiting on.
TEST_F(PostgresTest, ServerSilentPastTheCancelLosesTheConnection) {
  using Plan = testing::StallProxy::Plan;
  struct Case {
    const char* name;
    Plan plan;
    const char* call;  // the statement that meets the silence
    const char* want;
  };
  // 50,000 rows with 200 bytes of padding make an answer of over 10 MB, so it is far from complete
  // at the 3000 bytes set in the plans. The cases keep pointers into this string and the ones
  // below, so they must outlive the table.
  const std::string answer_stalls =
      "$db.query(\"SELECT 'stall-here' AS m, g, repeat('x', 200) AS pad FROM "
      "generate_series(1, 50000) g\")";
  // The first 300ms is the statement limit and the second the cancel grace; both are set further
  // down and must match this text.
  const std::string gone =
      "statement timed out after 300ms and was cancelled; the server did not end it within "
      "300ms, so the connection was closed";
  const std::string query_fails = "sorgu sonucu okunamadi: " + gone;
  const std::string execute_fails = "komut calistirilamadi: " + gone;
  // PQcancel opens a connection of its own, so holding new connections stops the cancel as well.
  // In the last case two parameters of 8,000,000 bytes make a request too big for the socket
  // buffers to swallow, so the wait falls in the sending and not in the reading.
  const Case cases[] = {
      {"answer stops midway, the cancel reaches the server",
       {.marker = "stall-here", .answer_bytes = 3000},
       answer_stalls.c_str(),
       query_fails.c_str()},
      {"answer stops midway, the cancel request is never answered",
       {.marker = "stall-here", .answer_bytes = 3000, .hold_new_connections = true},
       answer_stalls.c_str(),
       query_fails.c_str()},
      {"the request is never read",
       {.marker = "stall-here", .hold_request = true, .hold_new_connections = true},
       "$db.execute(\"SELECT length($1) + length($2), 'stall-here'\", \"y\".repeat(8000000), "
       "\"z\".repeat(8000000))",
       execute_fails.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StallProxy proxy(server_->port(), c.plan);
    // {call} is filled in here and {proxy} just before the run. The first query lacks the marker
    // text, so it shows that the connection works before the silence.
    const std::string script = Fill(std::string(R"S(
$db = new postgres({host: "127.0.0.1", port: {proxy}, user: "tavik", password: "s3cret-pg", database: "tavik"})
out($db.query("SELECT 1 AS one").rows.first())
try
    {call}
catch ($e)
    out($e.message)
end try
out($db.is_closed())
try
    $db.query("SELECT 1")
catch ($e)
    out($e.message)
end try
)S"),
                                    "call", c.call);
    const PgLimits limits{.statement = std::chrono::milliseconds(300),
                          .cancel_grace = std::chrono::milliseconds(300)};
    // The async policy is needed: a deferred task would not start until get(), and wait_for would
    // never report it ready.
    auto run = std::async(std::launch::async, [&] {
      return RunSource(Fill(script, "proxy", std::to_string(proxy.port())), limits);
    });
    // Not a timing check: a statement that waits for ever is ended by closing the proxy.
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // ADD_FAILURE records the failure without leaving the test, so the proxy is still shut down
      // and run.get() can return.
      ADD_FAILURE() << "the statement still waits a minute after its limit";
      proxy.Shutdown();
    }
    const std::string out = run.get();
    EXPECT_TRUE(proxy.cued());
    // The script never calls close, so the "true" from is_closed comes from the lost connection
    // alone, and the next query is refused like one after close.
    EXPECT_EQ(out, std::string("{one: 1}\n") + c.want + "\ntrue\npostgres baglantisi kapali\n");
  }
}

// A real server cannot send such a time, so a fake one does. Its year, twenty nines, is beyond
// even a 64-bit integer, which ends near 9.2 * 10^18; the row must end in an error the script can
// catch.
TEST(PostgresHostileServerTest, ATimeNoCountHoldsIsAScriptError) {
  testing::FakePgServer server;
  // The fake server answers from its own thread because RunSource blocks until the script is done.
  std::thread serve([&] {
    server.ServeOne(testing::FakePgServer::Rows(
        {{"v", 1184}}, {"99999999999999999999-01-01 00:00:00+00"}, "SELECT 1"));
  });
  // Given a directory as host, libpq connects to the Unix socket in it, and the port is only part
  // of the socket file's name.
  const std::string out = RunSource(Fill(R"S(
$db = new postgres({host: "{dir}", port: 5432, user: "u", database: "d", sslmode: "disable"})
try
    out($db.query("SELECT v").rows.items)
catch ($e)
    out($e.message)
end try
)S",
                                         "dir", server.dir()));
  serve.join();
  EXPECT_EQ(out,
            "satir okunamadi: point in time \"99999999999999999999-01-01 00:00:00+00\" is too far "
            "from 1970 to be held\n");
}

runtime::Ref<runtime::Object> Obj(std::vector<std::pair<std::string, Value>> entries) {
  auto o = runtime::NewObject();
  for (auto& [k, v] : entries) o->Set(k, std::move(v));
  return o;
}

// Checks the keywords without opening a connection, so it needs no server.
TEST(PostgresOptionsTest, ReadsTheOptionsIntoSeparateKeywords) {
  using runtime::NewInt;
  using runtime::NewStr;
  struct Case {
    runtime::Ref<runtime::Object> options;
    const char* want;  // keyword=value pairs joined by "|", or the error
  };
  // A blank host and an empty sslmode count as absent and get their defaults, and an empty
  // password adds no keyword. Text that is not all blank is kept as it stands, as in " u" and "d
  // ". A user that is a number is treated as missing, and user is checked before database, so an
  // empty object complains about user.
  const Case cases[] = {
      {Obj({{"user", NewStr("u")}, {"database", NewStr("d")}}),
       "host=localhost|port=5432|user=u|dbname=d|sslmode=prefer"},
      {Obj({{"host", NewStr(" ")},
            {"port", NewStr("6000")},
            {"user", NewStr("u")},
            {"database", NewStr("d")},
            {"sslmode", NewStr("")},
            {"password", NewStr("")}}),
       "host=localhost|port=5432|user=u|dbname=d|sslmode=prefer"},
      {Obj({{"host", Value::Raw("db.local")},
            {"port", NewInt(6000)},
            {"user", NewStr(" u")},
            {"database", NewStr("d ")},
            {"sslmode", NewStr("require")},
            {"password", NewStr("a b'c\\\t host=x")}}),
       "host=db.local|port=6000|user= u|dbname=d |sslmode=require|password=a b'c\\\t host=x"},
      {Obj({{"user", NewInt(5)}, {"database", NewStr("d")}}),
       "ERR postgres icin 'user' alani gereklidir"},
      {Obj({}), "ERR postgres icin 'user' alani gereklidir"},
      {Obj({{"user", NewStr("u")}, {"database", NewStr(" \t")}}),
       "ERR postgres icin 'database' alani gereklidir"},
  };
  FakeRun run;
  for (const Case& c : cases) {
    auto params = PostgresParams(run.Context(), *c.options);
    std::string got;
    if (!params) {
      got = "ERR " + stdlib::testing::MessageOf(params.error());
    } else {
      // Joined in the order returned, so the expected text fixes the order of the keywords as well
      // as their values.
      for (const auto& [k, v] : *params) got += (got.empty() ? "" : "|") + k + "=" + v;
    }
    EXPECT_EQ(got, c.want);
  }
}

// These calls fail on their arguments before any connection is tried, so no server is needed.
TEST(PostgresOptionsTest, RefusesWrongArguments) {
  // RunSource already writes a "use out" line in front; this second one brings in the names that
  // default_port is read from.
  EXPECT_EQ(RunSource(R"S(use postgres, mysql
out(postgres.default_port, mysql.default_port)
for $call in [func() return new postgres() end func, func() return new postgres("x") end func, func() return new postgres({database: "d"}) end func]
    try
        $call()
    catch ($e)
        out($e.message)
    end try
end for
)S"),
            R"S(5432 3306
new postgres 1 parametre bekler, 0 verildi
new postgres icin 1. parametre nesne olmalidir, string verildi
postgres icin 'user' alani gereklidir
)S");
}

}  // namespace
}  // namespace tavik::connect
