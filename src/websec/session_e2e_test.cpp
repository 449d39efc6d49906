// Sessions through the built `tavik serve` against a real redis-server, with a cookie jar.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "cli/run_testing.h"
#include "httpserver/test_client.h"
#include "redisclient/client.h"
#include "redisclient/test_server.h"

namespace tavik::websec {
namespace {

using cli::testing::Sandbox;
using cli::testing::Started;
using httpserver::testing::Answer;
using httpserver::testing::Client;
using httpserver::testing::FreePort;
using redisclient::testing::RedisTestServer;

// Every route starts the session, configured by the JSON in the query's `cfg`.
constexpr char kApp[] = R"(package main
use http_server, session, security, json, time

$app = new http_server()
$r = new redis({host: "127.0.0.1", port: REDIS_PORT})

func begin($req)
    session.redis = $r
    $cfg = $req.get("cfg")
    if $cfg != null then
        session.config.set(json.decode($cfg))
    end if
    session.start()
end func

func count($req, $res)
    begin($req)
    $n = session.get("n", 0) + 1
    session.set("n", $n)
    if $n == 1 then
        session.flash("msg", "hello")
    end if
    $res.json({n: $n, flash: session.flash_has("msg")})
end func

func write($req, $res)
    begin($req)
    try
        session.set($req.get("k"), "v")
        $res.json(session.meta())
    catch ($e)
        $res.json({type: $e.type, message: $e.message})
    end try
end func

func gated($req, $res)
    begin($req)
    $r.set("loaded:" + $req.get("k"), "1")
    while $r.get("gate") == null
        time.sleep(2)
    end while
    try
        session.set($req.get("k"), 1)
        $res.json(session.meta())
    catch ($e)
        $res.json({type: $e.type, message: $e.message})
    end try
end func

func hold($req, $res)
    begin($req)
    session.lock()
    $res.json({locked: true})
end func

func regen($req, $res)
    begin($req)
    $res.json({id: session.regenerate()})
end func

func destroy($req, $res)
    begin($req)
    session.destroy()
    $res.json({ok: true})
end func

func csrf($req, $res)
    begin($req)
    $res.json({field: security.csrf.field(), stored: session.get("__csrf"), ok: security.csrf.check()})
end func

$app.routes.add({"/count": count, "/write": write, "/gated": gated, "/hold": hold,
    "/regen": regen, "/destroy": destroy, "/csrf": csrf})
$app.listen()
)";

// MONITOR on its own connection: every command the server runs, as the words it received.
class Monitor {
 public:
  // Returns only after the server has confirmed MONITOR, so a command sent once the constructor is
  // done cannot be missed. The request is one array of one word, the seven letters of MONITOR.
  explicit Monitor(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    const std::string cmd = "*1\r\n$7\r\nMONITOR\r\n";
    ::send(fd_.get(), cmd.data(), cmd.size(), MSG_NOSIGNAL);
    // The stop token is ignored because the thread sits in a blocking recv; it ends when the
    // socket is shut down.
    reader_ = std::jthread([this](std::stop_token) { Read(); });
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ready_; }));
  }
  // Shutting the socket down makes the reader's recv return, and without that the join in
  // reader_'s destructor would wait forever.
  ~Monitor() { ::shutdown(fd_.get(), SHUT_RDWR); }

  // The commands seen before `marker` (an ECHO the caller sent), dropping them from the log.
  std::vector<std::vector<std::string>> Until(const std::string& marker) {
    // The marker works as a fence: the caller sends it after the commands of interest, and
    // whatever was logged before it belongs to them. Markers must be unique, or an older one would
    // end the wait early. Lines after the marker stay for the next call.
    std::unique_lock lock(mu_);
    std::vector<std::vector<std::string>> out;
    const bool seen = cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const auto& w) {
        return w.size() == 2 && w[0] == "ECHO" && w[1] == marker;
      });
    });
    EXPECT_TRUE(seen) << marker;
    // If the marker did not come within 10 seconds, the expectation above has failed and this loop
    // empties the whole log.
    while (!lines_.empty()) {
      auto words = std::move(lines_.front());
      lines_.erase(lines_.begin());
      if (words.size() == 2 && words[0] == "ECHO" && words[1] == marker) break;
      out.push_back(std::move(words));
    }
    return out;
  }

 private:
  // +1700000000.123456 [0 127.0.0.1:5555] "SET" "k" "v"
  static std::vector<std::string> Words(std::string_view line) {
    std::vector<std::string> words;
    // Starts after the bracket that closes the client address, so only the quoted words are read.
    // The sample above gives SET, k and v. A line without a bracket gives no words.
    size_t at = line.find(']');
    while ((at = line.find('"', at)) != std::string_view::npos) {
      std::string w;
      for (++at; at < line.size() && line[at] != '"'; ++at) {
        // A backslash is dropped and the character after it is kept, so an escaped quote inside a
        // value does not end the word.
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        w += line[at];
      }
      ++at;
      words.push_back(std::move(w));
    }
    if (!words.empty()) {
      // Command names are compared in capitals elsewhere, whatever case the client sent.
      std::transform(words[0].begin(), words[0].end(), words[0].begin(), ::toupper);
    }
    return words;
  }

  // Runs on the reader thread until the connection ends. TCP may split a line between two reads,
  // so the unfinished tail stays in `buf` until its line end arrives.
  void Read() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      size_t end;
      while ((end = buf.find("\r\n")) != std::string::npos) {
        std::string line = buf.substr(0, end);
        buf.erase(0, end + 2);
        // Commands that the server-side scripts run show as the "lua" client: not sent by us.
        std::lock_guard lock(mu_);
        // The only bare +OK is the reply to MONITOR; it releases the constructor and is not logged
        // as a command.
        if (line == "+OK") ready_ = true;
        if (line == "+OK" || line.find(" lua]") != std::string::npos) {
          cv_.notify_all();
          continue;
        }
        lines_.push_back(Words(line));
        cv_.notify_all();
      }
    }
  }

  base::UniqueFd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> lines_;
  bool ready_ = false;
  // Declared last so that it is destroyed first: the thread is joined while the socket, mutex and
  // log it uses still exist.
  std::jthread reader_;
};

