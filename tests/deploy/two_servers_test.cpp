// Several servers, one state: two `tavik serve` processes, started with the command line of the
// guide's systemd unit, behind nginx running the guide's site configuration (TLS included),
// over one Redis and one PostgreSQL. Everything is real, on free loopback ports, in a
// temporary directory. The tests run in order in one process, over one set of servers; the
// last one kills a server.

#include <curl/curl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connect/test_servers.h"
#include "deploy_files.h"
#include "redisclient/test_server.h"
#include "tests/docs/process.h"

namespace tavik::deploy {
namespace {

namespace fs = std::filesystem;
using connect::testing::PgServer;
using docs::Background;
using redisclient::testing::RedisTestServer;

// One HTTP answer.
struct Answer {
  long status = 0;  // 0: no answer (connection failed or was cut)
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  std::string instance() const { return Header("x-instance"); }
};

// A client with its own cookies and, when given, its own loopback address (so the servers see
// a client of their own through nginx).
class Browser {
 public:
  Browser(int https_port, std::string ca, std::string address = "")
      : curl_(curl_easy_init()), ca_(std::move(ca)), address_(std::move(address)) {
    resolve_ = curl_slist_append(
        nullptr, ("localhost:" + std::to_string(https_port) + ":127.0.0.1").c_str());
    base_ = "https://localhost:" + std::to_string(https_port);
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");  // cookies on, kept in memory
  }
  ~Browser() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(resolve_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Answer Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return Exchange(base_ + path, nullptr, headers);
  }
  Answer Post(const std::string& path, const std::string& form) {
    return Exchange(base_ + path, &form, {});
  }
  // A request to any address (the plain-HTTP side, for instance).
  Answer Url(const std::string& url) { return Exchange(url, nullptr, {}); }

 private:
  static size_t Collect(char* data, size_t size, size_t n, void* to) {
    static_cast<std::string*>(to)->append(data, size * n);
    return size * n;
  }
  static size_t Header(char* data, size_t size, size_t n, void* to) {
    std::string line(data, size * n);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of("\r\n") + 1);
      (*static_cast<std::map<std::string, std::string>*>(to))[name] = value;
    }
    return size * n;
  }

  Answer Exchange(const std::string& url, const std::string* form,
                  const std::vector<std::string>& headers) {
    Answer a;
    curl_slist* extra = nullptr;
    for (const auto& h : headers) extra = curl_slist_append(extra, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, extra);
    if (!address_.empty()) curl_easy_setopt(curl_, CURLOPT_INTERFACE, address_.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, Header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &a.headers);
    if (form != nullptr) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form->c_str());
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(curl_) == CURLE_OK) {
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &a.status);
    }
    curl_slist_free_all(extra);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    return a;
  }

  CURL* curl_;
  curl_slist* resolve_;
  std::string base_, ca_, address_;
};

// Form values as the browser would send them.
std::string Escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// Sends `send` until each of the two servers has answered at least `each` times; the answers.
std::vector<Answer> UntilBothAnswered(const std::function<Answer()>& send, int each = 1) {
  std::vector<Answer> got;
  std::map<std::string, int> seen;
  for (int i = 0; i < 40; ++i) {
    got.push_back(send());
    ++seen[got.back().instance()];
    if (seen["a"] >= each && seen["b"] >= each) break;
  }
  return got;
}

// The set of servers, made once for all the tests below.
struct Stack {
  std::string why;       // set when a part could not start
  bool missing = false;  // a server program is not installed: the tests are skipped
  fs::path dir;
  std::unique_ptr<RedisTestServer> redis;
  std::unique_ptr<PgServer> pg;
  ServerUnit unit;
  std::map<std::string, int> ports;  // "a", "b", "http", "https"
  std::map<std::string, std::unique_ptr<Background>> servers;
  std::unique_ptr<Background> nginx;
  std::string cert;

  fs::path app() const { return dir / "app"; }
  fs::path logs() const { return dir / "log"; }

