/*
 * Tests the script's redis class against a real server that the suite starts once. Most tests call
 * methods straight from the object's method table and compare the rendered result, which has the
 * form "value:type" or "ERR message". The pool tests run whole scripts instead, because
 * connections change hands at the end of a run. The first test needs no server, as making an
 * object does not connect.
 */
#include "stdlib/redis.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "redisclient/client.h"
#include "redisclient/test_server.h"
#include "runtime/array.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/registry.h"
#include "stdlib/services.h"
#include "stdlib/services_testing.h"
#include "stdlib/testing.h"

namespace tavik::stdlib {
namespace {

using redisclient::testing::RedisTestServer;
using runtime::Value;
using testing::Show;

Value Obj(std::vector<std::pair<std::string, Value>> entries) {
  auto o = runtime::NewObject();
  for (auto& [k, v] : entries) o->Set(k, std::move(v));
  return Value(std::move(o));
}

// Takes a vector so that tests can write the arguments as a braced list, which lives until the
// call returns.
base::Result<Value> MakeRedis(const runtime::Context& ctx, std::vector<Value> args) {
  return NewRedis(ctx, args);
}

// Each test gets a new object and an emptied database on the suite's one server. Without a server
// the tests are skipped.
class RedisClassTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = RedisTestServer::Start(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh)";
    obj_ = *MakeRedis(ctx(), {Local()});
    // Keys of earlier tests would otherwise still be there. Being the object's first command, this
    // also opens its connection.
    ASSERT_EQ(Call("command", {runtime::NewStr("FLUSHALL")}), "OK:string");
  }
  runtime::Context ctx() const { return run_.Context(); }
  // Reads the port from `server_`, so it must not be called before SetUp has found a server.
  static Value Local() {
    return Obj({{"host", runtime::NewStr("127.0.0.1")},
                {"port", runtime::NewInt(server_->port())}});
  }
  std::string Call(std::string_view method, std::vector<Value> args, const Value& on = {}) {
    // An absent `on` means the fixture's own object.
    const Value& target = on.present() ? on : obj_;
    // `at` throws for an unknown name, so a misspelt method fails the test instead of adding an
    // empty entry.
    const Value& m = target.AsInstance()->Methods.at(std::string(method));
    return Show(m.AsNative()->Fn(ctx(), args));
  }
  // The TTL of `key` as the server reports it, through a client of our own.
  static int64_t ServerTTL(std::string_view key) {
    redisclient::Options o;
    o.host = "127.0.0.1";
    o.port = server_->port();
    // Dialled directly and not taken from the pool, so the check does not disturb the connection
    // under test.
    auto c = *redisclient::Client::Dial(o);
    return (*c->Do({"TTL", key})).integer;
  }

  // Objects made here join this heap, which breaks their cycles when the test ends.
  runtime::Heap heap_;
  // Members are destroyed in reverse order, so the object and the run go before this scope, and
  // the heap goes last.
  runtime::HeapScope in_heap_{&heap_};
  testing::FakeRun run_;
  Value obj_;
  static std::unique_ptr<RedisTestServer> server_;  // the suite's one server
};

std::unique_ptr<RedisTestServer> RedisClassTest::server_;

