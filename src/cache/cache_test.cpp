/*
 * Tests the parsed-program cache on real files, with an application directory and a home directory
 * under one temporary root, so that candidate index directories can be filled, blocked or removed
 * at will. The cases follow a source file from Load through the in-memory entries to index.json
 * and back. Whether a tree was reused is seen by comparing the returned shared pointers, with
 * modification times pinned by hand. HOME, TAVIK_CACHE_DIR and the working directory belong to the
 * whole process, so these tests must not run in parallel threads of one process.
 */
#include "cache/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/digest.h"
#include "diag/diag.h"

namespace tavik::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr char kGood[] = "package main\n$x = 1\n";
constexpr char kBad[] = "$x = = 1\n";  // no package line, and a missing expression

class CacheTest : public ::testing::Test {
 protected:
  // HOME is pointed into the temporary root so that the second candidate directory never lands in
  // the real home, and TAVIK_CACHE_DIR is unset because it would replace both candidates.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cache-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, hence the mutable string.
    root_ = ::mkdtemp(tmpl.data());
    app_ = root_ + "/shop";
    home_ = root_ + "/home";
    fs::create_directories(app_);
    fs::create_directories(home_);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("TAVIK_CACHE_DIR");
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    ::unsetenv("TAVIK_CACHE_DIR");
    fs::remove_all(root_);
  }
  // Creates missing parent directories, replaces the whole file and returns its absolute path. The
  // stream is a temporary, so the text is flushed and closed before the return.
  std::string Write(const std::string& rel, const std::string& text) {
    const std::string path = app_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  // Sets access and modification time to the same instant, to the nanosecond. It returns void
  // because ASSERT_EQ needs that.
  static void SetMtime(const std::string& path, timespec ts) {
    timespec times[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Returns the whole file; one that cannot be opened reads as an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string root_, app_, home_, old_home_;
};

TEST_F(CacheTest, ParsesAgainOnlyWhenSizeOrModTimeChange) {
  Cache cache(app_);
  const std::string path = Write("main.tavik", kGood);
  SetMtime(path, {1714554187, 123456789});
  auto first = cache.Load(path);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(cache.Load(path).value(), first.value());

  // Same size, same time: not noticed.
  Write("main.tavik", "package main\n$y = 2\n");
  // Both texts are 20 bytes long (13 for the package line, 7 for the assignment), so with the time
  // put back neither of the two checked properties differs and the old tree is returned.
  SetMtime(path, {1714554187, 123456789});
  EXPECT_EQ(cache.Load(path).value(), first.value());

  SetMtime(path, {1714554187, 123456790});  // one nanosecond later
  auto touched = cache.Load(path);
  ASSERT_TRUE(touched.ok());
  EXPECT_NE(touched.value(), first.value());

  Write("main.tavik", "package main\n$y = 22\n");
  // The text is now 21 bytes; repeating the last time leaves the size as the only difference.
  SetMtime(path, {1714554187, 123456790});
  auto resized = cache.Load(path);
  EXPECT_NE(resized.value(), touched.value());

  cache.Invalidate(path);
  EXPECT_TRUE(cache.Entries().empty());
  // Invalidating a path that has no entry must simply do nothing.
  cache.Invalidate(app_ + "/never-loaded.tavik");
}

TEST_F(CacheTest, FilesWithErrorsAreNeverStored) {
  Cache cache(app_);
  const std::string path = Write("main.tavik", kGood);
  ASSERT_TRUE(cache.Load(path).ok());
  Write("main.tavik", kBad);
  // The second round shows that a failure is not remembered as a success: the file is parsed again
  // and gives the same two errors.
  for (int i = 0; i < 2; ++i) {
    auto bad = cache.Load(path);
    ASSERT_FALSE(bad.ok());
    const auto* errs = bad.error().As<diag::Errors>();
    ASSERT_NE(errs, nullptr);
    EXPECT_EQ(errs->file, path);
    EXPECT_EQ(errs->Len(), 2u) << bad.error().Message();
    EXPECT_TRUE(bad.error().Message().starts_with(path + ": 2 hata bulundu\n  - " + path + ":"))
        << bad.error().Message();
  }
  // The older, good entry stays.
  ASSERT_EQ(cache.Entries().size(), 1u);
  // The entry still describes the 20 bytes of kGood (sizeof counts the final NUL, hence the minus
  // one), although the file on disk now holds the 9 bytes of kBad.
  EXPECT_EQ(cache.Entries()[0].size, static_cast<int64_t>(sizeof kGood - 1));
}

TEST_F(CacheTest, MissingFileWrapsTheSystemError) {
  Cache cache(app_);
  auto r = cache.Load(app_ + "/nope.tavik");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("kaynak dosya okunamadi: ")) << r.error().Message();
  // The system error must stay reachable as the cause, not only as text in the message.
  EXPECT_TRUE(r.error().Cause());
}

TEST_F(CacheTest, RelativePathsShareTheAbsoluteEntry) {
  Cache cache(app_);
  const std::string path = Write("lib/util.tavik", kGood);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(app_);
  auto rel = cache.Load("lib/../lib/util.tavik");
  // The working directory is restored before the first assertion, because a failing ASSERT would
  // leave the test with the process inside a directory that TearDown deletes.
  fs::current_path(old_cwd);
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(cache.Load(path).value(), rel.value());
  EXPECT_EQ(cache.Entries().at(0).path, path);
}

TEST_F(CacheTest, DirsAndAppKey) {
  const std::string key = AppKey(app_);
  // Four bytes of the digest give eight hex digits; the search two lines below starts at 5 to skip
  // "shop-".
  EXPECT_EQ(key.size(), std::string("shop-").size() + 8);
  EXPECT_TRUE(key.starts_with("shop-"));
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(Dirs(app_),
            (std::vector<std::string>{app_ + "/.tavik/cache", home_ + "/.tavik/cache/" + key}));
  ::setenv("TAVIK_CACHE_DIR", (root_ + "/c").c_str(), 1);
  EXPECT_EQ(Dirs(app_), (std::vector<std::string>{root_ + "/c/" + key}));
}

TEST_F(CacheTest, IndexTextIsExact) {
  // The times cover each form of the format: 120ms is written as .12 without trailing zeros, a
  // whole second has no fraction, 1ns takes nine digits, and an offset of 3 * 3600 seconds turns
  // 09:03:07 UTC into 12:03:07+03:00.
  const base::SysNanos t = sys_days(2024y / 5 / 1) + 9h + 3min + 7s;
  std::vector<Entry> entries{
      {"/app/a.tavik", {t + 120ms, 0}, 20, std::string(64, 'a'), {t + 1s, 0}, nullptr},
      {"/app/q\"\\.tavik", {t, 3 * 3600}, 7, std::string(64, 'b'), {t + 1ns, 0}, nullptr}};
  EXPECT_EQ(EncodeIndex(entries),
            "[\n  {\n    \"path\": \"/app/a.tavik\",\n"
            "    \"mod_time\": \"2024-05-01T09:03:07.12Z\",\n    \"size\": 20,\n"
            "    \"hash\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "    \"parsed_at\": \"2024-05-01T09:03:08Z\"\n  },\n"
                "  {\n    \"path\": \"/app/q\\\"\\\\.tavik\",\n"
                "    \"mod_time\": \"2024-05-01T12:03:07+03:00\",\n    \"size\": 7,\n"
                "    \"hash\": \"" +
                std::string(64, 'b') +
                "\",\n"
                "    \"parsed_at\": \"2024-05-01T09:03:07.000000001Z\"\n  }\n]");
  EXPECT_EQ(EncodeIndex({}), "[]");
  auto back = DecodeIndex(EncodeIndex(entries));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  // The second entry is the hard one for the round trip: its path needs escaping and its time has
  // an offset.
  EXPECT_EQ((*back)[1].path, entries[1].path);
  EXPECT_EQ((*back)[1].mod_time, entries[1].mod_time);
  EXPECT_EQ((*back)[0].parsed_at, entries[0].parsed_at);
}

TEST_F(CacheTest, SaveIndexWritesSortedEntriesAndReadIndexReadsThem) {
  EXPECT_TRUE(ReadIndex(app_)->empty());
  Cache cache(app_);
  // b is loaded before a, so finding a first in the index proves the sorting.
  const std::string b = Write("b.tavik", kGood);
  const std::string a = Write("a.tavik", "package main\n");
  ASSERT_TRUE(cache.Load(b).ok());
  ASSERT_TRUE(cache.Load(a).ok());
  ASSERT_TRUE(cache.SaveIndex().ok());
  const std::string index = app_ + "/.tavik/cache/index.json";
  EXPECT_EQ(Read(index), EncodeIndex(cache.Entries()));
  struct stat st {};
  ASSERT_EQ(::stat(index.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(IndexDir(app_), app_ + "/.tavik/cache");
  auto read = ReadIndex(app_);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].path, a);
  EXPECT_EQ((*read)[1].path, b);
  EXPECT_EQ((*read)[1].hash, crypto::Sha256Hex(kGood));
  // Only the instant is compared here, not the offset.
  EXPECT_EQ((*read)[1].mod_time.at, cache.Entries()[1].mod_time.at);
  // The tree lives in memory only and must leave no key in the index.
  EXPECT_EQ(Read(index).find("program"), std::string::npos);

  // This is valid JSON, but an object where DecodeIndex demands an array.
  std::ofstream(index, std::ios::trunc) << "{\"path\": 1}";
  auto broken = ReadIndex(app_);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Message().starts_with("cache indeksi okunamadi: "));
}

