// `kovra serve` as a process, reached by `tavik serve` apps over both address forms: what the
// pages answer must be what they answer over the embedded engine, and commits a page
// acknowledged must survive the server's death.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "cli/run_testing.h"
#include "kovra/cli/run_testing.h"
#include "kovra/cli/shop_testing.h"
#include "httpserver/test_client.h"
#include "kovra/kovra/db.h"
#include "kovra/server/certs.h"
#include "kovra/server/tls_testing.h"

// Runs the real server program and real app servers as child processes and checks what comes back
// over HTTP. The fixture makes a shop container in a sandbox and writes an app whose source holds
// the server's port, so a request goes from the test to the app and from there over TLS to the
// server. That port stays the same for a whole test, which lets a server be stopped, killed or
// replaced while its app keeps running. Both starters return only after the child has reported
// that it listens, or after a recorded failure. The settings test needs no running server and
// works from exit codes and output.
extern char** environ;

namespace kovra::cli {
namespace {

namespace fs = std::filesystem;
using tavik::cli::testing::ReadText;
using tavik::cli::testing::Sandbox;
using tavik::cli::testing::Started;
using tavik::httpserver::testing::FreePort;

using testing::MakeShop;

// Holds what outlasts a single server process: the sandbox with data and certificates, and the
// port.
class ServeE2E : public ::testing::Test {
 protected:
  // The container must exist before StartKovra, which serves the data directory it lies in. Each
  // KOVRA_PORT in the app's source is replaced by the chosen port.
  void SetUp() override {
    MakeShop(box_.root() + "/data/shop.kovc");
    const std::string app = ReadText(std::string(TAVIK_SOURCE_DIR) +
                                     "/kovra/cli/testdata/remote_app.tavik");
    kovra_port_ = FreePort();
    box_.Write("main.tavik", std::regex_replace(app, std::regex("KOVRA_PORT"),
                                                std::to_string(kovra_port_)));
  }

  // Shared by the server, which makes its CA there, and by the apps, which look there for the CA
  // to trust.
  std::string KovraHome() const { return box_.root() + "/kovra-home"; }

