// Middleware, before hooks and rate limits through the built `tavik serve`, over real HTTP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "cli/run_testing.h"
#include "httpserver/test_client.h"
#include "redisclient/test_server.h"

namespace tavik::road {
namespace {

using cli::testing::Sandbox;
using cli::testing::Started;
using httpserver::testing::Answer;
using httpserver::testing::Client;
using httpserver::testing::FreePort;
using redisclient::testing::RedisTestServer;
using Headers = std::map<std::string, std::string>;

// One served program and its port.
struct Served {
  // Served owns its process, so a test holds it for as long as it sends requests.
  // RedisCountsAreSharedBetweenProcesses holds two at once.
  std::unique_ptr<Started> process;
  int port = 0;
};

class MiddlewareServeTest : public ::testing::Test {
 protected:
  // Starts the program on a port picked beforehand and handed over on the command line, so several
  // servers can run side by side in one test. A server that doesn't come up fails the test without
  // stopping it, and the failure shows what the process wrote to stderr.
  Served Serve(const std::string& main) {
    Served s;
    s.port = FreePort();
    s.process = box_.Start({"serve", main, "--port", std::to_string(s.port)});
    // The program prints this word once it listens. Without the wait, the first Send could try to
    // connect too early.
    EXPECT_TRUE(s.process->WaitErr("dinleniyor")) << s.process->Err();
    return s;
  }
  // Sends one request on a connection of its own. `headers` is pasted into the request as it
  // stands, so each header line in it must end in "\r\n", or it would run into the Connection
  // line. When no answer comes, the test fails but goes on with an empty Answer, so callers need
  // no check of their own.
  static Answer Send(int port, std::string_view method, std::string_view target,
                     std::string_view headers = "") {
    Client c(port);
    auto a = c.RoundTrip(std::string(method) + " " + std::string(target) +
                         " HTTP/1.1\r\nHost: localhost\r\n" + std::string(headers) +
                         "Connection: close\r\n\r\n");
    EXPECT_TRUE(a) << target;
    return a.value_or(Answer{});
  }
  // The answer's headers whose names begin with one of `prefixes`, as sent.
  static Headers Only(const Answer& a, std::vector<std::string> prefixes) {
    // Callers compare the result with a whole expected map, so an unexpected header of the same
    // group fails a case just as a missing one does. The prefix match is case-sensitive and relies
    // on names such as "Access-Control-Allow-Origin" being spelled that way in the answer.
    Headers out;
    for (const auto& [name, value] : a.headers) {
      for (const std::string& p : prefixes) {
        if (name.starts_with(p)) out[name] = value;
      }
    }
    return out;
  }

