// The guide's backup script over a real embedded Kovra database written by the built program:
// the archive restores to a database with the same rows; a database held open by a running
// server is refused and leaves no archive; older archives are pruned to the number kept.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connect/test_servers.h"
#include "deploy_files.h"
#include "tests/docs/process.h"

namespace tavik::deploy {
namespace {

namespace fs = std::filesystem;

constexpr char kWriter[] = R"tvk(package main
use kovra, out, env_parser

# Adds one row and prints every value, oldest first.
$db = kovra.connect({user: "root", pass: "yedek-parolasi"})
if not $db.schemas().contains("items") then
    $db.query("create_schema('items').fields({id: {type: int64, primary_key: true, autoincrement: true}, value: {type: string}}).commit()")
end if
if env_parser.system().get("ADD") != null then
    $db.from("items").insert_one({value: env_parser.system().get("ADD")})
end if
out($db.from("items").order({id: "asc"}).to_array().map(func($r) return $r.value end func).join(","))
)tvk";

constexpr char kServer[] = R"tvk(package main
use kovra, http_server

$db = kovra.connect({user: "root", pass: "yedek-parolasi"})
$app = new http_server({host: "127.0.0.1"})
$app.routes.add({"/": func($req, $res) $res.send("ok") end func})
$app.listen()
)tvk";

class KovraBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavik-backup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"app", "restored", "home", "backups"}) fs::create_directories(dir_ / d);
    std::ofstream(dir_ / "app/main.tavik") << kWriter;
    std::ofstream(dir_ / "app/server.tavik") << kServer;
    std::ofstream(dir_ / "restored/main.tavik") << kWriter;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the writer in `app`, adding `value` when given; what it printed.
  std::string Write(const std::string& app, const std::string& value = "") {
    docs::Environment env = Env();
    if (!value.empty()) env["ADD"] = value;
    const docs::Finished f = docs::RunProgram({TAVIK_EXE, "serve", "main.tavik"},
                                              (dir_ / app).string(), env, std::chrono::seconds(60));
    EXPECT_EQ(f.status, 0) << f.err;
    return f.out;
  }

  docs::Environment Env() const {
    docs::Environment env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (dir_ / "home").string()}};
    for (const auto& [k, v] : SanitizerSettings()) env[k] = v;
    return env;
  }

  docs::Finished Backup(const std::string& keep) {
    return docs::RunProgram(
        {"/bin/sh", (fs::path(TAVIK_SOURCE_DIR) / "deploy/kovra-backup.sh").string(),
         (dir_ / "app/data/app.kovc").string(), (dir_ / "backups").string(), keep},
        dir_.string(), {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(60), true);
  }

  std::vector<fs::path> Archives() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ / "backups")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(KovraBackup, AnArchiveRestoresTheRows) {
  EXPECT_EQ(Write("app", "bir"), "bir\n");
  EXPECT_EQ(Write("app", "iki"), "bir,iki\n");
  const docs::Finished made = Backup("14");
  ASSERT_EQ(made.status, 0) << made.out;
  const auto archives = Archives();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(made.out, "kovra-backup: " + archives[0].string() + "\n");
  EXPECT_TRUE(archives[0].filename().string().starts_with("app-")) << archives[0];
  struct stat st {};
  ASSERT_EQ(stat(archives[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "backups are the owner's only";

  // Restored elsewhere, the database opens with its rows, and takes new ones.
  fs::create_directories(dir_ / "restored/data");
  const docs::Finished untar = docs::RunProgram(
      {"/bin/tar", "-xzf", archives[0].string(), "-C", (dir_ / "restored/data").string()},
      dir_.string(), {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(60), true);
  ASSERT_EQ(untar.status, 0) << untar.out;
  EXPECT_EQ(Write("restored"), "bir,iki\n");
  EXPECT_EQ(Write("restored", "uc"), "bir,iki,uc\n");
}

TEST_F(KovraBackup, ADatabaseInUseIsNotCopied) {
  Write("app", "bir");
  // The server holds the database open from its first run on; a port that another process took
  // in the meantime is exchanged for a new one.
  std::unique_ptr<docs::Background> server;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = docs::FreePort();
    server = std::make_unique<docs::Background>(
        std::vector<std::string>{TAVIK_EXE, "serve", "server.tavik", "--port",
                                 std::to_string(port)},
        (dir_ / "app").string(), Env(), (dir_ / "server.log").string());
    while (server->Running() && !docs::Accepts(port)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (server->Running()) break;
  }
  ASSERT_TRUE(server->Running()) << connect::testing::ReadLog((dir_ / "server.log").string());
  const docs::Finished refused = Backup("14");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("is open in a running process; stop the server first"),
            std::string::npos)
      << refused.out;
  EXPECT_TRUE(Archives().empty()) << "no archive, not even a partial one";
}

TEST_F(KovraBackup, OnlyTheNewestAreKept) {
  Write("app", "bir");
  // Archives of earlier nights, and one of another database that is not this one's to prune.
  const std::pair<const char*, const char*> earlier[] = {
      {"app-20260101T033000Z.tar.gz", "2026-01-01 03:30"},
      {"app-20260102T033000Z.tar.gz", "2026-01-02 03:30"},
      {"shop-20260101T033000Z.tar.gz", "2026-01-01 03:30"}};
  for (const auto& [name, when] : earlier) {
    std::ofstream(dir_ / "backups" / name) << "old";
    ASSERT_EQ(docs::RunProgram({"/usr/bin/touch", "-d", when, (dir_ / "backups" / name).string()},
                               dir_.string(), {}, std::chrono::seconds(10))
                  .status,
              0);
  }
  const docs::Finished made = Backup("2");
  ASSERT_EQ(made.status, 0) << made.out;
  std::set<std::string> names;
  for (const auto& a : Archives()) names.insert(a.filename().string());
  EXPECT_EQ(names.size(), 3u);
  EXPECT_TRUE(names.contains("app-20260102T033000Z.tar.gz"));
  EXPECT_FALSE(names.contains("app-20260101T033000Z.tar.gz"));
  EXPECT_TRUE(names.contains("shop-20260101T033000Z.tar.gz"));

  EXPECT_EQ(Backup("0").status, 2);
  EXPECT_EQ(Backup("x").status, 2);
}

}  // namespace
}  // namespace tavik::deploy