  // kovra serve on the test's port, once it says it serves.
  std::unique_ptr<Started> StartKovra(std::vector<std::string> extra = {}) {
    // Numbered by run, so a restarted server does not overwrite the output of the one before it.
    const std::string base = box_.root() + "/kovra" + std::to_string(++runs_);
    std::vector<std::string> args = {std::string(TAVIK_BINARY_DIR) + "/bin/kovra", "serve",
                                     "--data", box_.root() + "/data", "--listen",
                                     "127.0.0.1:" + std::to_string(kovra_port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    // The child gets just this environment, so KOVRA_ variables set on the developer's machine
    // cannot change the server's settings.
    std::vector<std::string> env_s = {"KOVRA_HOME=" + KovraHome(), "PATH=/usr/bin:/bin"};
    // A sanitizer build's server reads its options from these (ThreadSanitizer's suppressions).
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env_s.push_back(std::string(name) + "=" + v);
    }
    // These point into the strings of args and env_s, which must not be changed or freed until
    // posix_spawn has returned.
    std::vector<char*> argv, envp;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting -1, so a failure is turned into pid
    // -1 here.
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    auto p = std::make_unique<Started>(pid, base + ".out", base + ".err");
    // RunServe logs this line after the server has started, so a request sent after it does not
    // race the start. EXPECT lets the function still return the process on failure.
    EXPECT_TRUE(p->WaitErr("listening on")) << p->Err();
    return p;
  }

  // A tavik serve of the app; `target` options, url or embedded.
  std::unique_ptr<Started> StartApp(int port, const std::string& target,
                                    const std::string& home = "",
                                    const std::string& path = "") {
    // An empty home means the server's own; another one gives the app a different set of trusted
    // CAs.
    auto p = box_.Start({"serve", "main.tavik", "--port", std::to_string(port)}, "",
                        {"KOVRA_HOME=" + (home.empty() ? KovraHome() : home),
                         "KOVRA_TARGET=" + target, "KOVRA_PATH=" + path});
    EXPECT_TRUE(p->WaitErr("dinleniyor")) << p->Err();
    return p;
  }

  // Uses a new connection for each request and returns only the body, not the status. target must
  // already be percent-encoded. The text for a missing answer does not start with "ok ", so
  // callers count it as a failed insert.
  static std::string Get(int port, const std::string& target) {
    tavik::httpserver::testing::Client c("127.0.0.1", port);
    auto a = c.RoundTrip("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    return a ? a->body : "(no answer)";
  }

  Sandbox box_;
  int kovra_port_ = 0;
  int runs_ = 0;
};

// Takes the answers of the embedded engine as the reference, then asks for the same pages through
// the server once per address form.
TEST_F(ServeE2E, PagesAnswerOverBothAddressFormsAsOverTheEmbeddedEngine) {
  auto kovra = StartKovra();
  MakeShop(box_.root() + "/local/shop.kovc");
  // The order matters: the second insert repeats the first one's code to provoke UniqueViolation,
  // and the reads expect the rows inserted before them. %27%29%3B decodes to a quote, a closing
  // parenthesis and a semicolon.
  const std::string pages[] = {
      "/insert?as=yazar&code=A-1",  "/insert?as=yazar&code=A-1", "/insert?as=okur&code=B-1",
      "/get?as=okur&code=A-1",      "/get?as=yazar&code=none",   "/count",
      "/insert?as=yazar&code=%27%29%3B",  // text that would break a spliced script
      "/get?as=okur&code=%27%29%3B",
  };
  std::vector<std::string> embedded;
  {
    const int port = FreePort();
    auto app = StartApp(port, "embedded", "", box_.root() + "/local/shop.kovc");
    for (const auto& p : pages) embedded.push_back(Get(port, p));
  }
  // Pins the reference answers first; otherwise two engines failing in the same way would compare
  // as equal.
  EXPECT_EQ(embedded[0].rfind("ok ", 0), 0u) << embedded[0];
  EXPECT_EQ(embedded[1].rfind("error UniqueViolation kovra: ", 0), 0u) << embedded[1];
  EXPECT_EQ(embedded[2].rfind("error PermissionDenied kovra: ", 0), 0u) << embedded[2];
  EXPECT_EQ(embedded[3], R"([{"code":"A-1","qty":1}])");
  for (const std::string target : {"options", "url"}) {
    const int port = FreePort();
    auto app = StartApp(port, target);
    std::vector<std::string> remote;
    for (const auto& p : pages) remote.push_back(Get(port, p));
    for (size_t i = 0; i < std::size(pages); ++i) {
      if (pages[i] == "/count") continue;
      // Whole bodies are compared, so error kinds and messages must match too, not just success.
      EXPECT_EQ(remote[i], embedded[i]) << target << " " << pages[i];
    }
    // The next form starts from an empty table again.
    kovra.reset();
    // The container is replaced only after the old server's handle is gone. Without a fresh one,
    // the first insert of A-1 would already be a duplicate on the second pass.
    fs::remove_all(box_.root() + "/data/shop.kovc");
    MakeShop(box_.root() + "/data/shop.kovc");
    kovra = StartKovra();
  }
  kovra->Signal(SIGTERM);
  // Longer than the 10 seconds the server gives calls in flight. Status 0 also means that the
  // databases closed without an error.
  EXPECT_EQ(kovra->WaitFor(std::chrono::seconds(15)), 0);
  EXPECT_NE(kovra->Err().find("databases closed"), std::string::npos) << kovra->Err();
  EXPECT_EQ(kovra->Err().find("gizli-parola"), std::string::npos);
}

// Covers two ways for an app to lose its login: the token expires, or the server that issued it is
// gone.
TEST_F(ServeE2E, LoginsAreRenewedAndRedoneAfterTheServerRestarts) {
  // A life of 2 seconds keeps the test short; the 2500 ms sleep below goes past it by half a
  // second.
  auto kovra = StartKovra({"--session-ttl", "2"});
  const int port = FreePort();
  auto app = StartApp(port, "options");
  const std::string first = Get(port, "/insert?as=yazar&code=r1");
  EXPECT_EQ(first.rfind("ok ", 0), 0u) << first << app->Err() << kovra->Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the first token's life
  EXPECT_EQ(Get(port, "/insert?as=yazar&code=r2").rfind("ok ", 0), 0u);
  // A restarted server knows no token: the app logs in again and the page still works.
  kovra->Signal(SIGTERM);
  ASSERT_EQ(kovra->WaitFor(std::chrono::seconds(15)), 0);
  // Same port and data, so the app finds the new server without a restart of its own. Reading r2
  // also shows that the row survived the clean stop.
  kovra = StartKovra();
  EXPECT_EQ(Get(port, "/get?as=okur&code=r2"), R"([{"code":"r2","qty":1}])");
  EXPECT_EQ(Get(port, "/insert?as=yazar&code=r3").rfind("ok ", 0), 0u);
}

TEST_F(ServeE2E, OnlyItsCaAndTls13) {
  auto kovra = StartKovra();
  const std::string ca = KovraHome() + "/certs/ca.crt";
  // The server prints the CA's path only when it uses its own certificate, as it does here.
  EXPECT_TRUE(kovra->Out().find(ca) != std::string::npos) << kovra->Out();
  // The pair differs in the protocol version alone, so the second result is down to TLS 1.2 and
  // not to the CA or the port.
  EXPECT_TRUE(kovra::server::testing::Handshake(kovra_port_, TLS1_3_VERSION, ca));
  EXPECT_FALSE(kovra::server::testing::Handshake(kovra_port_, TLS1_2_VERSION, ca));
  // An app whose home holds another server's CA is refused.
  const std::string other = box_.root() + "/other-home";
  // Makes a separate CA in another home, so the app has a valid CA file that did not sign this
  // server's certificate.
  ASSERT_TRUE(kovra::server::EnsureCertificates(other, {"localhost"}).ok());
  const int port = FreePort();
  auto app = StartApp(port, "options", other);
  const std::string page = Get(port, "/get?as=okur&code=x");
  // The app itself starts normally; the refusal shows up in the page that needs the database.
  EXPECT_EQ(page.rfind("error RuntimeError kovra: 127.0.0.1:", 0), 0u) << page;
  EXPECT_NE(page.find("certificate verify failed"), std::string::npos) << page;
}

// The two apps use different address forms, so the options and url forms are also mixed on one
// database.
TEST_F(ServeE2E, TwoAppServersWriteOneDatabaseAtOnce) {
  auto kovra = StartKovra();
  const int p1 = FreePort(), p2 = FreePort();
  auto a1 = StartApp(p1, "options");
  auto a2 = StartApp(p2, "url");
  std::atomic<int> ok{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {
        // Each writer switches between the apps: writer 0 sends its insert 0 to p2 and insert 1 to
        // p1.
        const int port = (w + i) % 2 ? p1 : p2;
        // Writer and index make each code unique, so a failed insert cannot be explained by a
        // duplicate.
        const std::string code = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (Get(port, "/insert?as=yazar&code=" + code).rfind("ok ", 0) == 0) ++ok;
      }
    });
  }
  // Destroying a jthread joins it, so all 4 * 15 = 60 inserts are done before the counts are read.
  writers.clear();
  EXPECT_EQ(ok, 60);
  // Each app must see the rows written through the other one as well as its own.
  EXPECT_EQ(Get(p1, "/count"), "60");
  EXPECT_EQ(Get(p2, "/count"), "60");
}

// Checks one direction only: what was acknowledged must be there. An insert that was committed but
// whose answer was lost in the kill may exist without being in the set.
TEST_F(ServeE2E, KilledUnderLoadTheServerLosesNoAcknowledgedCommit) {
  auto kovra = StartKovra();
  const int port = FreePort();
  auto app = StartApp(port, "options");
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // The cap ends the writers even if stop is never set, for example on a very fast machine.
      for (int i = 0; !stop && i < 2000; ++i) {
        const std::string code = "k" + std::to_string(w) + "-" + std::to_string(i);
        // A code is recorded only after its "ok " has arrived, so the set never runs ahead of what
        // the server confirmed.
        if (Get(port, "/insert?as=yazar&code=" + code).rfind("ok ", 0) == 0) {
          std::lock_guard lock(mu);
          acknowledged.insert(code);
        }
      }
    });
  }
  // Killed in the middle of the writes: after a while, and once some are acknowledged, which a
  // slow (sanitized or busy) machine may take longer than the while to reach.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto acknowledged_count = [&] {
    std::lock_guard lock(mu);
    return acknowledged.size();
  };
  // Waits for more than 10, the same bound the assertion below requires, and gives up at the
  // deadline so that a stuck server fails the test instead of hanging it.
  while (acknowledged_count() <= 10u && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // SIGKILL cannot be caught, so none of the server's shutdown code runs and the data must hold
  // from what was written before.
  kovra->Signal(SIGKILL);
  // The old process must be gone before a new one takes over its port and container.
  kovra->Wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  // Joins the writers before the restart, so no new inserts reach the new server and the set can
  // be read below without the lock.
  writers.clear();
  kovra = StartKovra();
  ASSERT_GT(acknowledged.size(), 10u);
  for (const auto& code : acknowledged) {
    // One row with quantity 1 is expected for each code: neither missing nor changed.
    EXPECT_EQ(Get(port, "/get?as=okur&code=" + code), "[{\"code\":\"" + code + "\",\"qty\":1}]");
  }
}