TEST_F(CacheTest, IndexFallsBackToHomeThenDisablesItself) {
  // A plain file named .tavik makes it impossible to create .tavik/cache below it, even for root,
  // whom permission bits would not stop.
  Write(".tavik", "a file where the cache directory should be");
  Cache cache(app_);
  ASSERT_TRUE(cache.Load(Write("main.tavik", kGood)).ok());
  ASSERT_TRUE(cache.SaveIndex().ok());
  const std::string home_dir = home_ + "/.tavik/cache/" + AppKey(app_);
  EXPECT_TRUE(fs::exists(home_dir + "/index.json"));
  EXPECT_EQ(IndexDir(app_), home_dir);

  fs::remove_all(home_ + "/.tavik");
  std::ofstream(home_ + "/.tavik") << "blocked too";
  // A new Cache is used because the state about directories is kept per object; now both
  // candidates are blocked.
  Cache blocked(app_);
  auto st = blocked.SaveIndex();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with(
      "cache dizini yazilamiyor, disk kaydi kapatildi (TAVIK_CACHE_DIR ile baska bir dizin "
      "verilebilir): "))
      << st.error().Message();
  fs::remove(home_ + "/.tavik");
  // Success here means that nothing was tried: the failure was reported once and writing stays off
  // for this object, even though the way is free again. The next check confirms that no directory
  // appeared.
  EXPECT_TRUE(blocked.SaveIndex().ok());
  EXPECT_FALSE(fs::exists(home_ + "/.tavik"));
}

