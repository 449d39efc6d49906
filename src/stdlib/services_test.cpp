#include "stdlib/services.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interp/blocking.h"
#include "interp/interp.h"
#include "parser/parser.h"
#include "redisclient/test_server.h"
#include "stdlib/services_testing.h"

namespace tavik::stdlib {
namespace {

using testing::RunApp;
using namespace std::chrono_literals;

// Named events that scripts set and wait for, so requests meet at known points without timing.
class Events {
 public:
  static Events& Get() {
    static Events events;
    return events;
  }
  void Set(const std::string& name) {
    {
      std::lock_guard lock(mu_);
      ++count_[name];
    }
    cv_.notify_all();
  }
  // Waits until `name` has been set `n` times in all.
  void Wait(const std::string& name, int64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_[name] >= n; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    count_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int64_t> count_;
};

// A value a script hands to the test.
runtime::Value& Kept() {
  static runtime::Value kept;
  return kept;
}

// set_event(name) and wait_event(name, n) for scripts.
void AddEvents(Registry& r) {
  runtime::HeapScope no_run(nullptr);
  r.RegisterGlobal("set_event", runtime::Value(runtime::NewNative(
                                    "set_event", [](const runtime::Context&, runtime::Args args) {
                                      Events::Get().Set(std::string(args[0].text()));
                                      return base::Result<runtime::Value>(runtime::Value::Null());
                                    })));
  r.RegisterGlobal("wait_event", runtime::Value(runtime::NewNative(
                                     "wait_event", [](const runtime::Context&, runtime::Args args) {
                                       interp::BlockingScope waiting;
                                       Events::Get().Wait(std::string(args[0].text()),
                                                          args[1].int_value());
                                       return base::Result<runtime::Value>(runtime::Value::Null());
                                     })));
  r.RegisterGlobal("keep", runtime::Value(runtime::NewNative(
                               "keep", [](const runtime::Context&, runtime::Args args) {
                                 Kept() = args[0];
                                 return base::Result<runtime::Value>(runtime::Value::Null());
                               })));
}

// The result of a request that must end; one that cannot (a deadlock) ends the test binary.
std::string Finish(std::future<std::string>& f, const char* what) {
  if (f.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not end: the requests wait for each other\n", what);
    std::_Exit(1);
  }
  return f.get();
}

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { CloseServices(); }
  void TearDown() override { CloseServices(); }
  std::unique_ptr<Registry> registry_ = testing::AppRegistry();
};

TEST_F(ServicesTest, MembersInOneRun) {
  const std::string got = RunApp(*registry_, R"(package t
use out, app
$s = app.services
$cfg = $s.once("cfg", func() return {list: [1, 2], n: {a: 1}} end func)
out($cfg, $s.once("cfg", func() return "again" end func), $s.has("cfg"), $s.get("cfg").n.a)
try
    $cfg.list.add(3)
catch ($e)
    out($e.message)
end try
try
    $cfg.n.a = 2
catch ($e)
    out($e.message)
end try
$mine = {k: [1]}
out($s.set("plain", $mine) == $s, $s.once("plain", func() return "never" end func))
$got = $s.get("plain")
$got.k.add(2)
$mine.k.add(9)
out($got, $mine, $s.get("plain"))
out($s.get("none"), $s.get("none", "yok"), $s.has("none"), $s.delete("none") == $s)
$s.del("plain")
out($s.has("plain"))
try
    $s.once("loop", func() return $s.once("loop", func() return 1 end func) end func)
catch ($e)
    out($e.message)
end try
try
    $s.once("self", func() return $s.has("self") end func)
catch ($e)
    out($e.message)
end try
try
    $s.once("bad", func() return [1][5] end func)
catch ($e)
    out($e.message, $s.has("bad"))
end try
out($s.once("bad", func() return "ok" end func))
try
    $s.once("x", 5)
catch ($e)
    out($e.message)
end try
try
    $s.get()
catch ($e)
    out($e.message)
end try
)");
  EXPECT_EQ(got,
            "{list: [1, 2], n: {a: 1}} {list: [1, 2], n: {a: 1}} true 1\n"
            "paylasilan deger degistirilemez: services.once ile kurulan nesneler butun isteklerce "
            "ayni anda gorulur. Degisen durum icin $app.globals kullanin\n"
            "paylasilan deger degistirilemez: services.once ile kurulan nesneler butun isteklerce "
            "ayni anda gorulur. Degisen durum icin $app.globals kullanin\n"
            "true {k: [1]}\n"
            "{k: [1, 2]} {k: [1, 9]} {k: [1]}\n"
            "null yok false true\n"
            "false\n"
            "services.once: \"loop\" kurulurken yine \"loop\" isteniyor (dongusel kurulum)\n"
            "services.has: \"self\" kurulurken yine \"self\" isteniyor (dongusel kurulum)\n"
            "dizi indeksi sinir disi: 5 (uzunluk 1) false\n"
            "ok\n"
            "services.once ikinci arguman olarak bir fonksiyon bekler, int8 verildi; hazir bir "
            "deger icin $app.services.set(...) kullanin\n"
            "services.get 1-2 arasi parametre bekler, 0 verildi\n");
}

TEST_F(ServicesTest, BuildsLiveUntilCloseAndKeepTheirCleanUps) {
  auto server = redisclient::testing::RedisTestServer::Start();
  if (!server) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh)";
  const std::string port = std::to_string(server->port());
  const std::string build =
      "package t\nuse out, app\n"
      "$r = app.services.once(\"r\", func()\n"
      "    $c = new redis({host: \"127.0.0.1\", port: " +
      port +
      "})\n"
      "    $c.connect()\n"
      "    return $c\n"
      "end func)\n"
      "out($r.is_closed(), tick())\n";
  testing::Ticks() = 0;
  EXPECT_EQ(RunApp(*registry_, build), "false 1\n");
  // The run has ended, yet the connection its builder opened stays with the service.
  EXPECT_EQ(
      RunApp(*registry_, "package t\nuse out, app\nout(app.services.get(\"r\").is_closed())\n"),
      "false\n");
  EXPECT_EQ(RunApp(*registry_, R"(package t
use out, app
$old = app.services.get("r")
app.services.set("r", "replaced")
out($old.is_closed(), app.services.get("r"))
app.services.del("r")
)"),
            "true replaced\n");
  EXPECT_EQ(RunApp(*registry_, build), "false 2\n");
  CloseServices();
  EXPECT_EQ(RunApp(*registry_, "package t\nuse out, app\nout(app.services.has(\"r\"))\n"),
            "false\n");
}

TEST_F(ServicesTest, ConcurrentRequestsBuildOnce) {
  testing::Ticks() = 0;
  const std::string script = R"(package t
use out, app
$db = app.services.once("db", func()
    nap(50)
    return {id: tick(), tags: ["a", "b"]}
end func)
out($db.id, $db.tags[1], app.services.has("db"))
)";
  std::vector<std::string> outputs(10);
  {
    std::vector<std::jthread> requests;
    for (auto& out : outputs) {
      requests.emplace_back([&] { out = RunApp(*registry_, script, true); });
    }
  }
  for (const std::string& out : outputs) EXPECT_EQ(out, "1 b true\n");
  EXPECT_EQ(testing::Ticks().load(), 1);
}