  // The environment of a server: what systemd gives it (the unit's lines and the settings of
  // /etc/tavik/app.env), and its name for the answers.
  docs::Environment ServerEnv(const std::string& name) const {
    docs::Environment env = {{"PATH", "/usr/bin:/bin"},
                             {"HOME", (dir / "home").string()},
                             {"APP_INSTANCE", name},
                             {"PGHOST", "127.0.0.1"},
                             {"PGPORT", std::to_string(pg->port())},
                             {"PGDATABASE", "tavik"},
                             {"PGUSER", PgServer::kUser},
                             {"PGPASSWORD", PgServer::kPassword},
                             {"REDIS_HOST", "127.0.0.1"},
                             {"REDIS_PORT", std::to_string(redis->port())}};
    for (const auto& [k, v] : unit.Environment(Layout(ports.at(name)))) env[k] = v;
    for (const auto& [k, v] : SanitizerSettings()) env[k] = v;
    return env;
  }

  // The guide's paths, moved into the test's directory.
  Substitutions Layout(int port) const {
    return {{"%i", std::to_string(port)},
            {"/usr/local/bin/tavik", TAVIK_EXE},
            {"/srv/tavik/app", app().string()},
            {"/var/log/tavik", logs().string()},
            {"/var/lib/tavik", (dir / "state").string()},
            {"/var/cache/tavik", (dir / "cache").string()}};
  }

