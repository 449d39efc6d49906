// The mysql class against a real MariaDB server started for this test binary.

#include "connect/mysql.h"

#include <gtest/gtest.h>

#include <thread>

#include "connect/fake_mysql_testing.h"
#include "connect/script_testing.h"
#include "connect/server_suite.h"
#include "connect/test_servers.h"
#include "runtime/array.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/testing.h"

namespace tavik::connect {
namespace {

using testing::Fill;
using testing::MariaServer;
using testing::RunSource;

// Tests reach the server either through a script, whose printed output is compared as a whole, or
// through NewMySQL when the C++ side has to hold the object between calls. The tables t and c0, c1
// and so on are not dropped here, so a new test should pick other names.
class MySQLTest : public testing::ServerSuite<MariaServer> {
 protected:
  // A script that opens $db on the test server first.
  static std::string Run(const std::string& body, const MySQLLimits& limits = {},
                         std::string_view modules = "out") {
    // {port} is filled in after the body is appended, so a body may use the placeholder as well.
    const std::string open =
        "$db = new mysql({host: \"127.0.0.1\", port: {port}, user: \"tavik\", "
        "password: \"s3cret-my\", database: \"tavik\"})\n";
    return RunSource(Fill(open + body, "port", Port()), {}, limits, modules);
  }
};

TEST_F(MySQLTest, TextParameterHoldingANulIsSentWhole) {
  // Parameters travel with their lengths: "alice\0" is not alice, and a NUL comes back intact.
  const std::string out = Run(R"S(
$db.execute("CREATE TABLE people (name VARBINARY(20))")
$db.execute("INSERT INTO people VALUES ('alice'), (?)", url.decode("a%00b"))
out($db.query("SELECT name FROM people WHERE name = ?", url.decode("alice%00")).rows.length)
out($db.execute("DELETE FROM people WHERE name = ?", url.decode("alice%00x")))
$back = $db.query("SELECT name, LENGTH(name) AS n FROM people WHERE name = ?", url.decode("a%00b")).rows.first()
out($back.n, url.encode($back.name))
$db.execute("DROP TABLE people")
)S",
                              {}, "out, url");
  // The first 0 shows that "alice" followed by a NUL matches no row, and the second that "alice",
  // NUL, "x" deletes none; cut at the NUL, both would hit alice. The 3 is the server's own count
  // of the bytes a, NUL and b, so the value was stored whole and not just printed that way.
  EXPECT_EQ(out, "0\n0\n3 a%00b\n");
}

// Each case gets a table of one column and one row, written through the server helper and read
// back through the class, so a mismatch points at the reading side.
TEST_F(MySQLTest, ConvertsEachColumnTypeToItsScriptValue) {
  struct Case {
    const char* type;
    const char* literal;
    std::string want;  // the value and its type, as out() writes them
  };
  // Several cases sit at a border: 4000000000 is past int32 and comes as int64, while the largest
  // BIGINT UNSIGNED is past int64 and comes as a string. FLOAT 0.1 shows the digits of the 4-byte
  // value widened to a double, DECIMAL stays text and so keeps its last zeros, and DATETIME(6)
  // loses its fraction.
  const Case cases[] = {
      {"INT", "NULL", "null:null?"},
      {"TINYINT", "-5", "-5:int8"},
      {"BOOL", "true", "1:int8"},
      {"SMALLINT", "300", "300:int16"},
      {"MEDIUMINT", "-70000", "-70000:int32"},
      {"INT UNSIGNED", "4000000000", "4000000000:int64"},
      {"BIGINT", "5000000000", "5000000000:int64"},
      {"BIGINT UNSIGNED", "18446744073709551615", "18446744073709551615:string"},
      {"FLOAT", "0.1", "0.10000000149011612:float64"},
      {"DOUBLE", "2.25", "2.25:float64"},
      {"DECIMAL(10,3)", "12.5", "12.500:string"},
      {"VARCHAR(10)", "'héllo'", "héllo:string"},
      {"TEXT", "REPEAT('ab', 300)",
       [] {
         std::string s;
         // Gives 600 characters, past the 64 bytes a column buffer starts with, so this case goes
         // through the truncated fetch and the second one.
         for (int i = 0; i < 300; ++i) s += "ab";
         return s + ":string";
       }()},
      {"BLOB", "X'41420A'", "AB\n:string"},
      {"DATETIME", "'2024-01-02 03:04:05'", "2024-01-02T03:04:05Z:string"},
      {"DATETIME(6)", "'2024-01-02 03:04:05.678'", "2024-01-02T03:04:05Z:string"},
      {"DATE", "'2024-01-02'", "2024-01-02T00:00:00Z:string"},
      {"TIME", "'03:04:05'", "03:04:05:string"},
      {"YEAR", "2024", "2024:int16"},
      {"JSON", "'{\"b\": 1, \"a\": 2}'", "{\"b\": 1, \"a\": 2}:string"},
      {"BIT(8)", "b'01000001'", "A:string"},
      {"ENUM('a', 'b')", "'b'", "b:string"},
  };
  stdlib::testing::FakeRun run;
  const auto ctx = run.Context();
  auto options = runtime::NewObject();
  options->Set("host", runtime::NewStr("127.0.0.1"));
  options->Set("port", runtime::NewInt(server_->port()));
  options->Set("user", runtime::NewStr("tavik"));
  options->Set("password", runtime::NewStr("s3cret-my"));
  options->Set("database", runtime::NewStr("tavik"));
  std::vector<runtime::Value> args{runtime::Value(options)};
  auto db = NewMySQL(ctx, args);
  ASSERT_TRUE(db) << stdlib::testing::MessageOf(db.error());
  const auto& methods = db->AsInstance()->Methods;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string table = "tavik.c" + std::to_string(i);
    ASSERT_EQ(server_->Exec("CREATE TABLE " + table + " (v " + cases[i].type + ")"), "");
    ASSERT_EQ(server_->Exec("INSERT INTO " + table + " VALUES (" + cases[i].literal + ")"), "");
    std::vector<runtime::Value> q{runtime::NewStr("SELECT v FROM " + table)};
    auto r = methods.at("query").AsNative()->Fn(ctx, q);
    ASSERT_TRUE(r) << cases[i].type << ": " << stdlib::testing::MessageOf(r.error());
    // The rows field is itself an instance that keeps the row objects in items; here it holds one
    // row with the one column v.
    const runtime::Value rows = *r->AsInstance()->Fields->Get("rows");
    const runtime::Value v =
        *rows.AsInstance()->Fields->Get("items")->AsArray()->Items[0].AsObject()->Get("v");
    EXPECT_EQ(stdlib::testing::Show(v), cases[i].want) << cases[i].type;
  }
  // `methods` refers into the instance, so its last use has to come before the clear below.
  EXPECT_TRUE(methods.at("close").AsNative()->Fn(ctx, {}));
  // Outside a run nothing breaks the object's cycle through its bound methods.
  db->AsInstance()->Methods.clear();
}