// Every test gets its own Redis server, sandbox directory and `tavik serve` process, so no keys or
// sessions pass from one test to the next. Members are destroyed in reverse order, which ends the
// web server before the Redis server it talks to.
class SessionServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = RedisTestServer::Start();
    // Skipping in SetUp also keeps the test body from running, so the tests may use redis_ without
    // a null check.
    if (!redis_) GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
    redisclient::Options o;
    o.host = "127.0.0.1";
    o.port = redis_->port();
    auto c = redisclient::Client::Dial(o);
    ASSERT_TRUE(c) << c.error().Message();
    redis_client_ = *c;
    std::string app = kApp;
    // The port is known only at run time; 10 is the length of the placeholder REDIS_PORT, which
    // occurs once in the program.
    app.replace(app.find("REDIS_PORT"), 10, std::to_string(redis_->port()));
    box_.Write("main.tavik", app);
    port_ = FreePort();
    server_ = box_.Start({"serve", "main.tavik", "--port", std::to_string(port_)});
    // The server prints this word to stderr when it listens; a request sent earlier could be
    // refused.
    ASSERT_TRUE(server_->WaitErr("dinleniyor")) << server_->Err();
  }

  // One request with the jar's cookies; Set-Cookie answers update the jar.
  Answer Get(const std::string& target, std::map<std::string, std::string>& jar,
             const std::string& extra_headers = "", const std::string& body = "") {
    // Joins the jar as a browser would, `a=1; b=2`; an empty jar sends no Cookie header at all.
    std::string cookie;
    for (const auto& [name, value] : jar)
      cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    // Each request opens its own connection and asks for it to be closed, so only the cookies link
    // one request to the next.
    Client c(port_);
    // A body turns the request into a form POST; without one it is a GET.
    const std::string method = body.empty() ? "GET " : "POST ";
    const std::string length =
        body.empty() ? ""
                     : "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";
    auto a = c.RoundTrip(method + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                         (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + extra_headers +
                         length + "Connection: close\r\n\r\n" + body);
    EXPECT_TRUE(a) << target;
    if (!a) return {};
    for (const auto& [name, value] : a->headers) {
      if (name != "Set-Cookie") continue;
      const size_t eq = value.find('=');
      const size_t semi = value.find(';');
      const std::string cname = value.substr(0, eq);
      // For `TAVIK_SESSION_ID=ab12; Path=/`, eq is 16 and semi is 21, so 21 - 16 - 1 = 4
      // characters are taken. Without a semicolon the length is huge and substr stops at the end
      // of the text.
      const std::string cvalue = value.substr(eq + 1, semi - eq - 1);
      // A cookie deleted by the server leaves the jar, so the next request goes out without it, as
      // after session.destroy().
      if (value.find("Max-Age=0") != std::string::npos || cvalue.empty()) {
        jar.erase(cname);
      } else {
        jar[cname] = cvalue;
      }
    }
    return *a;
  }

  // Uses the test's own connection, apart from the web server's. Integer replies are read as text
  // too, which is why EXISTS is compared with "0" and "1".
  std::string Redis(std::initializer_list<std::string_view> words) {
    auto r = redis_client_->Do(words);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->Text() : "";
  }

  std::unique_ptr<RedisTestServer> redis_;
  std::shared_ptr<redisclient::Client> redis_client_;
  Sandbox box_;
  int port_ = 0;
  std::unique_ptr<Started> server_;
};

