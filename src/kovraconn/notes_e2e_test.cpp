// The notes example served by the built `tavik serve`: a posted form becomes a row of its
// embedded database, listed on the pages and still there after a restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/run_testing.h"
#include "httpserver/test_client.h"

namespace tavik::kovraconn {
namespace {

namespace fs = std::filesystem;
using cli::testing::Sandbox;
using cli::testing::Started;
using httpserver::testing::Answer;
using httpserver::testing::Client;
using httpserver::testing::FreePort;

class NotesApp : public ::testing::Test {
 protected:
  // Copies the example into the sandbox, so the database the server creates lands there and not in
  // the source tree.
  void SetUp() override {
    const fs::path src = fs::path(TAVIK_SOURCE_DIR) / "examples" / "notes";
    for (const char* file : {"main.tavik", "layout.tavik"}) {
      fs::copy_file(src / file, fs::path(box_.app()) / file);
    }
  }

  // Picks a new port on each call and waits for the listening message on stderr, so that requests
  // aren't sent before the server is ready.
  std::unique_ptr<Started> Serve() {
    port_ = FreePort();
    auto p = box_.Start({"serve", "main.tavik", "--port", std::to_string(port_)}, "",
                        {"KOVRA_PASSWORD=notes-test-password"});
    EXPECT_TRUE(p->WaitErr("dinleniyor")) << p->Err();
    return p;
  }

  // `head` is the request line plus any extra headers, without a final line break. Content-Length
  // counts bytes, which matters for UTF-8 text.
  Answer Send(const std::string& head, const std::string& body = "") {
    Client c(port_);
    std::string req = head + "\r\nHost: localhost\r\nConnection: close\r\n";
    if (!body.empty()) {
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
    }
    auto a = c.RoundTrip(req + "\r\n" + body);
    EXPECT_TRUE(a) << head;
    return a.value_or(Answer{});
  }
  Answer Get(const std::string& target) { return Send("GET " + target + " HTTP/1.1"); }
  // `extra` is glued to the request line, so it must begin with "\r\n".
  Answer Post(const std::string& body, const std::string& extra = "") {
    return Send("POST /notes HTTP/1.1" + extra, body);
  }

  Sandbox box_;
  int port_ = 0;
};

TEST_F(NotesApp, PostedNotesAreStoredAndListed) {
  auto p = Serve();
  const std::string empty = Get("/").body;
  EXPECT_NE(empty.find("Henuz not yok."), std::string::npos) << empty;
  // The file is expected before any post, since the first page view is enough to create it.
  EXPECT_TRUE(fs::exists(box_.app() + "/data/app.kovc"));

  // The form decodes to topic "alışveriş" and body "süt <b> & ekmek", covering UTF-8, "+" as space
  // and characters HTML must escape.
  Answer a = Post("topic=al%C4%B1%C5%9Fveri%C5%9F&body=s%C3%BCt+%3Cb%3E+%26+ekmek");
  EXPECT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.Get("Location"), "/");
  EXPECT_EQ(Post("topic=is&body=rapor", "\r\nOrigin: http://localhost").status, 303);

  // The same topic appears percent-encoded in the link and as plain UTF-8 in its text, while the
  // body is HTML-escaped.
  const std::string first =
      "<li><a href=\"/topics/al%C4%B1%C5%9Fveri%C5%9F\">alışveriş</a>: süt &lt;b&gt; &amp; "
      "ekmek</li>";
  const std::string second = "<li><a href=\"/topics/is\">is</a>: rapor</li>";
  a = Get("/");
  const size_t at_first = a.body.find(first), at_second = a.body.find(second);
  // Both must be found before the order is compared, because npos would make the comparison
  // meaningless.
  ASSERT_NE(at_first, std::string::npos) << a.body;
  ASSERT_NE(at_second, std::string::npos) << a.body;
  EXPECT_LT(at_second, at_first) << "newest first";

  a = Get("/topics/is");
  EXPECT_NE(a.body.find(second), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find(first), std::string::npos) << a.body;

  // Refused posts store nothing.
  struct Refused {
    std::string head, body;
    int status;
  };
  // In turn: a foreign Origin, a topic that decodes to a single space, a body of 2001 characters,
  // and a method the route refuses.
  const Refused refused[] = {
      {"POST /notes HTTP/1.1\r\nOrigin: https://evil.example", "topic=x&body=csrf", 403},
      {"POST /notes HTTP/1.1", "topic=+&body=bos", 400},
      {"POST /notes HTTP/1.1", "topic=uzun&body=" + std::string(2001, 'a'), 400},
      {"GET /notes HTTP/1.1", "", 405},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(Send(r.head, r.body).status, r.status) << r.head;
  }
  // Each word occurs in just one refused post, so a match tells which one was stored.
  for (const char* word : {"csrf", "bos", "uzun"}) {
    EXPECT_EQ(Get("/").body.find(word), std::string::npos) << word;
  }

  // A restart opens the same container: the rows are still there.
  p->Signal(SIGTERM);
  // The old process must be gone first: Serve() below starts the new one on the same database
  // before `p` is replaced.
  EXPECT_EQ(p->WaitFor(std::chrono::seconds(10)), 0);
  p = Serve();
  a = Get("/");
  EXPECT_NE(a.body.find(first), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(second), std::string::npos) << a.body;
}

}  // namespace
}  // namespace tavik::kovraconn
