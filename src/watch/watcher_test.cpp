/*
 * Exercises the watcher against real files in a temporary directory. File times are set by hand,
 * so a change is a chosen step in seconds and does not depend on the clock. Most cases call the
 * scan directly; the last one runs the polling loop on its own thread.
 */
#include "watch/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace tavik::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "watch-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs a writable buffer.
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Touch(const std::string& rel, long sec = 1700000000) {
    const std::string path = root_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the write is finished before
    // the times are set below and cannot overwrite them.
    std::ofstream(path) << "x";
    timespec ts[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
    return path;
  }
  // Scan order follows a hash map, so lists are sorted before they are compared.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  Watcher Make(const std::string& root) { return Watcher(root, 400ms, {".tavik", ".tvx"}); }

  std::string root_;
};

// A dot in a directory name must not count, a trailing dot is an extension by itself, and a name
// such as ".tavik" is all extension.
TEST(Extension, TakesTheLastElementsSuffix) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/main.tavik", ".tavik"},
      {"/a/page.TVX", ".TVX"},
      {"/a.b/noext", ""},
      {"c:\\a.b\\noext", ""},
      {"/a/x.", "."},
      {"/a/.tavik", ".tavik"},
      {"", ""},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(Extension(path), ext) << path;
}

TEST_F(WatchTest, ReportsAddedChangedThenRemoved) {
  const std::string main = Touch("main.tavik");
  const std::string page = Touch("pages/home.tvx");
  const std::string gone = Touch("lib/old.tavik");
  Watcher w = Make(root_);
  EXPECT_EQ(Sorted(*w.Scan()), Sorted({main, page, gone}));
  EXPECT_TRUE(w.Scan()->empty());

  // One second later than the default time is enough to count as a change.
  Touch("main.tavik", 1700000001);
  const std::string added = Touch("lib/new.TAVIK");
  fs::remove(gone);
  auto changed = *w.Scan();
  ASSERT_EQ(changed.size(), 3u);
  // The two present paths may come in either order, but the removed one has to be last.
  EXPECT_EQ(Sorted({changed[0], changed[1]}), Sorted({main, added}));
  EXPECT_EQ(changed[2], gone);
  EXPECT_TRUE(w.Scan()->empty());
}

TEST_F(WatchTest, IgnoresOtherExtensionsAndSkippedDirectories) {
  Watcher w = Make(root_);
  ASSERT_TRUE(w.Scan()->empty());
  // The stylesheet fails on its extension; the other files have watched extensions and are left
  // out because of a directory above them.
  for (const char* rel : {"style.css", ".git/x.tavik", "node_modules/m/x.tavik", ".logs/a.tavik",
                          ".tavik/cache/x.tavik", "sub/.hidden/x.tvx"}) {
    Touch(rel);
  }
  EXPECT_TRUE(w.Scan()->empty());
}

TEST_F(WatchTest, RootNamedLikeAnIgnoredDirectoryIsSkippedButADotRootIsWalked) {
  Touch("node_modules/app.tavik");
  const std::string dotted = Touch(".app/app.tavik");
  Watcher ignored = Make(root_ + "/node_modules");
  EXPECT_TRUE(ignored.Scan()->empty());
  Watcher walked = Make(root_ + "/.app");
  EXPECT_EQ(*walked.Scan(), std::vector<std::string>{dotted});
  Watcher missing = Make(root_ + "/nothing");
  auto none = missing.Scan();
  // A missing root is an empty tree, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(WatchTest, RunCallsBackOnChangesUntilStopped) {
  const std::string main = Touch("main.tavik");
  Watcher w(root_, 10ms, {".tavik"});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> calls;
  std::stop_source stop;
  base::Status result;
  std::jthread runner([&] {
    result = w.Run(stop.get_token(), [&](std::vector<std::string> paths) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(paths));
      cv.notify_all();
    });
  });
  // Keep changing the file until the watcher has seen a change (its first scan may come after
  // the first change).
  std::unique_lock lock(mu);
  // Each try sets a new second, so if the baseline scan took in one change, the next still
  // differs. The upper limit ends the test if no callback comes.
  for (long sec = 1700000001; calls.empty() && sec < 1700000500; ++sec) {
    // The callback takes the same mutex, so it is released while the file is touched.
    lock.unlock();
    Touch("main.tavik", sec);
    lock.lock();
    cv.wait_for(lock, 50ms, [&] { return !calls.empty(); });
  }
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], std::vector<std::string>{main});
  // The runner may be waiting for this mutex inside the callback, and joining while holding it
  // would block both threads.
  lock.unlock();
  stop.request_stop();
  // Run writes result on the other thread, so it is read after the join.
  runner.join();
  EXPECT_TRUE(result.ok());
}

}  // namespace
}  // namespace tavik::watch