  // Starts server `name` on its port; before nginx knows the port, a port that another
  // process took in the meantime is exchanged for a new one.
  bool StartServer(const std::string& name, bool may_move = false) {
    const fs::path out = dir / ("server-" + name + ".out");
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int port = ports.at(name);
      servers[name] = std::make_unique<Background>(unit.Command(Layout(port)), app().string(),
                                                   ServerEnv(name), out.string());
      while (servers[name]->Running()) {
        if (docs::Accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      why = "server " + name + " did not start: " + connect::testing::ReadLog(out.string()) +
            connect::testing::ReadLog((logs() / (std::to_string(port) + ".log")).string());
      if (!may_move || why.find("address already in use") == std::string::npos) return false;
      ports[name] = docs::FreePort();
    }
    return false;
  }

  void Start() {
    char tmpl[] = "/tmp/tavik-deploy-XXXXXX";
    if (!mkdtemp(tmpl)) {
      why = "no temporary directory";
      return;
    }
    dir = tmpl;
    // nginx's workers (nobody, when the test runs as root) read the static files below it.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::copy(fs::path(TAVIK_SOURCE_DIR) / "tests/deploy/app", app(), fs::copy_options::recursive);
    for (const char* d : {"home", "log", "state", "cache", "nginx", "acme"}) {
      fs::create_directories(dir / d);
    }

    const std::string nginx_bin = connect::testing::FindProgram({"/usr/sbin/nginx"});
    missing = true;
    if (nginx_bin.empty()) {
      why = "nginx is not installed (scripts/install-deps.sh installs nginx-light)";
      return;
    }
    if (RedisTestServer::Binary().empty()) {
      why = "redis-server is not installed (scripts/install-deps.sh installs it)";
      return;
    }
    pg = PgServer::Start(why);
    if (!pg) {
      missing = why.starts_with("PostgreSQL server binaries not found");
      return;
    }
    missing = false;
    redis = RedisTestServer::Start();
    if (!redis) {
      why = "redis-server did not start";
      return;
    }
    if (auto err = pg->Exec("CREATE TABLE notes (id bigserial PRIMARY KEY, key text NOT NULL "
                            "UNIQUE, served_by text NOT NULL)",
                            "tavik");
        !err.empty()) {
      why = "creating the table failed: " + err;
      return;
    }

    auto unit_or = ServerUnit::Read(fs::path(TAVIK_SOURCE_DIR) / "deploy/systemd/tavik@.service");
    if (!unit_or.error.empty()) {
      why = unit_or.error;
      return;
    }
    unit = unit_or;
    // The settings given here are the ones the guide's environment file names.
    const std::string env_file =
        connect::testing::ReadLog((fs::path(TAVIK_SOURCE_DIR) / "deploy/app.env.example").string());
    for (const char* name :
         {"PGHOST", "PGPORT", "PGDATABASE", "PGUSER", "PGPASSWORD", "REDIS_HOST", "REDIS_PORT"}) {
      if (env_file.find("\n" + std::string(name) + "=") == std::string::npos) {
        why = std::string("deploy/app.env.example no longer sets ") + name;
        return;
      }
    }
    for (const char* p : {"a", "b", "http", "https"}) ports[p] = docs::FreePort();
    if (!StartServer("a", true) || !StartServer("b", true)) return;

    cert = (dir / "nginx/cert.pem").string();
    const std::string key = (dir / "nginx/key.pem").string();
    const docs::Finished made = docs::RunProgram(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost", "-keyout", key, "-out", cert},
        dir.string(), {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(60), true);
    if (made.status != 0) {
      why = "openssl could not make a certificate: " + made.out;
      return;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) {  // a port taken by another process in the meantime: new ones
        ports["http"] = docs::FreePort();
        ports["https"] = docs::FreePort();
      }
      if (StartNginx(nginx_bin, key) || !why.empty()) return;
    }
    if (why.empty()) why = "nginx did not start: its ports were taken three times";
  }

  // nginx with the guide's site file on the current ports; false when a port was taken.
  bool StartNginx(const std::string& nginx_bin, const std::string& key) {
    const SiteConfig site =
        SiteConfig::Read(fs::path(TAVIK_SOURCE_DIR) / "deploy/nginx/tavik.conf");
    const std::string conf =
        site.Templated({{"127.0.0.1:8081", "127.0.0.1:" + std::to_string(ports["a"])},
                        {"127.0.0.1:8082", "127.0.0.1:" + std::to_string(ports["b"])},
                        {"listen 80;", "listen 127.0.0.1:" + std::to_string(ports["http"]) + ";"},
                        {"listen 443 ", "listen 127.0.0.1:" + std::to_string(ports["https"]) + " "},
                        {"/etc/letsencrypt/live/example.com/fullchain.pem", cert},
                        {"/etc/letsencrypt/live/example.com/privkey.pem", key},
                        {"server_name example.com;", "server_name localhost;"},
                        {"/srv/tavik/app/", app().string() + "/"},
                        {"/var/www/letsencrypt", (dir / "acme").string()}},
                       &why);
    if (!why.empty()) return false;
    const fs::path main_conf = WriteNginxMain(dir / "nginx", conf);
    const fs::path error_log = dir / "nginx/error.log";
    const std::vector<std::string> argv = {
        nginx_bin,         "-p", (dir / "nginx").string() + "/", "-c", main_conf.string(), "-e",
        error_log.string()};
    std::vector<std::string> check = argv;
    check.push_back("-t");
    const docs::Finished tested = docs::RunProgram(check, dir.string(), {{"PATH", "/usr/bin:/bin"}},
                                                   std::chrono::seconds(30), true);
    if (tested.status != 0) {
      why = "nginx refused the configuration:\n" + tested.out + "\n" + conf;
      return false;
    }
    std::vector<std::string> run = argv;
    run.insert(run.end(), {"-g", "daemon off;"});
    std::error_code ec;
    fs::remove(error_log, ec);
    nginx = std::make_unique<Background>(run, dir.string(),
                                         docs::Environment{{"PATH", "/usr/bin:/bin"}},
                                         (dir / "nginx/stdout.log").string());
    for (int i = 0; i < 500 && nginx->Running(); ++i) {
      if (docs::Accepts(ports["https"]) && docs::Accepts(ports["http"])) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string log = connect::testing::ReadLog(error_log.string());
    nginx.reset();
    if (log.find("Address already in use") == std::string::npos)
      why = "nginx did not start: " + log;
    return false;
  }

  ~Stack() {
    nginx.reset();
    servers.clear();
    pg.reset();
    redis.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // The main configuration around the site file, as /etc/nginx/nginx.conf puts it in `http`.
  static fs::path WriteNginxMain(const fs::path& at, const std::string& site) {
    std::ofstream(at / "site.conf") << site;
    std::string user;
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("nobody");
      const group* gr = pw ? getgrgid(pw->pw_gid) : nullptr;
      if (pw && gr) user = std::string("user nobody ") + gr->gr_name + ";\n";
    }
    const std::string d = at.string();
    std::ofstream(at / "nginx.conf")
        << user << "worker_processes 1;\npid " << d << "/nginx.pid;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n"
        << "  types { text/html html; text/css css; image/svg+xml svg; }\n"
        << "  default_type application/octet-stream;\n"
        << "  access_log " << d << "/access.log;\n"
        << "  client_body_temp_path " << d << "/tmp-body;\n"
        << "  proxy_temp_path " << d << "/tmp-proxy;\n"
        << "  fastcgi_temp_path " << d << "/tmp-fastcgi;\n"
        << "  uwsgi_temp_path " << d << "/tmp-uwsgi;\n"
        << "  scgi_temp_path " << d << "/tmp-scgi;\n"
        << "  include " << d << "/site.conf;\n"
        << "}\n";
    return at / "nginx.conf";
  }
};

class TwoServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    stack_ = std::make_unique<Stack>();
    stack_->Start();
  }
  static void TearDownTestSuite() { stack_.reset(); }
  void SetUp() override {
    if (!stack_->why.empty()) {
      if (stack_->missing) GTEST_SKIP() << stack_->why;
      FAIL() << stack_->why;
    }
  }

