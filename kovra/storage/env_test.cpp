#include "kovra/storage/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

namespace kovra::storage {
namespace {

// A file read many times is read through a mapping: its reads must still give the file's bytes
// as they are now, whoever wrote them, with short reads at its end, as pread gives them; after a
// truncation too.
TEST(PosixFile, ReadsGiveTheFilesBytesAsTheyAreNow) {
  char tmpl[] = "/tmp/kovra-env-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/f.db";
  Env& env = PosixEnv();
  OpenOptions make;
  make.create = true;
  auto writer = env.Open(path, make);
  ASSERT_TRUE(writer.ok());
  auto reader = env.Open(path, OpenOptions{});
  ASSERT_TRUE(reader.ok());
  std::mt19937_64 rng(5);
  Bytes model;
  auto write = [&](File& f, uint64_t off, size_t len) {
    Bytes data(len);
    for (auto& b : data) b = uint8_t(rng());
    ASSERT_TRUE(f.WriteAt(off, data).ok());
    if (model.size() < off + len) model.resize(off + len);
    std::copy(data.begin(), data.end(), model.begin() + off);
  };
  auto check = [&](File& f, int reads, const char* what) {
    for (int i = 0; i < reads; ++i) {
      // Mostly whole pages of a few read again and again (a page read often enough is read
      // through the mapping), some anywhere, some across or past the file's end.
      const int where = int(rng() % 8);
      const uint64_t off = where == 0 ? model.size() - std::min<size_t>(model.size(), rng() % 9000)
                           : where == 1 ? (rng() % (model.size() / 4096 + 1)) * 4096
                                        : (rng() % 32) * 4096;
      Bytes buf(rng() % 4 == 0 ? 1 + rng() % 10000 : 4096);
      auto got = f.ReadAt(off, buf);
      ASSERT_TRUE(got.ok());
      const size_t want =
          off >= model.size() ? 0 : std::min<size_t>(buf.size(), model.size() - off);
      ASSERT_EQ(*got, want) << what << " at " << off;
      ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + want, model.begin() + off))
          << what << " at " << off;
    }
  };
  write(**writer, 0, 3 << 20);
  check(**reader, 300, "written by another handle");
  check(**writer, 300, "written by this handle");
  // The file grows through the other handle, and pages the reader has read change.
  write(**writer, model.size(), 5 << 20);
  for (int i = 0; i < 50; ++i) write(**writer, (rng() % 64) * 4096, 4096);
  check(**reader, 600, "grown and changed by another handle");
  // Grown past the first mapping's reach through this one (a hole reads as zeros).
  write(**reader, 70 << 20, 8192);
  check(**reader, 300, "grown past the mapping");
  // Cut by another handle, which the reader's mapping does not know of: reads past the cut
  // end short, as pread's do, instead of faulting.
  const uint64_t old_end = model.size();
  for (int i = 0; i < 20; ++i) {
    Bytes page(4096);
    ASSERT_EQ((*reader)->ReadAt(old_end - 8192, page).value(), 4096u);  // read through the mapping
  }
  ASSERT_TRUE((*writer)->Truncate(40 << 20).ok());
  model.resize(40 << 20);
  Bytes gone(4096);
  EXPECT_EQ((*reader)->ReadAt(old_end - 8192, gone).value(), 0u);
  check(**reader, 300, "cut by another handle");
  // Cut by the handle that reads it: what was cut is gone.
  ASSERT_TRUE((*reader)->Truncate(1 << 20).ok());
  model.resize(1 << 20);
  check(**reader, 300, "truncated");
  reader->reset();
  writer->reset();
  ASSERT_TRUE(RemoveTree(env, dir).ok());
}

// Write-back asked for on a real file, started or waited for, succeeds and leaves its bytes.
TEST(PosixFile, WriteBackLeavesTheBytesAsWritten) {
  char tmpl[] = "/tmp/kovra-env-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Env& env = PosixEnv();
  auto f = env.Open(dir + "/b", OpenOptions{.create = true});
  ASSERT_TRUE(f.ok());
  Bytes data(3 << 20);
  std::mt19937_64 rng(9);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  ASSERT_TRUE((*f)->WriteAt(0, data).ok());
  auto started = (*f)->WriteBack(0, 2 << 20, false);
  EXPECT_TRUE(started.ok()) << started.error().Message();
  auto waited = (*f)->WriteBack(1 << 20, 2 << 20, true);
  EXPECT_TRUE(waited.ok()) << waited.error().Message();
  Bytes back(data.size());
  ASSERT_EQ((*f)->ReadAt(0, back).value(), data.size());
  EXPECT_TRUE(back == data);
  f->reset();
  ASSERT_TRUE(RemoveTree(env, dir).ok());
}

// Room reserved on a real file makes it that long, reading zeros where nothing was written,
// and never shortens it.
TEST(PosixFile, AllocateLengthensButNeverShortens) {
  char tmpl[] = "/tmp/kovra-env-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Env& env = PosixEnv();
  auto f = env.Open(dir + "/a", OpenOptions{.create = true});
  ASSERT_TRUE(f.ok());
  const Bytes head(5000, 7);
  ASSERT_TRUE((*f)->WriteAt(0, head).ok());
  ASSERT_TRUE((*f)->Allocate(3 << 20).ok());
  EXPECT_EQ((*f)->Size().value(), uint64_t(3) << 20);
  Bytes back(3 << 20);
  ASSERT_EQ((*f)->ReadAt(0, back).value(), back.size());
  Bytes want(3 << 20, 0);
  std::copy(head.begin(), head.end(), want.begin());
  EXPECT_TRUE(back == want);
  ASSERT_TRUE((*f)->Allocate(4096).ok());
  EXPECT_EQ((*f)->Size().value(), uint64_t(3) << 20);
  f->reset();
  ASSERT_TRUE(RemoveTree(env, dir).ok());
}

}  // namespace
}  // namespace kovra::storage