// One script takes a connection from its first use to after its close. The steps build on each
// other: the ids, counts and rows printed later depend on the inserts and the update before them,
// so a changed step shifts the lines that follow.
TEST_F(MySQLTest, RunsPreparedStatementsAndReportsCounts) {
  // The first inserted text would end the statement and drop the table if it were pasted into the
  // SQL; bound as a parameter it is plain data, and the later steps find the table still there.
  // The list of failing calls covers two statements in one text, a surplus parameter and a missing
  // statement.
  const std::string out = Run(R"S(
out($db.rows.length, $db.last_insert_id)
out($db.execute("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, n VARCHAR(40))"))
out($db.execute("INSERT INTO t (n) VALUES (?)", "x'); DROP TABLE t; --"), $db.last_insert_id)
out($db.execute("INSERT INTO t (n) VALUES (?), (?), (?)", ["b", "c"], raw("d")), $db.last_insert_id)
out($db.execute("UPDATE t SET n = CONCAT(n, ?) WHERE id > ?", "!", 1), $db.last_insert_id)
out($db.query("SELECT ? + ? + ? + ? AS s", 1, [2, 3], 4).rows.first())
out($db.query("SELECT ? AS t", [[1, 2]]).rows.items)
out($db.query("SELECT ? AS a, ? AS b, ? AS c, ? AS d", 1.5, true, null, {k: 1}).rows.items)
$rows = $db.query("SELECT id, n, id AS x, n AS id FROM t ORDER BY 1").rows
out($rows.length, $rows.items)
$empty = $db.query("SELECT 1 FROM t WHERE id < 0").rows
out($empty.length, $empty.first(), $empty.to_array())
for $bad in [func() return $db.query("SELECT 1; SELECT 2") end func, func() return $db.execute("INSERT INTO t (n) VALUES ('y'); DROP TABLE t") end func, func() return $db.query("SELECT ?", 1, 2) end func, func() return $db.execute() end func]
    try
        $bad()
    catch ($e)
        out($e.message)
    end try
end for
out($db.query("SELECT count(*) AS n FROM t").rows.first(), $db.last_insert_id)
$db.close()
$db.close()
out($db.is_closed())
try
    $db.execute("SELECT 1")
catch ($e)
    out($e.message)
end try
)S");
  // The array ["b", "c"] fills two placeholders, so three rows go in and last_insert_id is the
  // first new id, 2. The update hits ids 2 to 4, hence 3, and generates no id, hence 0. The sum is
  // 1 + 2 + 3 + 4 = 10. Of [[1, 2]] only the outer array is spread, and the inner one is bound as
  // text. Where two columns are called id, the later one wins. The final count is still 4: neither
  // half of the INSERT with a second statement behind it took effect.
  EXPECT_EQ(out, R"S(0 0
0
1 1
3 2
3 0
{s: 10}
[{t: "[1, 2]"}]
[{a: 1.5, b: 1, c: null, d: "{k: 1}"}]
4 [{id: "x'); DROP TABLE t; --", n: "x'); DROP TABLE t; --", x: 1}, {id: "b!", n: "b!", x: 2}, {id: "c!", n: "c!", x: 3}, {id: "d!", n: "d!", x: 4}]
0 null []
sorgu calistirilamadi: Error 1064 (42000): You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for the right syntax to use near 'SELECT 2' at line 1
komut calistirilamadi: Error 1064 (42000): You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for the right syntax to use near 'DROP TABLE t' at line 1
sorgu calistirilamadi: the statement takes 1 parameters, 2 given
mysql.execute en az 1 parametre bekler, 0 verildi
{n: 4} 0
true
mysql baglantisi kapali
)S");
}