// Each serve run here is meant to fail early, on a missing data directory or a bad number. The
// directory named in the error tells which source of settings won.
TEST(KovraProgram, HelpAndSettingsFromFlagsEnvironmentAndFile) {
  Sandbox box;
  const std::string bin = std::string(TAVIK_BINARY_DIR) + "/bin/kovra";
  // Runs the command through the shell, so variables can be set in front of it, and returns the
  // exit status with both output streams in one text. The output file is overwritten by each run.
  auto run = [&](const std::string& cmd) {
    const std::string out = box.root() + "/out";
    const int st = std::system((cmd + " >" + out + " 2>&1").c_str());
    return std::pair{WEXITSTATUS(st), ReadText(out)};
  };
  auto [st, out] = run(bin + " help");
  EXPECT_EQ(st, 0);
  EXPECT_NE(out.find("serve"), std::string::npos);
  std::tie(st, out) = run(bin + " help serve");
  EXPECT_NE(out.find("--data DIR"), std::string::npos);
  std::tie(st, out) = run(bin + " frobnicate");
  EXPECT_EQ(st, 2);
  // The file names a data directory, the environment another, the flag a third: the flag wins,
  // then the environment.
  tavik::cli::testing::WriteText(box.root() + "/kovra.conf",
                                 "# settings\ndata = " + box.root() + "/from-file\nport = 0\n");
  // The server makes its certificates before it opens the data directory, so even these failing
  // runs write to the Kovra home; this keeps them inside the sandbox.
  const std::string home = "KOVRA_HOME=" + box.root() + "/h ";
  std::tie(st, out) = run(home + bin + " serve --config " + box.root() + "/kovra.conf");
  // A missing data directory is a failed start and gives 1; bad usage gives 2, as in the runs
  // before and after.
  EXPECT_EQ(st, 1);
  EXPECT_NE(out.find("from-file does not exist"), std::string::npos) << out;
  std::tie(st, out) = run(home + "KOVRA_DATA=" + box.root() + "/from-env " + bin +
                          " serve --config " + box.root() + "/kovra.conf");
  EXPECT_NE(out.find("from-env does not exist"), std::string::npos) << out;
  std::tie(st, out) = run(home + "KOVRA_DATA=" + box.root() + "/from-env " + bin +
                          " serve --config " + box.root() + "/kovra.conf --data " + box.root() +
                          "/from-flag");
  EXPECT_NE(out.find("from-flag does not exist"), std::string::npos) << out;
  // The guide's example file reads as it stands.
  std::tie(st, out) = run(home + bin + " serve --config " + std::string(TAVIK_SOURCE_DIR) +
                          "/deploy/kovra.conf.example --data " + box.root() + "/none");
  EXPECT_NE(out.find("none does not exist"), std::string::npos) << out;
  // No home is set here because the numbers are checked before any certificate is made. "zero" has
  // no digits to parse, so it never gets as far as the range check.
  std::tie(st, out) = run(bin + " serve --max-rows zero");
  EXPECT_EQ(st, 2);
  EXPECT_NE(out.find("max-rows must be a whole number"), std::string::npos) << out;
}

