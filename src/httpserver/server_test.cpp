#include "httpserver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "httpserver/test_client.h"

namespace tavik::httpserver {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Result;
using testing::Answer;
using testing::Client;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr char kAllow[] = "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS";

Config TestConfig() {
  Config c;
  c.host = "127.0.0.1";
  c.io_threads = 2;
  return c;
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A bound and serving server with a thread in Wait; stopped on Stop() or destruction.
class Running {
 public:
  Running(Config config, Handlers handlers)
      : server_(std::make_unique<Server>(std::move(config), std::move(handlers))) {
    Status bound = server_->Bind();
    EXPECT_TRUE(bound.ok()) << bound.error().Message();
    port_ = PortOf(server_->Addr());
    server_->Serve();
    waiter_ = std::jthread([this] { result_ = server_->Wait(stop_.get_token()); });
  }
  ~Running() {
    if (waiter_.joinable()) (void)Stop();
  }

  int port() const { return port_; }
  Server& server() { return *server_; }

  base::Status Stop() {
    stop_.request_stop();
    waiter_.join();
    return result_;
  }

 private:
  using Status = base::Status;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::stop_source stop_;
  Status result_;
  std::jthread waiter_;
};

std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// Answers by path, the way a request road would.
Result<Rendered> StubRender(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path();
  if (path == "/empty") return Rendered{};
  if (path == "/nocontent") return Rendered{"", 204, ""};
  if (path == "/redirect") {
    w.header().Set("Location", "/x");
    return Rendered{"", 302, ""};
  }
  if (path == "/own-type") {
    w.header().Set("Content-Type", "application/x-own");
    return Rendered{"hi", 0, ""};
  }
  if (path == "/json") return Rendered{"{}", 201, "application/json; charset=utf-8"};
  if (path == "/fail") {
    w.header().Add("X-Kept", "yes");
    return Error("boom");
  }
  if (path == "/split") {
    w.header().Add("X-Test", std::string("a\r\nInjected: yes\0b", 18));
    w.header().Add("Bad\r\nName", "v");
    return Rendered{"ok", 0, ""};
  }
  if (path == "/echo") return Rendered{r.method + " " + r.body, 0, "text/plain"};
  return Rendered{std::string(1000, 'x'), 0, ""};
}

TEST(Server, LowerCaseMethodGets405WithTheAllowList) {
  std::atomic<int> renders = 0, before = 0, after = 0;
  Running s(TestConfig(), Handlers{.render =
                                       [&](ResponseWriter& w, Request& r) {
                                         ++renders;
                                         return StubRender(w, r);
                                       },
                                   .before_request = [&](Request&) { ++before; },
                                   .after_response = [&](Request&) { ++after; }});
  Client c(s.port());
  auto a = c.RoundTrip(testing::Get("/", "", "get"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 405);
  EXPECT_EQ(a->Get("Allow"), kAllow);
  EXPECT_EQ(a->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a->Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a->body, std::string("desteklenen yontemler: ") + kAllow + "\n");
  EXPECT_EQ(renders, 0);
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
}

TEST(Server, AnswerRules) {
  Running s(TestConfig(), Handlers{.render = StubRender});
  const struct {
    const char* path;
    int status;
    const char* content_type;  // nullptr: none expected
    const char* body;
    const char* content_length;  // nullptr: none expected
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", nullptr, "1000"},
      {"/empty", 404, "text/plain; charset=utf-8", "sunulacak belge yok\n", "20"},
      {"/nocontent", 204, "text/html; charset=utf-8", "", nullptr},
      {"/redirect", 302, "text/html; charset=utf-8", "", "0"},
      {"/own-type", 200, "text/html; charset=utf-8", "hi", "2"},
      {"/json", 201, "application/json; charset=utf-8", "{}", "2"},
  };
  Client c(s.port());  // one kept-alive connection for all: framing must stay exact
  for (const auto& k : cases) {
    auto a = c.RoundTrip(testing::Get(k.path));
    ASSERT_TRUE(a) << k.path;
    EXPECT_EQ(a->status, k.status) << k.path;
    EXPECT_EQ(a->Get("Content-Type"), k.content_type) << k.path;
    if (k.body) {
      EXPECT_EQ(a->body, k.body) << k.path;
    }
    EXPECT_EQ(a->Get("Content-Length"),
              k.content_length ? std::optional<std::string>(k.content_length) : std::nullopt)
        << k.path;
    EXPECT_EQ(a->Count("Content-Type"), 1) << k.path;
    EXPECT_TRUE(a->Get("Date")) << k.path;
  }
  EXPECT_EQ(c.RoundTrip(testing::Get("/redirect"))->Get("Location"), "/x");
}

// Every header of the GET (Content-Length included, also of a compressed body), no body.
TEST(Server, HeadGetsTheHeadersOfGetWithoutABody) {
  Config config = TestConfig();
  config.compress = true;
  Running s(config, Handlers{.render = StubRender});
  Client c(s.port());
  const auto without_date = [](std::vector<std::pair<std::string, std::string>> headers) {
    std::erase_if(headers, [](const auto& h) { return h.first == "Date"; });
    return headers;
  };
  for (const char* path : {"/", "/json", "/empty", "/redirect", "/nocontent", "/fail"}) {
    for (const char* extra : {"", "Accept-Encoding: gzip\r\n"}) {
      auto get = c.RoundTrip(testing::Get(path, extra));
      auto head = c.RoundTrip(testing::Get(path, extra, "HEAD"), /*head=*/true);
      ASSERT_TRUE(get && head) << path << extra;
      EXPECT_EQ(head->status, get->status) << path << extra;
      EXPECT_EQ(without_date(head->headers), without_date(get->headers)) << path << extra;
      EXPECT_TRUE(head->body.empty()) << path << extra;
    }
  }
  EXPECT_EQ(c.RoundTrip(testing::Get("/", "", "HEAD"), true)->Get("Content-Length"), "1000");
  // Had a body followed a HEAD answer, this answer would not parse.
  auto last = c.RoundTrip(testing::Get("/json"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "{}");
  EXPECT_TRUE(c.pending().empty());
}

TEST(Server, RenderingErrorOutsideProduction) {
  Error seen;
  std::mutex mu;
  Error returned("boom", std::make_shared<base::ErrorDetail>());
  Running s(TestConfig(), Handlers{.render = [&](ResponseWriter& w, Request&) -> Result<Rendered> {
                                     w.header().Add("X-Kept", "yes");
                                     return returned;
                                   },
                                   .on_error =
                                       [&](const Error& e) {
                                         std::lock_guard lock(mu);
                                         seen = e;
                                       }});
  Client c(s.port());
  auto a = c.RoundTrip(testing::Get("/"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(a->body, "sayfa calistirilamadi: boom\n");
  EXPECT_EQ(a->Get("X-Kept"), "yes");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.Detail(), returned.Detail());  // the very error, not a copy of its text
}

// A render that loops past the limit (the write timeout, as no other is set) is asked to stop:
// its client gets a 500 naming the request and the limit, the error is reported, and the other
// requests on the same lane are answered meanwhile and after.
TEST(Server, ARenderPastTheTimeLimitIsStoppedWhileOthersAreAnswered) {
  Config config = TestConfig();
  config.io_threads = 1;
  config.write_timeout = 300ms;
  std::mutex mu;
  std::vector<std::string> reported;
  std::atomic<bool> spinning = false;
  std::atomic<int> rendered_while_spinning = 0;
  Running s(config,
            Handlers{.render = [&](ResponseWriter& w, Request& r) -> Result<Rendered> {
                       if (r.Path() != "/spin") {
                         rendered_while_spinning += spinning.load();
                         return StubRender(w, r);
                       }
                       spinning = true;
                       const auto end = std::chrono::steady_clock::now() + 20s;
                       while (!r.stop.stop_requested() && std::chrono::steady_clock::now() < end) {
                       }
                       spinning = false;
                       if (r.stop.stop_requested()) return Error("stopped");
                       return Rendered{"never stopped", 0, ""};
                     },
                     .on_error =
                         [&](const Error& e) {
                           std::lock_guard lock(mu);
                           reported.push_back(e.Message());
                         }});
  std::optional<Answer> spun;
  std::atomic<bool> spin_answered = false;
  std::jthread spin([&] {
    Client c(s.port());
    spun = c.RoundTrip(testing::Get("/spin"), false);
    spin_answered = true;
  });
  while (!spinning.load()) std::this_thread::sleep_for(1ms);
  Client other(s.port());
  while (!spin_answered.load()) {
    auto a = other.RoundTrip(testing::Get("/json"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "{}");
  }
  spin.join();
  ASSERT_TRUE(spun);
  EXPECT_EQ(spun->status, 500);
  EXPECT_EQ(spun->body, "sayfa calistirilamadi: GET /spin 300ms icinde bitmedi: stopped\n");
  // One lane: the others ran beside the loop only because the lane went to another thread.
  EXPECT_GE(rendered_while_spinning.load(), 1);
  EXPECT_TRUE(other.RoundTrip(testing::Get("/json")));
  std::lock_guard lock(mu);
  EXPECT_EQ(reported, std::vector<std::string>{"GET /spin 300ms icinde bitmedi: stopped"});
}

TEST(Server, ProductionErrorCarriesTheIncidentIdentifier) {
  Config config = TestConfig();
  config.production = true;
  std::vector<Error> seen;
  std::mutex mu;
  Running s(config, Handlers{.render = StubRender, .on_error = [&](const Error& e) {
                               std::lock_guard lock(mu);
                               seen.push_back(e);
                             }});
  Client c(s.port());
  auto a = c.RoundTrip(testing::Get("/fail"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(a->Get("X-Kept"), "yes");
  const std::string prefix = "sayfa calistirilamadi (olay: ";
  ASSERT_EQ(a->body.size(), prefix.size() + 12 + 2) << a->body;
  EXPECT_EQ(a->body.substr(0, prefix.size()), prefix);
  EXPECT_EQ(a->body.substr(prefix.size() + 12), ")\n");
  const std::string id = a->body.substr(prefix.size(), 12);
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{12}"));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Message(), "olay " + id + ": boom");
  EXPECT_EQ(seen[0].Cause().Message(), "boom");
}

TEST(Server, GzipFollowsTheFirstAcceptEncodingValue) {
  Config config = TestConfig();
  config.compress = true;
  Running s(config, Handlers{.render = StubRender});
  const struct {
    const char* headers;
    bool gzip;
  } cases[] = {
      {"Accept-Encoding: gzip\r\n", true},
      {"Accept-Encoding: GZIP\r\n", false},     // the test is case-sensitive
      {"Accept-Encoding: gzip;q=0\r\n", true},  // quality values are not looked at
      {"Accept-Encoding: br, gzip\r\n", true},
      {"", false},
      {"Accept-Encoding: identity\r\nAccept-Encoding: gzip\r\n", false},  // first value only
  };
  Client c(s.port());
  for (const auto& k : cases) {
    auto a = c.RoundTrip(testing::Get("/", k.headers));
    ASSERT_TRUE(a) << k.headers;
    EXPECT_EQ(a->status, 200);
    if (k.gzip) {
      EXPECT_EQ(a->Get("Content-Encoding"), "gzip") << k.headers;
      EXPECT_EQ(a->Get("Vary"), "Accept-Encoding") << k.headers;
      EXPECT_EQ(Gunzip(a->body), std::string(1000, 'x')) << k.headers;
    } else {
      EXPECT_FALSE(a->Get("Content-Encoding")) << k.headers;
      EXPECT_EQ(a->body, std::string(1000, 'x')) << k.headers;
    }
  }
}

TEST(Server, GzipCoversErrorAnswersButNeverABodylessOne) {
  Config config = TestConfig();
  config.compress = true;
  Running s(config, Handlers{.render = StubRender});
  Client c(s.port());
  const std::string gzip = "Accept-Encoding: gzip\r\n";
  auto refused = c.RoundTrip(testing::Get("/", gzip, "get"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);
  EXPECT_EQ(Gunzip(refused->body), std::string("desteklenen yontemler: ") + kAllow + "\n");
  auto failed = c.RoundTrip(testing::Get("/fail", gzip));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(Gunzip(failed->body), "sayfa calistirilamadi: boom\n");
  auto head = c.RoundTrip(testing::Get("/", gzip, "HEAD"), /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Get("Content-Encoding"), "gzip");
  auto none = c.RoundTrip(testing::Get("/nocontent", gzip));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  // Nothing may follow a HEAD or 204 answer on the connection.
  auto next = c.RoundTrip(testing::Get("/json"));
  ASSERT_TRUE(next);
  EXPECT_EQ(Gunzip(next->body), "<not gzip>");  // no Accept-Encoding this time
  EXPECT_EQ(next->body, "{}");
}

TEST(Server, HeaderValuesCannotSplitTheAnswer) {
  Running s(TestConfig(), Handlers{.render = StubRender});
  Client c(s.port());
  auto a = c.RoundTrip(testing::Get("/split"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_FALSE(a->Get("Injected"));
  EXPECT_EQ(a->Count("Bad"), 0);
  ASSERT_TRUE(a->Get("X-Test"));
  EXPECT_THAT(*a->Get("X-Test"), MatchesRegex("a  Injected: yes b"));
  EXPECT_EQ(a->body, "ok");
}

TEST(Server, RequestReachesTheRendererWithContextValues) {
  struct Key {};
  std::mutex mu;
  std::vector<std::string> order;
  Request seen;
  Running s(
      TestConfig(),
      Handlers{.render = [&](ResponseWriter&, Request& r) -> Result<Rendered> {
                 std::lock_guard lock(mu);
                 order.push_back("render:" + std::any_cast<std::string>(*r.context.Find<Key>()));
                 seen = r;
                 return Rendered{"ok", 0, ""};
               },
               .before_request =
                   [&](Request& r) {
                     std::lock_guard lock(mu);
                     order.push_back("before");
                     r.context.Set<Key>(std::string("v"));
                   },
               .after_response =
                   [&](Request& r) {
                     std::lock_guard lock(mu);
                     order.push_back("after:" + std::any_cast<std::string>(*r.context.Find<Key>()));
                   }});
  Client c(s.port());
  auto a = c.RoundTrip(
      "POST /p%20q?x=1&y=2 HTTP/1.1\r\nHost: example.org:8080\r\nx-custom-name: A\r\n"
      "X-Forwarded-For: 1.1.1.1\r\nX-Forwarded-For: 2.2.2.2\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"before", "render:v", "after:v"}));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.Path(), "/p%20q");
  EXPECT_EQ(seen.RawQuery(), "x=1&y=2");
  EXPECT_EQ(seen.host, "example.org:8080");
  EXPECT_FALSE(seen.header.Has("Host"));
  EXPECT_EQ(seen.header.Get("X-Custom-Name"), "A");
  EXPECT_EQ(*seen.header.Values("X-Forwarded-For"),
            (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
  EXPECT_EQ(seen.body, "hello");
  EXPECT_THAT(seen.remote_addr, MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
}

TEST(Server, ABodyPastTheLimitIsRefusedAndTheConnectionClosed) {
  Config config = TestConfig();
  config.max_body_bytes = 16;
  std::atomic<int> renders = 0;
  Running s(config, Handlers{.render = [&](ResponseWriter& w, Request& r) {
              ++renders;
              return StubRender(w, r);
            }});
  // The bytes past the limit and the request after them must never be parsed, whether the
  // length is announced or found out chunk by chunk.
  const std::string requests[] = {
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'b') +
          testing::Get("/smuggled"),
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" +
          std::string(16, 'b') + "\r\n4\r\ntail\r\n0\r\n\r\n" + testing::Get("/smuggled"),
  };
  for (const std::string& request : requests) {
    Client c(s.port());
    auto a = c.RoundTrip(request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(5s));
  }
  EXPECT_EQ(renders, 0);

  // A body of exactly the limit is whole and keeps the connection.
  Client d(s.port());
  auto b = d.RoundTrip("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n" +
                       std::string(16, 'c'));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "POST " + std::string(16, 'c'));
  EXPECT_FALSE(b->Get("Connection"));
  EXPECT_TRUE(d.RoundTrip(testing::Get("/json")));
}

TEST(Server, ChunkedAndExpectContinueBodies) {
  Running s(TestConfig(), Handlers{.render = StubRender});
  Client c(s.port());
  auto a = c.RoundTrip(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST abcde");
  ASSERT_TRUE(
      c.Send("PUT /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  auto cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  auto b = c.RoundTrip("xyz");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "PUT xyz");
}

TEST(Server, MalformedRequestsGetAPlainAnswerAndAClose) {
  Config config = TestConfig();
  config.max_header_bytes = 1024;
  Running s(config, Handlers{.render = StubRender});
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"NONSENSE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET nopath HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      // Framing a front proxy could read differently (request smuggling).
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      // Transfer codings other than one chunked, last.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      // Chunked, but not last: the body has no knowable end.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      // Chunked framing with bare line feeds: refused at once, not at the read limit.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: y\n\n",
       400},
  };
  for (const auto& k : cases) {
    Client c(s.port());
    ASSERT_TRUE(c.Send(k.request));
    auto a = c.Read(false, 5s);  // well within the read limit
    ASSERT_TRUE(a) << k.request;
    EXPECT_EQ(a->status, k.status) << k.request;
    EXPECT_EQ(a->Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(5s));
  }
  // HTTP/1.0 needs no Host and closes unless asked to keep alive.
  Client c(s.port());
  auto a = c.RoundTrip("GET /json HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status_line, "HTTP/1.0 201 Created");
  EXPECT_TRUE(c.ClosedWithin(5s));
}

TEST(Server, FieldsTooLongForTheParserGet431AndTheServerGoesOn) {
  Config config = TestConfig();
  config.max_header_bytes = size_t{1} << 20;  // past what the parser can hold in one field
  Running s(config, Handlers{.render = StubRender});
  const std::string name(65534, 'n'), value(65534, 'v');
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: a\r\n" + name + ": 1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + value + "\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" + name +
          ": 1\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n"
      "X-Long: " +
          value + "\r\n\r\n",
  };
  for (const std::string& request : cases) {
    Client c(s.port());
    auto a = c.RoundTrip(request);
    ASSERT_TRUE(a) << request.substr(0, 60);
    EXPECT_EQ(a->status, 431) << request.substr(0, 60);
    EXPECT_EQ(a->Get("Connection"), "close");
  }
  // One byte less fits.
  Client c(s.port());
  auto a = c.RoundTrip("GET /json HTTP/1.1\r\nHost: a\r\nX-Long: " + value.substr(1) + "\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 201);
}

TEST(Server, AnHttp10ClientGetsNoInterimAnswer) {
  Running s(TestConfig(), Handlers{.render = StubRender});
  Client c(s.port());
  ASSERT_TRUE(c.Send("PUT /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  EXPECT_FALSE(c.Read(false, 300ms));  // nothing comes before the body
  ASSERT_TRUE(c.Send("xyz"));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(a->body, "PUT xyz");
}

TEST(Server, SlowHeadersAreCutAtTheReadLimit) {
  Config config = TestConfig();
  config.read_timeout = 300ms;
  Running s(config, Handlers{.render = StubRender});
  Client c(s.port());
  const std::string request = testing::Get("/");
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (char ch : request) {  // one byte every 50 ms: ~1.3 s for the whole request
    if (!c.Send(std::string_view(&ch, 1))) {
      cut = true;
      break;
    }
    if (c.ClosedWithin(50ms)) {
      cut = true;
      break;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(cut);
  EXPECT_LT(took, 1200ms);
  EXPECT_TRUE(c.pending().empty());  // disconnected without an answer
}

// A connection left waiting for the rest of a request, or for a next one, is closed by its limit:
// after a pipelined request with no body length, a partial second one must not keep it open,
// also while the only lane's thread is held by a blocked render of another connection.
TEST(Server, IncompleteOrIdleConnectionsAreClosedAtTheirLimit) {
  struct Case {
    const char* name;
    std::string first;  // sent at once: answered with `answer`
    std::string later;  // sent after the answer, then nothing more
    const char* answer;
    bool read_limit;  // the read limit is short (else the idle one)
  };
  const std::string partial = "GET /b HTTP/1.1\r\nHo";
  const Case cases[] = {
      {"pipelined", "POST /echo HTTP/1.1\r\nHost: t\r\n\r\n" + partial, "", "POST ", true},
      {"http10", "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + partial, "", "POST ",
       true},
      {"after the answer", "POST /echo HTTP/1.1\r\nHost: t\r\n\r\n", partial, "POST ", true},
      {"partial body",
       "POST /echo HTTP/1.1\r\nHost: t\r\n\r\nPOST /echo HTTP/1.1\r\nHost: t\r\n"
       "Content-Length: 9\r\n\r\nabc",
       "", "POST ", true},
      {"idle", "POST /echo HTTP/1.1\r\nHost: t\r\n\r\n", "", "POST ", false},
  };
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  const Handlers handlers{.render = [&](ResponseWriter& w, Request& r) -> Result<Rendered> {
    if (r.Path() == "/block") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    return StubRender(w, r);
  }};
  for (const bool read_limit : {true, false}) {
    Config config = TestConfig();
    config.io_threads = 1;
    (read_limit ? config.read_timeout : config.idle_timeout) = 300ms;
    (read_limit ? config.idle_timeout : config.read_timeout) = 60s;
    Running s(config, handlers);
    // Holds the one lane's thread until the end.
    Client blocker(s.port());
    ASSERT_TRUE(blocker.Send(testing::Get("/block")));
    for (const Case& tc : cases) {
      if (tc.read_limit != read_limit) continue;
      SCOPED_TRACE(tc.name);
      Client c(s.port());
      ASSERT_TRUE(c.Send(tc.first));
      auto a = c.Read(false, 10s);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body, tc.answer);
      if (!tc.later.empty()) {
        ASSERT_TRUE(c.Send(tc.later));
      }
      EXPECT_TRUE(c.ClosedWithin(10s));
      EXPECT_TRUE(c.pending().empty());
    }
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(blocker.Read(false, 10s));
    std::lock_guard lock(mu);
    release = false;
  }
}

// Answers go out straight from the render when the socket takes them whole, and through the
// I/O loop when it does not: a large answer to a client that reads late arrives whole and in
// order, head and body, and so does every one of many requests sent in one go.
TEST(Server, AnswersArriveWholeWhetherWrittenAtOnceOrAsTheSocketDrains) {
  std::string big(size_t{24} << 20, '\0');  // more than the socket buffers hold
  uint32_t x = 12345;
  for (char& c : big) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  Running s(TestConfig(),
            Handlers{.render = [&](ResponseWriter& w, Request& r) -> Result<Rendered> {
              if (r.Path() == "/big") return Rendered{big, 0, ""};
              w.header().Set("X-Path", std::string(r.Path()));
              return Rendered{"body of " + std::string(r.Path()), 0, ""};
            }});
  Client c(s.port());
  ASSERT_TRUE(c.Send(testing::Get("/big") + testing::Get("/after")));
  std::this_thread::sleep_for(300ms);  // the socket fills: the rest waits for the reader
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(a->body == big) << "the large answer arrived changed";
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "body of /after");

  constexpr int kPipelined = 500;
  std::string burst;
  for (int i = 0; i < kPipelined; ++i) burst += testing::Get("/p" + std::to_string(i));
  ASSERT_TRUE(c.Send(burst));
  for (int i = 0; i < kPipelined; ++i) {
    auto p = c.Read();
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(p->Get("X-Path"), "/p" + std::to_string(i));
    EXPECT_EQ(p->body, "body of /p" + std::to_string(i));
  }
}

TEST(Server, AClientThatDoesNotReadIsCutAtTheWriteLimit) {
  Config config = TestConfig();
  config.write_timeout = 300ms;
  const size_t size = size_t{64} << 20;  // far more than the socket buffers hold
  Running s(config, Handlers{.render = [&](ResponseWriter&, Request&) -> Result<Rendered> {
              return Rendered{std::string(size, 'z'), 0, ""};
            }});
  Client c(s.port());
  ASSERT_TRUE(c.Send(testing::Get("/")));
  std::this_thread::sleep_for(1500ms);  // well past the limit, without reading
  auto a = c.Read(false, 10s);
  EXPECT_FALSE(a && a->body.size() == size);  // cut short: no whole answer arrives
}

TEST(Server, IdleKeptAliveConnectionsDoNotBlockANewClient) {
  Config config = TestConfig();
  config.max_conns_per_client = 0;  // a thousand from one address
  Running s(config, Handlers{.render = StubRender});
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(idle.back()->RoundTrip(testing::Get("/json"))) << i;
  }
  Client fresh(s.port());
  const auto start = std::chrono::steady_clock::now();
  auto a = fresh.RoundTrip(testing::Get("/"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The idle ones are still served too.
  EXPECT_TRUE(idle.front()->RoundTrip(testing::Get("/json")));
}

TEST(Server, RendersCallingTheSameServerDoNotDeadlock) {
  Config config = TestConfig();
  config.max_renders = 64;
  std::atomic<int> port = 0;
  Running s(config, Handlers{.render = [&](ResponseWriter& w, Request& r) -> Result<Rendered> {
              if (r.Path() != "/outer") return StubRender(w, r);
              Client inner(port.load());
              auto a = inner.RoundTrip(testing::Get("/json"));
              if (!a) return Error("inner request failed");
              return Rendered{"outer:" + a->body, 0, ""};
            }});
  port = s.port();
  constexpr int kOuter = 24;  // more than the machine's cores: a fixed pool would stall
  std::latch go(kOuter);
  std::vector<std::string> bodies(kOuter);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kOuter; ++i) {
      clients.emplace_back([&, i] {
        Client c(s.port());
        go.arrive_and_wait();
        auto a = c.RoundTrip(testing::Get("/outer"));
        if (a) bodies[i] = a->body;
      });
    }
  }
  for (const auto& b : bodies) EXPECT_EQ(b, "outer:{}");
}

// Renders that wait for `Release`, counted as they start.
class Gate {
 public:
  // Releases when it goes out of scope: made after the server, so that a failed assertion
  // does not leave the server's end waiting for ever on renders.
  struct Opener {
    Gate& gate;
    ~Opener() { gate.Release(); }
  };
  Opener OpenAtEnd() { return Opener{*this}; }

  Renderer render() {
    return [this](ResponseWriter&, Request&) -> Result<Rendered> {
      std::unique_lock lock(mu_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      return Rendered{"ok", 0, ""};
    };
  }
  // Whether `n` renders have started within `bound`.
  bool Started(int n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
};

TEST(Server, AcceptPausesWhileEveryRenderSlotIsBusy) {
  Config config = TestConfig();  // two lanes
  config.max_renders = 2;
  Gate gate;
  Running s(config, Handlers{.render = gate.render()});
  const auto open = gate.OpenAtEnd();
  // Connections go to the lanes in turn: the first and the third share a lane, whose thread the
  // first one's render holds, while the second lane's thread idles.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(s.port()));
  ASSERT_TRUE(clients[0]->Send(testing::Get("/")));
  ASSERT_TRUE(gate.Started(1, 5s));
  ASSERT_TRUE(clients[2]->Send(testing::Get("/")));
  ASSERT_TRUE(gate.Started(2, 5s));
  // Both slots busy: neither a kept connection nor a new client starts a render.
  ASSERT_TRUE(clients[1]->Send(testing::Get("/")));
  clients.push_back(std::make_unique<Client>(s.port()));
  ASSERT_TRUE(clients[3]->Send(testing::Get("/")));
  EXPECT_FALSE(gate.Started(3, 300ms));
  gate.Release();
  for (auto& c : clients) {
    auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "ok");
  }
  EXPECT_EQ(gate.started(), 4);
}

// The limits of connections are kept while a lane cannot run at all: its thread and the one
// thread it may have beyond it both wait on renders.
TEST(Server, ABlockedLaneDoesNotHoldUpOtherLanesTimeLimits) {
  Config config = TestConfig();  // two lanes
  config.max_renders = 1;
  config.idle_timeout = 200ms;
  Gate gate;
  Running s(config, Handlers{.render = gate.render()});
  const auto open = gate.OpenAtEnd();
  Client first(s.port()), idle(s.port()), third(s.port());
  ASSERT_TRUE(first.Send(testing::Get("/")));
  ASSERT_TRUE(gate.Started(1, 5s));
  ASSERT_TRUE(third.Send(testing::Get("/")));  // on the first one's lane, waits for the slot
  EXPECT_TRUE(idle.ClosedWithin(10s));
  gate.Release();
  EXPECT_TRUE(first.Read());
  EXPECT_TRUE(third.Read());
}

TEST(Server, BindAddresses) {
  {
    Config config = TestConfig();
    config.host = "::1";
    Server s(config, Handlers{.render = StubRender});
    ASSERT_TRUE(s.Bind().ok());
    EXPECT_THAT(s.Addr(), MatchesRegex("\\[::1\\]:[0-9]+"));
  }
  // An empty host binds every interface; IPv4 peers show as IPv4.
  Config config = TestConfig();
  config.host = "";
  std::mutex mu;
  std::vector<std::string> peers;
  Running s(config, Handlers{.render = [&](ResponseWriter&, Request& r) -> Result<Rendered> {
              std::lock_guard lock(mu);
              peers.push_back(r.remote_addr);
              return Rendered{"ok", 0, ""};
            }});
  EXPECT_THAT(s.server().Addr(), MatchesRegex("\\[::\\]:[0-9]+"));
  Client v4("127.0.0.1", s.port());
  ASSERT_TRUE(v4.RoundTrip(testing::Get("/")));
  Client v6("::1", s.port());
  ASSERT_TRUE(v6.RoundTrip(testing::Get("/")));
  std::lock_guard lock(mu);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_THAT(peers[0], MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_THAT(peers[1], MatchesRegex("\\[::1\\]:[0-9]+"));
}

TEST(Server, BindAndWaitFailures) {
  Server first(TestConfig(), Handlers{.render = StubRender});
  ASSERT_TRUE(first.Bind().ok());
  Config taken = TestConfig();
  taken.port = PortOf(first.Addr());
  Server second(taken, Handlers{.render = StubRender});
  const base::Status bound = second.Bind();
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(taken.port) +
                                         ": bind: address already in use");
  std::stop_source stop;
  stop.request_stop();
  const base::Status waited = second.Wait(stop.get_token());
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().Message(), "sunucu baslatilmadi");

  Config bad = TestConfig();
  bad.port = 70000;
  EXPECT_EQ(Server(bad, Handlers{}).Bind().error().Message(),
            "listen tcp: address 70000: invalid port");
}

TEST(Server, StaticPageWithoutARenderer) {
  Running s(TestConfig(), Handlers{.static_page = "<p>fixed</p>"});
  Client c(s.port());
  auto a = c.RoundTrip(testing::Get("/anything"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "<p>fixed</p>");
}

// --- Stopping ---

// Render state that the test frees as soon as Wait returns: a render still running then
// would touch freed memory (caught by the sanitizers).
struct RenderState {
  std::atomic<int> finished = 0;
  std::string text = "done";
};

Handlers SleepingRenderer(std::shared_ptr<RenderState>* holder, std::chrono::milliseconds sleep,
                          bool honour_stop, std::latch* started) {
  RenderState* state = holder->get();
  return Handlers{.render = [=](ResponseWriter&, Request& r) -> Result<Rendered> {
    started->count_down();
    if (honour_stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, r.stop, sleep, [] { return false; });
    } else {
      std::this_thread::sleep_for(sleep);
    }
    ++state->finished;
    return Rendered{state->text, 0, ""};
  }};
}

TEST(ServerStop, IdleConnectionsCloseAndNewOnesAreRefused) {
  Running s(TestConfig(), Handlers{.render = StubRender});
  Client idle(s.port());
  ASSERT_TRUE(idle.RoundTrip(testing::Get("/json")));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.Stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(idle.ClosedWithin(1s));
  Client late(s.port());
  EXPECT_FALSE(late.connected());
}

TEST(ServerStop, ARequestShorterThanTheDeadlineFinishes) {
  Config config = TestConfig();
  config.shutdown_timeout = 2s;
  auto state = std::make_shared<RenderState>();
  std::latch started(1);
  Running s(config, SleepingRenderer(&state, 300ms, false, &started));
  Client c(s.port());
  ASSERT_TRUE(c.Send(testing::Get("/")));
  started.wait();
  EXPECT_TRUE(s.Stop().ok());
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "done");
  EXPECT_EQ(a->Get("Connection"), "close");
}

TEST(ServerStop, PastTheDeadlineWaitReturnsOnlyAfterTheRenderEnded) {
  Config config = TestConfig();
  config.shutdown_timeout = 200ms;
  auto state = std::make_shared<RenderState>();
  std::latch started(1);
  // This render ignores the stop request: Wait must outlast it.
  Running s(config, SleepingRenderer(&state, 700ms, false, &started));
  Client c(s.port());
  ASSERT_TRUE(c.Send(testing::Get("/")));
  started.wait();
  const auto start = std::chrono::steady_clock::now();
  const base::Status result = s.Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(result.error().As<ShutdownDeadline>());
  EXPECT_EQ(state->finished, 1);
  state.reset();                    // what a caller would now close
  EXPECT_FALSE(c.Read(false, 1s));  // the connection was dropped without an answer
}

// The two stops at the real five-second deadline (defaults), as the serve command sees them.
TEST(ServerStop, DefaultDeadlineLetsATwoSecondRenderFinish) {
  auto state = std::make_shared<RenderState>();
  std::latch started(1);
  Running s(TestConfig(), SleepingRenderer(&state, 2s, true, &started));
  Client c(s.port());
  ASSERT_TRUE(c.Send(testing::Get("/")));
  started.wait();
  EXPECT_TRUE(s.Stop().ok());
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "done");
}

TEST(ServerStop, DefaultDeadlineCutsASevenSecondRender) {
  auto state = std::make_shared<RenderState>();
  std::latch started(1);
  Running s(TestConfig(), SleepingRenderer(&state, 7s, true, &started));
  Client c(s.port());
  ASSERT_TRUE(c.Send(testing::Get("/")));
  started.wait();
  const auto start = std::chrono::steady_clock::now();
  const base::Status result = s.Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "context deadline exceeded");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 6500ms);  // the render honoured the stop request
  EXPECT_EQ(state->finished, 1);
  state.reset();
}

}  // namespace
}  // namespace tavik::httpserver
