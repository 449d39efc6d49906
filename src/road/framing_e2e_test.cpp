// How the built `tavik serve` frames requests from raw bytes: trailers, chunk extensions,
// HTTP/1.0 with a transfer coding, Host lines and absolute-form targets, header and body limits,
// control bytes in answer headers, and the limits on what one client can hold.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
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

// Behind a trusted proxy at 127.0.0.1, so that a forwarded address would become `ip`.
constexpr char kApp[] = R"(package main
use http_server

$app = new http_server()
$app.trust_proxy({proxies: ["127.0.0.1"]})
$app.rate_limit({limit: 2, paths: ["/limited"]})
func show($req, $res)
    $res.send("ip=" + $req.ip + " host=" + $req.host + " xff=" + $req.header("x-forwarded-for") + " cookie=" + $req.header("cookie") + " n=" + $req.form("n") + " body=" + $req.body.length)
end func
func echo($req, $res)
    $res.header("x-echo", $req.get("v"))
    $res.header("location", $req.get("to"))
    $res.send("ok")
end func
func count($req, $res)
    if $req.json == null then
        $res.send("null")
    else
        $res.send("items " + $req.json.length)
    end if
end func
$app.routes.add({"/show": show, "/limited": show, "/echo": echo, "/count": count})
$app.listen()
)";

// Each test gets its own sandbox, port and server process, so rate limit counts and held
// connections do not carry over from one test to the next.
class FramingServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.Write("main.tavik", kApp);
    port_ = FreePort();
    server_ = box_.Start({"serve", "main.tavik", "--port", std::to_string(port_)});
    // Waits for the server's own notice on stderr, so that the first connection does not come
    // before it listens.
    ASSERT_TRUE(server_->WaitErr("dinleniyor")) << server_->Err();
  }

  // Sends `bytes` on a new connection and reads one answer.
  std::optional<Answer> Exchange(std::string_view bytes) {
    // The client lives for this call alone and its connection goes with it; tests that need the
    // connection afterwards hold a Client themselves.
    Client c(port_);
    return c.RoundTrip(bytes);
  }

  // Declared before server_ and so destroyed after it: the sandbox outlasts the process started
  // from it.
  Sandbox box_;
  int port_ = 0;
  std::unique_ptr<Started> server_;
};

// Builds a chunked form POST. The caller supplies everything after the header block, including the
// zero chunk, the trailers and the closing blank line, so that tests can leave any of them out or
// spoil them.
std::string Chunked(std::string_view target, std::string_view chunks) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
         std::string(chunks);
}

TEST_F(FramingServeTest, TrailersNeverBecomeRequestHeaders) {
  // A forged address in a trailer would pass a rate limit of 2 five times over.
  for (int i = 1; i <= 5; ++i) {
    const std::string trailer =
        "X-Forwarded-For: 203.0.113." + std::to_string(i) + "\r\nCookie: session=forged\r\n";
    const auto a = Exchange(Chunked("/limited", "3\r\nn=1\r\n0\r\n" + trailer + "\r\n"));
    ASSERT_TRUE(a) << i;
    if (i <= 2) {
      EXPECT_EQ(a->status, 200) << a->body;
      // Only the three bytes of chunk data, n=1, count as body; neither the trailer nor the forged
      // cookie reaches the script.
      EXPECT_EQ(a->body, "ip=127.0.0.1 host=localhost xff=null cookie=null n=1 body=3");
    } else {
      EXPECT_EQ(a->status, 429) << i << " " << a->body;
    }
  }
  // Trailers are read, within the header limit, and the connection goes on.
  Client c(port_);
  // Both requests go out in one write. The second is read properly only if the first one's trailer
  // was consumed up to its blank line; otherwise the leftover bytes would be taken for a request
  // line.
  ASSERT_TRUE(
      c.Send("POST /show HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
             "0\r\nX-Forwarded-For: 198.51.100.1\r\n\r\n"
             "GET /show HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    const auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "ip=127.0.0.1 host=localhost xff=null cookie=null n=null body=0");
  }
  // The trailer line never ends, so the 431 has to come from the count of bytes received and not
  // from a finished trailer block.
  const std::string endless = Chunked("/show", "0\r\n") + "X-A: " + std::string(70000, 'a');
  const auto a = Exchange(endless);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431);
}

