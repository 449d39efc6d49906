/*
 * Runs whole scripts through RunApp and compares what they print, first in one run, then in many
 * threads over one registry, and against a real Redis server. The memory store and the table of
 * running computations belong to the process and outlive a test, so the tests keep apart by using
 * different keys. State that would leak in other ways, such as the tick counter, the wait limit
 * and the services, is set or cleared by the tests that depend on it.
 */
#include "stdlib/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "redisclient/client.h"
#include "redisclient/test_server.h"
#include "runtime/func.h"
#include "runtime/heap.h"
#include "stdlib/services.h"
#include "stdlib/services_testing.h"

namespace tavik::stdlib {
namespace {

using testing::RunApp;

TEST(CacheTest, MemoryStoreInOneRun) {
  auto registry = testing::AppRegistry();
  testing::Ticks() = 0;
  // The first call prints the computed value; the second prints the copy decoded from JSON, with
  // sorted keys, and the tick of 2 shows that its function never ran. For the same reason the
  // instance comes back as a plain `{x: 1}`. A key that asks for itself fails at once instead of
  // waiting, and a failed computation stores nothing, so `m:f` can be computed afterwards.
  EXPECT_EQ(RunApp(*registry, R"(package t
use out, cache
dynamic class P
    $x = 1
end class
out(cache.remember("m:obj", 60, func() return {b: 1, a: [tick()]} end func))
out(cache.remember("m:obj", 60, func() return "again" end func), tick())
out(cache.has("m:obj"), cache.has("m:none"), cache.forget("m:obj"), cache.has("m:obj"), cache.forget("m:none"))
out(cache.remember("m:inst", 60, func() return new P() end func), cache.remember("m:inst", 60, func() return 0 end func))
try
    cache.remember("m:c", 60, func() return cache.remember("m:c", 60, func() return 1 end func) end func)
catch ($e)
    out($e.message)
end try
try
    cache.remember("m:f", 60, func() return [1][3] end func)
catch ($e)
    out($e.message, cache.has("m:f"))
end try
out(cache.remember("m:f", 60, func() return "second try" end func))
$bad = [
    func() return cache.remember("m:z", 0, func() return 1 end func) end func,
    func() return cache.remember("m:z", 1, 5) end func,
    func() return cache.remember("m:z", "1", func() return 1 end func) end func,
    func() return cache.remember("m:z", 60, func() return func() return 1 end func end func) end func,
    func() return cache.forget() end func,
]
for $f in $bad
    try
        $f()
    catch ($e)
        out($e.message)
    end try
end for
try
    cache.redis = null
catch ($e)
    out($e.message)
end try
try
    cache.redis = new P()
catch ($e)
    out($e.message)
end try
)"),
            "{b: 1, a: [1]}\n"
            "{a: [1], b: 1} 2\n"
            "true false null false null\n"
            "P{x: 1} {x: 1}\n"
            "cache.remember: \"m:c\" hesaplanirken yine \"m:c\" isteniyor (dongusel hesaplama)\n"
            "dizi indeksi sinir disi: 3 (uzunluk 1) false\n"
            "second try\n"
            "cache.remember: sure en az 1 saniye olmalidir, 0 verildi\n"
            "cache.remember ucuncu arguman olarak bir fonksiyon bekler, int8 verildi\n"
            "cache.remember icin 2. parametre tamsayi olmalidir, string verildi\n"
            "globals: deger saklanamadi: json.encode func tipini yazamaz\n"
            "cache.forget 1 parametre bekler, 0 verildi\n"
            "cache.redis bir redis nesnesi bekler, null? verildi\n"
            "cache.redis bir redis nesnesi bekler, instance verildi\n");
}

TEST(CacheTest, ItemsLiveForTheirSeconds) {
  auto registry = testing::AppRegistry();
  // A hit does not renew the expiry, so the 1100 ms nap outlasts the one second counted from the
  // first write.
  EXPECT_EQ(RunApp(*registry, R"(package t
use out, cache
out(cache.remember("life:1", 1, func() return "first" end func))
out(cache.remember("life:1", 1, func() return "second" end func), cache.has("life:1"))
nap(1100)
out(cache.has("life:1"), cache.remember("life:1", 1, func() return "third" end func))
)"),
            "first\nfirst true\nfalse third\n");
}

// Ten requests ask for one missing key at once: one computes while the nine wait for it, and all
// ten get the computed value itself (its key order, its instance), frozen since they share it.
// A later hit gets the stored copy.
TEST(CacheTest, WaitersGetTheComputedValueItself) {
  auto registry = testing::AppRegistry();
  {
    runtime::HeapScope no_run(nullptr);
    registry->RegisterGlobal(
        "await_waiters",
        runtime::Value(
            runtime::NewNative("await_waiters", [](const runtime::Context&, runtime::Args args) {
              // A waiter is counted when it joins, before it blocks. Holding the computation open
              // until nine are counted means that no request can come late and get the stored copy
              // instead.
              while (CacheWaiters(args[0].text()) < static_cast<size_t>(args[1].int_value())) {
                std::this_thread::yield();
              }
              return base::Result<runtime::Value>(runtime::Value::Null());
            })));
  }
  testing::Ticks() = 0;
  const std::string script = R"(package t
use out, cache
dynamic class Point
    $x = 1
end class
$v = cache.remember("ten", 60, func()
    await_waiters("ten", 9)
    return {id: tick(), b: [1], a: new Point()}
end func)
try
    $v.b.add(2)
catch ($e)
    out($e.message.split(":")[0])
end try
out($v, $v.a.x)
)";
  // The computing run and the nine waiters print the same text. A decoded copy would show sorted
  // keys and no `Point`.
  const std::string shared = "paylasilan deger degistirilemez\n{id: 1, b: [1], a: Point{x: 1}} 1\n";
  std::vector<std::string> outputs(10);
  {
    // The threads join when this block ends, so the outputs are complete before they are read.
    std::vector<std::jthread> requests;
    for (auto& out : outputs) {
      requests.emplace_back([&] { out = RunApp(*registry, script, true); });
    }
  }
  for (const std::string& out : outputs) EXPECT_EQ(out, shared);
  EXPECT_EQ(testing::Ticks().load(), 1);
  EXPECT_EQ(CacheWaiters("ten"), 0u);
  // This run hits the store, so `await_waiters`, which would never see nine waiters now, is not
  // called. Its decoded copy is its own, hence `add` works.
  EXPECT_EQ(RunApp(*registry, script), "{a: {x: 1}, b: [1, 2], id: 1} 1\n");

