// Costs and answers an attacker controls, tried against the built `tavik serve`: password hashes
// that must not depend on the core a request runs on, redirects that must stay on the site,
// browser code that must not break its page, a memory cache filled from request input, and NaN
// reaching a database condition.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_testing.h"
#include "httpserver/test_client.h"

namespace tavik::road {
namespace {

using cli::testing::Sandbox;
using cli::testing::Started;
using httpserver::testing::Answer;
using httpserver::testing::Client;
using httpserver::testing::FreePort;

class HardeningTest : public ::testing::Test {
 protected:
  void Serve(const std::string& app, const std::vector<std::string>& env = {}) {
    box_.Write("main.tavik", app);
    port_ = FreePort();
    server_ = box_.Start({"serve", "main.tavik", "--port", std::to_string(port_)}, "", env);
    ASSERT_TRUE(server_->WaitErr("dinleniyor")) << server_->Err();
  }
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitFor(std::chrono::seconds(10)), 0);
  }
  Answer Get(const std::string& target) {
    Client c(port_);
    auto a =
        c.RoundTrip("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(a) << target;
    return a.value_or(Answer{});
  }
  Answer PostJSON(const std::string& target, const std::string& body) {
    Client c(port_);
    auto a = c.RoundTrip("POST " + target +
                         " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                         "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(a) << target;
    return a.value_or(Answer{});
  }

  Sandbox box_;
  int port_ = 0;
  std::unique_ptr<Started> server_;
};

// A request runs on a lane pinned to one core; the default Argon2 lanes are still the
// machine's processors, at most 4, as at start-up.
TEST_F(HardeningTest, PasswordHashLanesDoNotDependOnTheRequestsCore) {
  Serve(R"tav(package main
use http_server, crypto, out

$app = new http_server()
func hash($req, $res)
    crypto.config.set({memory: 8192, iterations: 1})
    $h = crypto.crypt("secret")
    $res.send($h + " " + crypto.needs_rehash($h))
end func
$app.routes.add({"/hash": hash})
$app.listen()
)tav");
  const unsigned lanes = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (int i = 0; i < 3; ++i) {
    const Answer a = Get("/hash");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(",p=" + std::to_string(lanes) + "$"), std::string::npos) << a.body;
    EXPECT_TRUE(a.body.ends_with(" false")) << a.body;
  }
}

TEST_F(HardeningTest, RedirectsThatLeaveTheSiteAreRefused) {
  Serve(R"tav(package main
use http_server

$app = new http_server()
func go($req, $res)
    try
        $res.redirect($req.get("to"))
    catch ($e)
        $res.send($e.message)
    end try
end func
$app.routes.add({"/go": go})
$app.listen()
)tav");
  struct Case {
    const char* to;  // as sent in the query
    const char* location;
    const char* error;
  };
  const Case cases[] = {
      {"/orders/7", "/orders/7", nullptr},
      {"https://example.com/x", "https://example.com/x", nullptr},
      {"/a%5Cb", "/a\\b", nullptr},
      {"/%5Cevil.com", nullptr, "adresin basindaki ters bolu baska bir siteye goturur"},
      {"%5C%5Cevil.com", nullptr, "adresin basindaki ters bolu baska bir siteye goturur"},
      {"%5C/evil.com", nullptr, "adresin basindaki ters bolu baska bir siteye goturur"},
      {"/%09/evil.com", nullptr, "adres kontrol karakteri iceremez"},
      {"/x%01y", nullptr, "adres kontrol karakteri iceremez"},
      {"/x%7Fy", nullptr, "adres kontrol karakteri iceremez"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const Answer a = Get(std::string("/go?to=") + c.to);
    if (c.location) {
      EXPECT_EQ(a.status, 302);
      EXPECT_EQ(a.Get("Location"), c.location);
    } else {
      EXPECT_EQ(a.status, 200);
      EXPECT_FALSE(a.Get("Location").has_value());
      EXPECT_EQ(a.body, std::string("http_response.redirect: ") + c.error);
    }
  }
}

// "<!--" followed by "<script" inside a script element puts the page's parser in the
// double-escaped state, where the element's "</script>" no longer ends it: every block of the
// page and the rest of the page are lost.
TEST_F(HardeningTest, BrowserStringsCannotBreakTheirScriptElement) {
  Serve(R"tav(package main
use http_server

$app = new http_server()
javascript comments
    func note($el)
        $el.text.set("<!--<script>" + '</script>' + "<SCRIPT")
    end func
end javascript
javascript counter
    func increment($el)
        $el.text.set(($el.text.get() as int32) + 1)
    end func
end javascript
$app.javascript.register(comments)
$app.javascript.register(counter)
func home($req, $res)
    $doc = new html_document({title: "t"})
    $doc.body.add(`<button @click="increment(this)">0</button>`)
    $res.document($doc)
end func
$app.routes.add({"/": home})
$app.listen()
)tav");
  const Answer a = Get("/");
  ASSERT_EQ(a.status, 200) << a.body;
  const size_t open = a.body.find("<script>");
  ASSERT_NE(open, std::string::npos) << a.body;
  const size_t close = a.body.find("</script>", open);
  ASSERT_NE(close, std::string::npos) << a.body;
  std::string inside = a.body.substr(open + 8, close - open - 8);
  std::transform(inside.begin(), inside.end(), inside.begin(), ::tolower);
  EXPECT_EQ(inside.find("<!--"), std::string::npos) << inside;
  EXPECT_EQ(inside.find("<script"), std::string::npos) << inside;
  EXPECT_EQ(inside.find("</script"), std::string::npos) << inside;
  // Both blocks are in the one element, and the string still reads the same.
  EXPECT_NE(inside.find("increment"), std::string::npos);
  EXPECT_NE(inside.find("\\x3c!--\\x3cscript>"), std::string::npos) << inside;
  EXPECT_EQ(a.body.substr(close), "</script></body>\n</html>\n");
}

// Keys made from request input must not grow the process's memory cache without bound.
TEST_F(HardeningTest, TheMemoryCacheIsBounded) {
  Serve(R"tav(package main
use http_server, cache

$app = new http_server()
func fill($req, $res)
    $n = $req.get("n") as int32
    $size = $req.get("size") as int32
    $value = "x".repeat($size)
    $i = 0
    while $i < $n
        cache.remember($req.get("p") + $i, 3600, func() return $value end func)
        $i = $i + 1
    end while
    $res.send("" + cache.has($req.get("p") + 0) + " " + cache.has($req.get("p") + ($n - 1)))
end func
$app.routes.add({"/fill": fill})
$app.listen()
)tav");
  // Within the bounds every entry stays.
  EXPECT_EQ(Get("/fill?p=a&n=100&size=10").body, "true true");
  // Past 10,000 entries, or 64 MiB, the entries that expire first (the oldest) go.
  EXPECT_EQ(Get("/fill?p=b&n=12000&size=10").body, "false true");
  EXPECT_EQ(Get("/fill?p=c&n=70&size=1048576").body, "false true");
}

// A check written as what it refuses lets a NaN through; Kovra then refuses it rather than
// compare it (NaN would compare equal to every stored value).
TEST_F(HardeningTest, NaNNeverReachesACondition) {
  Serve(R"tav(package main
use http_server, kovra

$app = new http_server()
$db = kovra.connect({user: "root", pass: "nan-test-password"})
if not $db.schemas().contains("items") then
    $db.query("create_schema('items').fields({id: {type: int64, primary_key: true, autoincrement: true}, price: {type: float64}}).commit()")
    $db.from("items").insert_one({price: 5.0})
    $db.from("items").insert_one({price: 500.0})
end if
func cheap($req, $res)
    $max = $req.get("max") as float64
    if $max <= 0 or $max > 1000 then
        $res.send("bad")
        return
    end if
    try
        $res.send("" + $db.from("items").where({price: {lte: $max}}).count())
    catch ($e)
        $res.send($e.message)
    end try
end func
$app.routes.add({"/cheap": cheap})
$app.listen()
)tav");
  EXPECT_EQ(Get("/cheap?max=10").body, "1");
  EXPECT_EQ(Get("/cheap?max=inf").body, "bad");
  for (const char* nan : {"nan", "NaN", "-nan"}) {
    SCOPED_TRACE(nan);
    EXPECT_EQ(Get(std::string("/cheap?max=") + nan).body,
              "kovra: line 1, col 39: price: NaN is not a storable number");
  }
}

// A JSON body is decoded when the script first reads it: a request answered before that (no
// route, a before hook, a rate limit, a route that never reads it) costs no decode. The server
// says on its standard error each time it decodes one.
TEST_F(HardeningTest, AJSONBodyIsDecodedOnlyWhenRead) {
  Serve(R"tav(package main
use http_server, json

$app = new http_server()
$app.rate_limit({limit: 1, paths: ["/limited"]})
$app.before(func($req, $res) as bool
    return false
end func, {paths: ["/admin"]})
func ok($req, $res)
    $res.send("ok " + $req.body.length)
end func
func echo($req, $res)
    $seen = json.encode($req.json)
    $req.data["added"] = true
    $res.send($seen + " " + json.encode($req.json.added) + " " + json.encode($req.data == $req.json))
end func
$app.routes.add({"/admin": echo, "/limited": ok, "/ok": ok, "/echo": echo})
$app.listen()
)tav",
        {"TAVIK_TRACE_BODY_DECODES=1"});
  const std::string kDecoded = "JSON govdesi cozuldu";
  // About 9,000 values: under the cap, so decoding it would build every one.
  std::string big = "{";
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) big += ',';
    big += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + ",\"v\"]";
  }
  big += "}";
  struct Case {
    const char* target;
    int status;
  };
  for (const Case& c : {Case{"/nowhere", 404}, Case{"/admin", 403}, Case{"/limited", 200},
                        Case{"/limited", 429}, Case{"/ok", 200}}) {
    const Answer a = PostJSON(c.target, big);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    if (a.status == 200) {
      EXPECT_EQ(a.body, "ok " + std::to_string(big.size()));
    }
  }
  EXPECT_EQ(server_->Err().find(kDecoded), std::string::npos) << server_->Err();

  // A route that reads it sees the body's value, decoded once for `json` and `data` alike.
  const Answer a = PostJSON("/echo", R"({"b":[1,2.5,"x",{"n":null}],"a":"\u00e7"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"a":"ç","b":[1,2.5,"x",{"n":null}]} true true)");
  EXPECT_TRUE(server_->WaitErr(kDecoded));
  const std::string err = server_->Err();
  EXPECT_EQ(err.find(kDecoded), err.rfind(kDecoded)) << err;
}

}  // namespace
}  // namespace tavik::road