TEST_F(ServeE2E, AContainerThatAppearsWhileServingGetsItsSocketOnItsFirstLogin) {
  auto kovra = StartKovra();
  const std::string late = box_.root() + "/data/late.kovc";
  // Made after the server listed its containers, so it can only be found through a login that
  // names it.
  MakeShop(late);
  EXPECT_FALSE(fs::exists(late + "/kovra.sock"));
  // The password goes through the environment, and the home lets the shell find the CA to trust
  // for the network address.
  const testing::Env env = {{"KOVRA_HOME", KovraHome()}, {"KOVRA_PASSWORD", "root-parola"}};
  testing::Ran first = testing::Kovra(
      {"shell", "-c", "from('orders').limit(1);",
       "kovra://root@127.0.0.1:" + std::to_string(kovra_port_) + "/late"},
      "", env);
  // Without this login nothing would have opened the container, so the checks below would say
  // nothing about the socket.
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(fs::exists(late + "/kovra.sock")) << kovra->Err();
  // Given the container's path, not a network address, while the server still has the database
  // open.
  testing::Ran info = testing::Kovra({"info", late}, "", env);
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("orders"), std::string::npos) << info.out;
  kovra->Signal(SIGTERM);
  // The main server and the late container's socket server are stopped one after the other with up
  // to 10 seconds each, so the wait has to exceed 20.
  ASSERT_TRUE(kovra->WaitFor(std::chrono::seconds(30)).has_value());
  // A stop must take the socket file away again, so no tool finds one that nobody answers.
  EXPECT_FALSE(fs::exists(late + "/kovra.sock"));
}

}  // namespace
}  // namespace kovra::cli
