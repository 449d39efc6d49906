/*
 * Builds small archives in memory with MakeArchive and checks what ExtractBinary makes of them.
 * One table holds archives that must yield the content of a given entry, a second holds input that
 * must fail with a given start of message, and the last test tries the size limit from both sides
 * in both formats. Every case passes its own file name along with the data, because the ending of
 * that name decides which reader is used.
 */
#include "cli/update_archive.h"

#include <gtest/gtest.h>

#include "cli/update_testing.h"

namespace tavik::cli {
namespace {

using testing::ArchiveEntry;
using testing::MakeArchive;

TEST(ExtractBinary, TakesTheFirstMatchingEntry) {
  struct Case {
    std::string format;
    std::string name;
    std::vector<ArchiveEntry> entries;
    std::string want;
  };
  // Order in the archive decides, not depth: dist/bin/tavik wins over the plain tavik after it, so
  // "deep" is wanted. The names "x.tgz" and "x" show that anything not ending in ".zip" is read as
  // a tar, and "a\\tavik" that a backslash also separates path elements in a zip.
  const Case cases[] = {
      {"tar.gz", "tavik-linux-amd64.tar.gz", {{"README", "r"}, {"tavik", "bin"}}, "bin"},
      {"tar.gz", "x.tgz", {{"dist/bin/tavik", "deep"}, {"tavik", "second"}}, "deep"},
      // Only regular files count in a tar: the directory and the link are passed over.
      {"tar.gz",
       "x.tar.gz",
       {{"tavik", "", AE_IFDIR}, {"a/tavik", "elsewhere", AE_IFLNK}, {"b/tavik", "real"}},
       "real"},
      {"tar.gz", "x", {{"tavikx", "no"}, {"xtavik", "no"}, {"tavik", "yes"}}, "yes"},
      {"zip", "tavik.zip", {{"LICENSE", "l"}, {"tavik-1/tavik", "zipped"}}, "zipped"},
      {"zip", "t.zip", {{"a\\tavik", "backslash"}, {"tavik", "later"}}, "backslash"},
  };
  for (const Case& c : cases) {
    const auto got = ExtractBinary(c.name, MakeArchive(c.format, c.entries), 1 << 20);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ExtractBinary, Failures) {
  const std::string tar_without = MakeArchive("tar.gz", {{"tavik.exe", "x"}, {"bin/", ""}});
  const std::string zip_without = MakeArchive("zip", {{"tavik.exe", "x"}});
  const std::string zip = MakeArchive("zip", {{"tavik", "x"}});
  struct Case {
    std::string name;
    std::string data;
    std::string error_prefix;
  };
  // The bytes 1f 8b are the gzip signature, so that input looks right at first and breaks further
  // on. Its prefix is only "arsiv ", which leaves the failing step open; the space still rules out
  // "arsivde tavik yok".
  const Case cases[] = {
      {"a.tar.gz", tar_without, "arsivde tavik yok"},
      {"a.zip", zip_without, "arsivde tavik yok"},
      {"a.tar.gz", "plain text, not gzip", "arsiv acilamadi: "},
      {"a.tar.gz", MakeArchive("zip", {{"tavik", "x"}}), "arsiv acilamadi: "},  // zip misnamed
      {"a.tar.gz", std::string("\x1f\x8b", 2) + std::string(40, 'x'), "arsiv "},
      {"a.zip", "PK not a zip at all", "arsiv acilamadi: "},
      {"a.ZIP", zip, "arsiv acilamadi: "},  // the suffix is case-sensitive: read as tar.gz
  };
  for (const Case& c : cases) {
    const auto got = ExtractBinary(c.name, c.data, 1 << 20);
    ASSERT_FALSE(got.ok()) << c.name << " " << c.error_prefix;
    EXPECT_TRUE(got.error().Message().starts_with(c.error_prefix))
        << c.name << ": " << got.error().Message();
  }
}

TEST(ExtractBinary, EntryLargerThanTheLimitIsRefused) {
  const std::string content(5000, 'b');
  for (const std::string format : {"tar.gz", "zip"}) {
    const std::string name = "a." + format;
    const std::string data = MakeArchive(format, {{"tavik", content}});
    // The limit is inclusive: 5000 bytes pass with a limit of 5000 and are refused with 4999, the
    // number the message repeats.
    const auto exact = ExtractBinary(name, data, content.size());
    ASSERT_TRUE(exact.ok()) << format << ": " << exact.error().Message();
    EXPECT_EQ(*exact, content);
    const auto over = ExtractBinary(name, data, content.size() - 1);
    ASSERT_FALSE(over.ok()) << format;
    EXPECT_EQ(over.error().Message(),
              "arsivdeki tavik dosyasi beklenenden buyuk (en fazla 4999 bayt)");
  }
}

}  // namespace
}  // namespace tavik::cli
