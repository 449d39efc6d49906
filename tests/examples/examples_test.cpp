// The example applications as a newcomer meets them, served by the built `tavik serve`: what
// they say when a setting is missing, which hosts and origins the notes app accepts, and their
// error pages. The browser walk through the notes app is notes_browser_test.js.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/run_testing.h"
#include "httpserver/test_client.h"

namespace tavik::examples {
namespace {

namespace fs = std::filesystem;
using cli::testing::Sandbox;
using cli::testing::Started;
using httpserver::testing::Answer;
using httpserver::testing::Client;
using httpserver::testing::FreePort;

const fs::path kExamples = fs::path(TAVIK_SOURCE_DIR) / "examples";

// Copies an example's files into the sandbox, leaving what a local run made (.env, data).
void CopyExample(const std::string& name, const Sandbox& box) {
  const fs::path from = kExamples / name;
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string first = fs::relative(it->path(), from).begin()->string();
    if (first == ".env" || first == "data" || first == ".tavik" || first == ".logs") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const fs::path to = fs::path(box.app()) / fs::relative(it->path(), from);
    if (it->is_directory()) {
      fs::create_directories(to);
    } else {
      fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing);
    }
  }
}

class Example : public ::testing::Test {
 protected:
  // Serves the copied example on a free port with `env` added; waits for the banner.
  // A port that another process took in the meantime is exchanged for a new one.
  std::unique_ptr<Started> Serve(const std::vector<std::string>& env) {
    std::unique_ptr<Started> p;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      p = box_.Start({"serve", "main.tavik", "--port", std::to_string(port_)}, "", env);
      for (int i = 0; i < 6000 && !p->WaitErr("dinleniyor", 1, 1); ++i) {
        if (p->WaitFor(std::chrono::milliseconds(0))) break;  // ended
      }
      if (p->Err().find("dinleniyor") != std::string::npos) return p;
      if (p->Err().find("address already in use") == std::string::npos) break;
    }
    ADD_FAILURE() << p->Err();
    return p;
  }

  // One request with the given Host and extra header lines (each ending in \r\n).
  Answer Send(const std::string& method, const std::string& target, const std::string& host,
              const std::string& headers = "", const std::string& form = "") {
    Client c(port_);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
                      "Connection: close\r\n";
    if (!form.empty()) {
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(form.size()) + "\r\n";
    }
    auto a = c.RoundTrip(req + "\r\n" + form);
    EXPECT_TRUE(a) << method << " " << target;
    return a.value_or(Answer{});
  }

  std::string Local() const { return "127.0.0.1:" + std::to_string(port_); }

  Sandbox box_;
  int port_ = 0;
};

// An answer that is a page of the app's layout (its stylesheet) with a link back home.
void ExpectPageWithWayBack(const Answer& a, int status, const std::string& back) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(a.body.find("<link rel=\"stylesheet\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("<a href=\"/\">" + back + "</a>"), std::string::npos) << a.body;
}

