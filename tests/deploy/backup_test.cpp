// The guide's nightly backup over a real embedded Kovra database written by the built program:
// taken while a server holds the database (through its socket) or while none does, it restores
// to a database with the same rows (the guide's restore drill); a wrong login leaves no file;
// backups older than the days kept are pruned, and no other database's.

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

// Creates the schema only when it is absent, so the same program runs on an empty database and on
// a restored one. Without ADD it just prints the rows, which makes its output the comparison
// between the two.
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

// Connects before it listens, so once the port accepts, the database is already held; StartServer
// relies on this order.
constexpr char kServer[] = R"tvk(package main
use kovra, http_server

$db = kovra.connect({user: "root", pass: "yedek-parolasi"})
$app = new http_server({host: "127.0.0.1"})
$app.routes.add({"/": func($req, $res) $res.send("ok") end func})
$app.listen()
)tvk";

// Gives each test a temporary directory with its own app, home, credentials and backups. `app` and
// `restored` carry the same writer, so equal output means equal rows.
class KovraBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/tavik-backup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"app", "restored", "home", "backups", "creds"}) {
      fs::create_directories(dir_ / d);
    }
    std::ofstream(dir_ / "app/main.tavik") << kWriter;
    std::ofstream(dir_ / "app/server.tavik") << kServer;
    std::ofstream(dir_ / "restored/main.tavik") << kWriter;
    // As systemd's LoadCredential= hands them to the service.
    std::ofstream(dir_ / "creds/kovra-password") << "yedek-parolasi\n";
    // Kovra() hands the same constant over in the environment, so verify and restore use the
    // passphrase the backup was made with.
    std::ofstream(dir_ / "creds/kovra-backup-passphrase") << kPassphrase << "\n";
  }
  void TearDown() override {
    // The server goes first, since it works inside the directory removed next. The error_code
    // overload keeps a failed removal from throwing.
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static constexpr const char* kPassphrase = "gece-yedegi-parolasi";

  // Runs the writer in `app`, adding `value` when given; what it printed.
  std::string Write(const std::string& app, const std::string& value = "") {
    docs::Environment env = Env();
    // An empty value leaves ADD unset, and the writer then only reads.
    if (!value.empty()) env["ADD"] = value;
    const docs::Finished f = docs::RunProgram({TAVIK_EXE, "serve", "main.tavik"},
                                              (dir_ / app).string(), env, std::chrono::seconds(60));
    // A failure is recorded but the output is still returned, so the caller's comparison shows
    // what was printed.
    EXPECT_EQ(f.status, 0) << f.err;
    return f.out;
  }

  // Built from scratch instead of from the caller's environment; HOME points into the temporary
  // directory, so nothing depends on the user's own settings.
  docs::Environment Env() const {
    docs::Environment env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (dir_ / "home").string()}};
    for (const auto& [k, v] : SanitizerSettings()) env[k] = v;
    return env;
  }

  // The script as the timer's service runs it; `env` over the credentials directory.
  docs::Finished Backup(const std::string& days, docs::Environment env = {}) {
    docs::Environment all = Env();
    all["KOVRA_BIN"] = std::string(TAVIK_BINARY_DIR) + "/bin/kovra";
    all["CREDENTIALS_DIRECTORY"] = (dir_ / "creds").string();
    // Applied last, so a test can replace any of the defaults above.
    for (const auto& [k, v] : env) all[k] = v;
    return docs::RunProgram(
        {"/bin/sh", (fs::path(TAVIK_SOURCE_DIR) / "deploy/kovra-backup.sh").string(),
         (dir_ / "app/data/app.kovc").string(), (dir_ / "backups").string(), days},
        dir_.string(), all, std::chrono::seconds(60), true);
  }

  docs::Finished Kovra(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(TAVIK_BINARY_DIR) + "/bin/kovra"};
    argv.insert(argv.end(), args.begin(), args.end());
    docs::Environment env = Env();
    env["KOVRA_BACKUP_PASSPHRASE"] = kPassphrase;
    return docs::RunProgram(argv, dir_.string(), env, std::chrono::seconds(60), true);
  }

  // The server of the guide holds the database from its start on.
  void StartServer() {
    // A free port may be taken by another process before the server binds it; the server then
    // exits and another port is tried, three times at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int port = docs::FreePort();
      server_ = std::make_unique<docs::Background>(
          std::vector<std::string>{TAVIK_EXE, "serve", "server.tavik", "--port",
                                   std::to_string(port)},
          (dir_ / "app").string(), Env(), (dir_ / "server.log").string());
      // Ends when the port accepts or the process has exited, so a server that fails at once does
      // not keep the test waiting.
      while (server_->Running() && !docs::Accepts(port)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (server_->Running()) break;
    }
    ASSERT_TRUE(server_->Running()) << connect::testing::ReadLog((dir_ / "server.log").string());
    // The socket shows that the server holds the database, the state in which the backup has to go
    // through it.
    ASSERT_TRUE(fs::exists(dir_ / "app/data/app.kovc/kovra.sock"));
  }

  std::vector<fs::path> Backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ / "backups")) out.push_back(e.path());
    // Directory order is unspecified; sorting makes indexing into the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::unique_ptr<docs::Background> server_;
};