TEST_F(FramingServeTest, FaultyChunkedFramingIsRefusedAndClosed) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Follows each faulty message as a complete request. If the server kept the connection, these
  // bytes would be answered as a request of their own, though the two ends may disagree on where
  // the first one stopped.
  const std::string next = "GET /show HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Chunked coding does not exist in HTTP/1.0, so a hop before the server may delimit such a body
  // differently. A bare LF is ambiguous in the same way: a reader that ends the line there takes
  // the rest of the extension for chunk data.
  const Case cases[] = {
      {"HTTP/1.0 with chunked",
       "POST /show HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nn=1\r\n0\r\n\r\n" + next},
      {"HTTP/1.0 with chunked and a length",
       "POST /show HTTP/1.0\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nn=1\r\n0\r\n\r\n" +
           next},
      {"bare LF in a quoted extension",
       "POST /show HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;a=\"x\ny\"\r\nn=1\r\n0\r\n\r\n" +
           next},
      {"control byte in an extension",
       "POST /show HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;a=\"x\x01y\"\r\nn=1\r\n0\r\n\r\n" +
           next},
  };
  for (const Case& c : cases) {
    Client client(port_);
    const auto a = client.RoundTrip(c.bytes);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, 400) << c.name << ": " << a->body;
    // The 400 alone is not enough: the connection must also end, with the GET behind it
    // unanswered.
    EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(3))) << c.name << ": " << client.pending();
  }
  // A clean extension is still read.
  const auto ok = Exchange(Chunked("/show", "3;a=\"x y\";b=c\r\nn=1\r\n0\r\n\r\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ip=127.0.0.1 host=localhost xff=null cookie=null n=1 body=3");
}

TEST_F(FramingServeTest, HostIsValidatedAndAnAbsoluteTargetNamesTheHost) {
  struct Case {
    std::string request_line;
    std::string host_lines;
    int status;
    std::string host;  // as the script sees it
  };
  // The host reaches the script with its port as sent. HTTP/1.0 may leave the line out, and the
  // script then sees an empty host, but a line that is sent must be valid there too. An absolute
  // target overrides Host, its scheme matches in either case, and user info, an empty authority or
  // another scheme is refused. The last case shows that a bad Host line fails even when the target
  // would replace it.
  const Case cases[] = {
      {"GET /show HTTP/1.1", "Host: example.com:8080\r\n", 200, "example.com:8080"},
      {"GET /show HTTP/1.1", "Host: [::1]:80\r\n", 200, "[::1]:80"},
      {"GET /show HTTP/1.1", "Host: 127.0.0.1\r\n", 200, "127.0.0.1"},
      {"GET /show HTTP/1.1", "Host:\r\n", 400, ""},
      {"GET /show HTTP/1.1", "Host: a b\r\n", 400, ""},
      {"GET /show HTTP/1.1", "Host: user@evil.com\r\n", 400, ""},
      {"GET /show HTTP/1.1", "Host: a.com,evil.com\r\n", 400, ""},
      {"GET /show HTTP/1.1", "Host: \xC3\xA9vil.com\r\n", 400, ""},
      {"GET /show HTTP/1.1", "Host: a.com:80x\r\n", 400, ""},
      {"GET /show HTTP/1.1", "Host: a.com/x\r\n", 400, ""},
      {"GET /show HTTP/1.0", "Host: a b\r\n", 400, ""},
      {"GET /show HTTP/1.0", "", 200, ""},
      {"GET http://other.example:81/show HTTP/1.1", "Host: localhost\r\n", 200, "other.example:81"},
      {"GET HTTP://other.example/show?x=1 HTTP/1.1", "Host: localhost\r\n", 200, "other.example"},
      {"GET http://user@other.example/show HTTP/1.1", "Host: localhost\r\n", 400, ""},
      {"GET http:///show HTTP/1.1", "Host: localhost\r\n", 400, ""},
      {"GET ftp://other.example/show HTTP/1.1", "Host: localhost\r\n", 400, ""},
      {"GET http://other.example/show HTTP/1.1", "Host: a b\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    const auto a = Exchange(c.request_line + "\r\n" + c.host_lines + "Connection: close\r\n\r\n");
    ASSERT_TRUE(a) << c.request_line << " " << c.host_lines;
    EXPECT_EQ(a->status, c.status) << c.request_line << " " << c.host_lines << a->body;
    // Refused requests never reach the script, so their host column stays empty and unchecked.
    if (c.status == 200) {
      EXPECT_EQ(a->body, "ip=127.0.0.1 host=" + c.host + " xff=null cookie=null n=null body=0")
          << c.request_line;
    }
  }
}

TEST_F(FramingServeTest, HeaderFieldsAreCappedInNumberAndBytes) {
  // Host and Connection are the first two fields, which is why the loop starts at 2: for n = 100
  // it adds X-F2 to X-F99, 98 fields, and the total is 100. n must be at least 2.
  auto with_fields = [](int n) {
    std::string r = "GET /show HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    for (int i = 2; i < n; ++i) r += "X-F" + std::to_string(i) + ": v\r\n";
    return r + "\r\n";
  };
  const auto at_cap = Exchange(with_fields(100));
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->status, 200);
  const auto past_cap = Exchange(with_fields(101));
  ASSERT_TRUE(past_cap);
  EXPECT_EQ(past_cap->status, 431);
  // Only two fields, but 71680 bytes in one value, so this 431 comes from the size and not from
  // the number of fields.
  const auto long_cookie =
      Exchange("GET /show HTTP/1.1\r\nHost: localhost\r\nCookie: a=" + std::string(70 * 1024, 'x') +
               "\r\n\r\n");
  ASSERT_TRUE(long_cookie);
  EXPECT_EQ(long_cookie->status, 431);
}