TEST_F(Example, NotesWithoutPasswordSaysWhatToSet) {
  CopyExample("notes", box_);
  auto p = box_.Start({"serve", "main.tavik"}, "", {"KOVRA_PASSWORD="});
  EXPECT_EQ(p->WaitFor(std::chrono::seconds(20)), 1);
  const std::string said = p->Out() + p->Err();
  EXPECT_NE(said.find("KOVRA_PASSWORD ayarli degil"), std::string::npos) << said;
  EXPECT_NE(said.find("KOVRA_PASSWORD=<"), std::string::npos) << said;
  EXPECT_NE(said.find("examples/notes/.env"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(box_.app() + "/data")) << "no database is made without a password";
}

TEST_F(Example, NotesAnswersOnlyItsOwnHostNames) {
  CopyExample("notes", box_);
  auto p = Serve({"KOVRA_PASSWORD=examples-test", "NOTES_HOSTS=localhost, notes.example.org"});
  struct Case {
    const char* what;
    std::string host, headers;
    int status;
  };
  const Case cases[] = {
      {"a configured name with a port", "localhost:" + std::to_string(port_),
       "Origin: http://localhost:" + std::to_string(port_) + "\r\n", 303},
      {"another configured name, https", "notes.example.org",
       "Origin: https://notes.example.org\r\n", 303},
      {"a post without Origin (not a browser)", "notes.example.org", "", 303},
      {"DNS rebinding: the other site's name in Host and Origin", "evil.example",
       "Origin: http://evil.example\r\n", 400},
      {"a name left out of NOTES_HOSTS", Local(), "", 400},
      {"a cross-site form to a right Host", "localhost", "Origin: http://evil.example\r\n", 403},
      {"an origin that only starts like a configured name", "localhost",
       "Origin: http://localhost.evil.example\r\n", 403},
      {"an opaque origin", "localhost", "Origin: null\r\n", 403},
  };
  int stored = 0;
  for (const Case& c : cases) {
    const std::string body = std::string("topic=hosts&body=") + std::to_string(stored + 1);
    const Answer a = Send("POST", "/notes", c.host, c.headers, body);
    EXPECT_EQ(a.status, c.status) << c.what << "\n" << a.body;
    if (a.status == 303) {
      ++stored;
    } else {
      ExpectPageWithWayBack(a, c.status, "Notlara don");
    }
  }
  // Only the accepted posts were stored; refused ones never reached the database.
  const Answer list = Send("GET", "/topics/hosts", "localhost");
  int listed = 0;
  for (size_t at = list.body.find("<li>"); at != std::string::npos;
       at = list.body.find("<li>", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, stored) << list.body;
  EXPECT_EQ(Send("GET", "/", "evil.example").status, 400) << "reads are refused too";
}

TEST_F(Example, NotesErrorPagesAreInTheLayout) {
  CopyExample("notes", box_);
  // A route that fails, added to the copy: an unexpected failure of a handler.
  std::string main = cli::testing::ReadText(box_.app() + "/main.tavik");
  const size_t listen = main.rfind("$app.listen()");
  ASSERT_NE(listen, std::string::npos);
  main.insert(
      listen,
      "$app.routes.add({\"/boom\": guarded(func($req, $res) $res.send(1 / 0) end func)})\n");
  box_.Write("main.tavik", main);
  auto p = Serve({"KOVRA_PASSWORD=examples-test"});

  const Answer boom = Send("GET", "/boom", "localhost");
  ExpectPageWithWayBack(boom, 500, "Notlara don");
  EXPECT_EQ(boom.body.find("sifira bolme"), std::string::npos) << "details stay in the log";
  EXPECT_NE(p->Out().find("notes: GET /boom: "), std::string::npos) << p->Out();
  EXPECT_NE(p->Out().find("sifira bolme"), std::string::npos) << p->Out();

  ExpectPageWithWayBack(Send("GET", "/no/such/page", "localhost"), 404, "Notlara don");
  ExpectPageWithWayBack(Send("GET", "/topics/", "localhost"), 404, "Notlara don");
  const Answer get_notes = Send("GET", "/notes", "localhost");
  ExpectPageWithWayBack(get_notes, 405, "Notlara don");
  EXPECT_EQ(get_notes.Get("Allow"), "POST");

  // A refused form comes back filled in, with the reason above it.
  const Answer empty = Send("POST", "/notes", "localhost", "", "topic=bir+konu&body=+");
  EXPECT_EQ(empty.status, 400);
  EXPECT_NE(empty.body.find("role=\"alert\">Konu ve not gerekli."), std::string::npos)
      << empty.body;
  EXPECT_NE(empty.body.find("value=\"bir konu\""), std::string::npos) << empty.body;
  for (const char* topic : {".", "..", "%2F%2F"}) {
    EXPECT_EQ(
        Send("POST", "/notes", "localhost", "", std::string("topic=") + topic + "&body=x").status,
        400)
        << topic;
  }

  // The stylesheet and the icon are served, and /favicon.ico leads to the icon.
  const Answer css = Send("GET", "/static/style.css", "localhost");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(Send("GET", "/static/favicon.svg", "localhost").Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(Send("GET", "/favicon.ico", "localhost").Get("Location"), "/static/favicon.svg");
}

TEST_F(Example, NotesTopicLinksWithSlashesLead) {
  CopyExample("notes", box_);
  auto p = Serve({"KOVRA_PASSWORD=examples-test"});
  // Topics that a path would otherwise split, end, or read as a query or fragment; empty parts
  // are dropped, as the server reads a path without them.
  const std::vector<std::pair<std::string, std::string>> topics = {
      {"okul%2Fmatematik", "okul/matematik"},
      {"a+b%2Fc%3Fd%23e", "a b/c?d#e"},
      {"%2Fkok", "kok"},
      {"yuzde+%25+art%C4%B1+%2B", "yuzde % artı +"},
      {"sonda%2F%2F", "sonda"},
      {"ara%2F%2Fbosluk", "ara/bosluk"},
  };
  for (size_t i = 0; i < topics.size(); ++i) {
    const std::string form = "topic=" + topics[i].first + "&body=not" + std::to_string(i);
    ASSERT_EQ(Send("POST", "/notes", "localhost", "", form).status, 303) << topics[i].second;
  }
  const std::string home = Send("GET", "/", "localhost").body;
  for (size_t i = 0; i < topics.size(); ++i) {
    // The link the home page gives for the topic, followed as a browser would.
    const std::string& topic = topics[i].second;
    const std::string label = ">" + topic + "</a>: not" + std::to_string(i) + "</li>";
    const size_t at = home.find(label);
    ASSERT_NE(at, std::string::npos) << topic << "\n" << home;
    const size_t href = home.rfind("href=\"", at) + 6;
    const std::string link = home.substr(href, home.find('"', href) - href);
    const Answer page = Send("GET", link, "localhost");
    EXPECT_EQ(page.status, 200) << link;
    EXPECT_NE(page.body.find(label), std::string::npos) << link << "\n" << page.body;
  }
}

TEST_F(Example, SiteErrorPagesAreInTheLayout) {
  CopyExample("site", box_);
  auto p = Serve({});
  ExpectPageWithWayBack(Send("GET", "/nope", "localhost"), 404, "Ana sayfaya don");
  EXPECT_EQ(Send("GET", "/static/favicon.svg", "localhost").status, 200);
}

// The port each web example serves on when none is given, from the notice that --port gives.
std::string DefaultPort(const std::string& name) {
  Sandbox box;
  CopyExample(name, box);
  std::string err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto p = box.Start({"serve", "main.tavik", "--port", std::to_string(FreePort())}, "",
                       {"KOVRA_PASSWORD=examples-test"});
    if (p->WaitErr("ayarini ezdi")) {
      err = p->Err();
      const size_t at = err.find("uygulamadaki port ") + 18;
      return err.substr(at, err.find(' ', at) - at);
    }
    err = p->Err();
    if (err.find("address already in use") == std::string::npos) break;
  }
  return "none: " + err;
}

TEST(Examples, WebExamplesHaveTheirOwnPorts) {
  EXPECT_EQ(DefaultPort("notes"), "8080");
  EXPECT_EQ(DefaultPort("site"), "8090");
}

TEST(Examples, HelloPrints) {
  Sandbox box;
  CopyExample("hello", box);
  const auto ran = box.Run({"serve", "main.tavik"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "merhaba, Tavikdil\n");
}

}  // namespace
}  // namespace tavik::examples
