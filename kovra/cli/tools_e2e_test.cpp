// `kovra check` and `kovra recover` as processes on containers on disk: an undamaged container
// checks clean, damage is found by file and page with exit status 1, a dry run changes
// nothing, and a recovery leaves a container that checks clean and still has its other rows.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kovra/kovra/db.h"

namespace kovra::cli {
namespace {

namespace fs = std::filesystem;

// The outcome of one tool run. The status stays -1 when the tool could not be started or did not
// exit normally, a value no test here expects, so such a run fails its checks.
struct Ran {
  int status = -1;
  std::string out;
};

// Runs the built binary through the shell and waits for it to end. The redirect puts stderr into
// the same pipe, so `out` holds both streams. The arguments are pasted in unquoted, so a path with
// spaces would split.
Ran Kovra(const std::string& args) {
  const std::string cmd = std::string(TAVIK_BINARY_DIR) + "/bin/kovra " + args + " 2>&1";
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Reads until the pipe is at its end before pclose, so a tool with much output cannot block on a
  // full pipe while being waited for.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class ToolsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory;
    // remove_all clears what an earlier run with the same id left.
    dir_ = (fs::temp_directory_path() / ("kovra-tools-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ + "/shop.kovc";
    auto db = DB::Open(path_);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    auto run = [&](const std::string& s) {
      auto out = (*db)->Exec({}, s);
      ASSERT_FALSE(out.error) << s << ": " << out.error.Message();
    };
    run("create_schema('t').fields({id: {type: int64, primary_key: true}, p: {type: int64}, e: "
        "{type: string, index: true}}).set_partition({p: {period: 4}}).commit()");
    // p is id % 8, so each value from 0 to 7 gets five rows. With a period of 4, values 0 to 3 and
    // 4 to 7 fall into two partition files of 20 rows each; the recovery test counts on that
    // split.
    for (int id = 1; id <= 40; ++id) {
      run("from('t').insert_one({id: " + std::to_string(id) + ", p: " + std::to_string(id % 8) +
          ", e: 'e" + std::to_string(id) + "'})");
    }
    // The tools open these files from another process, so the database is closed before any of
    // them runs.
    ASSERT_TRUE((*db)->Close().ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens the container anew for each count, so the number comes from what is on disk. A failed
  // open or query gives -1, which cannot pass for a row count.
  int Rows() {
    auto db = DB::Open(path_);
    if (!db) return -1;
    auto out = (*db)->Exec({}, "from('t')");
    return out.error ? -1 : int(out.results.back().Rows.size());
  }

  std::string dir_, path_;
};

TEST_F(ToolsE2E, CheckPassesAnUndamagedContainerAndFindsAFlippedPageByFileAndPage) {
  Ran clean = Kovra("check " + path_);
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_NE(clean.out.find("no damage found"), std::string::npos) << clean.out;
  {
    // Opening for both reading and writing keeps the file's contents; writing alone would truncate
    // it.
    std::fstream f(path_ + "/schemas/s0001/p0.db", std::ios::in | std::ios::out | std::ios::binary);
    // Offset 4996 is byte 900 of the second 4096-byte page, reported as page 1 because pages count
    // from 0.
    f.seekp(4096 + 900);
    f.put('\x5a');
  }
  Ran damaged = Kovra("check " + path_);
  EXPECT_EQ(damaged.status, 1) << damaged.out;
  EXPECT_NE(damaged.out.find("schemas/s0001/p0.db:\n  page 1:"), std::string::npos)
      << damaged.out;
  // A container that does not exist and a missing argument both give 2, apart from the 1 that
  // means damage.
  EXPECT_EQ(Kovra("check " + dir_ + "/none.kovc").status, 2);
  EXPECT_EQ(Kovra("check").status, 2);
}

TEST_F(ToolsE2E, RecoverDryRunChangesNothingAndRecoverLeavesAContainerThatChecksClean) {
  ASSERT_EQ(Rows(), 40);
  // Losing a whole partition file takes its 20 rows along and leaves the 20 of p0.db.
  fs::remove(path_ + "/schemas/s0001/p1.db");
  EXPECT_EQ(Kovra("check " + path_).status, 1);
  Ran dry = Kovra("recover --dry-run " + path_);
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_NE(dry.out.find("would: schemas/s0001/p1.db is lost with its rows"), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("would keep 20 rows"), std::string::npos) << dry.out;
  EXPECT_EQ(Kovra("check " + path_).status, 1) << "the dry run changed the container";
  Ran done = Kovra("recover " + path_);
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_NE(done.out.find("rebuilt from them"), std::string::npos) << done.out;
  Ran after = Kovra("check " + path_);
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_EQ(Rows(), 20);
  // A second recovery finds no work, so running it again is harmless here.
  EXPECT_NE(Kovra("recover " + path_).out.find("nothing to recover"), std::string::npos);
}

}  // namespace
}  // namespace kovra::cli
