// The request road of a real program behind the document server with a short time limit: a
// route that loops for ever is stopped by the limit while the program's other routes are
// answered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include "httpserver/server.h"
#include "httpserver/test_client.h"
#include "interp/interp.h"
#include "parser/parser.h"
#include "road/http_server.h"
#include "road/lifecycle.h"
#include "road/register.h"
#include "stdlib/registry.h"

namespace tavik::road {
namespace {

using namespace std::chrono_literals;
using httpserver::testing::Answer;
using httpserver::testing::Client;
using ::testing::HasSubstr;

constexpr char kProgram[] = R"(package main
use http_server
$app = new http_server()
func spin($req, $res)
    $i = 0
    while true
        try
            $i = $i + 1
        catch $e
        end try
    end while
end func
func hello($req, $res)
    $res.send("hello")
end func
$app.routes.add({"/spin": spin, "/hello": hello})
)";

TEST(RenderLimit, ALoopingRouteIsStoppedWhileTheOthersAreAnswered) {
  parser::ParseResult parsed = parser::Parse("/app/main.tavik", kProgram);
  ASSERT_TRUE(parsed.errors.empty());
  std::shared_ptr<const ast::Program> program = parsed.program;
  std::unique_ptr<stdlib::Registry> registry = stdlib::Default();
  Register(*registry);
  std::ostringstream out, err;  // err: written once, by the one failing request
  interp::Options o;
  o.out = &out;
  o.err = &err;
  o.file = "/app/main.tavik";
  o.provider = registry.get();
  o.loader = [program](const std::string&) -> base::Result<std::shared_ptr<const ast::Program>> {
    return program;
  };
  std::shared_ptr<interp::Interp> first = interp::New(std::move(o));
  ASSERT_TRUE(first->Run(program).ok());

  httpserver::Config config;
  config.host = "127.0.0.1";
  config.io_threads = 1;  // the loop and the others share one lane
  config.write_timeout = 1s;
  auto road = std::make_shared<Road>(Road{first->Root(), std::make_shared<Lifecycle>()});
  httpserver::Server server(config, RoadHandlers(road));
  ASSERT_TRUE(server.Bind().ok());
  const int port = std::stoi(server.Addr().substr(server.Addr().rfind(':') + 1));
  server.Serve();
  // Stopped on every way out of the test, which also ends a loop the limit missed.
  std::jthread waiter([&](std::stop_token stop) { (void)server.Wait(stop); });

  std::optional<Answer> spun;
  std::atomic<bool> spin_answered = false;
  std::jthread spin([&] {
    Client c(port);
    spun = c.RoundTrip("GET /spin HTTP/1.1\r\nHost: x\r\n\r\n");
    spin_answered = true;
  });
  int answered_meanwhile = 0;
  Client other(port);
  while (!spin_answered.load()) {
    auto a = other.RoundTrip("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "hello");
    ++answered_meanwhile;
  }
  spin.join();
  ASSERT_TRUE(spun);
  EXPECT_EQ(spun->status, 500);
  EXPECT_THAT(spun->body, HasSubstr("sayfa calistirilamadi: GET /spin 1s icinde bitmedi: "));
  EXPECT_THAT(spun->body, HasSubstr("calisma durduruldu: durdurma istegi geldi"));
  // A second of other requests on the lane the loop held: far more than a few were answered.
  EXPECT_GE(answered_meanwhile, 10);
  auto after = other.RoundTrip("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello");
  waiter.request_stop();
  waiter.join();
  EXPECT_THAT(err.str(), HasSubstr("[tavik] istek hatasi: GET /spin 1s icinde bitmedi: "));
}

constexpr char kHookProgram[] = R"(package main
use http_server, time
$app = new http_server()
$starting = func($req)
    if $req.path == "/wedge" then
        while true
        end while
    end if
    if $req.path == "/doze" then
        time.sleep(60000)
    end if
end func
func hello($req, $res)
    $res.send("hello")
end func
$app.routes.add({"/wedge": hello, "/doze": hello, "/hello": hello})
)";

// A request_starting hook that loops or pauses runs under its request's time limit: it is
// stopped there, and the request fails with the limit's error.
TEST(RenderLimit, AHookIsStoppedByItsRequestsLimit) {
  parser::ParseResult parsed = parser::Parse("/app/main.tavik", kHookProgram);
  ASSERT_TRUE(parsed.errors.empty());
  std::shared_ptr<const ast::Program> program = parsed.program;
  std::unique_ptr<stdlib::Registry> registry = stdlib::Default();
  Register(*registry);
  std::ostringstream out, err;
  interp::Options o;
  o.out = &out;
  o.err = &err;
  o.file = "/app/main.tavik";
  o.provider = registry.get();
  o.loader = [program](const std::string&) -> base::Result<std::shared_ptr<const ast::Program>> {
    return program;
  };
  std::shared_ptr<interp::Interp> first = interp::New(std::move(o));
  ASSERT_TRUE(first->Run(program).ok());
  auto life = std::make_shared<Lifecycle>();
  const runtime::Binding* hook = first->Globals().LookupLocal(std::string_view("starting"));
  ASSERT_NE(hook, nullptr);
  life->Add(Lifecycle::Kind::kStarting, hook->value);

  httpserver::Config config;
  config.host = "127.0.0.1";
  config.io_threads = 1;
  config.write_timeout = 1s;
  auto road = std::make_shared<Road>(Road{first->Root(), life});
  httpserver::Server server(config, RoadHandlers(road));
  ASSERT_TRUE(server.Bind().ok());
  const int port = std::stoi(server.Addr().substr(server.Addr().rfind(':') + 1));
  server.Serve();
  std::jthread waiter([&](std::stop_token stop) { (void)server.Wait(stop); });

  for (const char* path : {"/wedge", "/doze"}) {
    Client c(port);
    const auto start = std::chrono::steady_clock::now();
    auto a = c.RoundTrip("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(a) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << path;
  }
  // Both hooks were stopped at the limit and reported; the requests then went on.
  for (const char* where : {"6:9", "10:19"}) {
    EXPECT_THAT(err.str(), HasSubstr(std::string("[tavik] request_starting kancasi hata verdi: "
                                                 "/app/main.tavik:") +
                                     where + ": calisma durduruldu: durdurma istegi geldi\n"));
  }
  Client c(port);
  auto a = c.RoundTrip("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "hello");
}

}  // namespace
}  // namespace tavik::road
