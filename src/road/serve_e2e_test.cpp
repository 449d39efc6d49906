// The built `tavik serve` on a free loopback port, answering real HTTP requests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "cli/run_testing.h"
#include "httpserver/test_client.h"

namespace tavik::road {
namespace {

using cli::testing::ReadText;
using cli::testing::Sandbox;
using cli::testing::Started;
using httpserver::testing::Answer;
using httpserver::testing::Client;
using httpserver::testing::FreePort;

class ServeTest : public ::testing::Test {
 protected:
  // Serves `main` (relative to the app directory) on a free port; waits for the banner.
  std::unique_ptr<Started> Serve(const std::string& main, std::vector<std::string> extra = {}) {
    port_ = FreePort();
    std::vector<std::string> args{"serve", main, "--port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = box_.Start(args);
    EXPECT_TRUE(p->WaitErr("dinleniyor")) << p->Err();
    return p;
  }
  Answer Get(std::string_view target, std::string_view method = "GET",
             std::string_view extra_headers = "") {
    Client c(port_);
    auto a = c.RoundTrip(std::string(method) + " " + std::string(target) +
                             " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra_headers) +
                             "Connection: close\r\n\r\n",
                         method == "HEAD");
    EXPECT_TRUE(a) << target;
    return a.value_or(Answer{});
  }

  Sandbox box_;
  int port_ = 0;
};

constexpr char kRoutesApp[] = R"(package main
use out, http_server

$app = new http_server()
$app.request_starting(func() out("starting") end func)
$app.response_completed(func($req) out("completed " + $req.method + " " + $req.path) end func)

func user($req, $res)
    $res.json({id: $req.param("id")})
end func
func silent($req, $res)
    $res.header("x-trace", "kept")
end func
func one($req)
end func

$app.routes.add({"/users/:id": user, "/silent": silent, "/one": one})
$app.routes.add({url_path: "/about", file_path: "about.tavik"})
$count = $app.routes.create_sitemap({output_file: "out/sitemap.xml", base_url: " https://ex.com/ "})
out("sitemap " + $count)
$app.listen()
)";

TEST_F(ServeTest, RoutesHooksAndFailures) {
  box_.Write("main.tavik", kRoutesApp);
  box_.Write("about.tavik", "package about\n$doc = new html_document({title: \"A&B\"})\n");
  auto p = Serve("main.tavik");

  Answer a = Get("/users/42");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"id\":\"42\"}");
  EXPECT_EQ(a.Get("Content-Type"), "application/json; charset=utf-8");

  a = Get("/nope");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 - sayfa bulunamadi: /nope");

  a = Get("/silent");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            "sayfa calistirilamadi: route isleyicisi yanit uretmedi; $res.send(...) ya da "
            "$res.redirect(...) cagirin\n");
  EXPECT_EQ(a.Get("X-Trace"), "kept");

  a = Get("/one");
  EXPECT_EQ(a.status, 500);
  // The handler has no call in the script: its declaration names it.
  EXPECT_NE(a.body.find("main.tavik:14:1: one en fazla 1 parametre alir, 2 verildi"),
            std::string::npos)
      << a.body;

  a = Get("/about", "HEAD");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  a = Get("/about");
  EXPECT_NE(a.body.find("<title>A&amp;B</title>"), std::string::npos) << a.body;

  a = Get("/", "BREW");
  EXPECT_EQ(a.status, 405);