  static std::unique_ptr<Browser> NewBrowser(const std::string& address = "") {
    return std::make_unique<Browser>(stack_->ports["https"], stack_->cert, address);
  }

  static std::unique_ptr<Stack> stack_;
};

std::unique_ptr<Stack> TwoServers::stack_;

TEST_F(TwoServers, NginxServesStaticFilesAndSendsPlainHttpToHttps) {
  auto b = NewBrowser();
  const Answer css = b->Get("/static/site.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, connect::testing::ReadLog((stack_->app() / "public/site.css").string()));
  EXPECT_EQ(css.Header("content-type"), "text/css");
  EXPECT_EQ(css.instance(), "") << "no tavik server was asked";
  EXPECT_EQ(css.Header("cache-control"), "max-age=604800");

  const Answer plain =
      b->Url("http://127.0.0.1:" + std::to_string(stack_->ports["http"]) + "/whoami?x=1");
  EXPECT_EQ(plain.status, 301);
  EXPECT_EQ(plain.Header("location"), "https://127.0.0.1/whoami?x=1");
}

TEST_F(TwoServers, TheServersSeeTheClientAndTheScheme) {
  // A client's own X-Forwarded-For is dropped: the servers see the address nginx saw.
  auto b = NewBrowser("127.0.0.2");
  for (const Answer& a :
       UntilBothAnswered([&] { return b->Get("/whoami", {"X-Forwarded-For: 203.0.113.9"}); })) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"ip":"127.0.0.2","secure":true})") << a.instance();
  }
}

TEST_F(TwoServers, ASessionWrittenThroughOneIsReadThroughTheOther) {
  auto b = NewBrowser();
  const Answer set = b->Post("/session", "color=lacivert");
  ASSERT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "lacivert");
  const auto reads = UntilBothAnswered([&] { return b->Get("/session"); }, 2);
  std::set<std::string> instances;
  for (const Answer& a : reads) {
    EXPECT_EQ(a.body, "lacivert") << "read through " << a.instance();
    instances.insert(a.instance());
  }
  EXPECT_EQ(instances, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(NewBrowser()->Get("/session").body, "none") << "another visitor has another session";
}

TEST_F(TwoServers, CsrfTokensWorkAcrossBoth) {
  auto b = NewBrowser();
  const Answer token = b->Get("/csrf");
  ASSERT_EQ(token.status, 200);
  ASSERT_EQ(token.body.size(), 32u) << token.body;
  std::set<std::string> accepted_by, refused_by;
  for (const Answer& a :
       UntilBothAnswered([&] { return b->Post("/csrf", "_csrf=" + token.body); })) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "accepted");
    accepted_by.insert(a.instance());
  }
  std::string wrong = token.body;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  for (const Answer& a : UntilBothAnswered([&] { return b->Post("/csrf", "_csrf=" + wrong); })) {
    EXPECT_EQ(a.status, 403);
    refused_by.insert(a.instance());
  }
  EXPECT_EQ(accepted_by, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(refused_by, (std::set<std::string>{"a", "b"}));
  // Another visitor's session holds another token.
  auto other = NewBrowser();
  EXPECT_EQ(other->Post("/csrf", "_csrf=" + token.body).status, 403);
}