// An array rather than a pointer, so that sizeof minus one gives the prefix length, 14.
constexpr char kSessionKey[] = "tavik:session:";

TEST_F(SessionServeTest, CounterKeepsVersionsAndAgesFlash) {
  std::map<std::string, std::string> jar;
  // The flash set in request 1 is visible there and in request 2, and gone in request 3.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"{\"n\":1,\"flash\":true}", "1"},
      {"{\"n\":2,\"flash\":true}", "2"},
      {"{\"n\":3,\"flash\":false}", "3"}};
  std::string id;
  for (const auto& [body, n] : want) {
    Answer a = Get("/count", jar);
    EXPECT_EQ(a.body, body);
    const auto cookie = a.Get("Set-Cookie");
    ASSERT_TRUE(cookie);
    EXPECT_TRUE(std::regex_match(*cookie, std::regex("TAVIK_SESSION_ID=[0-9a-f]{32}; Path=/; "
                                                     "Max-Age=7200; HttpOnly; SameSite=Lax")))
        << *cookie;
    // The identifier from the first answer must come back in each later one; a counter that
    // restarted under a new identifier would fail here.
    if (id.empty()) id = jar["TAVIK_SESSION_ID"];
    EXPECT_EQ(jar["TAVIK_SESSION_ID"], id);
  }
  // Request 1: set n (v1), flash (v2). Request 2: ageing (v3), set (v4). Request 3: the
  // ageing write drops the flash (v5), set n (v6).
  const std::string record = Redis({"GET", std::string(kSessionKey) + id});
  EXPECT_TRUE(std::regex_match(record, std::regex("\\{\"id\":\"" + id +
                                                  "\",\"version\":6,\"created_at\":[0-9]+,"
                                                  "\"last_activity\":[0-9]+,\"data\":\\{\"n\":3\\},"
                                                  "\"flash\":\\{\\}\\}")))
      << record;
  const int64_t ttl = std::stoll(Redis({"TTL", std::string(kSessionKey) + id}));
  // The key expires with the cookie, after 7200 seconds. The lower bound leaves 100 seconds for a
  // slow run.
  EXPECT_GT(ttl, 7100);
  EXPECT_LE(ttl, 7200);
}

