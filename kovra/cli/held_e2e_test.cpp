// The kovra tools on a container that a running `tavik serve` holds embedded: they reach it
// through the owner-only socket the app's process serves in the container, with the
// database's own logins and rights, while the app goes on writing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "cli/run_testing.h"
#include "httpserver/test_client.h"
#include "kovra/cli/run_testing.h"
#include "kovra/cli/shop_testing.h"
#include "kovra/kovra/db.h"

namespace kovra::cli {
namespace {

namespace fs = std::filesystem;
using tavik::cli::testing::ReadText;
using tavik::cli::testing::Sandbox;
using tavik::cli::testing::Started;
using tavik::httpserver::testing::FreePort;
using testing::Kovra;

constexpr const char* kBackupPass = "yedek-parolasi-uzun";

class HeldE2E : public ::testing::Test {
 protected:
  void SetUp() override { Begin(""); }

  // The container (encrypted under `passphrase` when given) and the app that holds it.
  void Begin(const std::string& passphrase) {
    path_ = box_.root() + "/data/shop.kovc";
    ASSERT_NO_FATAL_FAILURE(testing::MakeShop(path_, passphrase));
    box_.Write("main.tavik",
               ReadText(std::string(TAVIK_SOURCE_DIR) + "/kovra/cli/testdata/held_app.tavik"));
    port_ = FreePort();
    app_ = box_.Start({"serve", "main.tavik", "--port", std::to_string(port_)}, "",
                      {"KOVRA_PATH=" + path_, "KOVRA_APP_PASSPHRASE=" + passphrase});
    ASSERT_TRUE(app_->WaitErr("dinleniyor")) << app_->Err();
  }

  std::string Get(const std::string& target) const {
    tavik::httpserver::testing::Client c("127.0.0.1", port_);
    auto a = c.RoundTrip("GET " + target +
                         " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    return a ? a->body : "(no answer)";
  }

  // The tools' environment: a login's password, the backup's passphrase, a home of the test's.
  testing::Env As(const std::string& password) const {
    return {{"KOVRA_PASSWORD", password},
            {"KOVRA_BACKUP_PASSPHRASE", kBackupPass},
            {"KOVRA_HOME", box_.root() + "/kovra-home"}};
  }

  // The codes in a container.
  static std::set<std::string> Codes(const std::string& path) {
    std::set<std::string> out;
    auto db = DB::Open(path);
    if (!db) return {"(cannot open: " + db.error().Message() + ")"};
    RunOutcome all = (*db)->Exec({}, "from('orders').fields('code')");
    if (all.error) return {"(cannot read: " + all.error.Message() + ")"};
    for (const auto& row : all.results.back().Rows) out.insert(row[0]);
    (void)(*db)->Close();
    return out;
  }

  Sandbox box_;
  std::string path_;
  int port_ = 0;
  std::unique_ptr<Started> app_;
};

TEST_F(HeldE2E, ABackupTakenWhileTheAppWritesRestoresACommittedPrefix) {
  const std::string sock = path_ + "/kovra.sock";
  EXPECT_FALSE(fs::exists(sock)) << "offered before the app opened the container";
  ASSERT_EQ(Get("/pair?n=0"), "ok");
  // Opened after start, offered without a restart.
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0) << app_->Err();
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One writer, one request at a time: the commits are ordered, so what a backup holds must be
  // pairs 0..m, each pair whole.
  std::atomic<int> acked{0};
  std::atomic<bool> stop{false};
  std::string failure;
  std::jthread writer([&] {
    for (int n = 1; !stop; ++n) {
      const std::string got = Get("/pair?n=" + std::to_string(n));
      if (got != "ok") {
        failure = got;
        return;
      }
      acked = n;
    }
  });
  while (acked < 20 && failure.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int before = acked;
  const std::string file = box_.root() + "/shop.kbak";
  testing::Ran backup = Kovra({"backup", path_, file}, "", As("root-parola"));
  const int bound = acked + 1;  // at most the request in flight when it ended
  const int at_end = acked;
  while (acked < at_end + 10 && failure.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  writer.join();
  ASSERT_TRUE(failure.empty()) << failure << "\n" << app_->Err();
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  EXPECT_NE(backup.out.find("written to " + file), std::string::npos) << backup.out;

  const std::string restored = box_.root() + "/restored.kovc";
  testing::Ran restore = Kovra({"restore", file, restored}, "", As(""));
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  const std::set<std::string> codes = Codes(restored);
  ASSERT_EQ(codes.size() % 2, 0u) << "a commit split: " << codes.size() << " rows";
  const int pairs = int(codes.size() / 2);
  for (int n = 0; n < pairs; ++n) {
    EXPECT_TRUE(codes.contains(std::to_string(n) + "a") && codes.contains(std::to_string(n) + "b"))
        << "pair " << n << " missing of " << pairs;
  }
  EXPECT_GE(pairs - 1, before) << "a commit acknowledged before the backup began is missing";
  EXPECT_LE(pairs - 1, bound) << "the backup holds commits made after it ended";
  EXPECT_NE(app_->Err().find("backup by root done"), std::string::npos) << app_->Err();
}

TEST_F(HeldE2E, InfoShellAndRightsThroughTheSocketAreTheDatabases) {
  ASSERT_EQ(Get("/pair?n=0"), "ok");
  testing::Ran info = Kovra({"info", path_}, "", As("root-parola"));
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("container   " + path_), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("orders | 2 "), std::string::npos) << info.out;

  // The reader reads through the socket, and is refused what needs admin or write.
  testing::Ran read = Kovra({"shell", "-u", "okur", "-c", "from('orders').where({code: '0a'});",
                             path_},
                            "", As("gizli-parola"));
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("0a"), std::string::npos) << read.out;
  testing::Ran write = Kovra(
      {"shell", "-u", "okur", "-c", "from('orders').insert_one({code: 'x', qty: 1});", path_}, "",
      As("gizli-parola"));
  EXPECT_EQ(write.status, 1) << write.out;
  EXPECT_NE(write.err.find("permission"), std::string::npos) << write.err;
  const std::string file = box_.root() + "/okur.kbak";
  testing::Ran backup = Kovra({"backup", "-u", "okur", path_, file}, "", As("gizli-parola"));
  EXPECT_EQ(backup.status, 1);
  EXPECT_NE(backup.err.find("user 'okur' needs admin on '*' to take backups"), std::string::npos)
      << backup.err;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  testing::Ran peek = Kovra({"info", "-u", "okur", path_}, "", As("gizli-parola"));
  EXPECT_EQ(peek.status, 1);
  EXPECT_NE(peek.err.find("needs admin on '*'"), std::string::npos) << peek.err;
  testing::Ran wrong = Kovra({"info", path_}, "", As("yanlis-parola"));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("kullanici adi ya da parola yanlis"), std::string::npos) << wrong.err;