  // GoogleTest builds a new fixture for each test, so programs written here don't carry over. A
  // test's Served locals are destroyed before this member.
  Sandbox box_;
};

// The trust mode comes from the query, so one server shows every mode.
constexpr char kClientApp[] = R"(package main
use http_server, http_request

$app = new http_server()
$modes = {loopback: {proxies: ["127.0.0.0/8", "::1"]}, elsewhere: {proxies: ["10.0.0.0/8"]}, hops1: {hops: 1}, hops2: {hops: 2}, hops5: {hops: 5}, off: false}
$q = new http_request().get("mode")
$mode = "none"
if $q != null then
    $mode = $q
end if
if $mode != "none" then
    $app.trust_proxy($modes[$mode])
end if
func show($req, $res)
    $res.send($req.ip + " " + $req.secure)
end func
$app.routes.add({"/": show})
$app.listen()
)";

TEST_F(MiddlewareServeTest, ClientAddressBehindProxies) {
  box_.Write("main.tavik", kClientApp);
  Served s = Serve("main.tavik");
  // `want` is the line the show handler sends: the client address, a space, and whether the
  // request counts as secure.
  struct Case {
    const char* mode;
    const char* headers;
    const char* want;
  };
  const Case cases[] = {
      {"none", "X-Forwarded-For: 1.2.3.4\r\nX-Forwarded-Proto: https\r\n", "127.0.0.1 false"},
      {"off", "X-Forwarded-For: 1.2.3.4\r\n", "127.0.0.1 false"},
      {"loopback", "X-Forwarded-For: 203.0.113.7, 127.0.0.3\r\nX-Forwarded-Proto: https\r\n",
       "203.0.113.7 true"},
      {"loopback", "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 203.0.113.7\r\n",
       "203.0.113.7 false"},
      {"loopback", "X-Forwarded-For: 127.0.0.2, 127.0.0.3\r\n", "127.0.0.2 false"},
      {"loopback", "X-Forwarded-For: 1.1.1.1, unknown\r\n", "127.0.0.1 false"},
      {"loopback", "X-Real-IP:  198.51.100.9 \r\n", "198.51.100.9 false"},
      {"loopback", "X-Real-IP: bogus\r\n", "127.0.0.1 false"},
      {"loopback", "X-Forwarded-For: ::ffff:5.6.7.8\r\n", "::ffff:5.6.7.8 false"},
      {"elsewhere", "X-Forwarded-For: 1.2.3.4\r\nX-Forwarded-Proto: https\r\n",
       "127.0.0.1 false"},
      {"hops1", "X-Forwarded-For: 10.0.0.1, 10.0.0.2, 10.0.0.3\r\n", "10.0.0.3 false"},
      {"hops2", "X-Forwarded-For: 10.0.0.1, 10.0.0.2, 10.0.0.3\r\n", "10.0.0.2 false"},
      {"hops5", "X-Forwarded-For: 10.0.0.1, 10.0.0.2, 10.0.0.3\r\n", "10.0.0.1 false"},
      {"hops2", "X-Forwarded-Proto: HTTPS, http\r\n", "127.0.0.1 true"},
  };
  for (const Case& c : cases) {
    Answer a = Send(s.port, "GET", std::string("/?mode=") + c.mode, c.headers);
    EXPECT_EQ(a.status, 200) << c.mode << " " << c.headers << a.body;
    EXPECT_EQ(a.body, c.want) << c.mode << " " << c.headers;
  }
}

// The "listed" origin is written with a capital A on purpose, as the cases below send it in other
// spellings and still expect a match. The query picks the set, so one server covers all three.
constexpr char kCorsApp[] = R"(package main
use http_server, http_request

$app = new http_server()
$sets = {
    listed: {origins: ["https://App.example"]},
    star: {origins: ["*"]},
    creds: {origins: ["https://app.example"], credentials: true, expose: ["X-Id"], methods: ["get", "post"], headers: ["X-Token"], max_age: 30}
}
$q = new http_request().get("cors")
$set = "listed"
if $q != null then
    $set = $q
end if
$app.use_cors($sets[$set])
$app.security_headers({hsts_days: 2})
func page($req, $res)
    $res.send("page")
end func
$app.routes.add({"/": page})
$app.listen()
)";

