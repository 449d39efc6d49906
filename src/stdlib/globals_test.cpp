/*
 * Checks globals by running scripts and comparing what they print, plus a table of stored texts
 * for GlobalDecode. The scripts of the first test run in order against one process store, so the
 * second reads what the first left. The last test sets a value from a forked child through a real
 * Redis server, then reads it in the parent.
 */
#include "stdlib/globals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "redisclient/client.h"
#include "redisclient/test_server.h"
#include "stdlib/services_testing.h"

namespace tavik::stdlib {
namespace {

using testing::RunApp;

TEST(GlobalsTest, ProcessStoreAcrossRuns) {
  auto registry = testing::AppRegistry();
  EXPECT_EQ(RunApp(*registry, R"(package t
use out, app
dynamic class P
    $x = 1
end class
$g = app.globals
out($g.set("n", 5) == $g, $g.set("o", {b: [1, {c: 2}], a: "x"}) == $g)
$g.set("p", new P())
$g.provider = {not: "redis"}
$g.set("ba", {b: 1, a: 2})
$r = app.request.globals
out($r.set("only", {b: 1, a: 2}) == $r, $r.get("only"), $r.has("only"))
try
    $g.set("f", func() return 1 end func)
catch ($e)
    out($e.message)
end try
try
    $g.del()
catch ($e)
    out($e.message)
end try
)"),
            "true true\n"
            "true null false\n"  // the first run serves no request: nothing is kept
            "globals: deger saklanamadi: json.encode func tipini yazamaz\n"
            "globals.delete 1 parametre bekler, 0 verildi\n");
  // Each get decodes the text anew, so changing `$o` leaves the stored one alone, while `$v` is
  // held live and its later `c` shows in `$r.get("v")`. Unlike the first run, this one serves a
  // request, so request values last.
  EXPECT_EQ(RunApp(*registry, R"(package t
use out, app
$g = app.globals
$n = $g.get("n")
$o = $g.get("o")
$o.a = "changed"
out($n, $o, $g.get("o"), $g.get("p"), $g.get("ba"), $g.has("n"))
out($g.get("none"), $g.get("none", 7), $g.has("none"), $g.del("n") == $g, $g.has("n"))
$r = app.request.globals
$v = {b: 1, a: 2}
$r.set("v", $v)
$v.c = 3
out($r.get("v"), $r.has("v"), $r.get("w", "yok"), $r.delete("v") == $r, $r.has("v"))
)",
                   true),
            "5 {a: \"changed\", b: [1, {c: 2}]} {a: \"x\", b: [1, {c: 2}]} {x: 1} {a: 2, b: 1} "
            "true\n"
            "null 7 false true false\n"
            "{b: 1, a: 2, c: 3} true yok true false\n");
}

TEST(GlobalsTest, DecodeKeepsNumbersAndFallsBackToText) {
  struct Case {
    std::string text, display;
  };
  // A number takes the narrowest integer kind, so 5 is an int8; "1 2" yields its first value only;
  // "abc" is not JSON and stays text; the keys b and a come back sorted.
  const Case cases[] = {
      {"5", "5:int8"},           {"1 2", "1:int8"},
      {"abc", "abc:string"},     {"", ":string"},
      {"[1] x", "[1]:array"},
      {"{\"b\":1,\"a\":[true]}", "{a: [true], b: 1}:object"},
  };
  for (const Case& c : cases) {
    runtime::Value v = GlobalDecode(c.text);
    EXPECT_EQ(v.Display() + ":" + v.Type().String(), c.display) << c.text;
  }
}

TEST(GlobalsTest, RedisProviderIsSharedBetweenProcesses) {
  auto server = redisclient::testing::RedisTestServer::Start();
  if (!server) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh)";
  const std::string use = "package t\nuse out, app\napp.globals.provider = new redis({host: "
                          "\"127.0.0.1\", port: " +
                          std::to_string(server->port()) + "})\n";
  auto registry = testing::AppRegistry();
  // Another process stores; this one reads (its own process store knows nothing of it).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The script prints nothing when it succeeds, so any output is a failure. `_exit` leaves without
  // running destructors or exit handlers, so the child does not tear down the server object the
  // parent still uses.
  if (child == 0) {
    const std::string out = RunApp(*registry, use + "app.globals.set(\"shared\", {n: 1})\n");
    ::_exit(out.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  redisclient::Options o;
  o.host = "127.0.0.1";
  o.port = server->port();
  auto direct = *redisclient::Client::Dial(o);
  // These texts go in without GlobalEncode, as another program might write them, and are read back
  // as the string abc and the number 1.
  ASSERT_TRUE(direct->Do({"SET", "tavik:global:plain", "abc"}));
  ASSERT_TRUE(direct->Do({"SET", "tavik:global:two", "1 2"}));
  EXPECT_EQ(RunApp(*registry, use + R"(out(app.globals.get("shared"), app.globals.get("plain"), app.globals.get("two"))
out(app.globals.has("shared"), app.globals.delete("shared").has("shared"))
app.globals.provider = new redis({host: "127.0.0.1", port: 1})
try
    app.globals.get("x")
catch ($e)
    out($e.message)
end try
)"),
            "{n: 1} abc 1\n"
            "true false\n"
            "redis baglantisi kurulamadi (127.0.0.1:1): dial tcp 127.0.0.1:1: connect: "
            "Connection refused\n");
  // Asks the server itself, so the delete is shown to reach Redis under the prefixed key.
  EXPECT_EQ((*direct->Do({"GET", "tavik:global:shared"})).kind, redisclient::Kind::kNil);
}

}  // namespace
}  // namespace tavik::stdlib