// The script side must not notice the lost link: the second query has to succeed on a new one. It
// repeats the text of the first, so a statement prepared on the old link would be found by its
// text if it were still cached.
TEST_F(MySQLTest, ReplacesALinkTheServerClosedWhileIdle) {
  stdlib::testing::FakeRun run;
  const auto ctx = run.Context();
  auto options = runtime::NewObject();
  options->Set("host", runtime::NewStr("127.0.0.1"));
  options->Set("port", runtime::NewInt(server_->port()));
  options->Set("user", runtime::NewStr("tavik"));
  options->Set("password", runtime::NewStr("s3cret-my"));
  options->Set("database", runtime::NewStr("tavik"));
  std::vector<runtime::Value> args{runtime::Value(options)};
  auto db = NewMySQL(ctx, args);
  ASSERT_TRUE(db) << stdlib::testing::MessageOf(db.error());
  const auto& methods = db->AsInstance()->Methods;
  auto run_sql = [&](const char* method, const char* sql) {
    std::vector<runtime::Value> a{runtime::NewStr(sql)};
    return methods.at(method).AsNative()->Fn(ctx, a);
  };
  ASSERT_TRUE(run_sql("query", "SELECT 1 AS one"));
  // Set for this session only, so other connections to the server keep their time-out and the
  // replacement link starts with the server's default. The pause of 2.5 seconds leaves a good
  // margin over the limit of one.
  ASSERT_TRUE(run_sql("execute", "SET SESSION wait_timeout = 1"));
  // The server drops the link after a second of silence.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto again = run_sql("query", "SELECT 1 AS one");
  ASSERT_TRUE(again) << stdlib::testing::MessageOf(again.error());
  // Compares the row itself, since a query that merely reports no error could still have lost its
  // result.
  EXPECT_EQ(stdlib::testing::Show(
                *again->AsInstance()->Fields->Get("rows")->AsInstance()->Fields->Get("items")),
            "[{one: 1}]:array");
  // Breaks the same cycle as in the conversion test; run_sql reaches the methods by reference and
  // must not be called after this.
  db->AsInstance()->Methods.clear();
}