// Counts the passes and refusals of `path` per server until each server has refused twice.
std::map<std::string, std::pair<int, int>> Exhaust(Browser& b, const std::string& path) {
  std::map<std::string, std::pair<int, int>> per;  // server -> (passed, refused)
  for (int i = 0; i < 60; ++i) {
    const Answer a = b.Get(path);
    if (a.status == 200) {
      ++per[a.instance()].first;
    } else {
      EXPECT_EQ(a.status, 429) << a.body;
      EXPECT_EQ(a.body, "cok fazla istek gonderildi, lutfen biraz bekleyin");
      ++per[a.instance()].second;
    }
    if (per["a"].second >= 2 && per["b"].second >= 2) break;
  }
  return per;
}

TEST_F(TwoServers, RateLimitsCountInRedisForBothOrInEachProcess) {
  // In Redis: one count for the client, whichever server answers.
  auto client = NewBrowser("127.0.0.3");
  const auto shared = Exhaust(*client, "/limited/shared");
  EXPECT_EQ(shared.at("a").first + shared.at("b").first, 6);
  EXPECT_GT(shared.at("a").first, 0);
  EXPECT_GT(shared.at("b").first, 0);

  // In memory: each process counts its own requests, so the client gets the limit from each.
  const auto local = Exhaust(*client, "/limited/local");
  EXPECT_EQ(local.at("a").first, 3);
  EXPECT_EQ(local.at("b").first, 3);

  // Counts are per client: another address starts afresh.
  EXPECT_EQ(NewBrowser("127.0.0.4")->Get("/limited/shared").status, 200);
}

TEST_F(TwoServers, GlobalsAndCacheAreSharedInRedisAndPerProcessInMemory) {
  auto b = NewBrowser();
  ASSERT_EQ(b->Post("/globals/shared", "value=ortak").body, "ortak");
  for (const Answer& a : UntilBothAnswered([&] { return b->Get("/globals/shared"); })) {
    EXPECT_EQ(a.body, "ortak") << a.instance();
  }

  const Answer set = b->Post("/globals/local", "value=yerel");
  ASSERT_EQ(set.body, "yerel");
  for (const Answer& a : UntilBothAnswered([&] { return b->Get("/globals/local"); })) {
    EXPECT_EQ(a.body, a.instance() == set.instance() ? "yerel" : "none") << a.instance();
  }

  // The cached value: computed once for both in Redis, once by each process in memory.
  std::set<std::string> computed_by;
  for (const Answer& a : UntilBothAnswered([&] { return b->Get("/cache/shared"); })) {
    computed_by.insert(a.body);
  }
  EXPECT_EQ(computed_by.size(), 1u);
  for (const Answer& a : UntilBothAnswered([&] { return b->Get("/cache/local"); })) {
    EXPECT_EQ(a.body, a.instance());
  }
}

