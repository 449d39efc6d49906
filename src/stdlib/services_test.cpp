#include "stdlib/services.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "redisclient/test_server.h"
#include "stdlib/services_testing.h"

namespace tavik::stdlib {
namespace {

using testing::RunApp;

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
  const std::string build = "package t\nuse out, app\n"
                            "$r = app.services.once(\"r\", func()\n"
                            "    $c = new redis({host: \"127.0.0.1\", port: " + port + "})\n"
                            "    $c.connect()\n"
                            "    return $c\n"
                            "end func)\n"
                            "out($r.is_closed(), tick())\n";
  testing::Ticks() = 0;
  EXPECT_EQ(RunApp(*registry_, build), "false 1\n");
  // The run has ended, yet the connection its builder opened stays with the service.
  EXPECT_EQ(RunApp(*registry_, "package t\nuse out, app\nout(app.services.get(\"r\").is_closed())\n"),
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