  // Alone, the computing caller keeps a value it may change.
  EXPECT_EQ(RunApp(*registry, R"(package t
use out, cache
$v = cache.remember("alone", 60, func() return {b: [1], a: 2} end func)
$v.b.add(2)
out($v)
)"),
            "{b: [1, 2], a: 2}\n");
}

TEST(CacheTest, AWaitAcrossRequestsHasALimit) {
  auto registry = testing::AppRegistry();
  SetSharedWaitLimit(std::chrono::milliseconds(100));
  const std::string script =
      "package t\nuse out, cache\nout(cache.remember(\"slow\", 60, func()\n"
      "    nap(600)\n    return 1\nend func))\n";
  std::string first;
  std::jthread computing([&] { first = RunApp(*registry, script, true); });
  // Gives the first request time to become the computing one. It needs 600 ms, so the second,
  // starting near 100 ms, gives up near 200 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The limit is printed in whole seconds: 100 / 1000 gives 0.
  EXPECT_EQ(RunApp(*registry, script, true),
            "error: cache.remember: \"slow\" hesabi 0 saniye icinde bitmedi (baska bir istekle "
            "dongusel hesaplama olabilir)\n");
  computing.join();
  EXPECT_EQ(first, "1\n");
  // The limit is process-wide, so the short one must not stay for later tests.
  SetSharedWaitLimit(std::chrono::minutes(2));
}

TEST(CacheTest, RedisStore) {
  auto server = redisclient::testing::RedisTestServer::Start();
  if (!server) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh)";
  const std::string port = std::to_string(server->port());
  redisclient::Options o;
  o.host = "127.0.0.1";
  o.port = server->port();
  auto direct = *redisclient::Client::Dial(o);
  // An empty reply counts as a miss, and JSON text is never empty, so `r:empty` has to be computed
  // and overwritten.
  ASSERT_TRUE(direct->Do({"SET", "tavik:cache:r:empty", ""}));
  auto registry = testing::AppRegistry();
  // The refused assignment of 5 leaves the earlier Redis store in use, as the next `has` shows.
  // With port 1 the commands fail: the read counts as a miss and the failed write is ignored, so
  // the script still gets its value but nothing is kept.
  EXPECT_EQ(RunApp(*registry,
                   "package t\nuse out, cache\ncache.redis = new redis({host: "
                   "\"127.0.0.1\", port: " +
                       port + R"(})
out(cache.remember("r:k", 30, func() return {b: [1]} end func))
out(cache.remember("r:k", 30, func() return "not again" end func), cache.has("r:k"))
out(cache.remember("r:empty", 30, func() return "computed" end func))
try
    cache.redis = 5
catch ($e)
    out($e.message)
end try
out(cache.has("r:k"), cache.forget("r:k"), cache.has("r:k"))
cache.redis = new redis({host: "127.0.0.1", port: 1})
out(cache.remember("r:down", 30, func() return "still works" end func), cache.has("r:down"))
)"),
            "{b: [1]}\n"
            "{b: [1]} true\n"
            "computed\n"
            "cache.redis bir redis nesnesi bekler, int8 verildi\n"
            "true null false\n"
            "still works false\n");
  EXPECT_EQ((*direct->Do({"GET", "tavik:cache:r:empty"})).str, "\"computed\"");
  // TTL answers -1 for a key without expiry and -2 for a missing one, so both fail here.
  const int64_t ttl = (*direct->Do({"TTL", "tavik:cache:r:empty"})).integer;
  EXPECT_TRUE(ttl > 0 && ttl <= 30) << ttl;
  // The memory store was never used for these keys.
  EXPECT_EQ(RunApp(*registry, "package t\nuse out, cache\nout(cache.has(\"r:empty\"))\n"),
            "false\n");
}

