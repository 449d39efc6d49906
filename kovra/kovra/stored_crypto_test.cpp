// Containers and backups written by earlier builds must open with every build after: their key
// wrap, sealed pages, user hashes and backup chunks are checked against files kept in testdata.
// KOVRA_WRITE_STORED_FIXTURE=<dir> writes such files afresh (only ever from a build whose
// output is to be kept).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/temp_dir_testing.h"
#include "kovra/backup/restore.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/kdf_testing.h"
#include "kovra/storage/env.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// Checks that a stored container and a stored backup still open with their passphrases and give
// back the same notes and users. WriteFixture makes both from one database, and the two tests read
// them, so the passphrases, user passwords and note bodies must agree between writer and tests.
// With the environment variable set, the first test writes files in place of its checks and the
// second skips.
constexpr const char* kContainerPass = "stored container passphrase";
constexpr const char* kBackupPass = "stored backup passphrase";
const std::string kFixture = std::string(TAVIK_SOURCE_DIR) + "/testdata/crypto/kovra";

using TempDir = tavik::base::test::TempDir;

// Column 1 is body, since the schema lists id first. An error comes back as text, so a failed
// query shows its message in the caller's EXPECT_EQ.
std::string Bodies(DB& db) {
  auto run = db.Exec(Context{}, "from('notes').all()");
  if (run.error) return "error: " + run.error.Message();
  std::string out;
  for (const auto& row : run.results.at(0).Rows) out += row.at(1) + ";";
  return out;
}

// Returns void because the ASSERT_ macros need it. Users and notes go in before the backup is
// taken, so both stored forms hold the same data.
void WriteFixture(const std::string& dir) {
  fs::create_directories(dir);
  const std::string c = dir + "/container";
  Options o;
  o.Encrypt = Encryption::kPassphrase;
  o.Passphrase = kContainerPass;
  auto db = DB::Open(c, o);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  ASSERT_TRUE((*db)->CreateRoot("root password 1").ok());
  ASSERT_TRUE((*db)->CreateUser("bob", "bob password 1").ok());
  auto run = (*db)->Exec(Context{},
                         "create_schema('notes').fields({id: {type: int64, primary_key: true}, "
                         "body: {type: string, max_length: 100}}).commit()");
  ASSERT_FALSE(run.error) << run.error.Message();
  run = (*db)->Exec(Context{},
                    "from('notes').insert_many([{id: 1, body: 'sealed one'}, "
                    "{id: 2, body: 'sealed two'}])");
  ASSERT_FALSE(run.error) << run.error.Message();
  ASSERT_TRUE((*db)->Checkpoint().ok());
  (*db)->SetKeyKDF(CheapKDF());
  std::ofstream out(dir + "/backup.kvz", std::ios::binary);
  ASSERT_TRUE((*db)
                  ->Backup(
                      [&](std::span<const uint8_t> b) -> Status {
                        out.write(reinterpret_cast<const char*>(b.data()), b.size());
                        return {};
                      },
                      kBackupPass)
                  .ok());
  ASSERT_TRUE((*db)->Close().ok());
  // Removed only after Close, once the database is done with the directory, so that the kept files
  // include no lock.
  fs::remove(c + "/kovra.lock");
}

TEST(StoredCrypto, AnEarlierEncryptedContainerOpensWithItsUsers) {
  if (const char* dir = std::getenv("KOVRA_WRITE_STORED_FIXTURE")) {
    WriteFixture(dir);
    GTEST_SKIP() << "wrote " << dir;
  }
  TempDir tmp;
  const std::string c = tmp / "container";
  // Opens a copy, so nothing the database writes can alter the kept files.
  fs::copy(kFixture + "/container", c, fs::copy_options::recursive);
  Options o;
  o.Mode = storage::kOpenExisting;
  o.Passphrase = "not the passphrase";
  // Asks for ErrWrongKey itself, so a missing or damaged file cannot pass as a refused passphrase.
  // The same directory must then open with the right one.
  EXPECT_TRUE(storage::Is(DB::Open(c, o).error(), ErrWrongKey));
  o.Passphrase = kContainerPass;
  // Encrypt is left at its default: the passphrase alone has to open a container that was written
  // encrypted.
  auto db = DB::Open(c, o);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_EQ(Bodies(**db), "sealed one;sealed two;");
  EXPECT_TRUE((*db)->VerifyUser("root", "root password 1").value());
  EXPECT_TRUE((*db)->VerifyUser("bob", "bob password 1").value());
  // Without this case a VerifyUser that accepts any password would pass.
  EXPECT_FALSE((*db)->VerifyUser("bob", "bob password 2").value());
  ASSERT_TRUE((*db)->Close().ok());
}

TEST(StoredCrypto, AnEarlierBackupRestores) {
  if (std::getenv("KOVRA_WRITE_STORED_FIXTURE")) GTEST_SKIP();
  TempDir tmp;
  storage::Env& env = storage::PosixEnv();
  EXPECT_FALSE(backup::VerifyFile(env, kFixture + "/backup.kvz", "not the passphrase").ok());
  // The backup is read straight from testdata, and the restored container goes to the temporary
  // directory.
  auto c = backup::RestoreFile(env, kFixture + "/backup.kvz", tmp / "restored", kBackupPass);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // A restored container's key is wrapped under the backup's passphrase.
  Options o;
  o.Mode = storage::kOpenExisting;
  o.Passphrase = kBackupPass;
  auto db = DB::Open(tmp / "restored", o);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // The same text as in the container test, as the backup was taken after both rows were inserted.
  EXPECT_EQ(Bodies(**db), "sealed one;sealed two;");
  EXPECT_TRUE((*db)->VerifyUser("bob", "bob password 1").value());
  ASSERT_TRUE((*db)->Close().ok());
}

}  // namespace
}  // namespace kovra