// Runs `source` as one request and returns a weak hold on its interpreter: expired once the
// run and everything it made are gone.
std::weak_ptr<runtime::Owner> RunAndWatch(Registry& registry, std::string_view source,
                                          std::string* output) {
  std::ostringstream out;
  parser::ParseResult parsed = parser::Parse("app.tavik", source);
  EXPECT_TRUE(parsed.errors.empty());
  interp::Options o;
  o.out = &out;
  o.err = &out;
  o.provider = &registry;
  o.file = "app.tavik";
  o.request = runtime::Value(runtime::NewInstance("request"));
  std::shared_ptr<interp::Interp> in = interp::New(std::move(o));
  if (auto st = in->Run(parsed.program); !st) out << "error: " << st.error().Message() << '\n';
  in->RunCleanups();
  *output = out.str();
  return in->weak_from_this();
}

// A run whose values a service held lets go of its interpreter once no service holds them:
// after `set` replaced them, after `delete`, and, for a closure kept in the object it closes
// over, after the services close. In one run, a hundred thousand of each hold nothing either
// (the LeakSanitizer build checks that).
TEST_F(ServicesTest, ServicesGiveBackTheRunsThatBuiltThem) {
  const char* kinds[] = {
      // An instance, replaced by set.
      "dynamic class Box\n    $items = [1]\nend class\n"
      "app.services.set(\"k\", new Box())\nout(app.services.get(\"k\").items)\n",
      // A closure, deleted.
      "$n = 5\n$f = func() return $n end func\napp.services.set(\"k\", $f)\n"
      "out(app.services.get(\"k\")())\n",
      // A closure in the object it closes over, built once and kept until the services close.
      "$o = app.services.once(\"k\", func()\n    $box = {n: 7}\n"
      "    $box.f = func() return $box.n end func\n    return $box\nend func)\nout($o.f())\n",
  };
  const std::string header = "package t\nuse out, app\n";
  for (size_t k = 0; k < std::size(kinds); ++k) {
    std::string out;
    std::weak_ptr<runtime::Owner> run = RunAndWatch(*registry_, header + kinds[k], &out);
    EXPECT_EQ(out.empty(), false) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    EXPECT_FALSE(run.expired()) << k << ": a service still holds what the run made";
    switch (k) {
      case 0:
        EXPECT_EQ(RunApp(*registry_, header + "app.services.set(\"k\", 1)\n"), "");
        break;
      case 1:
        EXPECT_EQ(RunApp(*registry_, header + "app.services.delete(\"k\")\n"), "");
        break;
      default:
        CloseServices();
    }
    EXPECT_TRUE(run.expired()) << k;
  }
  const std::string loop = header + R"(dynamic class Box
    $items = null
end class
$i = 0
while $i < 100000
    $b = new Box()
    $b.items = [$i]
    app.services.set("box", $b)
    app.services.set("fn", func() return $i end func)
    $o = {n: $i}
    $o.me = $o
    app.services.set("cycle", $o)
    app.services.delete("box")
    app.services.del("fn")
    app.services.delete("cycle")
    $i = $i + 1
end while
out($i)
)";
  std::string out;
  std::weak_ptr<runtime::Owner> run = RunAndWatch(*registry_, loop, &out);
  EXPECT_EQ(out, "100000\n");
  EXPECT_TRUE(run.expired());
}

