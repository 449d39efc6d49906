/*
 * Checks the log functions against real files in a temporary directory that each test gets fresh
 * and removes afterwards. Most tests write files, call one function and compare paths or lines.
 * The test of Follow runs it on a second thread and has to wait for it to reach the file's end
 * before appending, since text added earlier would be skipped.
 */
#include "logs/logs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/locked_stringbuf.h"

namespace tavik::logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "logs-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& rel, const std::string& text, bool append = false) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, append ? std::ios::app : std::ios::trunc) << text;
  }
  std::string dir_;
};

TEST_F(LogsTest, PathNamesTheLocalDay) {
  const base::ZonedTime t = base::LocalNow();
  const base::CivilTime c = base::Civil(t);
  char want[32];
  std::snprintf(want, sizeof want, "%04d%02d%02d.log", c.year, c.month, c.day);
  EXPECT_EQ(Path("/app", t.at), std::string("/app/.logs/") + want);
  EXPECT_EQ(Today("/app"), Path("/app", t.at));
}

TEST_F(LogsTest, OpenAndOpenFileCreateDirectoriesAndAppend) {
  {
    // Each block closes its File before the next opening, so finding "one" before "two" shows that
    // reopening did not truncate.
    auto f = Open(dir_);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(f->path(), Today(dir_));
    f->stream() << "one\n";
  }
  {
    auto f = Open(dir_);
    ASSERT_TRUE(f.ok());
    f->stream() << "two\n";
  }
  EXPECT_EQ(*Tail(Today(dir_), 10), (std::vector<std::string>{"one", "two"}));

  auto rel = OpenFile(dir_, "logs/run.txt");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->path(), dir_ + "/logs/run.txt");
  auto abs = OpenFile("/elsewhere", dir_ + "/abs.log");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(abs->path(), dir_ + "/abs.log");

  // A regular file stands where a directory is needed, which makes the directory step fail before
  // any log is opened.
  Write("blocker", "x");
  auto bad = OpenFile(dir_, "blocker/run.txt");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("log dizini olusturulamadi: "));
}

TEST_F(LogsTest, ListGivesLogFilesNewestFirst) {
  EXPECT_TRUE(List(dir_)->empty());
  Write(".logs/20240501.log", "a");
  Write(".logs/20240502.log", "b");
  Write(".logs/notes.txt", "c");
  // The name ends in .log but belongs to a directory, so it must not be listed.
  fs::create_directories(dir_ + "/.logs/old.log");
  EXPECT_EQ(*List(dir_),
            (std::vector<std::string>{dir_ + "/.logs/20240502.log", dir_ + "/.logs/20240501.log"}));
}

TEST_F(LogsTest, TailKeepsTheLastLinesWithoutLineEnds) {
  Write("f.log", "first\r\nsecond\nthird\nfourth");
  EXPECT_EQ(*Tail(dir_ + "/f.log", 3), (std::vector<std::string>{"second", "third", "fourth"}));
  EXPECT_TRUE(Tail(dir_ + "/f.log", 0)->empty());
  EXPECT_EQ(*Tail(dir_ + "/f.log", 50),
            (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_FALSE(Tail(dir_ + "/missing.log", 3).ok());
  // 5 MiB without a newline passes the 4 MiB line limit, so Tail fails instead of returning a cut
  // line.
  Write("long.log", std::string(5 << 20, 'x'));
  EXPECT_FALSE(Tail(dir_ + "/long.log", 1).ok());
}

TEST_F(LogsTest, FollowWritesPiecesAsTheyArrive) {
  Write("f.log", "old line\n");
  base::LockedStringBuf buf;  // Follow writes while the test reads
  std::ostream out(&buf);
  std::stop_source stop;
  base::Status result;
  std::jthread follower(
      [&] { result = Follow(stop.get_token(), dir_ + "/f.log", out, milliseconds(10)); });
  auto wait_for = [&](const std::string& want) {
    // Polls up to 1000 times at 5 ms, about five seconds, and leaves early once the text matches.
    for (int i = 0; i < 1000 && buf.Text() != want; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(buf.Text(), want);
  };
  // Follow is in place once some descriptor of this process is on the file, at its end.
  auto following = [&] {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) != dir_ + "/f.log") continue;
      std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
      std::string key, pos;
      info >> key >> pos;
      // The first fdinfo line holds the key "pos:" and the offset. "old line\n" is 9 bytes, so an
      // offset of 9 means the seek to the end is done.
      if (pos == "9") return true;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !following(); ++i) std::this_thread::sleep_for(5ms);
  // A piece without a newline must arrive by itself, because Follow copies bytes and does not wait
  // for whole lines.
  Write("f.log", "half a ", true);
  wait_for("half a ");
  Write("f.log", "line\n", true);
  wait_for("half a line\n");
  stop.request_stop();
  // The follower thread writes result, so it may be read only after the join.
  follower.join();
  EXPECT_TRUE(result.ok());
  // Stop is already requested here, yet the missing file is still an error because the open comes
  // before the loop.
  EXPECT_FALSE(Follow(stop.get_token(), dir_ + "/missing", out, milliseconds(10)).ok());
}

}  // namespace
}  // namespace tavik::logs