// With session.start() at the top of the program, a static file's answer neither reads nor
// writes the session (no Redis command, no cookie, no flash aged), while the pages do.
TEST_F(SessionServeTest, StaticFilesLeaveTheSessionAlone) {
  std::string app = R"(package main
use http_server, session
$app = new http_server()
session.redis = new redis({host: "127.0.0.1", port: REDIS_PORT})
session.start()
$app.static({url_path: "static/", dir: "public"})
$app.routes.add({
    "/note": func($req, $res)
        session.flash("msg", "saved")
        $res.send("noted")
    end func,
    "/page": func($req, $res) $res.send(session.flash_has("msg")) end func
})
$app.listen()
)";
  app.replace(app.find("REDIS_PORT"), 10, std::to_string(redis_->port()));
  box_.Write("top.tavik", app);
  box_.Write("public/site.css", "body{}");
  int port = FreePort();
  auto served = box_.Start({"serve", "top.tavik", "--port", std::to_string(port)});
  ASSERT_TRUE(served->WaitErr("dinleniyor")) << served->Err();
  // Get() sends to port_, so the swap points it at this test's second server; the swap at the end
  // restores the fixture's port.
  std::swap(port, port_);
  Monitor monitor(redis_->port());
  int marker = 0;
  // Counts the commands Redis received since the previous call, from whatever client, by sending a
  // new marker and reading the log up to it.
  const auto commands = [&] {
    const std::string m = "static" + std::to_string(++marker);
    Redis({"ECHO", m});
    return monitor.Until(m).size();
  };
  std::map<std::string, std::string> jar;
  Answer a = Get("/note", jar);
  EXPECT_EQ(a.body, "noted");
  ASSERT_TRUE(a.Get("Set-Cookie")) << "a page starts the session";
  // Shows that the monitor does see this server's commands, without which the zero counts below
  // would prove nothing.
  EXPECT_GT(commands(), 0u);
  for (const char* target : {"/static/site.css", "/static/site.css"}) {
    // The jar already holds the session cookie, so the server has an identifier it could load and
    // still must not.
    a = Get(target, jar);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "body{}");
    EXPECT_FALSE(a.Get("Set-Cookie")) << target;
    EXPECT_EQ(commands(), 0u) << target;
  }
  // The flash waited for the next page, which the files did not age.
  a = Get("/page", jar);
  // The flash survives one following page. Had either file request counted as a page, it would
  // already be gone.
  EXPECT_EQ(a.body, "true");
  EXPECT_TRUE(a.Get("Set-Cookie"));
  EXPECT_GT(commands(), 0u);
  // A path under the mount that names no file is a page like any other.
  a = Get("/static/missing.css", jar);
  EXPECT_EQ(a.status, 404);
  EXPECT_TRUE(a.Get("Set-Cookie"));
  std::swap(port, port_);
}

