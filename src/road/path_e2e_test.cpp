// One request path for every matcher: routes, before hooks, rate limits, static mounts and the
// request's own `path` must read a request path alike, however it is spelled, through the built
// `tavik serve`.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/run_testing.h"
#include "httpserver/test_client.h"

namespace tavik::road {
namespace {

using cli::testing::Sandbox;
using cli::testing::Started;
using httpserver::testing::Answer;
using httpserver::testing::Client;
using httpserver::testing::FreePort;

// Every matcher covers the same two areas: the /admin route (with everything below it) and the
// files under /files/secret. The hooks only mark what they saw, so the answer shows which
// matchers claimed the path and who answered it.
constexpr char kApp[] = R"(package main
use http_server

$app = new http_server()
$app.rate_limit({limit: 1000, paths: ["/admin", "/files/secret"]})
$app.before(func($req, $res)
    $res.header("x-guard", "ran")
end func, {paths: ["/admin", "/files/secret"]})
$app.before(func($req, $res)
    $res.header("x-outside", "ran")
end func, {skip: ["/admin", "/files/secret"]})
$app.static({url_path: "/files", dir: "public"})
func admin($req, $res)
    $res.send("route")
end func
$app.routes.add({"/admin/*rest": admin})
$app.listen()
)";

enum class By { kNone, kRoute, kFile };

struct Case {
  const char* target;
  bool guarded;  // reads as a path under /admin or /files/secret
  By answer;
};

const Case kCases[] = {
    {"/admin", true, By::kRoute},
    {"//admin", true, By::kRoute},
    {"///admin", true, By::kRoute},
    {"/%2Fadmin", true, By::kRoute},
    {"/%2f%2F/admin", true, By::kRoute},
    {"/admin/", true, By::kRoute},
    {"/admin//", true, By::kRoute},
    {"/admin?x=1", true, By::kRoute},
    {"/%61dmin", true, By::kRoute},
    {"/admin/users", true, By::kRoute},
    {"//admin//users", true, By::kRoute},
    {"/admin/../x", false, By::kNone},  // ".." takes away the part before it
    {"/admin%20", true, By::kRoute},    // blanks around the path are not part of it
    {"/admin%09", true, By::kRoute},
    {"/admin%C2%A0", true, By::kRoute},
    {"/%20/admin", true, By::kRoute},  // blanks and "/" both go from the ends
    {"/%20x/admin", false, By::kNone},
    {"http://localhost//admin", true, By::kRoute},
    {"/./admin", true, By::kRoute},
    {"/../admin", true, By::kRoute},
    {"/x/../admin", true, By::kRoute},
    {"/x/%2E%2E/admin", true, By::kRoute},
    {"/admin/.", true, By::kRoute},
    {"/admin/x/..%2F..%2Fy", false, By::kNone},
    {"/ADMIN", false, By::kNone},
    {"/admin%00", false, By::kNone},
    {"/admin;x", false, By::kNone},
    {"/admin#x", false, By::kNone},
    {"/admin%23x", false, By::kNone},
    {"/admin\\", false, By::kNone},
    {"/\\admin", false, By::kNone},
    {"/%5Cadmin", false, By::kNone},
    {"/administrator", false, By::kNone},
    {"/adm%69n", true, By::kRoute},
    {"/files/secret/key.txt", true, By::kFile},
    {"//files/secret/key.txt", true, By::kFile},
    {"/%2Ffiles/secret/key.txt", true, By::kFile},
    {"/files/secret%2Fkey.txt", true, By::kFile},
    {"/files/secret/key.txt/", true, By::kFile},
    {"/files/secret/key.txt%20", true, By::kFile},
    {"/files//secret/key.txt", true, By::kFile},
    {"/files/./secret/key.txt", true, By::kFile},
    {"/files/%2Fsecret/key.txt", true, By::kFile},
    {"/files/x/../secret/key.txt", true, By::kFile},
    {"/files/%2e%2e/public/secret/key.txt", false, By::kNone},
    {"/files/secret/./key.txt", true, By::kFile},
    {"/files/secret//key.txt", true, By::kFile},
    {"/files/SECRET/key.txt", false, By::kNone},
    {"/files/secret\\key.txt", false, By::kNone},
    {"/files/open.txt", false, By::kFile},
    {"/files/x/../open.txt", false, By::kFile},
    {"/files/secret/../open.txt", false, By::kFile},
};

TEST(PathServeTest, EveryMatcherReadsTheSamePath) {
  Sandbox box;
  box.Write("main.tavik", kApp);
  box.Write("public/secret/key.txt", "secret file");
  box.Write("public/open.txt", "open file");
  const int port = FreePort();
  std::unique_ptr<Started> server =
      box.Start({"serve", "main.tavik", "--port", std::to_string(port)});
  ASSERT_TRUE(server->WaitErr("dinleniyor")) << server->Err();

  int counted = 0;
  for (const Case& c : kCases) {
    Client client(port);
    const std::optional<Answer> got =
        client.RoundTrip("GET " + std::string(c.target) +
                         " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(got) << c.target;
    const Answer& a = *got;
    const std::string label =
        std::string(c.target) + " -> " + std::to_string(a.status) + " " + a.body.substr(0, 60);
    switch (c.answer) {
      case By::kRoute:
        EXPECT_EQ(a.status, 200) << label;
        EXPECT_EQ(a.body, "route") << label;
        break;
      case By::kFile:
        EXPECT_EQ(a.status, 200) << label;
        EXPECT_EQ(a.body, c.guarded ? "secret file" : "open file") << label;
        break;
      case By::kNone:
        EXPECT_EQ(a.status, 404) << label;
        break;
    }
    EXPECT_EQ(a.Get("X-Guard").has_value(), c.guarded) << "guard: " << label;
    EXPECT_EQ(a.Get("X-Outside").has_value(), !c.guarded) << "skip rule: " << label;
    EXPECT_EQ(a.Get("X-Ratelimit-Limit").has_value(), c.guarded) << "rate limit: " << label;
    if (c.guarded) {
      // One counter for every spelling.
      EXPECT_EQ(a.Get("X-Ratelimit-Remaining"), std::to_string(1000 - ++counted)) << label;
    }
  }
}

// A guard on a path below a wild route covers every spelling of it, and the handler's `*rest`
// and `$req.path` are the same cleaned reading the guard saw.
constexpr char kWildApp[] = R"(package main
use http_server

$app = new http_server()
$app.before(func($req, $res)
    return $req.get("key") == "k"
end func, {paths: ["/files/private"]})
func files($req, $res)
    $res.send($req.param("rest") + " " + $req.path)
end func
$app.routes.add({"/files/*rest": files})
$app.listen()
)";

TEST(PathServeTest, WildRoutesGetTheCleanedPath) {
  Sandbox box;
  box.Write("main.tavik", kWildApp);
  const int port = FreePort();
  std::unique_ptr<Started> server =
      box.Start({"serve", "main.tavik", "--port", std::to_string(port)});
  ASSERT_TRUE(server->WaitErr("dinleniyor")) << server->Err();
  for (const char* target :
       {"/files/private/x", "/files//private/x", "/files/./private/x", "/files/%2Fprivate/x",
        "/files/%2fprivate//x/", "/files/a/../private/x", "/files/public/..%2Fprivate/x",
        "/files/private/y/../x"}) {
    for (const bool key : {false, true}) {
      Client client(port);
      const std::optional<Answer> got =
          client.RoundTrip("GET " + std::string(target) + (key ? "?key=k" : "") +
                           " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(got) << target;
      EXPECT_EQ(got->status, key ? 200 : 403) << target << " " << got->body;
      if (key) {
        EXPECT_EQ(got->body, "private/x /files/private/x") << target;
      }
    }
  }
}

}  // namespace
}  // namespace tavik::road