  // The checker needs the container to itself, and says where to go instead.
  testing::Ran check = Kovra({"check", path_}, "", As(""));
  EXPECT_EQ(check.status, 2);
  EXPECT_NE(check.err.find("held by a running process"), std::string::npos) << check.err;

  // Stopped, the app takes its socket away; the tools then open the container themselves.
  app_->Signal(SIGTERM);
  ASSERT_TRUE(app_->WaitFor(std::chrono::seconds(20)).has_value());
  EXPECT_FALSE(fs::exists(path_ + "/kovra.sock"));
  testing::Ran after = Kovra({"info", path_}, "", As(""));
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(Kovra({"check", path_}, "", As("")).status, 0);
}

class HeldKeysE2E : public HeldE2E {
 protected:
  void SetUp() override { Begin("eski-uzun-parola"); }
};

TEST_F(HeldKeysE2E, APassphraseChangedThroughTheSocketOpensTheContainerAfterTheApp) {
  ASSERT_EQ(Get("/pair?n=0"), "ok");
  testing::Env env = As("root-parola");
  env["KOVRA_NEW_PASSPHRASE"] = "yeni-uzun-parola";
  testing::Ran changed = Kovra({"keys", "passphrase", path_}, "", env);
  ASSERT_EQ(changed.status, 0) << changed.err;
  // The app goes on with the key it holds.
  EXPECT_EQ(Get("/pair?n=1"), "ok");
  app_->Signal(SIGTERM);
  ASSERT_TRUE(app_->WaitFor(std::chrono::seconds(20)).has_value());
  env["KOVRA_PASSPHRASE"] = "yeni-uzun-parola";
  testing::Ran info = Kovra({"info", path_}, "", env);
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("orders | 4 "), std::string::npos) << info.out;
  env["KOVRA_PASSPHRASE"] = "eski-uzun-parola";
  EXPECT_EQ(Kovra({"info", path_}, "", env).status, 1) << "the old passphrase still opens it";
}

}  // namespace
}  // namespace kovra::cli