TEST(RedisObjectTest, FieldsAndOptions) {
  runtime::Heap heap;
  runtime::HeapScope in_heap(&heap);
  testing::FakeRun run;
  struct Case {
    Value options;
    std::string display;
  };
  // The second case gives the port as text, which is ignored, so the address keeps 6379 while db
  // becomes 2. The third shows that an IPv6 host is put in brackets.
  const Case cases[] = {
      {{}, "redis{host: \"localhost:6379\", db: 0}"},
      {Obj({{"port", runtime::NewStr("7000")}, {"db", runtime::NewInt(2)}}),
       "redis{host: \"localhost:6379\", db: 2}"},
      {Obj({{"host", Value::Raw("::1")}, {"port", runtime::NewInt(7000)}}),
       "redis{host: \"[::1]:7000\", db: 0}"},
  };
  for (const Case& c : cases) {
    std::vector<Value> args;
    // An absent value stands for calling `new redis` with no argument at all.
    if (c.options.present()) args.push_back(c.options);
    base::Result<Value> r = NewRedis(run.Context(), args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Display(), c.display);
    const Value& closed = r->AsInstance()->Methods.at("is_closed");
    // Still closed, which shows that making the object opened no connection.
    EXPECT_EQ(Show(closed.AsNative()->Fn(run.Context(), {})), "true:bool");
  }
  // An explicit null is an error and does not count as leaving the options out.
  EXPECT_EQ(Show(MakeRedis(run.Context(), {Value::Null()})),
            "ERR new redis icin 1. parametre nesne olmalidir, null? verildi");
  EXPECT_EQ(Show(MakeRedis(run.Context(), {Obj({}), Obj({})})),
            "ERR new redis 0-1 arasi parametre bekler, 2 verildi");
}

TEST_F(RedisClassTest, MethodsAndTheirReplies) {
  const Value k = runtime::NewStr("k");
  const Value missing = runtime::NewStr("missing");
  auto arr = runtime::NewArray({runtime::NewInt(1), runtime::NewStr("a")});
  struct Case {
    std::string method;
    std::vector<Value> args;
    std::string want;
  };
  // The rows run in order on one object and build on each other: `n` goes from 1 to 1001 by the
  // incrby of 1000, and the later delete counts 2 because `k` and `n` exist and `missing` does
  // not. Moving a row changes what the following ones expect.
  const Case cases[] = {
      {"get", {missing}, "null:null?"},
      {"set", {k, runtime::NewInt(5)}, "redis{host: \"127.0.0.1:" +
                                           std::to_string(server_->port()) + "\", db: 0}:instance"},
      {"is_closed", {}, "false:bool"},
      {"get", {k}, "5:string"},
      {"set", {k, Value(arr)}, ""},
      {"get", {k}, "[1,\"a\"]:string"},  // stored as JSON text, read back as text
      {"has", {k}, "true:bool"},
      {"has", {missing}, "false:bool"},
      {"ttl", {k}, "null:null?"},  // no expiry
      {"ttl", {missing}, "null:null?"},
      {"expire", {k, runtime::NewInt(2)}, "true:bool"},
      {"ttl", {k}, "120:int8"},  // seconds, while expire takes minutes
      {"increment", {runtime::NewStr("n")}, "1:int8"},
      {"command", {runtime::NewStr("MGET"), k, missing}, "[\"[1,\\\"a\\\"]\", null]:array"},
      {"command", {runtime::NewStr("incrby"), runtime::NewStr("n"), runtime::NewInt(1000)},
       "1001:int16"},
      {"command", {runtime::NewStr("SET"), k, runtime::NewStr("x"), runtime::NewStr("NX")},
       "null:null?"},
      {"command", {runtime::NewInt(1)},
       "ERR redis.command icin 1. parametre metin olmalidir, int8 verildi"},
      {"command", {runtime::NewStr("nosuch")},
       "ERR redis nosuch komutu reddedildi: ERR unknown command 'nosuch', with args beginning "
       "with: "},
      {"ping", {runtime::NewStr("ignored")}, "PONG:string"},  // the same connection answers
      {"delete", {k, missing, runtime::NewStr("n")}, "2:int8"},
      {"del", {}, "ERR redis.del en az 1 parametre bekler, 0 verildi"},
      {"get", {}, "ERR redis.get 1 parametre bekler, 0 verildi"},
      {"expire", {k, runtime::NewStr("1")},
       "ERR redis.expire icin 2. parametre tamsayi olmalidir, string verildi"},
      {"set", {k, k, runtime::NewStr("x")},
       "ERR redis.set icin 3. parametre nesne olmalidir, string verildi"},
      {"set", {k, k, Obj({{"lifetime", runtime::NewInt(-1)}})},
       "ERR redis.set: lifetime negatif olamaz"},
      {"set", {k, k, Obj({{"seconds", runtime::NewInt(-1)}})},
       "ERR redis.set: seconds negatif olamaz"},
      {"close", {}, "null:null?"},
      {"is_closed", {}, "true:bool"},
      {"get", {missing}, "null:null?"},  // reconnects
      {"is_closed", {}, "false:bool"},
  };
  for (const Case& c : cases) {
    std::string got = Call(c.method, c.args);
    // An empty `want` asks only that the call does not fail.
    if (c.want.empty()) {
      EXPECT_FALSE(got.starts_with("ERR")) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.method;
    }
  }
}