// Weak holds on the attachments of the server and request objects the tests make: expired
// once the object that carried one is freed or emptied.
std::vector<std::weak_ptr<int>>& Carried() {
  static std::vector<std::weak_ptr<int>> carried;
  return carried;
}

// An object standing for a server or a request: a bound method holds it (a cycle, as in the
// library's objects) and it carries an attachment watched through Carried().
runtime::Value CarryingObject(std::string name) {
  runtime::Ref<runtime::Instance> obj = runtime::NewInstance(std::move(name));
  const runtime::Value self(obj);
  obj->Methods["ping"] = runtime::Value(runtime::NewBoundNative(
      "ping", self, [](const runtime::Context&, const runtime::Value& bound, runtime::Args) {
        return base::Result<runtime::Value>(runtime::NewStr(bound.AsInstance()->ClassName));
      }));
  auto carried = std::make_shared<int>(0);
  Carried().push_back(carried);
  obj->SetExtra(std::move(carried));
  return self;
}

// Runs `source` as one served request: its request value is made in a heap of its own and let
// go before the run ends, as the server does.
std::string ServeOne(Registry& registry, std::string_view source) {
  std::ostringstream out;
  parser::ParseResult parsed = parser::Parse("app.tavik", source);
  EXPECT_TRUE(parsed.errors.empty());
  auto request_heap = std::make_shared<runtime::Heap>();
  runtime::Value request;
  {
    runtime::HeapScope scope(request_heap.get());
    request = CarryingObject("request");
  }
  interp::Options o;
  o.out = &out;
  o.err = &out;
  o.provider = &registry;
  o.file = "app.tavik";
  o.request = request;
  std::shared_ptr<interp::Interp> in = interp::New(std::move(o));
  if (auto st = in->Run(parsed.program); !st) out << "error: " << st.error().Message() << '\n';
  in->RunCleanups();
  request = runtime::Value();
  in.reset();
  return out.str();
}

// What served requests build and share through set, and let go through delete, is freed with
// the request: the server object in the run's globals (reached through the class of a stored
// instance) and the request value (reached through the scope of a stored closure), also when a
// later request takes the closure, calls it and deletes it.
// server() for scripts: a new carrying object of class "server".
void AddServerGlobal(Registry& r) {
  runtime::HeapScope no_run(nullptr);
  r.RegisterGlobal(
      "server",
      runtime::Value(runtime::NewNative("server", [](const runtime::Context&, runtime::Args) {
        return base::Result<runtime::Value>(CarryingObject("server"));
      })));
}