// Pins the exact Redis traffic of each conflict strategy for a first write, a second write,
// regenerate and destroy. These lists are the contract: an extra round trip or a changed order
// fails the test.
TEST_F(SessionServeTest, CommandSequencesPerStrategy) {
  Monitor monitor(redis_->port());
  struct Case {
    std::string strategy;
    std::vector<std::string> first, second, regen, destroy;
  };
  // The first write has no cookie and so nothing to load, while the later requests begin with GET.
  // The pessimistic strategy reads again once it holds the lock, since the record may have changed
  // before that. On regenerate the new record is stored before the old one is deleted.
  const std::vector<Case> cases = {
      {"optimistic",
       {"CAS K"},
       {"GET K", "CAS K"},
       {"GET K", "SET K2 EX", "DEL K"},
       {"GET K2", "DEL K2"}},
      {"pessimistic",
       {"SET L NX EX", "GET K", "CAS K", "release L"},
       {"GET K", "SET L NX EX", "GET K", "CAS K", "release L"},
       {"GET K", "SET L2 NX EX", "GET K2", "SET K2 EX", "release L2", "DEL K"},
       {"GET K2", "DEL K2"}},
      {"last_write_wins",
       {"SET K EX"},
       {"GET K", "SET K EX"},
       {"GET K", "SET K2 EX", "DEL K"},
       {"GET K2", "DEL K2"}},
  };
  int marker = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    std::map<std::string, std::string> jar;
    std::vector<std::string> ids;
    // Session commands in short form: K/L for the first identifier's keys, K2/L2 after it.
    const auto take = [&] {
      const std::string m = "mark" + std::to_string(++marker);
      Redis({"ECHO", m});
      std::vector<std::string> out;
      for (const auto& w : monitor.Until(m)) {
        // Turns a key into its short name. The first identifier met gets no number and any other
        // gets 2; `ids` starts empty for each strategy, so the numbering starts again too. Keys
        // outside the session prefix become `?`.
        const auto role = [&](const std::string& key) {
          if (key.rfind(kSessionKey, 0) != 0) return std::string("?");
          // Takes just the 32 identifier characters, so a record key and its `:lock` key count as
          // the same session.
          std::string id = key.substr(sizeof kSessionKey - 1, 32);
          auto at = std::find(ids.begin(), ids.end(), id);
          if (at == ids.end()) at = ids.insert(ids.end(), id);
          const std::string n = at == ids.begin() ? "" : "2";
          return (key.ends_with(":lock") ? "L" : "K") + n;
        };
        // Drops the markers and the EXISTS checks, including the one this test sends itself after
        // /regen, so they do not appear in the expected lists.
        if (w.size() < 2 || w[0] == "ECHO" || w[0] == "EXISTS") continue;
        if (w[0] == "EVAL") {
          // The words are EVAL, script, key count, first key, so w[3] is the key. The script that
          // decodes JSON is the compare-and-set write; the other one releases the lock.
          out.push_back((w[1].find("cjson") != std::string::npos ? "CAS " : "release ") +
                        role(w[3]));
        } else if (w[0] == "SET") {
          std::string s = "SET " + role(w[1]);
          // Starts at 3 to pass over the key and the value, so a value that happens to read `NX`
          // is not taken for an option.
          for (size_t i = 3; i < w.size(); ++i) {
            if (w[i] == "NX" || w[i] == "EX") s += " " + w[i];
          }
          out.push_back(s);
        } else if (w[1].rfind(kSessionKey, 0) == 0) {
          out.push_back(w[0] + " " + role(w[1]));
        }
      }
      return out;
    };
    // `%22` is a double quote in URL form; the app decodes the JSON and passes it to
    // session.config.set on every request.
    const std::string cfg =
        "?k=a&cfg=" + std::string("{%22conflict_strategy%22:%22") + c.strategy + "%22}";
    // Clears the log, so that the first comparison sees only what /write caused.
    take();
    EXPECT_EQ(Get("/write" + cfg, jar).status, 200);
    EXPECT_EQ(take(), c.first);
    EXPECT_EQ(Get("/write" + cfg, jar).status, 200);
    EXPECT_EQ(take(), c.second);
    const std::string old_id = jar["TAVIK_SESSION_ID"];
    EXPECT_EQ(Get("/regen" + cfg, jar).status, 200);
    EXPECT_EQ(take(), c.regen);
    // A new identifier in the cookie is half of regenerate; the other half is that the old record
    // is gone, so the old cookie leads nowhere.
    EXPECT_NE(jar["TAVIK_SESSION_ID"], old_id);
    EXPECT_EQ(Redis({"EXISTS", std::string(kSessionKey) + old_id}), "0");
    Answer a = Get("/destroy" + cfg, jar);
    EXPECT_EQ(take(), c.destroy);
    // Destroy sends the cookie back empty with Max-Age=0, and Get() then removes it from the jar.
    EXPECT_EQ(a.Get("Set-Cookie"), "TAVIK_SESSION_ID=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  }
}

// Makes two requests of one session overlap in a fixed order. The gated one loads version 1 and
// waits, another writes version 2, and then the gated one tries to write from its stale copy. With
// retries it ends as version 3; with max_retries 0 the single attempt fails.
TEST_F(SessionServeTest, ConcurrentWritersAndConflicts) {
  struct Case {
    std::string cfg;  // of the gated writer
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "\"version\":3,"},
      {"&cfg={%22max_retries%22:0}",
       "{\"type\":\"SessionConflictError\",\"message\":\"oturum yazma catismasi cozulemedi (1 "
       "deneme); ayni oturuma es zamanli yaziliyor\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg);
    std::map<std::string, std::string> jar;
    EXPECT_EQ(Get("/write?k=a", jar).status, 200);  // version 1
    // The gated request runs on another thread and updates its jar, so it needs a copy of its own.
    auto jar_a = jar;
    auto slow = std::async(std::launch::async, [&] { return Get("/gated?k=x" + c.cfg, jar_a); });
    // Waits until the gated request has loaded the session. Writing earlier would let it load
    // version 2 and there would be no conflict. Gives up after 1000 rounds of 5 ms, about 5
    // seconds plus the Redis calls.
    for (int i = 0; i < 1000 && Redis({"EXISTS", "loaded:x"}) != "1"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(Get("/write?k=b", jar).body.find("\"version\":2,"), std::string::npos);
    // Opens the gate only after version 2 is stored, which makes the conflict certain.
    Redis({"SET", "gate", "1"});
    const std::string body = slow.get().body;
    EXPECT_NE(body.find(c.want), std::string::npos) << body;
    // Both keys must go before the next case: a gate left open would let its slow request write at
    // once, and a leftover `loaded:x` would end the wait too early.
    Redis({"DEL", "gate", "loaded:x"});
    // The refused writer reloaded the other's record before applying its own change.
    const std::string record = Redis({"GET", kSessionKey + jar["TAVIK_SESSION_ID"]});
    const bool merged =
        record.find("\"data\":{\"a\":\"v\",\"b\":\"v\",\"x\":1}") != std::string::npos;
    // `x` is 1 because /gated stores a number while /write stores "v". In the case without retries
    // the record keeps only a and b.
    EXPECT_EQ(merged, c.cfg.empty()) << record;
  }
}

TEST_F(SessionServeTest, LockTimeoutAndRecordsThatAreNotJSON) {
  std::map<std::string, std::string> jar;
  Get("/write?k=x", jar);  // a stored session: an identifier without one is not taken over
  EXPECT_EQ(Get("/hold", jar).body, "{\"locked\":true}");  // kept until it expires (3 s)
  // The waiting time of 1 second ends before the 3 seconds of the held lock, so the error is
  // certain. Each request is a separate lock holder, even with the same session cookie.
  EXPECT_EQ(
      Get("/write?k=a&cfg={%22conflict_strategy%22:%22pessimistic%22,%22lock_timeout%22:1}", jar)
          .body,
      "{\"type\":\"SessionConflictError\",\"message\":\"oturum kilidi 1 saniyede "
      "alinamadi\"}");

  struct Case {
    std::string strategy;
    // Whether a write goes through when the stored record cannot be read as JSON.
    bool stored;
  };
  for (const Case& c : std::vector<Case>{
           {"optimistic", false}, {"pessimistic", false}, {"last_write_wins", true}}) {
    SCOPED_TRACE(c.strategy);
    std::map<std::string, std::string> fresh;
    Get("/count", fresh);
    const std::string key = kSessionKey + fresh["TAVIK_SESSION_ID"];
    // Overwrites the record but keeps its key, so the cookie still names a stored session.
    Redis({"SET", key, "not json"});
    const std::string body =
        Get("/write?k=a&cfg={%22max_retries%22:1,%22conflict_strategy%22:%22" + c.strategy + "%22}",
            fresh)
            .body;
    if (c.stored) {
      // Last-write-wins replaces the record from an empty start: version 1 again, and the
      // counter's n is gone.
      EXPECT_NE(body.find("\"version\":1,"), std::string::npos) << body;
      EXPECT_NE(Redis({"GET", key}).find("\"data\":{\"a\":\"v\"}"), std::string::npos);
    } else {
      // The strategies that compare versions find none to compare, so each attempt is refused: one
      // try plus max_retries 1 makes 2.
      EXPECT_NE(body.find("oturum yazma catismasi cozulemedi (2 deneme)"), std::string::npos)
          << body;
      // A refused write must leave the record exactly as it was.
      EXPECT_EQ(Redis({"GET", key}), "not json");
    }
  }
}

TEST_F(SessionServeTest, CSRFTokenInTheSession) {
  std::map<std::string, std::string> jar;
  Answer a = Get("/csrf", jar);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      a.body, m,
      std::regex("\\{\"field\":\"\\\\u003cinput type=\\\\\"hidden\\\\\" name=\\\\\"_csrf\\\\\" "
                 "value=\\\\\"([0-9a-f]{32})\\\\\"\\\\u003e\",\"stored\":\"([0-9a-f]{32})\","
                 "\"ok\":false\\}")))
      << a.body;
  EXPECT_EQ(m[1], m[2]);
  const std::string token = m[1];
  std::string wrong = token;
  // Changes one character and stays within hexadecimal, so the token is refused for its value and
  // not for its form.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string headers, body;
    bool ok;
  };
  // A token is accepted from the header, whose name may be in any letter case, or from the `_csrf`
  // form field. One wrong character, one extra character or no token at all fails.
  const std::vector<Case> cases = {
      {"X-CSRF-Token: " + token + "\r\n", "", true},
      {"x-csrf-token: " + token + "\r\n", "", true},
      {"", "_csrf=" + token, true},
      {"X-CSRF-Token: " + wrong + "\r\n", "", false},
      {"X-CSRF-Token: " + token + "0\r\n", "", false},
      {"", "_csrf=" + wrong, false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers + c.body);
    const std::string body = Get("/csrf", jar, c.headers, c.body).body;
    EXPECT_NE(body.find(c.ok ? "\"ok\":true" : "\"ok\":false"), std::string::npos) << body;
    // The answer still holds the same token after a failed check, so one bad request does not
    // invalidate forms that are already open.
    EXPECT_NE(body.find(token), std::string::npos);
  }
}