TEST_F(RedisClassTest, SetLifetimes) {
  struct Case {
    Value options;
    int64_t ttl;
  };
  // With both options set, `lifetime` wins: 2 minutes give 120, not 30. A lifetime of 0 gives -1,
  // the server's answer for no expiry, and one given as text is passed over for `seconds`.
  const Case cases[] = {
      {Obj({{"lifetime", runtime::NewInt(5)}}), 300},
      {Obj({{"seconds", runtime::NewInt(30)}}), 30},
      {Obj({{"lifetime", runtime::NewInt(2)}, {"seconds", runtime::NewInt(30)}}), 120},
      {Obj({{"lifetime", runtime::NewInt(0)}}), -1},
      {Obj({{"lifetime", runtime::NewStr("5")}, {"seconds", runtime::NewInt(7)}}), 7},
      {Obj({{"other", runtime::NewInt(5)}}), -1},
  };
  // All cases write the same key, so the -1 after 120 also shows that a set without expiry removes
  // the earlier one.
  for (const Case& c : cases) {
    ASSERT_FALSE(Call("set", {runtime::NewStr("life"), runtime::NewStr("v"), c.options})
                     .starts_with("ERR"));
    // Asked of the server itself, because the object's own `ttl` would turn -1 into null.
    EXPECT_EQ(ServerTTL("life"), c.ttl) << c.options.Display();
  }
}

TEST_F(RedisClassTest, ABrokenConnectionFailsOneCommandAndTheNextReconnects) {
  // Makes sure there is a working connection to break.
  ASSERT_EQ(Call("ping", {}), "PONG:string");
  {
    redisclient::Options o;
    o.host = "127.0.0.1";
    o.port = server_->port();
    auto killer = *redisclient::Client::Dial(o);
    // SKIPME spares the connection that sends the command, so its own reply still arrives; the
    // other normal clients are cut, the object's among them.
    ASSERT_TRUE(killer->Do({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}));
  }
  // The object learns of the cut only by using the connection, so this one command fails and is
  // not retried.
  const std::string failed = Call("get", {runtime::NewStr("k")});
  EXPECT_TRUE(failed.starts_with("ERR redis GET komutu basarisiz: ")) << failed;
  // The handle still has the client, but a closed one, which is what makes the next Connect
  // replace it.
  EXPECT_EQ(Call("is_closed", {}), "true:bool");
  EXPECT_EQ(Call("get", {runtime::NewStr("k")}), "null:null?");
}

TEST_F(RedisClassTest, ConnectFailuresNameTheAddressAndNeverThePassword) {
  const std::string port = std::to_string(server_->port());
  // The user does not exist on the server, so the dial succeeds and the login is what fails.
  Value wrong = *MakeRedis(ctx(), {Obj({{"host", runtime::NewStr("127.0.0.1")},
                                        {"port", runtime::NewInt(server_->port())},
                                        {"user", runtime::NewStr("nobody")},
                                        {"password", runtime::NewStr("hunter2-secret")}})});
  const std::string got = Call("connect", {}, wrong);
  EXPECT_EQ(got, "ERR redis baglantisi kurulamadi (127.0.0.1:" + port +
                     "): WRONGPASS invalid username-password pair or user is disabled.");
  // Searches for part of the password, so that a shortened form of it would be found too.
  EXPECT_EQ(got.find("hunter2"), std::string::npos);

  // Nothing is expected to listen on port 1, so the dial itself is refused.
  Value refused = *MakeRedis(ctx(), {Obj({{"host", runtime::NewStr("127.0.0.1")},
                                          {"port", runtime::NewInt(1)}})});
  EXPECT_EQ(Call("ping", {}, refused),
            "ERR redis baglantisi kurulamadi (127.0.0.1:1): dial tcp 127.0.0.1:1: connect: "
            "Connection refused");
  // Closing an object that never got a connection is no error.
  EXPECT_EQ(Call("close", {}, refused), "null:null?");
}

