// kovra backup, restore, verify and keys run as processes: round trips, refusals, damaged
// backups, encrypted containers and a container held by another process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kovra/cli/run_testing.h"
#include "kovra/kovra/db.h"

namespace kovra::cli {
namespace {

namespace fs = std::filesystem;
using testing::Kovra;
using testing::Ran;

// Exercises the backup, restore, verify, keys and info commands through the Kovra helper, and
// judges them by exit status, by fragments of their output and by which files exist afterwards.
// The fixture gives each test a directory of its own and an environment that already holds the
// backup passphrase. Tests make a source container, with MakeBooks or through DB, and feed it to
// the commands; later steps in a test rely on the files that earlier ones left.
constexpr const char* kPass = "backup passphrase 1";

std::string Show(const Ran& r) { return "out:\n" + r.out + "err:\n" + r.err; }

class BackupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place and returns the same
    // buffer.
    char tmpl[] = "/tmp/kovra-cli-backup-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The home and data directories point into the test's own directory, which keeps whatever the
    // commands store there apart from the user's files and from other tests.
    env_ = {{"KOVRA_BACKUP_PASSPHRASE", kPass}, {"HOME", dir_}, {"KOVRA_HOME", dir_ + "/home"},
            {"XDG_DATA_HOME", dir_ + "/data"}};
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  Ran Run(std::vector<std::string> args, testing::Env extra = {}) {
    // A copy, so that an override in extra replaces the variable of the same name for this run
    // only.
    testing::Env env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    return Kovra(std::move(args), "", env);
  }
  void MakeBooks(const std::string& db) {
    Ran r = Run({"shell", "--create", db, "-c",
                 "create_schema('books').fields({id: {type: int64, primary_key: true}, "
                 "title: {type: string, max_length: 80}}).commit();"
                 "from('books').insert_many([{id: 1, title: 'a'}, {id: 2, title: 'b'}])"});
    // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on to
    // its next step without a usable container.
    ASSERT_EQ(r.status, 0) << Show(r);
  }
  std::string dir_;
  testing::Env env_;
};

TEST_F(BackupCommands, RoundTripAndRefusals) {
  MakeBooks(P("src.kovc"));
  Ran b = Run({"backup", P("src.kovc"), P("b.kvz")});
  ASSERT_EQ(b.status, 0) << Show(b);
  // Compares all the permission bits for equality, so a group or other bit would fail the test as
  // surely as a missing owner bit.
  EXPECT_EQ(fs::status(P("b.kvz")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  Ran v = Run({"verify", P("b.kvz")});
  ASSERT_EQ(v.status, 0) << Show(v);
  EXPECT_NE(v.out.find("a whole backup of a plain container, taken "), std::string::npos) << v.out;
  // The newline before and the space after tie the match to a whole name at the start of a table
  // row.
  EXPECT_NE(v.out.find("\nkovra.toml "), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("\ncatalog.db "), std::string::npos) << v.out;

  Ran r = Run({"restore", P("b.kvz"), P("copy.kovc")});
  ASSERT_EQ(r.status, 0) << Show(r);
  Ran rows = Run({"shell", P("copy.kovc"), "--csv", "-c", "from('books').get()"});
  EXPECT_EQ(rows.out, "id,title\n1,a\n2,b\n") << Show(rows);

  // Each case is a well-formed command line whose work must fail, hence status 1 and not 2. The
  // first two count on b.kvz and copy.kovc having been made above.
  struct Case {
    std::vector<std::string> args;
    testing::Env env;
    std::string err;
  } cases[] = {
      {{"backup", P("src.kovc"), P("b.kvz")}, {}, "File exists"},
      {{"restore", P("b.kvz"), P("copy.kovc")}, {}, "restore " + P("copy.kovc") + ": File exists"},
      {{"restore", P("b.kvz"), P("other.kovc")},
       {{"KOVRA_BACKUP_PASSPHRASE", "not the passphrase"}},
       "wrong passphrase for this backup"},
      {{"backup", P("src.kovc"), P("c.kvz")}, {{"KOVRA_BACKUP_PASSPHRASE", "short"}},
       "at least 12 characters"},
      // No passphrase anywhere and no terminal to ask: the message says where to give it.
      {{"backup", P("src.kovc"), P("c.kvz")}, {{"KOVRA_BACKUP_PASSPHRASE", ""}},
       "pass --backup-passphrase-file FILE or set KOVRA_BACKUP_PASSPHRASE"},
      {{"backup", P("missing.kovc"), P("c.kvz")}, {}, "is not a Kovra container"},
  };
  for (const Case& c : cases) {
    Ran x = Run(c.args, c.env);
    EXPECT_EQ(x.status, 1) << c.args[0] << "\n" << Show(x);
    EXPECT_NE(x.err.find(c.err), std::string::npos) << Show(x);
  }
  EXPECT_FALSE(fs::exists(P("other.kovc")));
  // The name with .restoring is checked too, so a refused restore may not leave a half-made
  // container beside the target.
  EXPECT_FALSE(fs::exists(P("other.kovc.restoring")));
  // Three of the cases name c.kvz as their target: the short passphrase, the empty one and the
  // missing container. None may have created it.
  EXPECT_FALSE(fs::exists(P("c.kvz")));
  // The existing container was left as it was.
  Ran still = Run({"shell", P("copy.kovc"), "--csv", "-c", "from('books').fields('id').get()"});
  EXPECT_EQ(still.out, "id\n1\n2\n") << Show(still);
}

TEST_F(BackupCommands, DamagedBackupsAreRefusedAndRestoreNothing) {
  MakeBooks(P("src.kovc"));
  ASSERT_EQ(Run({"backup", P("src.kovc"), P("b.kvz")}).status, 0);
  std::string bytes;
  {
    std::ifstream in(P("b.kvz"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
  }
  struct Case {
    std::string name, bytes, err;
  } cases[] = {
      {"flipped", bytes, "fails authentication"},
      {"cut", bytes.substr(0, bytes.size() - 10), "truncated"},
      {"header", bytes, "chunk 0 fails authentication"},
      {"extra", bytes + "x", "goes on after its final chunk"},
      {"not a backup", "hello", "not a Kovra backup"},
  };
  // Flipping one bit keeps the length unchanged, so this case can be caught only by
  // authentication, unlike "cut", which loses its last 10 bytes.
  cases[0].bytes[bytes.size() - 30] ^= 1;
  // The searched text is 11 characters long, so adding 12 lands on the second character of the
  // creation time. The header is readable in the file, yet a change to it must surface as a
  // failure of chunk 0.
  cases[2].bytes[bytes.find("\"created\":\"") + 12] ^= 1;
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before verify reads it; trunc clears what the previous case wrote.
    std::ofstream(P("bad.kvz"), std::ios::binary | std::ios::trunc) << c.bytes;
    Ran v = Run({"verify", P("bad.kvz")});
    EXPECT_EQ(v.status, 1) << c.name << "\n" << Show(v);
    EXPECT_NE(v.err.find(c.err), std::string::npos) << c.name << "\n" << Show(v);
    // Restore gets the same damaged file as verify, and must leave neither the target nor its
    // .restoring name behind.
    Ran r = Run({"restore", P("bad.kvz"), P("bad.kovc")});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_FALSE(fs::exists(P("bad.kovc"))) << c.name;
    EXPECT_FALSE(fs::exists(P("bad.kovc.restoring"))) << c.name;
  }
}

TEST_F(BackupCommands, EncryptedContainersKeysAndBackups) {
  {
    Options o;
    o.Encrypt = Encryption::kPassphrase;
    o.Passphrase = "container passphrase 1";
    auto db = DB::Open(P("enc.kovc"), o);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    ASSERT_FALSE((*db)->Exec(Context{}, "create_schema('t').fields({id: {type: int64, "
                                        "primary_key: true}}).commit()")
                     .error);
    ASSERT_FALSE((*db)->Exec(Context{}, "from('t').insert_one({id: 7})").error);
    // Closed before the commands run, because a container still open here would be refused to them
    // as open in another process.
    ASSERT_TRUE((*db)->Close().ok());
  }
  const testing::Env old_pass = {{"KOVRA_PASSPHRASE", "container passphrase 1"}};
  Ran show = Run({"keys", "show", P("enc.kovc")});
  EXPECT_NE(show.out.find("protected by a passphrase"), std::string::npos) << Show(show);
  // Run without a container passphrase: the command must fail and name the variable that supplies
  // one.
  Ran none = Run({"info", P("enc.kovc")});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("KOVRA_PASSPHRASE"), std::string::npos) << Show(none);
  Ran info = Run({"info", P("enc.kovc")}, old_pass);
  EXPECT_NE(info.out.find("xchacha20poly1305, key from the passphrase"), std::string::npos)
      << Show(info);

  ASSERT_EQ(Run({"backup", P("enc.kovc"), P("enc.kvz")}, old_pass).status, 0);
  // No container passphrase is passed here or to the restore: the backup's own, set by the
  // fixture, is enough for both.
  Ran v = Run({"verify", P("enc.kvz")});
  EXPECT_NE(v.out.find("a whole backup of an encrypted container, taken "), std::string::npos) << Show(v);
  ASSERT_EQ(Run({"restore", P("enc.kvz"), P("back.kovc")}).status, 0);
  // The restored container opens with the backup's passphrase, then takes one of its own.
  Ran rows = Run({"shell", P("back.kovc"), "--csv", "-c", "from('t').get()"},
                 {{"KOVRA_PASSPHRASE", kPass}});
  EXPECT_EQ(rows.out, "id\n7\n") << Show(rows);
  Ran change = Run({"keys", "passphrase", P("back.kovc")},
                   {{"KOVRA_PASSPHRASE", kPass}, {"KOVRA_NEW_PASSPHRASE", "a brand new passphrase"}});
  ASSERT_EQ(change.status, 0) << Show(change);
  // After the change the old passphrase must fail and the new one must work; checking only the new
  // one would miss a key that still opens with both.
  EXPECT_EQ(Run({"info", P("back.kovc")}, {{"KOVRA_PASSPHRASE", kPass}}).status, 1);
  EXPECT_EQ(Run({"info", P("back.kovc")}, {{"KOVRA_PASSPHRASE", "a brand new passphrase"}}).status,
            0);
  // Into the (file) keychain: no passphrase needed afterwards.
  Ran kc = Run({"keys", "keychain", P("back.kovc")},
               {{"KOVRA_PASSPHRASE", "a brand new passphrase"}});
  ASSERT_EQ(kc.status, 0) << Show(kc);
  Ran after = Run({"shell", P("back.kovc"), "--csv", "-c", "from('t').get()"});
  EXPECT_EQ(after.out, "id\n7\n") << Show(after);
  EXPECT_NE(Run({"keys", "show", P("back.kovc")}).out.find("in the system keychain"),
            std::string::npos);
}

TEST_F(BackupCommands, AHeldContainerIsRefusedWithAMessageThatSaysSo) {
  MakeBooks(P("src.kovc"));
  // The test process itself holds the container, and db stays in scope to the end, so both
  // commands meet it while it is open.
  auto db = DB::Open(P("src.kovc"));
  ASSERT_TRUE(db.ok());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", P("src.kovc")},
        std::vector<std::string>{"backup", P("src.kovc"), P("b.kvz")}}) {
    Ran r = Run(args);
    EXPECT_EQ(r.status, 1) << Show(r);
    EXPECT_NE(r.err.find("is open in another process"), std::string::npos) << Show(r);
  }
  EXPECT_FALSE(fs::exists(P("b.kvz")));
}

}  // namespace
}  // namespace kovra::cli