TEST_F(ServicesTest, ServedRequestsFreeWhatTheyShared) {
  AddServerGlobal(*registry_);
  {
    runtime::HeapScope no_run(nullptr);
    registry_->RegisterGlobal("request",
                              runtime::Value(runtime::NewNative(
                                  "request", [](const runtime::Context& ctx, runtime::Args) {
                                    return base::Result<runtime::Value>(ctx.Request());
                                  })));
  }
  const std::string header = R"(package t
use out, app
dynamic class Box
    $items = null
end class
$srv = server()
)";
  const std::string churn = header + R"(func handle($req)
    $b = new Box()
    $b.items = [1, 2]
    app.services.set("box", $b)
    app.services.set("fn", func() return $req.ping() + " " + $b.items.length end func)
    out(app.services.get("box").items.length, app.services.get("fn")())
    app.services.delete("box")
    app.services.del("fn")
end func
handle(request())
)";
  const std::string keep = header + R"(func handle($req)
    app.services.set("later", func() return $req.ping() + " " + $srv.ping() end func)
end func
handle(request())
)";
  const std::string take = header + R"(out(app.services.get("later")())
app.services.delete("later")
)";
  Carried().clear();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ServeOne(*registry_, churn), "2 request 2\n") << i;
  EXPECT_EQ(ServeOne(*registry_, keep), "");
  // The closure kept by the service still holds its request and server, whole.
  const size_t kept_from = Carried().size() - 2;
  EXPECT_FALSE(Carried()[kept_from].expired());
  EXPECT_FALSE(Carried()[kept_from + 1].expired());
  EXPECT_EQ(ServeOne(*registry_, take), "request server\n");
  ASSERT_EQ(Carried().size(), 20u * 2 + 2 + 2);
  for (size_t i = 0; i < Carried().size(); ++i) EXPECT_TRUE(Carried()[i].expired()) << i;
}

// A library object held in a cycle by its own bound method (as the request's globals are by
// their `del`), shared through a service by one run, is freed when the services let it go later:
// replaced or deleted by a later run, or closed. Whichever road, nothing else held it any more.
TEST_F(ServicesTest, LibraryObjectsInCyclesAreFreedWhenServicesLetThemGo) {
  AddServerGlobal(*registry_);
  const std::string header = "package t\nuse out, app\n";
  const char* builds[] = {
      "app.services.set(\"k\", server().ping)\n",
      "app.services.set(\"k\", [{s: server()}])\n",
      "$o = app.services.once(\"k\", func() return server().ping end func)\n",
  };
  const char* releases[] = {"app.services.set(\"k\", 1)\n", "app.services.delete(\"k\")\n",
                            nullptr};
  for (const char* build : builds) {
    for (const char* release : releases) {
      SCOPED_TRACE(std::string(build) + (release ? release : "closed"));
      Carried().clear();
      EXPECT_EQ(RunApp(*registry_, header + build + "out(app.services.has(\"k\"))\n"), "true\n");
      ASSERT_EQ(Carried().size(), 1u);
      EXPECT_FALSE(Carried()[0].expired()) << "the service still holds it";
      if (release) {
        EXPECT_EQ(RunApp(*registry_, header + release), "");
      } else {
        CloseServices();
      }
      EXPECT_TRUE(Carried()[0].expired());
      CloseServices();
    }
  }
}

// What a request stores into a shared instance stays whole after that request has ended, and
// other requests read it.
TEST_F(ServicesTest, ValuesStoredIntoASharedInstanceOutliveTheirRequest) {
  const std::string build = R"(package t
use out, app
dynamic class Shelf
    $items = []
    func put($v)
        self.items.add({v: $v, tags: [$v]})
        self.last = {v: $v}
        return self.items.length
    end func
end class
out(app.services.once("shelf", func() return new Shelf() end func).put("a"))
)";
  EXPECT_EQ(RunApp(*registry_, build, true), "1\n");
  for (const char* v : {"b", "c"}) {
    EXPECT_EQ(
        RunApp(*registry_,
               std::string("package t\nuse out, app\nout(app.services.get(\"shelf\").put(\"") + v +
                   "\"))\n",
               true),
        v == std::string("b") ? "2\n" : "3\n");
  }
  EXPECT_EQ(RunApp(*registry_,
                   "package t\nuse out, app\n$s = app.services.get(\"shelf\")\n"
                   "out($s.items, $s.last)\n",
                   true),
            "[{v: \"a\", tags: [\"a\"]}, {v: \"b\", tags: [\"b\"]}, {v: \"c\", tags: [\"c\"]}] "
            "{v: \"c\"}\n");
}

