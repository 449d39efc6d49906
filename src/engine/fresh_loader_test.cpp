#include "engine/fresh_loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FreshLoaderTest : public ::testing::Test {
 protected:
  FreshLoaderTest() {
    std::string tmpl = (fs::temp_directory_path() / "tavik-fresh-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~FreshLoaderTest() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
  }
  // Written aside and renamed over the file, as editors save.
  void Replace(const std::string& name, const std::string& text) const {
    Write(name + ".swp", text);
    fs::rename(Path(name + ".swp"), Path(name));
  }

  // The loader's answer and the cache's own (which looks at the file every time) agree: the
  // same tree, or both an error.
  static ::testing::AssertionResult Agree(FreshLoader& fresh, cache::Cache& cache,
                                          const std::string& path) {
    base::Result<std::shared_ptr<const ast::Program>> got(base::Error(""));
    // From a thread of its own, as a request would load.
    std::thread([&] { got = fresh.Load(path); }).join();
    auto want = cache.Load(path);
    if (got.ok() != want.ok()) {
      return ::testing::AssertionFailure()
             << path << ": loader " << (got.ok() ? "ok" : got.error().Message()) << ", cache "
             << (want.ok() ? "ok" : want.error().Message());
    }
    if (got.ok() && got->get() != want->get()) {
      return ::testing::AssertionFailure() << path << ": a stale tree";
    }
    return ::testing::AssertionSuccess();
  }

  std::string dir_;
};

TEST_F(FreshLoaderTest, OneThreadAloneNeverStartsTheNotices) {
  Write("main.tavik", "package main\n$x = 1\n");
  cache::Cache cache(dir_);
  FreshLoader fresh(cache);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fresh.Load(Path("main.tavik")).ok());
  EXPECT_FALSE(fresh.Watching());
  // The first served load does not wait for the reader to start; the next one starts it.
  std::thread([&] { ASSERT_TRUE(fresh.Load(Path("main.tavik")).ok()); }).join();
  EXPECT_FALSE(fresh.Watching());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fresh.Load(Path("main.tavik")).ok());
  EXPECT_FALSE(fresh.Watching());
  std::thread([&] { ASSERT_TRUE(fresh.Load(Path("main.tavik")).ok()); }).join();
  EXPECT_TRUE(fresh.Watching());
}

// Random edits of the loaded files, their directory and their neighbours: after each one has
// been noticed, the loader gives exactly what the cache's own look at the file gives.
TEST_F(FreshLoaderTest, AgreesWithTheCacheOverRandomEdits) {
  // TAVIK_SEED=<n> repeats a run; the seed of every run is printed.
  const char* given = std::getenv("TAVIK_SEED");
  const unsigned seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("FreshLoaderTest seed %u\n", seed);
  std::mt19937 rng(seed);
  const std::vector<std::string> files = {"main.tavik", "layout.tavik", "lib.tavik"};
  for (const auto& f : files) Write(f, "package p\n$x = 0\n");
  fs::create_directories(Path("other"));
  Write("other/target.tavik", "package p\n$y = 0\n");
  fs::create_symlink(Path("other/target.tavik"), Path("link.tavik"));
  const std::vector<std::string> loaded = {Path("main.tavik"), Path("layout.tavik"),
                                           Path("lib.tavik"), Path("link.tavik")};
  cache::Cache cache(dir_);
  FreshLoader fresh(cache);
  fresh.StartWatching();
  ASSERT_TRUE(fresh.Watching());
  for (const auto& p : loaded) ASSERT_TRUE(Agree(fresh, cache, p));

  for (int step = 0; step < 100; ++step) {
    // Quiet first: the notices of the last step's writes must not pass for this step's.
    for (uint64_t g = fresh.Generation(); fresh.WaitPast(g, 20ms); g = fresh.Generation()) {
    }
    const std::string& f = files[rng() % files.size()];
    const std::string text = "package p\n$x = " + std::to_string(rng() % 1000) + "\n";
    const uint64_t before = fresh.Generation();
    bool noticed = true;  // the edit touches a loaded file, so a notice must follow
    switch (rng() % 8) {
      case 0:
        Write(f, text);
        break;
      case 1:
        Replace(f, text);
        break;
      case 2: {  // a new modification time only
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(1000 + step), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, Path(f).c_str(), times, 0), 0);
        break;
      }
      case 3:
        fs::remove(Path(f));
        break;
      case 4:
        Write(f, "package p\n$x = (\n");  // a syntax error
        break;
      case 5:  // the file behind the link
        Write("other/target.tavik", "package p\n$y = " + std::to_string(step) + "\n");
        break;
      case 6:  // a neighbour nobody loads: no notice needed, and the trees must stay right
        Write("notes.log", text);
        noticed = false;
        break;
      case 7:  // the link pointed elsewhere and back
        fs::remove(Path("link.tavik"));
        fs::create_symlink(Path(f), Path("link.tavik"));
        break;
    }
    if (noticed) {
      ASSERT_TRUE(fresh.WaitPast(before, 10s)) << "step " << step;
    }
    for (const auto& p : loaded) ASSERT_TRUE(Agree(fresh, cache, p)) << "step " << step;
    // Deleted files come back for the next steps.
    for (const auto& name : files) {
      if (!fs::exists(Path(name))) Write(name, "package p\n$x = 0\n");
    }
    if (!fs::exists(Path("link.tavik"))) {
      fs::create_symlink(Path("other/target.tavik"), Path("link.tavik"));
    }
  }
}

}  // namespace
}  // namespace tavik::engine