TEST_F(MySQLTest, ChecksOptionsAndKeepsThePasswordOut) {
  // The doubled backslash leaves \t in the SQL text, which the server reads as a tab, as the
  // script does with its own "\t". The password also looks like a further host setting, which
  // would take effect if the options were joined into one text and parsed again.
  ASSERT_EQ(server_->Exec("CREATE USER 'odd'@'%' IDENTIFIED BY 'p\\t w host=10.255.255.1'"), "");
  ASSERT_EQ(server_->Exec("GRANT ALL ON tavik.* TO 'odd'@'%'"), "");
  // The first connection uses every option and must work. Then each entry of the list fails in its
  // own way: a wrong password, a misspelled and an unknown option, a missing user, no options at
  // all, a blank database, a bad collation and a bad tls name.
  const std::string out = RunSource(Fill(R"S(
$odd = new mysql({host: "127.0.0.1", port: {port}, user: "odd", password: "p\t w host=10.255.255.1", database: "tavik", charset: "utf8mb4", collation: "utf8mb4_bin", tls: ""})
out($odd.query("SELECT CURRENT_USER() AS u, @@port = {port} AS here, @@collation_connection AS c").rows.first())
for $options in [{host: "127.0.0.1", port: {port}, user: "odd", password: "p w host=10.255.255.1", database: "tavik"}, {user: "u", databse: "d"}, {user: "u", database: "d", colour: 1}, {database: "d"}, {}, {user: "u", database: " "}, {host: "127.0.0.1", port: {port}, user: "odd", password: "p\t w host=10.255.255.1", database: "tavik", collation: "x; DROP DATABASE tavik"}, {host: "127.0.0.1", port: {port}, user: "odd", password: "p\t w host=10.255.255.1", database: "tavik", tls: "mine"}]
    try
        new mysql($options)
    catch ($e)
        out($e.message)
    end try
end for
)S",
                                         "port", Port()));
  // $odd was never closed: the end of the run closed it.
  std::string open = "start";
  // The server may list a session for a moment after its client has gone, so this asks up to 100
  // times, 20 ms apart. The starting text differs from "0", so at least one query is made.
  for (int i = 0; i < 100 && open != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    open =
        server_->Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'odd'");
  }
  EXPECT_EQ(open, "0");
  // The refused login used the password with a plain space in place of the tab, so this is the
  // text a message repeating it would contain.
  EXPECT_EQ(out.find("p w host"), std::string::npos);
  // A name close to a known option gets a suggestion, and one that is not gets the list of valid
  // names. With no options at all the missing user is reported first, and a database of one space
  // counts as missing.
  EXPECT_EQ(out, R"S({u: "odd@%", here: 1, c: "utf8mb4_bin"}
mysql baglantisi kurulamadi: Error 1045 (28000): Access denied for user 'odd'@'127.0.0.1' (using password: YES)
new mysql: bilinmeyen ayar "databse"; "database" mi demek istediniz?
new mysql: bilinmeyen ayar "colour" (gecerli ayarlar: charset, collation, database, host, password, port, tls, user)
mysql icin 'user' alani gereklidir
mysql icin 'user' alani gereklidir
mysql icin 'database' alani gereklidir
mysql baglantisi kurulamadi: unknown collation: "x; DROP DATABASE tavik"
mysql baglantisi kurulamadi: invalid value / unknown config name: mine
)S");
}

TEST_F(MySQLTest, StatementPastItsLimitIsStoppedAndTheConnectionStaysUsable) {
  // Without the server's stop, the sleep would hold the test far past its time-out.
  const std::string out = Run(R"S(
for $call in [func() return $db.query("SELECT SLEEP(600) AS s FROM DUAL WHERE 1 = ?", 1) end func, func() return $db.execute("DO SLEEP(600)") end func]
    try
        out($call())
    catch ($e)
        out($e.message)
    end try
    out($db.query("SELECT 1 AS one").rows.first())
end for
)S",
                              MySQLLimits{.statement = std::chrono::milliseconds(300)});
  // The query's time-out shows up while its rows are read and the command's while it runs, hence
  // the two different openings. The row after each error comes over the same $db, so the stopped
  // statement left nothing behind that disturbs the next one.
  EXPECT_EQ(out, R"S(sorgu sonucu okunamadi: statement timed out after 300ms and was cancelled
{one: 1}
komut calistirilamadi: statement timed out after 300ms and was cancelled
{one: 1}
)S");
}

// What a script prints of one query through a fake server on `port`: the rows or the error.
std::string QueryThroughFake(int port) {
  // Only the query is inside the try, so a failure to connect is not caught and printed as if it
  // were the query's error.
  return RunSource(Fill(R"S(
$db = new mysql({host: "127.0.0.1", port: {port}, user: "u", database: "d"})
try
    out($db.query("SELECT v").rows.items)
catch ($e)
    out($e.message)
end try
)S",
                        "port", std::to_string(port)));
}