TEST_F(MiddlewareServeTest, CorsAnswersAndSecurityHeaders) {
  box_.Write("main.tavik", kCorsApp);
  Served s = Serve("main.tavik");
  // What a preflight carries when the set names no methods, headers or max_age, as "listed" and
  // "star" do. "creds" names its own, so its case spells them out.
  const Headers preflight_defaults = {
      {"Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type, Authorization, X-CSRF-Token"},
      {"Access-Control-Max-Age", "600"}};
  // `base` is a copy, so the shared defaults stay unchanged. insert keeps a value already present,
  // so `more` can add names but not replace them.
  auto with = [](Headers base, const Headers& more) {
    base.insert(more.begin(), more.end());
    return base;
  };
  // `want` holds the complete set of Access-Control-* and Vary headers, so an empty map states
  // that none of them may appear.
  struct Case {
    const char* set;
    const char* method;
    const char* origin;  // empty: no Origin header
    int status;
    Headers want;
  };
  const Case cases[] = {
      {"listed", "OPTIONS", "https://app.EXAMPLE", 204,
       with(preflight_defaults,
            {{"Access-Control-Allow-Origin", "https://app.EXAMPLE"}, {"Vary", "Origin"}})},
      {"listed", "OPTIONS", "https://evil.example", 204, {}},
      {"listed", "OPTIONS", "", 200, {}},  // no preflight without an origin: the route answers
      {"listed", "GET", "https://app.example", 200,
       {{"Access-Control-Allow-Origin", "https://app.example"}, {"Vary", "Origin"}}},
      {"listed", "GET", "https://evil.example", 200, {}},
      {"listed", "GET", "", 200, {}},
      {"star", "OPTIONS", "https://any.example", 204,
       with(preflight_defaults, {{"Access-Control-Allow-Origin", "*"}})},
      {"star", "GET", "https://any.example", 200, {{"Access-Control-Allow-Origin", "*"}}},
      {"creds", "OPTIONS", "https://app.example", 204,
       {{"Access-Control-Allow-Origin", "https://app.example"},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", "X-Id"},
        {"Access-Control-Allow-Methods", "GET, POST"},
        {"Access-Control-Allow-Headers", "X-Token"},
        {"Access-Control-Max-Age", "30"}}},
      {"creds", "GET", "https://app.example", 200,
       {{"Access-Control-Allow-Origin", "https://app.example"},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", "X-Id"}}},
  };
  for (const Case& c : cases) {
    // An empty string's first character is the terminating zero, so such a case sends no Origin
    // line at all rather than an empty one.
    const std::string origin = *c.origin ? std::string("Origin: ") + c.origin + "\r\n" : "";
    Answer a = Send(s.port, c.method, std::string("/?cors=") + c.set, origin);
    const std::string label = std::string(c.set) + " " + c.method + " " + c.origin;
    EXPECT_EQ(a.status, c.status) << label;
    EXPECT_EQ(Only(a, {"Access-Control-", "Vary"}), c.want) << label;
    if (c.status == 204) {
      EXPECT_EQ(a.body, "") << label;
    }
    // Every answer, preflights included, carries the security headers.
    EXPECT_EQ(a.Get("X-Content-Type-Options"), "nosniff") << label;
    // hsts_days is 2, and 2 * 86400 seconds is 172800. A missing header becomes an empty string,
    // in which nothing is found, so the check fails normally.
    EXPECT_NE(a.Get("Strict-Transport-Security").value_or("").find("max-age=172800"),
              std::string::npos)
        << label;
  }
}

// trust_proxy lets the test pose as different clients through X-Forwarded-For although each
// connection comes from this machine. The query chooses which limiters a request meets, while
// their counts live on from one request to the next.
constexpr char kLimitApp[] = R"(package main
use out, http_server, http_request

$app = new http_server()
$app.trust_proxy()
$app.security_headers()
$case = new http_request().get("case")
if $case == "one" then
    $app.rate_limit({limit: 3})
end if
if $case == "two" then
    $app.rate_limit({limit: 5, paths: ["/api"]})
    $app.rate_limit({limit: 10, skip: ["/api/free"]})
end if
if $case == "named" then
    $app.rate_limit({limit: 5, name: "a"})
    $app.rate_limit({limit: 5, name: "b", status: 503, message: "yavas"})
end if
if $case == "cors" then
    $app.use_cors({origins: ["https://app.example"]})
    $app.rate_limit({limit: 1})
end if
func page($req, $res)
    $res.send("ok")
end func
$app.before(func($req, $res)
    out("before " + $req.path)
end func)
$app.routes.add({"/": page, "/api": page, "/api/free": page, "/other": page})
$app.listen()
)";

TEST_F(MiddlewareServeTest, MemoryRateLimits) {
  box_.Write("main.tavik", kLimitApp);
  Served s = Serve("main.tavik");
  // Each scenario below uses addresses of its own, because unnamed limiters share a client's count
  // and an earlier scenario would otherwise use up a later one's limit.
  auto get = [&](std::string_view target, std::string_view client,
                 std::string_view method = "GET", std::string_view extra = "") {
    return Send(s.port, method, target,
                "X-Forwarded-For: " + std::string(client) + "\r\n" + std::string(extra));
  };

  // The limit is inclusive: the third request leaves 0 and still gets 200, and the fourth is
  // refused.
  for (int want : {2, 1, 0}) {
    Answer a = get("/?case=one", "10.0.0.1");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Get("X-Ratelimit-Limit"), "3");
    EXPECT_EQ(a.Get("X-Ratelimit-Remaining"), std::to_string(want));
    EXPECT_FALSE(a.Get("Retry-After"));
  }
  Answer refused = get("/?case=one", "10.0.0.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "cok fazla istek gonderildi, lutfen biraz bekleyin");
  EXPECT_EQ(refused.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.Get("X-Ratelimit-Remaining"), "0");
  // ASSERT rather than EXPECT, since the next lines dereference the value. The wait depends on how
  // much of the window has passed, so a range is checked instead of an exact number.
  ASSERT_TRUE(refused.Get("Retry-After"));
  EXPECT_GE(std::stoi(*refused.Get("Retry-After")), 1);
  EXPECT_LE(std::stoi(*refused.Get("Retry-After")), 60);
  EXPECT_EQ(refused.Get("X-Frame-Options"), "DENY");  // refusals carry the security headers
  // Another client has its own count.
  EXPECT_EQ(get("/?case=one", "10.0.0.2").Get("X-Ratelimit-Remaining"), "2");

  // Two unnamed limiters share one key: a request both cover counts twice.
  Answer a = get("/api?case=two", "10.0.1.1");
  // The first limiter counts 1 of 5, then the second counts 2 of 10 on the same key. The headers
  // are those of the limiter that ran last, so 10 and 10 - 2 = 8.
  EXPECT_EQ(a.Get("X-Ratelimit-Limit"), "10");
  EXPECT_EQ(a.Get("X-Ratelimit-Remaining"), "8");
  a = get("/other?case=two", "10.0.1.1");  // only the second covers it
  EXPECT_EQ(a.Get("X-Ratelimit-Remaining"), "7");
  a = get("/api/free?case=two", "10.0.1.1");  // the first only: count 4 of 5
  EXPECT_EQ(a.Get("X-Ratelimit-Limit"), "5");
  EXPECT_EQ(a.Get("X-Ratelimit-Remaining"), "1");
  a = get("/api?case=two", "10.0.1.1");  // 5 of 5, then 6 of 10
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Get("X-Ratelimit-Remaining"), "4");
  a = get("/api?case=two", "10.0.1.1");  // 7 of 5: refused, the second not counted
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.Get("X-Ratelimit-Limit"), "5");
  // The count of 7 is over the limit of 5, and the remainder stops at 0 instead of going negative.
  EXPECT_EQ(a.Get("X-Ratelimit-Remaining"), "0");
  a = get("/other?case=two", "10.0.1.1");
  EXPECT_EQ(a.Get("X-Ratelimit-Remaining"), "2");  // 8 of 10

  // Names separate the counts; a limiter's own status and message.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/?case=named", "10.0.2.1").status, 200);
  // After five requests "a" and "b" each stand at 5. On the sixth, "a" comes first and refuses
  // with its default 429, so the 503 of "b" isn't reached. With a shared key, the third request
  // would already have brought "b" to 6 and been refused.
  a = get("/?case=named", "10.0.2.1");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.Get("X-Ratelimit-Remaining"), "0");

  // Preflights are never counted; the request that passes before hooks ran, refusals did not.
  for (int i = 0; i < 3; ++i) {
    a = get("/?case=cors", "10.0.3.1", "OPTIONS", "Origin: https://app.example\r\n");
    EXPECT_EQ(a.status, 204);
    EXPECT_FALSE(a.Get("X-Ratelimit-Limit"));
  }
  // The limit is 1 here, so a single counted preflight would have turned this 200 into a 429.
  EXPECT_EQ(get("/?case=cors", "10.0.3.1").status, 200);
  EXPECT_EQ(get("/?case=cors", "10.0.3.1").status, 429);
  s.process.reset();
}