TEST_F(TwoServers, LogsRotateWhileTheServerWrites) {
  const std::string logrotate = connect::testing::FindProgram({"/usr/sbin/logrotate"});
  if (logrotate.empty()) GTEST_SKIP() << "logrotate is not installed (scripts/install-deps.sh)";
  const fs::path log = stack_->logs() / (std::to_string(stack_->ports["a"]) + ".log");
  auto b = NewBrowser();
  auto write_line = [&](const std::string& line) {
    // Both servers write their own log; send until server a has written the line.
    for (int i = 0; i < 10; ++i) {
      if (b->Get("/log?line=" + line).instance() == "a") return;
    }
    ADD_FAILURE() << "server a never answered";
  };
  write_line("before");
  ASSERT_NE(connect::testing::ReadLog(log.string()).find("log: before"), std::string::npos);

  std::string conf =
      connect::testing::ReadLog((fs::path(TAVIK_SOURCE_DIR) / "deploy/logrotate/tavik").string());
  ASSERT_TRUE(ReplaceAll(conf, "/var/log/tavik/", stack_->logs().string() + "/")) << conf;
  std::ofstream(stack_->dir / "logrotate.conf") << conf;
  const docs::Finished rotated = docs::RunProgram(
      {logrotate, "--force", "--state", (stack_->dir / "logrotate.state").string(),
       (stack_->dir / "logrotate.conf").string()},
      stack_->dir.string(), {{"PATH", "/usr/sbin:/usr/bin:/bin"}}, std::chrono::seconds(30), true);
  ASSERT_EQ(rotated.status, 0) << rotated.out;
  ASSERT_TRUE(fs::exists(log.string() + ".1")) << rotated.out;

  write_line("after");
  const std::string old = connect::testing::ReadLog(log.string() + ".1");
  const std::string now = connect::testing::ReadLog(log.string());
  EXPECT_NE(old.find("log: before"), std::string::npos) << old;
  EXPECT_EQ(old.find("log: after"), std::string::npos) << old;
  // Written at the start of the emptied file, not past a hole where the old end was.
  EXPECT_TRUE(now.starts_with("log: after")) << now.substr(0, 40);
}

TEST_F(TwoServers, KillingOneServerMidLoadLosesNoAcknowledgedWrite) {
  constexpr int kClients = 4;
  constexpr int kWritesEach = 30;
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::map<std::string, int> served;  // answers per server
  std::atomic<int> acks{0}, failures{0};

  // Each client writes its keys one after the other; a write without an answer (the server
  // died with it) is sent again with the same key, as a careful client does.
  auto client = [&](int c) {
    auto b = NewBrowser();
    for (int n = 0; n < kWritesEach; ++n) {
      const std::string key = "c" + std::to_string(c) + "-" + std::to_string(n);
      for (int attempt = 0;; ++attempt) {
        const Answer a = b->Post("/notes", "key=" + Escape(key));
        if (a.status == 201 && a.body == key) {
          std::lock_guard lock(mu);
          acknowledged.insert(key);
          ++served[a.instance()];
          ++acks;
          break;
        }
        ++failures;
        ASSERT_LT(attempt, 50) << "no server takes the write " << key << ": " << a.status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) clients.emplace_back(client, c);

  // Mid-load, server a dies without a chance to finish anything.
  while (acks < kClients * kWritesEach / 4)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const pid_t victim = stack_->servers["a"]->pid();
  ASSERT_EQ(kill(victim, SIGKILL), 0);
  const int acks_at_kill = acks;
  // Restarted later, as systemd does (Restart=on-failure), while the load goes on.
  while (acks < acks_at_kill + kClients * kWritesEach / 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (stack_->servers["a"]->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(stack_->StartServer("a")) << stack_->why;
  for (auto& t : clients) t.join();
  ASSERT_EQ(acknowledged.size(), static_cast<size_t>(kClients * kWritesEach));
  std::cout << "writes answered by a: " << served["a"] << ", by b: " << served["b"]
            << ", sent again after a failure: " << failures << "\n";

  // The table holds every acknowledged key, each once, and nothing else.
  const std::string port = std::to_string(stack_->pg->port());
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* vals[] = {"127.0.0.1",         port.c_str(), PgServer::kUser,
                        PgServer::kPassword, "tavik",      nullptr};
  PGconn* conn = PQconnectdbParams(keys, vals, 0);
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* r = PQexec(conn, "SELECT key FROM notes");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  std::multiset<std::string> stored;
  for (int i = 0; i < PQntuples(r); ++i) stored.insert(PQgetvalue(r, i, 0));
  PQclear(r);
  PQfinish(conn);
  EXPECT_EQ(stored.size(), acknowledged.size());
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), acknowledged);

  // The restarted server takes requests again once nginx tries it anew (fail_timeout).
  auto b = NewBrowser();
  bool back = false;
  for (int i = 0; i < 300 && !back; ++i) {
    back = b->Get("/whoami").instance() == "a";
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back) << "the restarted server never answered through nginx";
}

}  // namespace
}  // namespace tavik::deploy