// Session fixation: an attacker opens a session, reads its CSRF token and plants its
// identifier in a visitor's browser; the visitor logs in (regenerate). The attacker's token must
// not pass for the logged-in session. A well-formed identifier the server never issued is not
// adopted either.
TEST_F(SessionServeTest, PlantedIdentifiersAndTheirTokensDoNotCarryOver) {
  const std::regex stored("\"stored\":\"([0-9a-f]{32})\"");
  std::map<std::string, std::string> attacker;
  std::smatch m;
  std::string body = Get("/csrf", attacker).body;
  ASSERT_TRUE(std::regex_search(body, m, stored)) << body;
  // Copied to a string because m points into `body`, which is assigned again below.
  const std::string planted_token = m[1];
  // From here both jars hold the same identifier. Only the second one receives the new cookie from
  // /regen.
  std::map<std::string, std::string> victim = attacker;
  ASSERT_EQ(Get("/regen", victim).status, 200);
  EXPECT_NE(victim["TAVIK_SESSION_ID"], attacker["TAVIK_SESSION_ID"]);
  body = Get("/csrf", victim, "X-CSRF-Token: " + planted_token + "\r\n").body;
  EXPECT_NE(body.find("\"ok\":false"), std::string::npos) << body;
  ASSERT_TRUE(std::regex_search(body, m, stored)) << body;
  // Regenerate has to replace the token along with the identifier; keeping it would let the old
  // token pass in the new session.
  EXPECT_NE(m[1], planted_token);
  // The new token works.
  body = Get("/csrf", victim, "X-CSRF-Token: " + std::string(m[1]) + "\r\n").body;
  EXPECT_NE(body.find("\"ok\":true"), std::string::npos) << body;

  // Has the right form, 32 lower-case hexadecimal digits, but no record in Redis. The visitor gets
  // a new session that counts from 1, and no record appears under the chosen identifier.
  const std::string chosen = "0123456789abcdef0123456789abcdef";
  std::map<std::string, std::string> jar = {{"TAVIK_SESSION_ID", chosen}};
  EXPECT_EQ(Get("/count", jar).body, "{\"n\":1,\"flash\":true}");
  EXPECT_NE(jar["TAVIK_SESSION_ID"], chosen);
  EXPECT_TRUE(std::regex_match(jar["TAVIK_SESSION_ID"], std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(Redis({"EXISTS", std::string(kSessionKey) + chosen}), "0");
  // The identifier it got instead is kept from then on.
  const std::string issued = jar["TAVIK_SESSION_ID"];
  // The count goes on to 2 under the issued identifier, so only identifiers without a record are
  // replaced.
  EXPECT_EQ(Get("/count", jar).body, "{\"n\":2,\"flash\":true}");
  EXPECT_EQ(jar["TAVIK_SESSION_ID"], issued);
}

TEST_F(SessionServeTest, MalformedCookieGetsAFreshIdentifier) {
  std::map<std::string, std::string> good;
  Get("/count", good);
  const std::string id = good["TAVIK_SESSION_ID"];
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The first value would turn the record's key into the key of its lock. The others have 31
  // characters, capitals, 33 characters and a single letter; only 32 lower-case hexadecimal digits
  // are accepted.
  for (const std::string& bad : {id + ":lock", id.substr(1), upper, id + "0", std::string("x")}) {
    SCOPED_TRACE(bad);
    std::map<std::string, std::string> jar = {{"TAVIK_SESSION_ID", bad}};
    // A count of 1 shows a new, empty session, not the existing one reached through a damaged
    // identifier.
    EXPECT_EQ(Get("/count", jar).body, "{\"n\":1,\"flash\":true}");
    EXPECT_TRUE(std::regex_match(jar["TAVIK_SESSION_ID"], std::regex("[0-9a-f]{32}")));
    EXPECT_NE(jar["TAVIK_SESSION_ID"], id);
  }
  // The well-formed identifier still reaches its record.
  EXPECT_EQ(Get("/count", good).body, "{\"n\":2,\"flash\":true}");
}

}  // namespace
}  // namespace tavik::websec