// Two services built by two runs, each an instance whose method calls the other's: two requests
// that enter one each at the same moment both finish.
TEST_F(ServicesTest, RequestsCallingEachOthersServicesFinish) {
  AddEvents(*registry_);
  Events::Get().Clear();
  const auto build = [&](const std::string& name, const std::string& other) {
    std::string script = R"S(package t
use out, app
dynamic class Peer
    $name as string
    func __construct($name)
        self.name = $name
    end func
    func step($other)
        set_event("in " + self.name)
        wait_event("in " + $other, 1)
        return app.services.get($other).answer(self.name)
    end func
    func answer($from)
        return self.name + " answers " + $from
    end func
end class
out(app.services.once("NAME", func() return new Peer("NAME") end func).answer("builder"))
)S";
    for (size_t at; (at = script.find("NAME")) != std::string::npos;) script.replace(at, 4, name);
    (void)other;
    return RunApp(*registry_, script, true);
  };
  EXPECT_EQ(build("a", "b"), "a answers builder\n");
  EXPECT_EQ(build("b", "a"), "b answers builder\n");
  const auto call = [&](const char* name, const char* other) {
    return std::async(std::launch::async, [&, name, other] {
      return RunApp(*registry_,
                    std::string("package t\nuse out, app\nout(app.services.get(\"") + name +
                        "\").step(\"" + other + "\"))\n",
                    true);
    });
  };
  auto first = call("a", "b");
  auto second = call("b", "a");
  EXPECT_EQ(Finish(first, "a.step"), "b answers a\n");
  EXPECT_EQ(Finish(second, "b.step"), "a answers b\n");
}

// Two instances built by one run: while a request waits inside a method of one, the other
// instance serves other requests, and a second caller of the first waits for it.
TEST_F(ServicesTest, ALongMethodHoldsUpOnlyItsOwnInstance) {
  AddEvents(*registry_);
  Events::Get().Clear();
  ASSERT_EQ(RunApp(*registry_, R"(package t
use out, app
dynamic class Worker
    $name as string
    $calls = 0
    func __construct($name)
        self.name = $name
    end func
    func hold()
        set_event("holding " + self.name)
        wait_event("release " + self.name, 1)
        self.calls = self.calls + 1
        return self.name + " held"
    end func
    func work()
        self.calls = self.calls + 1
        set_event("worked " + self.name)
        return self.name + " " + self.calls
    end func
end class
$pair = app.services.once("pair", func() return {x: new Worker("x"), y: new Worker("y")} end func)
keep($pair.x)
out($pair.x.name, $pair.y.name)
)",
                   true),
            "x y\n");
  const auto call = [&](const char* expr) {
    return std::async(std::launch::async, [&, expr] {
      return RunApp(*registry_,
                    std::string("package t\nuse out, app\n$p = app.services.get(\"pair\")\nout(") +
                        expr + ")\n",
                    true);
    });
  };
  auto holding = call("$p.x.hold()");
  Events::Get().Wait("holding x", 1);
  auto other = call("$p.y.work()");
  EXPECT_EQ(Finish(other, "y.work while x.hold waits"), "y 1\n");
  auto same = call("$p.x.work()");
  // x.work waits for x.hold: it has not run when x is released.
  while (runtime::MonitorWaiters(Kept()) == 0 && same.wait_for(0s) != std::future_status::ready) {
    std::this_thread::yield();
  }
  EXPECT_NE(same.wait_for(0s), std::future_status::ready);
  Events::Get().Set("release x");
  EXPECT_EQ(Finish(holding, "x.hold"), "x held\n");
  EXPECT_EQ(Finish(same, "x.work"), "x 2\n");
  Kept() = runtime::Value();
}

TEST_F(ServicesTest, AWaitAcrossRequestsHasALimit) {
  SetSharedWaitLimit(std::chrono::milliseconds(100));
  std::string slow;
  std::jthread builder([&] {
    slow = RunApp(*registry_,
                  "package t\nuse out, app\nout(app.services.once(\"slow\", func()\n"
                  "    nap(600)\n    return 1\nend func))\n",
                  true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(RunApp(*registry_, "package t\nuse out, app\nout(app.services.get(\"slow\"))\n", true),
            "error: services.get: \"slow\" kurulumu 0 saniye icinde bitmedi (baska bir istekle "
            "dongusel kurulum olabilir)\n");
  builder.join();
  EXPECT_EQ(slow, "1\n");
  SetSharedWaitLimit(std::chrono::minutes(2));
}

}  // namespace
}  // namespace tavik::stdlib