// The hooks run in the order they are added, and a false result ends the request: guard writes
// nothing and gives a 403, while to_login has already set a redirect, which is kept. Falling off
// the end without a return value, as to_login does when a key is given, lets the request go on.
// only_req calls a function the program doesn't define, to make a hook fail. The last hook has no
// path rule and leaves a header as a sign that the chain got that far.
constexpr char kHookApp[] = R"(package main
use out, http_server, http_request

$app = new http_server()
func guard($req, $res) as bool
    return $req.get("key") == "ok"
end func
func to_login($req, $res)
    if $req.get("key") == null then
        $res.redirect("/login")
        return false
    end if
end func
func only_req($req)
    if $req.get("boom") == "1" then
        kanca_patladi()
    end if
end func
$app.before(guard, {paths: ["/admin"]})
$app.before(to_login, {paths: ["/account"]})
$app.before(only_req, {skip: ["/admin", "/public/"]})
$app.before(func($req, $res) as bool
    $res.header("x-second", "ran")
    return true
end func)
func page($req, $res)
    $res.send("page " + $req.path)
end func
$app.routes.add({"/admin": page, "/admin/users": page, "/administrator": page, "/account": page, "/public/x": page, "/": page})
$app.listen()
)";

TEST_F(MiddlewareServeTest, BeforeHooks) {
  box_.Write("main.tavik", kHookApp);
  Served s = Serve("main.tavik");
  struct Case {
    const char* target;
    int status;
    const char* body;  // prefix
    bool second_ran;
  };
  // Path rules match whole parts, so "/admin" covers "/admin/users" but not "/administrator". The
  // two boom cases that still get 200 lie under only_req's skip list, which keeps the failing call
  // from running. The empty body of "/account" is a prefix of anything, so that case checks just
  // the status and the missing X-Second.
  const Case cases[] = {
      {"/admin", 403, "403 - erisim engellendi", false},
      {"/admin/users", 403, "403 - erisim engellendi", false},
      {"/admin/users?key=ok", 200, "page /admin/users", true},
      {"/administrator", 200, "page /administrator", true},
      {"/account", 302, "", false},
      {"/account?key=x", 200, "page /account", true},
      {"/?boom=1", 500, "sayfa calistirilamadi: ", false},
      {"/public/x?boom=1", 200, "page /public/x", true},
      {"/admin?key=ok&boom=1", 200, "page /admin", true},
  };
  for (const Case& c : cases) {
    Answer a = Send(s.port, "GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    EXPECT_TRUE(a.body.starts_with(c.body)) << c.target << " " << a.body;
    EXPECT_EQ(a.Get("X-Second").has_value(), c.second_ran) << c.target;
  }
  EXPECT_EQ(Send(s.port, "GET", "/account").Get("Location"), "/login");
  // The 500 page carries the error's detail after the fixed prefix, including the name of the
  // function that could not be called.
  EXPECT_NE(Send(s.port, "GET", "/?boom=1").body.find("kanca_patladi"), std::string::npos);
}

// Built at run time because the Redis port is known only once the test server is up. The raw
// string is split around the number.
std::string RedisApp(int redis_port) {
  return R"(package main
use http_server, http_request

$app = new http_server()
$app.trust_proxy()
$r = new redis({host: "127.0.0.1", port: )" +
         std::to_string(redis_port) + R"(})
$app.rate_limit({limit: 3, window: 30, redis: $r, prefix: "t:"})
func page($req, $res)
    $res.send("ok")
end func
$app.routes.add({"/": page})
$app.listen()
)";
}

TEST_F(MiddlewareServeTest, RedisCountsAreSharedBetweenProcesses) {
  auto redis = RedisTestServer::Start();
  if (!redis) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh adds it)";
  box_.Write("main.tavik", RedisApp(redis->port()));
  Served one = Serve("main.tavik");
  Served two = Serve("main.tavik");
  const std::string client = "X-Forwarded-For: 192.0.2.10\r\n";
  // The requests alternate between the processes and still count down 2, 1, 0. With a count per
  // process the answers would be 2, 2, 1.
  EXPECT_EQ(Send(one.port, "GET", "/", client).Get("X-Ratelimit-Remaining"), "2");
  EXPECT_EQ(Send(two.port, "GET", "/", client).Get("X-Ratelimit-Remaining"), "1");
  EXPECT_EQ(Send(one.port, "GET", "/", client).Get("X-Ratelimit-Remaining"), "0");
  // The second process has served just one request so far, so this refusal can only come from the
  // shared count of 4 against a limit of 3.
  Answer refused = Send(two.port, "GET", "/", client);
  EXPECT_EQ(refused.status, 429);
  ASSERT_TRUE(refused.Get("Retry-After"));
  EXPECT_GE(std::stoi(*refused.Get("Retry-After")), 1);
  // The upper bound is the limiter's window of 30 seconds.
  EXPECT_LE(std::stoi(*refused.Get("Retry-After")), 30);
  // Another client, another key.
  EXPECT_EQ(Send(two.port, "GET", "/", "X-Forwarded-For: 192.0.2.11\r\n").status, 200);

  // A store that cannot be reached fails the request.
  redis.reset();
  // This client is already over its limit, so a count still at hand would give 429, and letting it
  // through uncounted would give 200. The 500 shows that the store's error ends the request, and
  // with no count read there are no limit headers to send.
  Answer failed = Send(one.port, "GET", "/", client);
  EXPECT_EQ(failed.status, 500);
  EXPECT_FALSE(failed.Get("X-Ratelimit-Limit"));
}

}  // namespace
}  // namespace tavik::road
