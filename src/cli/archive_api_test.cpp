/*
 * Checks the error text of failed libarchive loads and that the shared table is loaded once; the
 * second test needs libarchive installed.
 */
#include "cli/archive_api.h"

#include <gtest/gtest.h>

namespace tavik::cli {
namespace {

TEST(ArchiveLibrary, LoadFailuresNameLibarchive) {
  struct Case {
    std::string file;
    std::string want;  // a part of the loader's text
  };
  // The first file does not exist, so the loader's text names the file; the second opens and fails
  // at the first symbol looked up.
  const Case cases[] = {
      {"libtavik-yok.so.9", "libtavik-yok.so.9"},
      // A library that loads but lacks the functions.
      {"libc.so.6", "archive_read_new"},
  };
  for (const Case& c : cases) {
    base::Result<ArchiveLibrary> lib = LoadArchive(c.file);
    ASSERT_FALSE(lib.ok()) << c.file;
    const std::string& msg = lib.error().Message();
    EXPECT_TRUE(msg.starts_with("libarchive yuklenemedi: ")) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
  }
}

TEST(Archive, TheSameTableEachTime) {
  base::Result<const ArchiveApi*> first = Archive();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  base::Result<const ArchiveApi*> second = Archive();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace tavik::cli
