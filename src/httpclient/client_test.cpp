// The outbound client against loopback servers started here: a small HTTP server whose answers
// depend on the path, and `openssl s_server` with a self-signed certificate for TLS.

#include "httpclient/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/testing.h"

namespace tavik::httpclient {
namespace {

using runtime::Value;
using stdlib::testing::MessageOf;

// Answers one request per connection; `answer` maps the raw request to the raw response.
class LoopbackServer {
 public:
  // When the constructor returns, the socket is already listening, so a test may connect at once:
  // the kernel queues the connection until Loop accepts it.
  explicit LoopbackServer(std::function<std::string(const std::string&)> answer)
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialized, so sin_port is 0 and bind picks a free port; getsockname below reads back
    // which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Loop uses fd_ as soon as it runs.
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  // The order matters: the stop flag is set first, shutdown then wakes a blocked accept, join
  // waits for Loop to leave, and only then is the descriptor closed. Closed earlier, its number
  // could be reused while Loop still calls accept on it.
  ~LoopbackServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The text before the port is 17 characters long; tests use substr(17) to get the port alone.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, since the server thread writes last_. After a redirect chain
  // this is the request of the last hop.
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  // Serves connections one after another on the server thread. The stop flag is looked at only
  // between connections, so ending a waiting Loop takes the failing accept as well.
  void Loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[65536];
      // Headers, then as many body bytes as Content-Length says.
      size_t need = std::string::npos;
      // need stays npos until the blank line after the headers has arrived; from then on it is the
      // full request size in bytes.
      while (need == std::string::npos || req.size() < need) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // The peer closed or failed: whatever has arrived so far is still recorded and answered.
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        const size_t end = req.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          const size_t cl = req.find("Content-Length: ");
          // 4 is the length of the blank line's "\r\n\r\n" and 16 that of "Content-Length: ". For
          // the body {"k":1} the header says 7, so need is end + 11. cl < end is false both when
          // the header is absent (npos) and when the text occurs only in the body; then no body is
          // expected.
          need = end + 4 + (cl < end ? std::stoul(req.substr(cl + 16)) : 0);
        }
      }
      {
        // Recorded before the answer goes out, so a test whose call has returned finds its own
        // request in LastRequest.
        std::lock_guard lock(mu_);
        last_ = req;
      }
      const std::string out = answer_(req);
      // send may take only part of a large answer, hence the loop. MSG_NOSIGNAL turns a client
      // that hangs up early, as at the body cap, into an error return instead of a SIGPIPE that
      // would end the test process.
      for (size_t sent = 0; sent < out.size();) {
        const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  // Runs on the server thread, so a function that touches test state needs its own locking; Route
  // uses only its argument.
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  // Guards last_, which the server thread writes and the test thread reads.
  std::mutex mu_;
  std::string last_;
  std::jthread thread_;
};

// The text between the first two spaces, query included. In "GET /hop/3 HTTP/1.1" the spaces are
// at 3 and 10, so 6 characters from 4 on: "/hop/3". Without a space, npos + 1 wraps to 0 and the
// whole text comes back, so an empty request gives an empty path.
std::string PathOf(const std::string& req) {
  const size_t sp = req.find(' ');
  return req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
}

// Each line in extra_headers must bring its own "\r\n"; the one added after them is the blank line
// that ends the headers. "Connection: close" tells the client not to reuse the connection, which
// Loop closes after one answer.
std::string Answer(int status, std::string_view extra_headers, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

// /hop/N redirects to /hop/N-1 until /hop/0; /big/N answers N bytes; /json/<type> answers a
// JSON body under that type; /file redirects to file:///etc/passwd; anything else echoes the
// path.
std::string Route(const std::string& req) {
  const std::string path = PathOf(req);
  if (path.starts_with("/hop/")) {
    // /hop/9 therefore costs nine redirects and ten requests in all.
    const int n = std::stoi(path.substr(5));
    if (n == 0) return Answer(200, "", "arrived");
    return Answer(302, "Location: /hop/" + std::to_string(n - 1) + "\r\n", "");
  }
  if (path.starts_with("/big/"))
    return Answer(200, "", std::string(std::stoul(path.substr(5)), 'x'));
  if (path.starts_with("/json/")) {
    std::string type = path.substr(6);
    // A space would end the path in PathOf, so tests write "_" for it:
    // "application/json;_charset=utf-8" is answered as "application/json; charset=utf-8".
    for (char& c : type) c = c == '_' ? ' ' : c;
    return Answer(200, "Content-Type: " + type + "\r\n", "{\"a\": [1, 2]}");
  }
  if (path == "/file") return Answer(302, "Location: file:///etc/passwd\r\n", "");
  // X-A comes twice and after X-B, so a test can see both which value is kept and how the names
  // are ordered.
  if (path == "/missing") return Answer(404, "X-B: 2\r\nX-A: 1\r\nX-A: 3\r\n", "gone");
  if (path == "/none") return Answer(204, "", "");
  // Echoing the path as the body lets a test read the address that was really requested from the
  // answer itself.
  return Answer(200, "Content-Type: text/plain\r\n", path);
}

class HTTPClientTest : public ::testing::Test {
 protected:
  // A run's heap, as scripts have: its end breaks the client's self-references.
  runtime::Heap heap;
  // Declared right after the heap it points to and before everything that creates values; members
  // are destroyed in reverse order, so the heap outlives the scope.
  runtime::HeapScope scope{&heap};
  stdlib::testing::FakeRun run;
  runtime::Context ctx = run.Context();
  LoopbackServer server{Route};

  // Without options the constructor gets an empty argument list, not an empty object, so the bare
  // `new http_client()` form is exercised too. A failed construction is reported here and gives
  // null.
  Value Client(std::initializer_list<std::pair<const char*, Value>> opts = {}) {
    auto o = runtime::NewObject();
    for (const auto& [k, v] : opts) o->Set(k, v);
    std::vector<Value> args;
    if (opts.size() > 0) args.push_back(Value(std::move(o)));
    auto c = NewHTTPClient(ctx, args);
    EXPECT_TRUE(c.ok()) << MessageOf(c.error());
    return c.ok() ? *c : Value::Null();
  }
  // Calls the native function from the instance's method table directly, with no script in
  // between; a failure comes back as the Result's error for MessageOf.
  base::Result<Value> Call(const Value& obj, const char* method, std::vector<Value> args) {
    return obj.AsInstance()->Methods.at(method).AsNative()->Fn(ctx, args);
  }
  // Compares fields of different kinds as text: a status reads "404", a boolean "false", a null
  // "null".
  static std::string FieldOf(const Value& v, const char* name) {
    return v.AsInstance()->Fields->Get(name)->Display();
  }
};

Value Obj(std::initializer_list<std::pair<const char*, Value>> pairs) {
  auto o = runtime::NewObject();
  for (const auto& [k, v] : pairs) o->Set(k, v);
  return Value(std::move(o));
}

TEST_F(HTTPClientTest, AddressesResolveAgainstTheBase) {
  // Both trailing slashes must go, not just one; otherwise joining "users" would give a doubled
  // slash.
  const Value c = Client({{"base_url", runtime::NewStr(server.Base() + "/api//")}});
  EXPECT_EQ(FieldOf(c, "base_url"), server.Base() + "/api");
  // want is the path the server saw. The rows cover a relative path, one with a leading slash and
  // surrounding spaces, an absolute address that ignores the base, and a scheme in capitals.
  struct Case {
    std::string address, want;
  } cases[] = {
      {"users", "/api/users"},
      {"  /users?x=1 ", "/api/users?x=1"},
      {server.Base() + "/abs", "/abs"},
      {"HTTP://127.0.0.1:" + server.Base().substr(17) + "/caps", "/caps"},
  };
  for (const Case& k : cases) {
    auto r = Call(c, "get", {runtime::NewStr(k.address)});
    ASSERT_TRUE(r.ok()) << MessageOf(r.error());
    EXPECT_EQ(FieldOf(*r, "body"), k.want) << k.address;
  }
  // With no base_url a relative path has nothing to resolve against and must be an error.
  const Value bare = Client();
  struct Bad {
    std::string address, want;
  } bad[] = {
      {" ", "http_client: adres bos olamaz"},
      {"users", "http_client: \"users\" gorece bir yol; base_url verin ya da tam adres yazin"},
      {"ftp://h/x", "http_client: yalnizca http ve https desteklenir, \"ftp\" verildi"},
      {"file:///etc/passwd", "http_client: yalnizca http ve https desteklenir, \"file\" verildi"},
      {"http:///x", "http_client: adreste sunucu adi yok: http:///x"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(MessageOf(Call(bare, "get", {runtime::NewStr(b.address)}).error()), b.want);
  }
  // The first 44 characters reach through the colon after the address; the reason that follows is
  // left open.
  EXPECT_EQ(MessageOf(Call(bare, "get", {runtime::NewStr("http://a b/")}).error()).substr(0, 44),
            "http_client: adres cozulemedi (http://a b/):");
  // A port followed by anything but a path that starts with "/": written out again, the rest
  // would read as another host (a request to evil.example with good.example as its user name).
  for (const std::string& address : {std::string("http://good.example:80./@evil.example/"),
                                    std::string("HTTPS://uqem:80./om:8082oa++u@"),
                                    server.Base() + "./x", server.Base() + "x/y"}) {
    // The last two addresses carry the port of the running server, so only a check of the address
    // itself can give this text; a failed transfer would read "basarisiz".
    EXPECT_EQ(MessageOf(Call(bare, "get", {runtime::NewStr(address)}).error()),
              "http_client: adres cozulemedi (" + address + "): invalid")
        << address;
  }
}

TEST_F(HTTPClientTest, QueryBodyAndHeadersReachTheWire) {
  const Value c = Client({{"headers", Obj({{"x-team", runtime::NewStr("a")},
                                           {"content-type", runtime::NewStr("text/x-client")}})}});
  // The address already has a b, and the query option names b again: the option's value replaces
  // it instead of adding a second one.
  auto r = Call(c, "post",
                {runtime::NewStr(server.Base() + "/q?b=1&z=9&a=0"),
                 Obj({{"query", Obj({{"b", runtime::NewInt(2)}, {"c d", runtime::NewStr("&")}})},
                      {"json", Obj({{"k", runtime::NewInt(1)}})}})});
  ASSERT_TRUE(r.ok()) << MessageOf(r.error());
  // The merged query is sorted by name, a space is written as "+" and "&" as %26.
  EXPECT_EQ(FieldOf(*r, "body"), "/q?a=0&b=2&c+d=%26&z=9");
  std::string req = server.LastRequest();
  EXPECT_NE(req.find("POST /q?"), std::string::npos);
  // The client was given "x-team"; names are sent in canonical form.
  EXPECT_NE(req.find("\r\nX-Team: a\r\n"), std::string::npos);
  // The type that comes with json beats the client's own default, text/x-client.
  EXPECT_NE(req.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  // Matching from the blank line to the end proves that the body is exactly this, with nothing
  // before or after it.
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"k\":1}")) << req;

  // The call's Content-Type wins over the json body's; content_type is sent without a body.
  ASSERT_TRUE(Call(c, "put",
                   {runtime::NewStr(server.Base() + "/p"),
                    Obj({{"form", Obj({{"b", runtime::NewStr("x y")}, {"a", runtime::NewInt(1)}})},
                         {"headers", Obj({{"Content-Type", runtime::NewStr("a/b")}})}})})
                  .ok());
  req = server.LastRequest();
  EXPECT_NE(req.find("PUT /p "), std::string::npos);
  EXPECT_NE(req.find("\r\nContent-Type: a/b\r\n"), std::string::npos);
  // Form fields are sorted by name too: b was given first, but a is sent first.
  EXPECT_TRUE(req.ends_with("\r\n\r\na=1&b=x+y")) << req;
  ASSERT_TRUE(Call(c, "get",
                   {runtime::NewStr(server.Base() + "/g"),
                    Obj({{"content_type", runtime::NewStr("text/csv")}})})
                  .ok());
  // content_type also replaces the client's text/x-client default.
  EXPECT_NE(server.LastRequest().find("\r\nContent-Type: text/csv\r\n"), std::string::npos);

  // bearer returns the same instance, so calls can be chained, and the token stays on the client:
  // the delete below sends it without naming it.
  EXPECT_EQ(Call(c, "bearer", {runtime::NewStr("t0k")})->AsInstance(), c.AsInstance());
  ASSERT_TRUE(Call(c, "delete", {runtime::NewStr(server.Base() + "/d")}).ok());
  req = server.LastRequest();
  EXPECT_NE(req.find("DELETE /d "), std::string::npos);
  EXPECT_NE(req.find("\r\nAuthorization: Bearer t0k\r\n"), std::string::npos);
}

// A `body` has no content type of its own: none is sent unless the call names one.
TEST_F(HTTPClientTest, BodyOptionSendsNoContentType) {
  const Value c = Client();
  // libcurl labels a body set through POSTFIELDS as a URL-encoded form unless told otherwise.
  // Transfer's bare "Content-Type:" line suppresses that; without it the rows with an empty
  // content_type would find the header. The put row shows that an empty string still counts as a
  // body.
  struct Case {
    const char* method;
    Value opts;
    std::string content_type;  // the header line sent, or "" for none
  } cases[] = {
      {"post", Obj({{"body", runtime::NewStr("a=1")}}), ""},
      {"patch", Obj({{"body", runtime::NewInt(7)}}), ""},
      {"get", Obj({{"body", runtime::NewStr("x")}}), ""},
      {"put", Obj({{"body", runtime::NewStr("")}}), ""},
      {"post", Obj({{"body", runtime::NewStr("a")}, {"content_type", runtime::NewStr("text/x")}}),
       "Content-Type: text/x"},
      {"post", Obj({{"form", Obj({{"a", runtime::NewInt(1)}})}}),
       "Content-Type: application/x-www-form-urlencoded"},
  };
  for (const Case& k : cases) {
    auto r = Call(c, k.method, {runtime::NewStr(server.Base() + "/b"), k.opts});
    ASSERT_TRUE(r.ok()) << MessageOf(r.error());
    std::string req = server.LastRequest();
    // Header names are case-insensitive, so both sides are lowered before the search. The cast
    // matters because tolower is undefined for negative char values.
    for (char& ch : req) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string want = k.content_type;
    for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The leading line break ties the match to the start of a header line.
    const size_t at = req.find("\r\ncontent-type:");
    if (want.empty()) {
      EXPECT_EQ(at, std::string::npos) << k.method << ":\n" << server.LastRequest();
    } else {
      EXPECT_NE(req.find("\r\n" + want + "\r\n"), std::string::npos) << k.method << ":\n"
                                                                     << server.LastRequest();
    }
  }
}

TEST_F(HTTPClientTest, OptionFaultsFailBeforeSending) {
  const Value c = Client();
  const std::string url = server.Base() + "/x";
  // The first row gives json as null: the key's presence counts, not its value, so it still
  // clashes with body.
  struct Case {
    Value opts;
    std::string want;
  } cases[] = {
      {Obj({{"json", Value::Null()}, {"body", runtime::NewStr("b")}}),
       "http_client: json, form ve body ayni anda verilemez; govde bir tanedir"},
      {Obj({{"form", runtime::NewStr("a=1")}}),
       "http_client: form bir nesne olmalidir, string verildi"},
      {Obj({{"query", runtime::NewInt(1)}}),
       "http_client: query bir nesne olmalidir, int8 verildi"},
      {Obj({{"headers", runtime::NewStr("x")}}),
       "http_client: headers bir nesne olmalidir, string verildi"},
      {Obj({{"timeout", runtime::NewInt(0)}}), "http_client: timeout sifirdan buyuk olmalidir"},
      {Obj({{"headers", Obj({{"X-A", runtime::NewStr("1\n2")}})}}),
       "http_client: \"X-A\" basliginin degerinde satir sonu olamaz"},
      {Obj({{"headers", Obj({{"X\r\nB", runtime::NewStr("1")}})}}),
       "http_client: baslik adinda satir sonu olamaz"},
  };
  // The address is valid and its server is running, so each message can come only from the option
  // check.
  for (const Case& k : cases) {
    EXPECT_EQ(MessageOf(Call(c, "get", {runtime::NewStr(url), k.opts}).error()), k.want);
  }
  // bearer and header check the value at once, unlike the constructor, so the error names the
  // header before any request is made.
  EXPECT_EQ(MessageOf(Call(c, "bearer", {runtime::NewStr("a\nb")}).error()),
            "http_client: \"Authorization\" basliginin degerinde satir sonu olamaz");
  EXPECT_EQ(MessageOf(Call(c, "header", {runtime::NewStr("X-A"), runtime::NewStr("a\rb")}).error()),
            "http_client: \"X-A\" basliginin degerinde satir sonu olamaz");
  // Constructor headers are not checked when set, so a line feed or a NUL there fails the
  // call with the sending message and never reaches the wire.
  for (std::string bad : {std::string("a\nInjected: 1"), std::string("a\0b", 3)}) {
    // The length 3 in the loop above keeps the NUL inside the string; without it the text would
    // end at "a". Client expects the construction to succeed, and the fault shows up only in
    // Transfer's check of each value.
    const Value dirty = Client({{"headers", Obj({{"X-A", runtime::NewStr(bad)}})}});
    EXPECT_EQ(MessageOf(Call(dirty, "get", {runtime::NewStr(url)}).error()),
              "http_client: GET " + url + " basarisiz: \"X-A\" basliginin degeri gecersiz");
  }
  // A timeout, unlike the headers, is already checked by the constructor.
  EXPECT_EQ(
      MessageOf(
          NewHTTPClient(ctx, std::vector<Value>{Obj({{"timeout", runtime::NewInt(-1)}})}).error()),
      "http_client: timeout sifirdan buyuk olmalidir");
}

TEST_F(HTTPClientTest, RedirectsStopAtTheTenthAndOnlyToHTTP) {
  const Value c = Client();
  // Nine redirects are the most allowed: the tenth request is the last one and gets the 200.
  // /hop/10 below would need an eleventh.
  auto nine = Call(c, "get", {runtime::NewStr(server.Base() + "/hop/9")});
  ASSERT_TRUE(nine.ok()) << MessageOf(nine.error());
  EXPECT_EQ(FieldOf(*nine, "body"), "arrived");
  EXPECT_EQ(FieldOf(*nine, "url"), server.Base() + "/hop/0");
  // The prefix appears twice because Transfer's own text already carries it and the call wraps
  // that text in its sending message.
  EXPECT_EQ(MessageOf(Call(c, "get", {runtime::NewStr(server.Base() + "/hop/10")}).error()),
            "http_client: GET " + server.Base() +
                "/hop/10 basarisiz: http_client: 10 yonlendirmeden sonra durduruldu");
  // libcurl refuses the file: target through the redirect protocol list. By then the 302 has set a
  // status, so Transfer must exclude CURLE_UNSUPPORTED_PROTOCOL by name to keep this a sending
  // failure and not a reading one. Only the prefix is compared, as the rest is libcurl's wording.
  const std::string file =
      MessageOf(Call(c, "get", {runtime::NewStr(server.Base() + "/file")}).error());
  EXPECT_TRUE(file.starts_with("http_client: GET " + server.Base() + "/file basarisiz: ")) << file;

  // With following off, the 302 itself is the answer: not an error, but ok is false and url stays
  // the one asked for.
  const Value stay = Client({{"follow_redirects", Value::Bool(false)}});
  auto r = Call(stay, "get", {runtime::NewStr(server.Base() + "/hop/3")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(FieldOf(*r, "status") + " " + FieldOf(*r, "ok") + " " + FieldOf(*r, "url"),
            "302 false " + server.Base() + "/hop/3");
}

TEST_F(HTTPClientTest, AnswersCarryStatusHeadersAndJSON) {
  const Value c = Client({{"base_url", runtime::NewStr(server.Base())}});
  // A 404 is an answer like any other: the call succeeds and only ok turns false.
  auto missing = Call(c, "get", {runtime::NewStr("/missing")});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(
      FieldOf(*missing, "status") + " " + FieldOf(*missing, "ok") + " " + FieldOf(*missing, "body"),
      "404 false gone");
  // Names are listed in sorted order, and of the two X-A values the first is kept.
  EXPECT_EQ(FieldOf(*missing, "headers"),
            "{Connection: \"close\", Content-Length: \"4\", X-A: \"1\", X-B: \"2\"}");
  EXPECT_EQ(Call(*missing, "header", {runtime::NewStr("x-a")})->Display(), "1");
  EXPECT_TRUE(Call(*missing, "header", {runtime::NewStr("nope")})->is(runtime::ValueKind::Null));
  auto none = Call(c, "get", {runtime::NewStr("/none")});
  EXPECT_EQ(FieldOf(*none, "body") + "|" + FieldOf(*none, "json"), "|null");
  // Route sends "gone" even for HEAD; the body must be empty all the same, because Transfer sets
  // NOBODY for this method.
  auto head = Call(c, "head", {runtime::NewStr("/missing")});
  ASSERT_TRUE(head.ok()) << MessageOf(head.error());
  EXPECT_EQ(FieldOf(*head, "status") + "|" + FieldOf(*head, "body"), "404|");

  // Spaces around the type and parameters after ";" are ignored, but the comparison is
  // case-sensitive, so the rows in capitals give null.
  struct Case {
    std::string type, json;
  } cases[] = {
      {"application/json", "{a: [1, 2]}"},
      {"application/json;_charset=utf-8", "{a: [1, 2]}"},
      {"_application/json_;_charset=utf-8", "{a: [1, 2]}"},
      {"application/problem+json", "{a: [1, 2]}"},
      {"APPLICATION/JSON", "null"},
      {"Application/Json;_charset=utf-8", "null"},
      {"application/problem+JSON", "null"},
      {"text/json", "null"},
      {"text/plain", "null"},
  };
  for (const Case& k : cases) {
    auto r = Call(c, "get", {runtime::NewStr("/json/" + k.type)});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(FieldOf(*r, "json"), k.json) << k.type;
  }
  // A body that does not parse, or holds only white space, gives null and not an error.
  EXPECT_TRUE(ParseJSONBody("application/json", "{broken").is(runtime::ValueKind::Null));
  EXPECT_TRUE(ParseJSONBody("application/json", " \n").is(runtime::ValueKind::Null));
}

TEST_F(HTTPClientTest, BodyCapAcceptsExactly32MiB) {
  const Value c = Client();
  // 33554432 is 32 * 1024 * 1024. OnBody refuses only when the total would exceed the cap, so this
  // size passes and one byte more, below, fails.
  auto exact = Call(c, "get", {runtime::NewStr(server.Base() + "/big/33554432")});
  ASSERT_TRUE(exact.ok()) << MessageOf(exact.error());
  // Reads the length from the value itself rather than through FieldOf's display text.
  EXPECT_EQ(exact->AsInstance()->Fields->Get("body")->text().size(), 33554432u);
  EXPECT_EQ(MessageOf(Call(c, "get", {runtime::NewStr(server.Base() + "/big/33554433")}).error()),
            "http_client: yanit govdesi 33554432 bayti asti");
}

TEST_F(HTTPClientTest, RefusedConnectionIsASendingFailure) {
  std::string url;
  {
    // The server lives only for this block; afterwards its port is closed and the address leads to
    // a listener that is gone.
    LoopbackServer gone(Route);
    url = gone.Base() + "/x";
  }
  const std::string msg = MessageOf(Call(Client(), "get", {runtime::NewStr(url)}).error());
  EXPECT_TRUE(msg.starts_with("http_client: GET " + url + " basarisiz: ")) << msg;
}

// A TLS server whose certificate no trusted root signed.
TEST_F(HTTPClientTest, SelfSignedServerIsRefused) {
  if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl missing";
  namespace stdfs = std::filesystem;
  // mkdtemp replaces the X's in place, so dir must be a writable string and holds the real name
  // afterwards.
  std::string dir = (stdfs::temp_directory_path() / "tavik-tls-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                         "-keyout " +
                         dir + "/k.pem -out " + dir + "/c.pem 2>/dev/null")
                            .c_str()),
            0);
  // A free port: bind to 0, read it, let it go, hand it to s_server.
  int port;
  {
    LoopbackServer probe(Route);
    port = std::stoi(probe.Base().substr(17));
  }
  // "$!" is the process id of the s_server just put in the background; it is kept in a file
  // because system() does not return it.
  const std::string cmd = "openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) +
                          " -cert " + dir + "/c.pem -key " + dir +
                          "/k.pem -www >/dev/null 2>&1 "
                          "& echo $! > " +
                          dir + "/pid";
  // The shell returns as soon as the server is in the background, so 0 does not mean that it
  // listens yet; the loop below waits for that.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  std::string msg;
  for (int i = 0; i < 50; ++i) {  // until s_server listens
    msg = MessageOf(Call(Client(), "get", {runtime::NewStr(url)}).error());
    // "onnect" matches both "Connect" and "connect". A message without it means that the server
    // was reached, so that message is the one to judge. Fifty rounds of 100 ms give it at least
    // five seconds to start.
    if (msg.find("onnect") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Must come before remove_all, which deletes the pid file. Both run before the expectations
  // below.
  std::system(("kill $(cat " + dir + "/pid)").c_str());
  stdfs::remove_all(dir);
  EXPECT_TRUE(msg.starts_with("http_client: GET " + url + " basarisiz: ")) << msg;
  // The prefix alone would fit any sending failure; this word ties the refusal to the certificate.
  // Transfer leaves libcurl's peer verification at its default, which is on.
  EXPECT_NE(msg.find("certificate"), std::string::npos) << msg;
}

}  // namespace
}  // namespace tavik::httpclient