TEST_F(RedisClassTest, ARunHandsItsCleanConnectionToTheNextRun) {
  std::unique_ptr<Registry> registry = Default();
  const std::string open = "package t\nuse out\n$r = new redis({host: \"127.0.0.1\", port: " +
                           std::to_string(server_->port()) + "})\n";
  // Each call is a run of its own with a new object, so a connection can pass from one to the next
  // only through the pool.
  auto run = [&](std::string_view body) {
    return testing::RunApp(*registry, open + std::string(body));
  };
  // The server gives every connection its own id, so equal output from two runs means they used
  // the same connection.
  constexpr std::string_view kId = "out($r.command(\"CLIENT\", \"ID\"))\n";
  const std::string id = run(kId);
  EXPECT_EQ(run(kId), id);
  // Closing gives it back as well; the object then dials (from the pool) again.
  EXPECT_EQ(run("$r.connect()\n$r.close()\nout($r.is_closed())\n" + std::string(kId)),
            "true\n" + id);
  // A run that leaves it inside MULTI loses it: the next run gets another connection, on which
  // no command is queued.
  EXPECT_EQ(run(std::string(kId) + "out($r.command(\"MULTI\"))\n"), id + "OK\n");
  // The connection left inside MULTI was not handed on, so the id is a different one.
  EXPECT_NE(run(kId), id);
  // On a connection still inside MULTI the answer would be "QUEUED" and not null.
  EXPECT_EQ(run("out($r.command(\"GET\", \"k\"))\n"), "null\n");
}

TEST_F(RedisClassTest, ConcurrentRunsNeverMeetOnOneConnection) {
  // Each request uses an object of its own and one shared by every request (built once, whose
  // connection each request's end gives back): the two never stand on one connection at once.
  std::unique_ptr<Registry> registry = testing::AppRegistry();
  const std::string options =
      "{host: \"127.0.0.1\", port: " + std::to_string(server_->port()) + "}";
  // Prints true when the two objects are on different connections at that moment. Each run also
  // adds 1 to both counters, which are checked at the end.
  const std::string script =
      "package t\nuse out, app\n$shared = app.services.once(\"r\", func()\n"
      "    return new redis(" +
      options +
      ")\nend func)\n"
      "$mine = new redis(" +
      options +
      ")\n"
      "$shared.increment(\"shared\")\n$mine.increment(\"mine\")\n"
      "out($mine.command(\"CLIENT\", \"ID\") != $shared.command(\"CLIENT\", \"ID\"))\n";
  constexpr int kThreads = 8, kRuns = 40;
  // One slot per thread, so the threads write without a lock.
  std::vector<std::string> failures(kThreads);
  {
    // The threads are joined when this vector leaves its block, so `failures` is read after all of
    // them have finished.
    std::vector<std::jthread> requests;
    for (int t = 0; t < kThreads; ++t) {
      requests.emplace_back([&, t] {
        for (int i = 0; i < kRuns; ++i) {
          const std::string got = testing::RunApp(*registry, script, true);
          // Keeps the thread's last wrong output; an empty slot means that every run printed true.
          if (got != "true\n") failures[t] = got;
        }
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  CloseServices();
  // 8 threads with 40 runs each make 320. A lost or repeated increment would show as another
  // total.
  const std::string total = std::to_string(kThreads * kRuns);
  EXPECT_EQ(Call("get", {runtime::NewStr("shared")}), total + ":string");
  EXPECT_EQ(Call("get", {runtime::NewStr("mine")}), total + ":string");
}

}  // namespace
}  // namespace tavik::stdlib