// Follows the whole path: two rows, a backup under a running server, a restore elsewhere, and the
// same program on the restored copy.
TEST_F(KovraBackup, TheRunningAppsBackupRestoresItsRows) {
  EXPECT_EQ(Write("app", "bir"), "bir\n");
  EXPECT_EQ(Write("app", "iki"), "bir,iki\n");
  StartServer();
  const docs::Finished made = Backup("14");
  ASSERT_EQ(made.status, 0) << made.out;
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  // The script's last line must name the file it made.
  EXPECT_TRUE(made.out.ends_with("\nkovra-backup: " + backups[0].string() + "\n")) << made.out;
  EXPECT_TRUE(backups[0].filename().string().starts_with("app-")) << backups[0];
  EXPECT_EQ(backups[0].extension(), ".kvz");
  struct stat st {};
  ASSERT_EQ(stat(backups[0].c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "backups are the owner's only";
  // The server's own log is the evidence: a backup made by opening the files directly would leave
  // no such line.
  EXPECT_NE(connect::testing::ReadLog((dir_ / "server.log").string()).find("backup by root done"),
            std::string::npos)
      << "not taken through the running server";

  // The guide's restore drill: verify, restore into a new container, check it, and run the app
  // on it.
  EXPECT_EQ(Kovra({"verify", backups[0].string()}).status, 0);
  // Mirrors app/data/app.kovc, so the writer started in `restored` finds the copy where it looks
  // for its database.
  const std::string restored = (dir_ / "restored/data/app.kovc").string();
  fs::create_directories(dir_ / "restored/data");
  const docs::Finished restore = Kovra({"restore", backups[0].string(), restored});
  ASSERT_EQ(restore.status, 0) << restore.out;
  const docs::Finished check = Kovra({"check", restored});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(Write("restored"), "bir,iki\n");
  // A further row shows the copy can be written too, and its place at the end that the ids go on
  // after the restored ones.
  EXPECT_EQ(Write("restored", "uc"), "bir,iki,uc\n");

  // A login that fails leaves no file behind.
  fs::remove(dir_ / "creds/kovra-password");
  // With the password file gone, the wrong password in the environment is the one on offer.
  const docs::Finished refused = Backup("14", {{"KOVRA_PASSWORD", "yanlis-parola"}});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("parola yanlis"), std::string::npos) << refused.out;
  // The one file is the backup made earlier in this test.
  EXPECT_EQ(Backups().size(), 1u) << "no backup, not even a partial one";
}

// The writer has exited and no server was started, so no process holds the container when the
// backup runs.
TEST_F(KovraBackup, WithTheAppStoppedTheToolOpensTheContainerItself) {
  Write("app", "bir");
  const docs::Finished made = Backup("14");
  ASSERT_EQ(made.status, 0) << made.out;
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(Kovra({"verify", Backups()[0].string()}).status, 0);
}

TEST_F(KovraBackup, OnlyTheLastDaysAreKept) {
  Write("app", "bir");
  // Backups of earlier nights, and one of another database that is not this one's to prune.
  const std::pair<const char*, const char*> earlier[] = {
      {"app-20260101T033000Z.kvz", "20 days ago"},
      {"app-20260102T033000Z.kvz", "36 hours ago"},
      {"shop-20260101T033000Z.kvz", "20 days ago"}};
  // touch sets the modification times, and the expectations below follow those, not the dates in
  // the names: at 14 days kept, the 20-day-old app file goes and the 36-hour-old one stays.
  for (const auto& [name, when] : earlier) {
    std::ofstream(dir_ / "backups" / name) << "old";
    ASSERT_EQ(docs::RunProgram({"/usr/bin/touch", "-d", when, (dir_ / "backups" / name).string()},
                               dir_.string(), {}, std::chrono::seconds(10))
                  .status,
              0);
  }
  const docs::Finished made = Backup("14");
  ASSERT_EQ(made.status, 0) << made.out;
  std::set<std::string> names;
  for (const auto& a : Backups()) names.insert(a.filename().string());
  // The recent app backup, the other database's file and the one just made.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_TRUE(names.contains("app-20260102T033000Z.kvz"));
  EXPECT_FALSE(names.contains("app-20260101T033000Z.kvz"));
  EXPECT_TRUE(names.contains("shop-20260101T033000Z.kvz"));

  // Neither zero nor a word is a number of days to keep; status 2 sets this apart from the 1 of a
  // failed login.
  EXPECT_EQ(Backup("0").status, 2);
  EXPECT_EQ(Backup("x").status, 2);
}

}  // namespace
}  // namespace tavik::deploy