  EXPECT_EQ(ReadText(box_.app() + "/out/sitemap.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "  <url><loc>https://ex.com/silent</loc></url>\n"
            "  <url><loc>https://ex.com/one</loc></url>\n"
            "  <url><loc>https://ex.com/about</loc></url>\n"
            "</urlset>\n");
  const std::string out = p->Out();
  EXPECT_TRUE(out.starts_with("sitemap 3\n")) << out;
  // Every request re-runs the program (its own "sitemap" line) between the two hooks.
  for (const char* line :
       {"completed GET /nope\n", "completed GET /silent\n", "completed GET /one\n",
        "completed BREW /\n", "completed GET /users/42\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  EXPECT_NE(out.find("starting\ncompleted BREW /\n"), std::string::npos) << out;
  size_t starts = 0;
  for (size_t at = out.find("starting\n"); at != std::string::npos;
       at = out.find("starting\n", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 7u);
  EXPECT_NE(p->Err().find("[tavik] istek hatasi: route isleyicisi yanit uretmedi"),
            std::string::npos);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->WaitFor(std::chrono::seconds(10)), 0);
  EXPECT_NE(p->Err().find("[tavik] sunucu durduruldu\n"), std::string::npos);
}

TEST_F(ServeTest, SinglePageWithALayoutServedFromTheParentDirectory) {
  box_.Write("site/main.tavik", R"(package main
use http_server
$app = new http_server()
$app.layout("layout.tavik")
$doc = new html_document({title: "a<b"})
$doc.body.add("govde")
$app.document.add($doc)
$app.listen()
)");
  box_.Write("site/layout.tavik", R"(package layout
use html_document
$doc = new html_document()
$doc.type = html_document.types.LAYOUT
$doc.body.add(raw("<main title=\"${title}\">${children}</main>"))
)");
  // Served as site/main.tavik from the parent directory: the layout is the application's.
  auto p = Serve("site/main.tavik");
  Answer a = Get("/");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<main title=\"a&lt;b\">govde</main>"), std::string::npos) << a.body;
  EXPECT_EQ(a.Get("Content-Type"), "text/html; charset=utf-8");
  a = Get("/about");
  EXPECT_EQ(a.body, "404 - sayfa bulunamadi: /about");
}

// Each thread keeps the layout path it resolved last: a script that names another layout, and a
// layout file that changed, are both seen by the next request on the same connection.
TEST_F(ServeTest, ChangedLayoutPathAndFileReachTheNextRequest) {
  const auto main_with = [](std::string_view layout) {
    return "package main\nuse http_server\n$app = new http_server()\n$app.layout(\"" +
           std::string(layout) +
           "\")\n$doc = new html_document()\n$doc.body.add(\"govde\")\n"
           "$app.document.add($doc)\n$app.listen()\n";
  };
  const auto layout_with = [](std::string_view mark) {
    return "package layout\nuse html_document\n$doc = new html_document()\n"
           "$doc.type = html_document.types.LAYOUT\n$doc.body.add(raw(\"" +
           std::string(mark) + "${children}\"))\n";
  };
  box_.Write("main.tavik", main_with("a.tavik"));
  box_.Write("a.tavik", layout_with("A:"));
  box_.Write("b.tavik", layout_with("B:"));
  auto p = Serve("main.tavik");
  Client c(port_);
  // A change reaches the server once the kernel's change notice has been read: ask again, on
  // the same connection, until the page shows `mark` (or give up after a few seconds).
  const auto shows = [&](std::string_view mark) {
    for (int i = 0; i < 200; ++i) {
      auto a = c.RoundTrip("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
      if (!a) return false;
      if (a->body.find(mark) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  EXPECT_TRUE(shows("A:govde"));
  box_.Write("main.tavik", main_with("b.tavik"));
  EXPECT_TRUE(shows("B:govde"));
  box_.Write("b.tavik", layout_with("C:"));
  EXPECT_TRUE(shows("C:govde"));
  box_.Write("main.tavik", main_with("a.tavik"));
  EXPECT_TRUE(shows("A:govde"));
}

TEST_F(ServeTest, TwoServersFailEveryRequest) {
  box_.Write("main.tavik", R"(package main
use http_server
$b = new http_server()
$a = new http_server()
$b.listen()
)");
  auto p = Serve("main.tavik");
  const Answer a = Get("/");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            "sayfa calistirilamadi: birden fazla http_server var ($a, $b); tek bir sunucu "
            "bekleniyordu\n");
}

TEST_F(ServeTest, PortsOverrideAndBindFailure) {
  box_.Write("main.tavik",
             "package main\nuse http_server\n$app = new http_server({port: 8080})\n"
             "$app.compress({gzip: true})\n$app.listen()\n");
  auto p = Serve("main.tavik");
  EXPECT_TRUE(p->WaitErr("[tavik] http://localhost:" + std::to_string(port_) +
                         " dinleniyor (dinamik, gzip: acik, minify: acik)\n[tavik] --port " +
                         std::to_string(port_) + ", uygulamadaki port 8080 ayarini ezdi\n"))
      << p->Err();
  // The same port again is taken.
  const auto second = box_.Run({"serve", "main.tavik", "--port", std::to_string(port_)});
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.err.find("sunucu baslatilamadi: "), std::string::npos) << second.err;
}

TEST_F(ServeTest, StaticFilesAndTraversal) {
  box_.Write("main.tavik", R"(package main
use http_server
$app = new http_server()
$app.static({url_path: "static/", dir: "public"})
$app.listen()
)");
  box_.Write("public/css/site.css", "body{}");
  box_.Write("public/data", "raw");
  box_.Write("secret.txt", "secret");
  auto p = Serve("main.tavik");
  Answer a = Get("/static/css/site.css");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "body{}");
  EXPECT_EQ(a.Get("Content-Type"), "text/css; charset=utf-8");
  a = Get("/static/css/site.css", "POST");
  EXPECT_EQ(a.body, "body{}");
  EXPECT_EQ(Get("/static/data").Get("Content-Type"), "application/octet-stream");
  for (const char* target :
       {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt",
        "/static/css/..%2f..%2f..%2fsecret.txt", "/static/..\\secret.txt",
        "/static/css/site.css%00", "/static", "/static/", "/statics/css/site.css", "/static/css"}) {
    a = Get(target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_TRUE(a.body.starts_with("404 - sayfa bulunamadi: ")) << target << a.body;
  }
}

// A stop lets the requests in flight finish within the stop deadline (5 s): a request pausing
// when the signal comes gets its answer; those still running past the deadline, computing or
// pausing, are stopped there, and the server ends soon after.
TEST_F(ServeTest, StopLetsRequestsInFlightFinishWithinTheDeadline) {
  box_.Write("main.tavik", R"(package main
use out, http_server, time
$app = new http_server()
func slow($req, $res)
    out("slow")
    time.sleep(1500)
    $res.send("done")
end func
func spin($req, $res)
    out("spin")
    $n = 0
    while true
        $n = $n + 1
    end while
end func
func nap($req, $res)
    out("nap")
    time.sleep(60000)
    $res.send("woke")
end func
$app.routes.add({"/slow": slow, "/spin": spin, "/nap": nap})
$app.listen()
)");
  auto p = Serve("main.tavik");
  std::map<std::string, std::optional<Answer>> answers{{"/slow", {}}, {"/spin", {}}, {"/nap", {}}};
  std::vector<std::thread> clients;
  for (auto& [path, answer] : answers) {
    clients.emplace_back([&, path = path] {
      Client c(port_);
      answer = c.RoundTrip("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    });
  }
  // Stop once every handler runs.
  auto running = [&] {
    const std::string out = p->Out();
    return out.find("slow\n") != std::string::npos && out.find("spin\n") != std::string::npos &&
           out.find("nap\n") != std::string::npos;
  };
  for (int i = 0; i < 1000 && !running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(running()) << p->Out() << p->Err();
  const auto stopped_at = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(answers["/slow"]) << p->Err();
  EXPECT_EQ(answers["/slow"]->status, 200) << answers["/slow"]->body;
  EXPECT_EQ(answers["/slow"]->body, "done");
  // Past the deadline the server stops them and drops their connections: no answer, or a 500.
  for (const char* path : {"/spin", "/nap"}) {
    if (answers[path]) {
      EXPECT_EQ(answers[path]->status, 500) << path << answers[path]->body;
    }
  }
  const std::optional<int> status = p->WaitFor(std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  ASSERT_TRUE(status);
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(15));
  // The deadline passed with requests still running: the serve ends with its error.
  EXPECT_NE(*status, 0);
  EXPECT_NE(p->Err().find("[tavik] sunucu durduruldu\n"), std::string::npos) << p->Err();
}

// A lifecycle hook that loops or pauses for one request holds up no other request: the hooks
// of the others run and their answers come while it runs.
TEST_F(ServeTest, AWedgedHookHoldsUpNoOtherRequest) {
  box_.Write("main.tavik", R"(package main
use out, http_server, time
$app = new http_server()
$app.request_starting(func($req)
    if $req.path == "/wedge" then
        out("wedge")
        while true
        end while
    end if
    if $req.path == "/doze" then
        out("doze")
        time.sleep(60000)
    end if
end func)
$app.response_completed(func($req)
    if $req.path == "/late" then
        out("late")
        while true
        end while
    end if
end func)
$app.routes.add({"/ok": func($req, $res) $res.send("ok") end func})
$app.listen()
)");
  auto p = Serve("main.tavik");
  std::vector<std::unique_ptr<Client>> wedged;
  for (const char* path : {"/wedge", "/doze", "/late"}) {
    wedged.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(wedged.back()->Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  auto all_in = [&] {
    const std::string out = p->Out();
    return out.find("wedge\n") != std::string::npos && out.find("doze\n") != std::string::npos &&
           out.find("late\n") != std::string::npos;
  };
  for (int i = 0; i < 1000 && !all_in(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(all_in()) << p->Out() << p->Err();
  for (int i = 0; i < 5; ++i) {
    Client c(port_);
    ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto a = c.Read(false, std::chrono::seconds(3));
    ASSERT_TRUE(a) << "request " << i << " held up";
    EXPECT_EQ(a->body, "ok");
  }
}

// Mistakes a newcomer makes are told where they happen: a layout chosen inside a handler, and a
// variable assigned in a try block and read after it.
TEST_F(ServeTest, MistakesAreToldWhereTheyHappen) {
  box_.Write("main.tavik", R"(package main
use http_server
$app = new http_server()
func late($req, $res)
    $app.layout("layout.html")
    $res.send("late")
end func
func scope($req, $res)
    try
        $name = $req.get("name")
    catch ($e)
    end try
    $res.send($name)
end func
$app.routes.add({"/late": late, "/scope": scope})
$app.listen()
)");
  auto p = Serve("main.tavik");
  Answer a = Get("/late");
  EXPECT_EQ(a.body, "late");
  EXPECT_TRUE(p->WaitErr("[tavik] uyari: "));
  EXPECT_NE(p->Err().find("main.tavik:5:16: $app.layout bir route isleyicisinin icinde etkisizdir"),
            std::string::npos)
      << p->Err();
  a = Get("/scope?name=x");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("main.tavik:13:15: tanimsiz degisken: $name\n"), std::string::npos)
      << a.body;
  EXPECT_EQ(a.body.find("ipucu"), std::string::npos) << "the answer keeps its text";
  EXPECT_TRUE(p->WaitErr("  ipucu: $name 10. satirda bir try/catch blogunun icinde atandi"))
      << p->Err();
  // A program without a server says it beside its error.
  box_.Write("plain.tavik", "package main\nuse out\ntry\n    $n = 1\ncatch ($e)\nend try\nout($n)\n");
  const auto plain = box_.Run({"serve", "plain.tavik"});
  EXPECT_NE(plain.status, 0);
  EXPECT_NE(plain.err.find("plain.tavik:7:5: tanimsiz degisken: $n\n  ipucu: $n 4. satirda "),
            std::string::npos)
      << plain.err;
}

// A plain script asked to stop pauses for the whole time and ends right after the pause.
TEST_F(ServeTest, StopDoesNotCutAPauseShort) {
  box_.Write("main.tavik", R"(package main
use out, time
out("pausing")
time.sleep(1500)
out("after")
)");
  auto p = box_.Start({"serve", "main.tavik"});
  for (int i = 0; i < 1000 && p->Out().find("pausing\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  const std::optional<int> status = p->WaitFor(std::chrono::seconds(10));
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  ASSERT_TRUE(status);
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  EXPECT_EQ(p->Out(), "pausing\n");
  EXPECT_NE(p->Err().find("calisma durduruldu: durdurma istegi geldi"), std::string::npos)
      << p->Err();
}

TEST_F(ServeTest, ConcurrentRequestsFireEveryHookOnce) {
  box_.Write("main.tavik", R"(package main
use out, http_server
$app = new http_server()
$seen = []
$app.request_starting(func($req) $seen.add($req.path) end func)
$app.response_completed(func($req) out("done " + $seen.length) end func)
func item($req, $res)
    $res.send("item " + $req.param("n"))
end func
$app.routes.add({"/item/:n": item})
$app.listen()
)");
  auto p = Serve("main.tavik");
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> clients;
  std::atomic<int> good = 0;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(t * kEach + i);
        Client c(port_);
        auto a = c.RoundTrip("GET /item/" + n + " HTTP/1.1\r\nHost: x\r\n\r\n");
        if (a && a->body == "item " + n) ++good;
      }
    });
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(good, kThreads * kEach);
  // The hooks ran one firing at a time in the first run: 40 completions, each seeing the list
  // that the starting hooks grew by one per request, never a smaller one than before.
  for (int i = 0; i < 300 && p->Out().find("done 40\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream lines(p->Out());
  std::vector<int> seen;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("done ")) seen.push_back(std::stoi(line.substr(5)));
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), kThreads * kEach);
}

// Hooks added while a firing runs (here by a hook) run from the next firing on: the starting
// hook added during the first request's starting firing first runs for the second request,
// the completed hook added then already runs when the first request completes.
TEST_F(ServeTest, HooksAddedByAHookRunFromTheNextFiring) {
  box_.Write("main.tavik", R"(package main
use out, http_server
$app = new http_server()
$once = []
$app.request_starting(func($req)
    out("a " + $req.path)
    if $once.length == 0 then
        $once.add(1)
        $app.request_starting(func($r) out("b " + $r.path) end func)
        $app.response_completed(func($r) out("c " + $r.path) end func)
    end if
end func)
$app.listen()
)");
  auto p = Serve("main.tavik");
  Get("/1");
  Get("/2");
  for (int i = 0; i < 300 && p->Out().find("c /2\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(p->Out(), "a /1\nc /1\na /2\nb /2\nc /2\n");
}

TEST_F(ServeTest, TheExampleSite) {
  auto p = Serve(std::string(TAVIK_SOURCE_DIR) + "/examples/site/main.tavik");
  Answer a = Get("/users/42");
  EXPECT_EQ(a.body, "{\"id\":\"42\"}");
  a = Get("/");
  EXPECT_NE(a.body.find("<header>Tavik ornek sitesi</header>"), std::string::npos) << a.body;
  EXPECT_NE(Get("/about").body.find("<main>Tavikdil ile"), std::string::npos);
  EXPECT_EQ(Get("/static/css/site.css").Get("Content-Type"), "text/css; charset=utf-8");
}

// A HEAD answer carries every header its GET carries (Content-Length among them) and no body,
// for a static file, a page, a route, a route to a page file and a missing path alike.
TEST_F(ServeTest, HeadAnswersCarryTheHeadersOfTheirGet) {
  auto p = Serve(std::string(TAVIK_SOURCE_DIR) + "/examples/site/main.tavik");
  const auto without_date = [](std::vector<std::pair<std::string, std::string>> headers) {
    std::erase_if(headers, [](const auto& h) { return h.first == "Date"; });
    return headers;
  };
  for (const char* path : {"/static/css/site.css", "/", "/about", "/users/42", "/nope"}) {
    const Answer get = Get(path);
    const Answer head = Get(path, "HEAD");
    EXPECT_EQ(head.status, get.status) << path;
    EXPECT_EQ(without_date(head.headers), without_date(get.headers)) << path;
    EXPECT_EQ(head.Get("Content-Length"), std::to_string(get.body.size())) << path;
    EXPECT_EQ(head.body, "") << path;
  }
}

}  // namespace
}  // namespace tavik::road