// Sixteen requests at once on shared services, one cache key and globals: every request sees
// the same answers and none can change what another one reads (run under ThreadSanitizer).
TEST(CacheTest, SixteenRequestsShareSafely) {
  CloseServices();
  auto registry = testing::AppRegistry();
  // A request may hold `$c` frozen, as one of several sharing it, or as its own copy. The catch
  // branch builds the same list that `add` would, so the output does not depend on that role. The
  // services value is frozen in each case, and a change to `$g` does not reach the stored global.
  const std::string script = R"(package t
use out, app, cache
$cfg = app.services.once("sixteen", func() return {list: [1, 2, 3], nested: {k: "v"}} end func)
$c = cache.remember("sixteen", 60, func()
    nap(5)
    return {n: [1, 2], s: "x"}
end func)
try
    $c.n.add(3)
catch ($e)
    $c = {n: [1, 2, 3]}
end try
$mine = app.services.get("sixteen")
try
    $mine.list.add(4)
catch ($e)
    $mine = "frozen"
end try
app.globals.set("sixteen", {seen: $cfg.list.length})
$g = app.globals.get("sixteen")
$g.seen = 0
out($cfg.list.length, $cfg.nested.k, $c.n, $mine, app.globals.get("sixteen").seen)
)";
  std::vector<std::string> outputs(16 * 8);
  {
    std::vector<std::jthread> requests;
    for (size_t t = 0; t < 16; ++t) {
      requests.emplace_back([&, t] {
        // Thread 3 fills slots 3, 19, up to 115: eight runs each and no slot shared, so the
        // outputs need no lock.
        for (size_t i = t; i < outputs.size(); i += 16)
          outputs[i] = RunApp(*registry, script, true);
      });
    }
  }
  for (const std::string& out : outputs) EXPECT_EQ(out, "3 v [1, 2, 3] frozen 3\n");
  CloseServices();
}

// A class instance kept in the services is shared by every request: the run that built it and
// then many runs at once call its methods (run under ThreadSanitizer).
TEST(CacheTest, SharedInstanceMethodsFromManyRuns) {
  CloseServices();
  auto registry = testing::AppRegistry();
  // Only the constructor writes `name`; the methods just read it, so they work on an instance that
  // other runs use too. The hundred calls make the runs overlap.
  const std::string script = R"(package t
use out, app
dynamic class Greeter
    $name as string
    func __construct($name)
        self.name = $name
    end func
    func hello($who)
        return self.name + " " + $who
    end func
    func bye()
        return "bye " + self.name
    end func
end class
$g = app.services.once("greeter", func() return new Greeter("hi") end func)
$i = 0
while $i < 100
    $g.hello("x")
    $i = $i + 1
end while
out($g.hello("a"), $g.bye(), $g.hello("b"))
)";
  // The run that builds the instance calls its methods too.
  EXPECT_EQ(RunApp(*registry, script, true), "hi a bye hi hi b\n");
  // Built again while the others wait, by a run that goes on calling it as they do.
  CloseServices();
  // Sized before the threads start, so the vector never moves its strings while they write.
  std::vector<std::string> outputs(16 * 8);
  {
    std::vector<std::jthread> requests;
    for (size_t t = 0; t < 16; ++t) {
      requests.emplace_back([&, t] {
        for (size_t i = t; i < outputs.size(); i += 16)
          outputs[i] = RunApp(*registry, script, true);
      });
    }
  }
  for (const std::string& out : outputs) EXPECT_EQ(out, "hi a bye hi hi b\n");
  CloseServices();
}

}  // namespace
}  // namespace tavik::stdlib