TEST_F(CacheTest, CacheDirFromEnvironmentIsTheOnlyCandidate) {
  ::setenv("TAVIK_CACHE_DIR", (root_ + "/c").c_str(), 1);
  Cache cache(app_);
  ASSERT_TRUE(cache.SaveIndex().ok());
  EXPECT_EQ(Read(root_ + "/c/" + AppKey(app_) + "/index.json"), "[]");
  EXPECT_FALSE(fs::exists(app_ + "/.tavik"));
}

TEST_F(CacheTest, ClearRemovesEveryCandidate) {
  fs::create_directories(app_ + "/.tavik/cache");
  fs::create_directories(home_ + "/.tavik/cache/" + AppKey(app_));
  std::ofstream(home_ + "/.tavik/cache/" + AppKey(app_) + "/index.json") << "[]";
  auto dir = Clear(app_);
  ASSERT_TRUE(dir.ok());
  // The application's directory comes first but holds no index.json, so the home candidate is the
  // index directory. It has to be determined before the removal, after which the first candidate
  // would be the answer.
  EXPECT_EQ(*dir, home_ + "/.tavik/cache/" + AppKey(app_));
  EXPECT_FALSE(fs::exists(app_ + "/.tavik/cache"));
  EXPECT_FALSE(fs::exists(*dir));
}

TEST_F(CacheTest, ConcurrentLoadsAndInvalidations) {
  Cache cache(app_);
  const std::string a = Write("a.tavik", kGood);
  const std::string b = Write("b.tavik", kGood);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread
    // alternates between the files, drops a four times (at i = t, 50 + t, 100 + t, 150 + t) and
    // saves three times (at 0, 70 and 140).
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(cache.Load((i + t) % 2 ? a : b).ok());
        if (i % 50 == t) cache.Invalidate(a);
        if (i % 70 == 0) (void)cache.SaveIndex();
      }
    });
  }
  // Destroying the jthreads joins them, so the entries are counted only after the last load.
  threads.clear();
  EXPECT_LE(cache.Entries().size(), 2u);
}

}  // namespace
}  // namespace tavik::cache