// Covers values a real server does not send, by letting a fake one answer the script's single
// query. Each must end as a script error with a clear message, not as a wrong date.
TEST(MySQLHostileServerTest, ValuesOutOfReachAreScriptErrors) {
  using Server = testing::FakeMySqlServer;
  struct Case {
    uint8_t type;
    std::string value;  // in the binary row format of `type`
    const char* want;
  };
  // The first case is a well-formed value and shows that the hand-made row is read properly; the
  // other two have fields out of range and must fail in FromMySQLTime.
  const Case cases[] = {
      // DATETIME: length, year (2 bytes), month, day, hour, minute, second.
      {12, std::string("\x07\xe8\x07\x01\x02\x03\x04\x05", 8), "[{v: \"2024-01-02T03:04:05Z\"}]"},
      {12, std::string("\x07\xe8\x07\x0d\x02\x03\x04\x05", 8),
       "satir okunamadi: date and time out of range: 2024-13-2 3:4:5"},
      {12, std::string("\x07\xff\xff\xff\xff\xff\xff\xff", 8),
       "satir okunamadi: date and time out of range: 4294967295-255-255 255:255:255"},
      // VAR_STRING announced as 300,000 bytes, of which three follow.

  };
  for (const Case& c : cases) {
    Server server;
    const std::vector<std::string> columns{Server::Column("v", c.type)};
    // The script is the client and runs on this thread, so the server needs one of its own. The
    // lambda captures by reference, so the join has to come before `server` and `columns` go out
    // of scope.
    std::thread serve([&] {
      // The length is given because a plain literal would end at its first zero byte.
      server.ServeOne(Server::Prepared(columns),
                      Server::Executed(columns, {std::string("\0\0", 2) + c.value}));
    });
    const std::string out = QueryThroughFake(server.port());
    serve.join();
    EXPECT_EQ(out, std::string(c.want) + "\n");
  }
}

TEST(MySQLHostileServerTest, AValueLongerThanWhatArrivedIsRefused) {
  // Found by fuzzing: the execution describes the second column otherwise than the
  // preparation did, and the client library then reports a value of 327,680 bytes in a row of
  // twelve, which it would copy from past the end of its buffer.
  const std::string prepared(
      "\x0c\x00\x00\x01\x00\x01\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x1b\x00\x00\x02\x03\x64\x65"
      "\x66"
      "\x01\x64\x01\x74\x01\x74\x01\x61\x01\x61\x0c\x2d\x00\xff\x00\x00\x00\x03\x00\x00\x00\x00\x00"
      "\x1b"
      "\x00\x00\x03\x03\x64\x65\x66\x01\x64\x01\x74\x01\x74\x01\x61\x01\x61\x0c\x2d\x00\xff\x00\x00"
      "\x00"
      "\xfd\x00\x00\x00\x00\x00\x05\x00\x00\x04\xfe\x00\x00\x02\x00",
      87);
  // As above, the explicit length keeps the zero bytes. The 126 bytes are the whole answer to the
  // execution.
  const std::string executed(
      "\x01\x00\x00\x01\x02\x1b\x00\x00\x02\x03\x64\x65\x66\x01\x64\x01\x74\x01\xf4\x01\x61\x01\x61"
      "\x0c"
      "\x2d\x00\xff\x00\x00\x00\x03\x00\x00\x00\x00\x00\x1b\x00\x00\x03\x03\x64\x65\x66\x01\x64\x01"
      "\x74"
      "\x01\x74\x01\x61\x01\x61\x0c\x2d\x00\xff\x00\x00\x0d\x00\x00\x00\x00\x00\x00\x05\x00\x00\x04"
      "\xfe"
      "\x00\x00\x02\x00\x06\x00\x00\x05\x00\x08\x3a\x2f\x2f\x00\x0c\x00\x00\x00\x00\x00\x05\x00\x00"
      "\x03"
      "\xfe\x00\x00\x05\x00\x00\x08\xfe\x00\x00\x02\x00\x02\x00\x01\x00\x00\x00\x00\x05\x00\x00\x00"
      "\x03"
      "\xfe\x00\x00\x05\x00\x00",
      126);
  testing::FakeMySqlServer server;
  std::thread serve([&] { server.ServeOne(prepared, executed); });
  const std::string out = QueryThroughFake(server.port());
  serve.join();
  // The error comes from the comparison with the received bytes in ReadRows: the answer is 126
  // bytes long, so a value of 327,680 cannot be in it. It is raised before the buffer is resized
  // and the value copied.
  EXPECT_EQ(out,
            "satir okunamadi: the server announced a value of 327680 bytes, more than it sent\n");
}

}  // namespace
}  // namespace tavik::connect
