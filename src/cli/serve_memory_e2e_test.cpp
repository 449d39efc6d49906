// The built `tavik serve` against requests whose code would hold more in arrays and objects than
// a request may: each is refused with the budget's error while the server stays up and answers
// ordinary pages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "cli/run_testing.h"
#include "httpserver/test_client.h"

namespace tavik::cli {
namespace {

using httpserver::testing::Answer;
using httpserver::testing::Client;
using httpserver::testing::FreePort;
using ::testing::HasSubstr;
using testing::Sandbox;

constexpr char kApp[] = R"(package main
use http_server, json

$app = new http_server()
func split($req, $res)
    $res.send("" + $req.body.split("").length)
end func
func grow($req, $res)
    $items = []
    $i = 0
    while true
        $items.add($i)
        $i = $i + 1
    end while
end func
func keys($req, $res)
    $o = {}
    $i = 0
    while true
        $o["k" + $i] = $i
        $i = $i + 1
    end while
end func
func decode($req, $res)
    $res.send("" + json.decode($req.body).length)
end func
func page($req, $res)
    $rows = []
    $i = 0
    while $i < 100000
        $rows.add({id: $i, name: "row " + $i})
        $i = $i + 1
    end while
    $res.send("" + $rows.length)
end func
$app.routes.add({"/split": split, "/grow": grow, "/keys": keys, "/decode": decode, "/page": page})
$app.listen()
)";

// What a sanitizer adds to the server's peak on top of what the requests hold: ASan keeps freed
// blocks in its quarantine, 256 MiB by default, before handing them out again; ThreadSanitizer
// keeps a shadow of several bytes for each byte the program touches.
#if defined(__SANITIZE_THREAD__)
constexpr long kShadowFactor = 5;
constexpr long kQuarantineBytes = 0;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kShadowFactor = 1;
constexpr long kQuarantineBytes = 256L << 20;
#else
constexpr long kShadowFactor = 1;
constexpr long kQuarantineBytes = 0;
#endif

// The server's peak resident memory, in bytes (0 when it cannot be read).
long PeakMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

// Filling a whole budget item by item takes seconds, many more on a busy machine, so the wait
// for an answer is long.
Answer Post(int port, const std::string& target, const std::string& body) {
  Client c(port);
  std::optional<Answer> a;
  if (c.Send("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)) {
    a = c.Read(false, std::chrono::seconds(120));
  }
  EXPECT_TRUE(a) << target;
  return a.value_or(Answer{});
}

TEST(ServeMemory, ARequestHoldsNoMoreThanItsBudgetAndTheServerAnswersOn) {
  Sandbox box;
  box.Write("main.tavik", kApp);
  const int port = FreePort();
  auto server = box.Start({"serve", "main.tavik", "--port", std::to_string(port)});
  ASSERT_TRUE(server->WaitErr("dinleniyor")) << server->Err();

  const Answer page = Post(port, "/page", "");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body, "100000");

  // A body just under the 10 MiB cap, split into its characters: 10 Mi items. Refused before
  // the items are made, so the server's peak memory hardly moves.
  const std::string text((10 << 20) - 4096, 'x');
  const long before = PeakMemory(server->pid());
  const Answer split = Post(port, "/split", text);
  const long grown = PeakMemory(server->pid()) - before;
  EXPECT_EQ(split.status, 500);
  EXPECT_THAT(split.body, HasSubstr("istegin bellegi doldu"));
  ASSERT_GT(before, 0);
  EXPECT_LT(grown, kShadowFactor * (100L << 20)) << "the split items were made before the refusal";

  // Arrays and objects grown item by item, and a decoded body of many small containers.
  std::string containers = "[{}";
  while (containers.size() < (10 << 20) - 4096) containers += ",{}";
  containers += "]";
  for (const auto& [target, body] : {std::pair<std::string, std::string>{"/grow", ""},
                                     {"/keys", ""},
                                     {"/decode", containers}}) {
    const Answer refused = Post(port, target, body);
    EXPECT_EQ(refused.status, 500) << target;
    EXPECT_THAT(refused.body, HasSubstr("istegin bellegi doldu")) << target;
  }
  // Four budgets' worth, one after the other, left the server well under four times as much.
  EXPECT_LT(PeakMemory(server->pid()) - before, kShadowFactor * (400L << 20) + kQuarantineBytes);

  const Answer after = Post(port, "/page", "");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body, "100000");
  EXPECT_THAT(server->Err(), HasSubstr("istegin bellegi doldu"));
}

}  // namespace
}  // namespace tavik::cli
