#include "kovra/migrate/migrate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/temp_dir_testing.h"
#include "kovra/btree/btree.h"
#include "kovra/catalog/compile.h"
#include "kovra/kovql/parser.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/db_testing.h"
#include "kovra/kovra/rows_testing.h"
#include "kovra/storage/fault_env.h"
#include "kovra/storage/pager.h"
#include "kovra/table/codec.h"

namespace kovra::migrate {
namespace {
namespace fs = std::filesystem;
using test::kFastPasswords;
using test::MustOpen;
using test::Msg;

using TempDir = tavik::base::test::TempDir;

// Which of P and its side files exist: of "", ".migrating", ".v1", ".rekey", ".old".
std::vector<std::string> Present(const std::string& p) {
  std::vector<std::string> out;
  for (const char* s : {"", ".migrating", ".v1", ".rekey", ".old"}) {
    if (fs::exists(p + s)) out.push_back(s);
  }
  return out;
}

TEST(Migration, FinishMigrationSideFiles) {
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{".migrating", ".v1"}, {"", ".v1"}},
      {{".rekey", ".old"}, {""}},
      {{"", ".old"}, {""}},
      {{"", ".rekey", ".old"}, {"", ".rekey", ".old"}},
      {{".migrating"}, {".migrating"}},
      {{"", ".migrating", ".v1"}, {"", ".migrating", ".v1"}},
      {{".old"}, {".old"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string p = dir / "db";
    for (const auto& s : c.present) {
      fs::create_directories(p + s);
      std::ofstream(p + s + "/mark") << s;
    }
    ASSERT_TRUE(FinishMigration(storage::PosixEnv(), p).ok());
    EXPECT_EQ(Present(p), c.after) << testing::PrintToString(c.present);
  }
}

// A format-1 file holding schema `t` with two rows: one with a stored password hash, one with
// a plain password (which the conversion hashes at full cost) or a second hash.
std::string MakeSingleFile(const std::string& path, std::string* stored_hash, bool plain = true,
                           storage::Env* env = nullptr) {
  auto pager = storage::Pager::Open(path, 0, 1, env).value();
  catalog::Catalog cat = catalog::New(catalog::Now());
  auto st = kovql::Parse(
      "create_schema('t').fields({id: {type: int64, primary_key: true}, pw: {type: string, "
      "max_length: 200, check: password_hash()}})");
  auto compiled = catalog::CompileCreateSchema(st.value()[0], cat).value();
  compiled.schema.root_page = btree::Tree::Create(*pager).value();
  *stored_hash = password::Hash("password1", kFastPasswords).value();
  auto tree = btree::Tree::Open(*pager, compiled.schema.root_page);
  for (int64_t i : {1, 2}) {
    std::vector<table::Value> vals{i, i == 1 || !plain ? *stored_hash : std::string("plainpass")};
    EXPECT_TRUE(tree.Insert(table::EncodeKey(vals[0]).value(),
                            table::EncodeRecord(compiled.schema, vals).value())
                    .ok());
  }
  EXPECT_FALSE(cat.AddSchema(compiled.schema, catalog::Now()));
  const std::string doc = catalog::Encode(cat);
  auto root = pager->WriteBlob(std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
  EXPECT_TRUE(pager->SetCatalogRoot(root.value()).ok());
  EXPECT_TRUE(pager->Close().ok());
  return path;
}

TEST(Migration, SingleFileConverts) {
  TempDir dir;
  const std::string p = dir / "old";
  std::string hash;
  MakeSingleFile(p, &hash);
  Options create;
  create.Mode = storage::kCreate;
  EXPECT_FALSE(DB::Open(p, create).ok());
  EXPECT_TRUE(fs::is_regular_file(p));

  std::ofstream(p + ".v1") << "x";
  EXPECT_EQ(Msg(DB::Open(p).error()),
            "kovra: cannot convert " + p + ": " + p + ".v1 already exists");
  fs::remove(p + ".v1");

  MustOpen(p).reset();
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_TRUE(fs::is_regular_file(p + ".v1"));
  auto rows = FirstSchemaRows(p);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], table::Value(hash));
  const std::string& rehashed = std::get<std::string>(rows[1][1]);
  EXPECT_TRUE(password::IsHash(rehashed));
  EXPECT_TRUE(*password::Verify("plainpass", rehashed));
}

// A crash before each step of the conversion, as a failure it returns or as the process
// killed there (no clean-up runs, the lock dies with it), leaves the old file or the new
// container, and the next open always ends with the container and the old file kept.
TEST(Migration, ConversionSurvivesACrashAtEveryStep) {
  for (const bool killed : {false, true}) {
    for (std::string_view step : {"build", "close", "rename", "finish"}) {
      SCOPED_TRACE(killed ? "killed" : "failed");
      TempDir dir;
      const std::string p = dir / "old";
      std::string hash;
      MakeSingleFile(p, &hash, false);
      auto crash = [&](std::string_view at) -> Status {
        if (at == step && killed) raise(SIGKILL);
        return at == step ? Status(Error("crash")) : Status();
      };
      if (killed) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(MigrateV1(storage::PosixEnv(), p, crash).ok() ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step;
      } else {
        EXPECT_FALSE(MigrateV1(storage::PosixEnv(), p, crash).ok());
      }
      EXPECT_TRUE(fs::exists(p) || (fs::exists(p + ".v1") && fs::exists(p + ".migrating"))) << step;
      MustOpen(p).reset();
      EXPECT_TRUE(fs::is_directory(p)) << step;
      EXPECT_TRUE(fs::is_regular_file(p + ".v1")) << step;
      EXPECT_EQ(FirstSchemaRows(p).size(), 2u) << step;
    }
  }
}

// Another process opening the path while a conversion is paused before each of its steps
// waits for it, touches none of its files, and then opens the converted container.
TEST(Migration, OpenWaitsForAConversionInAnotherProcess) {
  for (std::string_view step : {"build", "rename", "finish"}) {
    TempDir dir;
    const std::string p = dir / "old";
    std::string hash;
    MakeSingleFile(p, &hash, false);
    int paused[2], resume[2];
    ASSERT_EQ(pipe(paused), 0);
    ASSERT_EQ(pipe(resume), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto pause = [&](std::string_view at) -> Status {
        char c = 0;
        if (at == step && (write(paused[1], &c, 1) != 1 || read(resume[0], &c, 1) != 1)) {
          _exit(3);
        }
        return {};
      };
      _exit(MigrateV1(storage::PosixEnv(), p, pause).ok() ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(paused[0], &c, 1), 1) << step;
    const std::vector<std::string> during = Present(p);

    std::atomic<bool> returned{false};
    std::unique_ptr<DB> db;
    std::jthread opener([&] {
      db = MustOpen(p);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned) << step;
    EXPECT_EQ(Present(p), during) << step;

    ASSERT_EQ(write(resume[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << step;
    opener.join();
    for (int fd : {paused[0], paused[1], resume[0], resume[1]}) close(fd);
    ASSERT_TRUE(db) << step;
    db.reset();
    EXPECT_EQ(Present(p), (std::vector<std::string>{"", ".v1"})) << step;
    EXPECT_EQ(FirstSchemaRows(p).size(), 2u) << step;
  }
}

// Power fails at every changing call of a conversion made by an open, and each way of losing
// what was not synced: the old file stands whole at its path or as .v1 beside the whole
// container, never neither, and the next open ends with the container holding both rows.
TEST(Migration, APowerCutAnywhereLeavesTheOldFileOrTheContainer) {
  using storage::FaultEnv;
  using storage::FileKind;
  const std::string p = "/old";
  std::string hash;
  auto make = [&](FaultEnv& env) {
    MakeSingleFile(p, &hash, false, &env);
    env.Crash(FaultEnv::Loss::kKeepAll);  // the fixture is on disk before the test begins
    return *env.Contents(p);
  };
  Options opt;
  int64_t changes = 0;
  {
    FaultEnv env;
    make(env);
    env.DieAfter(-1);
    opt.FileSystem = &env;
    ASSERT_TRUE(DB::Open(p, opt).ok());
    changes = env.Changes();
  }
  ASSERT_GT(changes, 10);
  for (int64_t n = 0; n <= changes; ++n) {
    for (auto loss : {FaultEnv::Loss::kRandom, FaultEnv::Loss::kPrefix, FaultEnv::Loss::kDropAll,
                      FaultEnv::Loss::kKeepAll}) {
      const std::string where =
          "power fails at change " + std::to_string(n) + ", loss " + std::to_string(int(loss));
      FaultEnv env;
      const storage::Bytes original = make(env);
      opt.FileSystem = &env;
      env.DieAfter(n);
      (void)DB::Open(p, opt);
      env.Crash(loss, uint64_t(n));

      const FileKind at = env.Lstat(p)->kind, v1 = env.Lstat(p + ".v1")->kind,
                     migrating = env.Lstat(p + ".migrating")->kind;
      if (at == FileKind::kFile) {
        ASSERT_EQ(*env.Contents(p), original) << where;
      } else {
        ASSERT_EQ(v1, FileKind::kFile) << where << ": neither the old file nor its copy";
        ASSERT_EQ(*env.Contents(p + ".v1"), original) << where;
        ASSERT_TRUE(at == FileKind::kDir || migrating == FileKind::kDir)
            << where << ": neither the old file nor the container";
      }

      auto db = DB::Open(p, opt);
      ASSERT_TRUE(db.ok()) << where << ": " << db.error().Message();
      auto out = (*db)->Exec({}, "from('t')");
      ASSERT_FALSE(out.error) << where << ": " << out.error.Message();
      ASSERT_EQ(out.results.at(0).Rows.size(), 2u) << where;
      db->reset();
      EXPECT_EQ(env.Lstat(p)->kind, FileKind::kDir) << where;
      EXPECT_EQ(*env.Contents(p + ".v1"), original) << where;
      EXPECT_EQ(env.Lstat(p + ".migrating")->kind, FileKind::kMissing) << where;
    }
  }
}

}  // namespace
}  // namespace kovra::migrate