TEST_F(FramingServeTest, AnswerHeadersCarryNoControlBytes) {
  // The query is percent-decoded before the script copies it into headers, so the raw bytes 01,
  // 0B, 7F, 09 and 1B arrive at the answer; each must come out as one space.
  const auto a = Exchange(
      "GET /echo?v=a%01b%0Bc%7Fd%09e%1Bf&to=/%09/evil.com HTTP/1.1\r\nHost: localhost\r\n"
      "Connection: close\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->Get("X-Echo"), "a b c d e f");
  // Browsers drop a tab inside a URL, which would turn this target into //evil.com, a link to
  // another host. The space keeps it a path.
  EXPECT_EQ(a->Get("Location"), "/ /evil.com");
  for (const auto& [name, value] : a->headers) {
    for (const char ch : value) {
      // char may be signed; without the cast a byte of 0x80 or more could turn negative and fail
      // the comparison with 0x20.
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b >= 0x20 && b != 0x7f) << name << " holds byte " << int(b);
    }
  }
}

TEST_F(FramingServeTest, ABodyPastTheLimitIsAnswered413) {
  // 10 MiB, or 10485760 bytes; a body of exactly this size is still accepted.
  constexpr size_t kLimit = size_t{10} << 20;
  // Announced too long: refused before any body byte, without a 100 Continue.
  {
    Client c(port_);
    // No body is ever sent, so a server that waited for it could not answer; the 413 has to follow
    // from the announced length.
    const auto a = c.RoundTrip("POST /show HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                               std::to_string(kLimit + 1) + "\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413) << a->status_line;
  }
  // A form sent whole, its fields past the mark.
  {
    // The prefix n=1&pad= takes 8 bytes, so the body is 8 bytes over the limit.
    std::string body = "n=1&pad=" + std::string(kLimit, 'x');
    const auto a = Exchange(
        "POST /show HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413) << a->body.substr(0, 100);
  }
  // Chunked, crossing the mark inside a chunk.
  {
    std::string chunks;
    const std::string piece(1 << 20, 'y');
    // Each chunk is hex 100000, or 1048576 bytes. Ten of them fill the limit exactly and the
    // eleventh crosses it; with no length announced, the server can only find out by counting as
    // it reads.
    for (int i = 0; i < 11; ++i) chunks += "100000\r\n" + piece + "\r\n";
    const auto a = Exchange(Chunked("/show", chunks + "0\r\n\r\n"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413) << a->body.substr(0, 100);
  }
  // At the mark exactly, the body is whole.
  {
    const std::string body(kLimit, 'z');
    const auto a =
        Exchange("POST /show HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "ip=127.0.0.1 host=localhost xff=null cookie=null n=null body=" +
                           std::to_string(kLimit));
  }
}

TEST_F(FramingServeTest, AJsonBodyIsCappedInValues) {
  auto post = [&](std::string_view target, const std::string& body) {
    return Exchange("POST " + std::string(target) +
                    " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                    "Connection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // Gives an array of that many zeros, for one item or more. The parser counts one value more than
  // the items, because the array itself counts.
  auto array = [](int items) {
    std::string s = "[0";
    for (int i = 1; i < items; ++i) s += ",0";
    return s + "]";
  };
  // 9999 items and the array make 10000 values, the most that is accepted; the next request has
  // 10001.
  const auto at_cap = post("/count", array(9999));  // the array is a value too
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->body, "items 9999");
  const auto past_cap = post("/count", array(10000));
  ASSERT_TRUE(past_cap);
  // Too many values do not refuse the request: the script still runs and finds $req.json null.
  EXPECT_EQ(past_cap->body, "null");
  const auto members = post("/count", "{\"a\":[1,2],\"b\":{\"c\":null}}");
  ASSERT_TRUE(members);
  // length counts the two members a and b, not the values nested in them.
  EXPECT_EQ(members->body, "items 2");
}

// Fills the cap of one loopback address, then shows that the next connection is refused, that a
// second address is unaffected, that a closed connection gives its place back, and that the
// trusted proxy may go past the cap.
TEST_F(FramingServeTest, OneAddressCannotHoldEveryConnection) {
  constexpr int kPerClient = 256;
  const std::string get = "GET /show HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Holds `n` connections from `source`; the last one has been answered, so every one of them
  // has been accepted. They come from ports below the ephemeral range (see Client), from which
  // other tests pick the ports they serve on; a port taken already is skipped.
  int next_port = 20000;
  auto hold = [&](const std::string& source, int n) {
    std::vector<std::unique_ptr<Client>> held;
    // next_port runs on across calls, so a later hold does not reuse a port of an earlier one. The
    // bound of 30000 ends the loop if connecting keeps failing, and the size check below reports
    // it.
    while (static_cast<int>(held.size()) < n && next_port < 30000) {
      auto c = std::make_unique<Client>("127.0.0.1", port_, source, next_port++);
      if (c->connected()) held.push_back(std::move(c));
    }
    EXPECT_EQ(static_cast<int>(held.size()), n);
    const auto a = held.back()->RoundTrip(get);
    EXPECT_TRUE(a && a->status == 200) << source;
    return held;
  };
  auto held = hold("127.0.0.3", kPerClient - 1);
  // Number 256, the last one within the cap; it must still be answered.
  held.push_back(std::make_unique<Client>("127.0.0.1", port_, "127.0.0.3"));
  ASSERT_TRUE(held.back()->RoundTrip(get));
  Client crowded("127.0.0.1", port_, "127.0.0.3");
  // Only reads: the 257th connection is refused on arrival, before it has sent a request.
  const auto refused = crowded.Read(false, std::chrono::seconds(5));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  // Another address is served all the same.
  Client other("127.0.0.1", port_, "127.0.0.4");
  const auto a = other.RoundTrip(get);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // One connection fewer makes room again.
  held.pop_back();
  // The server notices the closed connection a little later, so early tries may still meet the
  // cap. Each try drops its own connection at the end of the round, and after 100 waits of 20 ms,
  // about two seconds, the test gives up.
  for (int tries = 0;; ++tries) {
    Client again("127.0.0.1", port_, "127.0.0.3");
    const auto b = again.RoundTrip(get);
    ASSERT_TRUE(b);
    if (b->status == 200) break;
    ASSERT_LT(tries, 100) << "the freed slot never came back";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The 257 connections that follow are one more than the cap, and hold itself checks that the
  // last of them is answered with 200.
  held.clear();
  // The proxy that trust_proxy names is not held to the cap: it brings every visitor.
  hold("127.0.0.1", kPerClient + 1);
}

TEST_F(FramingServeTest, ASlowHeaderIsCutAtTheHeaderDeadline) {
  Client c(port_);
  // The blank line that would end the headers is never sent, so the request stays unfinished and
  // only a deadline can end it.
  ASSERT_TRUE(c.Send("GET /show HTTP/1.1\r\nHost: localhost\r\n"));
  const auto start = std::chrono::steady_clock::now();
  // The wait is longer than the upper bound below, so a close that comes slightly late shows up as
  // a measured time.
  EXPECT_TRUE(c.ClosedWithin(std::chrono::seconds(9)));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound tells a deadline from an immediate refusal, which would close the connection
  // as well.
  EXPECT_GT(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(8));
}

// Starts the server through prlimit with a soft limit of 256 open files and a hard one of 2048,
// then reads from /proc what the running process has. prlimit replaces itself with the command it
// runs, so the pid is the server's own.
TEST(FramingServe, TheOpenFileLimitIsRaisedToTheHardLimit) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is missing";
  Sandbox box;
  box.Write("main.tavik", kApp);
  const int port = FreePort();
  auto server = box.Start({"serve", "main.tavik", "--port", std::to_string(port)}, "", {},
                          {"/usr/bin/prlimit", "--nofile=256:2048", "--"});
  ASSERT_TRUE(server->WaitErr("dinleniyor")) << server->Err();
  std::ifstream limits("/proc/" + std::to_string(server->pid()) + "/limits");
  std::string line;
  std::string found;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) found = line;
  }
  EXPECT_NE(found.find(" 2048 "), std::string::npos) << found;
  // The row lists the soft limit and then the hard one, so 2048 appears whether or not the soft
  // limit was raised. The missing 256 is what proves the raise, while the check above makes sure
  // that the row was found at all.
  EXPECT_EQ(found.find(" 256 "), std::string::npos) << found;
}

}  // namespace
}  // namespace tavik::road
