/*
 * Checks the path helpers, RFC 3339 time text and JSON string escaping against fixed expected
 * results. Each test stands alone; only the absolute path case depends on the process, since it
 * reads the working directory itself to build what it expects.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/jsonstring.h"
#include "base/zonedtime.h"

namespace tavik::base {
namespace {

TEST(FilePath, CleanJoinDirBase) {
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"/a//b/./c/..", "/a/b"},
      {"../../x", "../../x"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"./", "."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath({"/app", "", ".tavik", "cache"}), "/app/.tavik/cache");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(DirName("/app/main.tavik"), "/app");
  EXPECT_EQ(DirName("main.tavik"), ".");
  EXPECT_EQ(DirName("/main.tavik"), "/");
  EXPECT_EQ(BaseName("/app/shop/"), "shop");
  EXPECT_EQ(BaseName("/"), "/");
}

TEST(FilePath, AbsJoinsWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*AbsPath("x/../y.tavik"), std::string(cwd) + "/y.tavik");
  EXPECT_EQ(*AbsPath("/a/./b/"), "/a/b");
}

TEST(FilePath, Rel) {
  EXPECT_EQ(*RelPath("/app", "/app/lib/x.tavik"), "lib/x.tavik");
  EXPECT_EQ(*RelPath("/app/a", "/app/b/c"), "../b/c");
  EXPECT_EQ(*RelPath("/app", "/app"), ".");
  EXPECT_FALSE(RelPath("/app", "rel").ok());
}

TEST(ZonedTime, FormatsAndParsesRFC3339) {
  using namespace std::chrono;
  const SysNanos at = sys_days(2024y / 5 / 1) + 9h + 3min + 7s + 500ms;
  EXPECT_EQ(FormatRFC3339Nano({at, 0}), "2024-05-01T09:03:07.5Z");
  // The second field is an offset in seconds: 3 * 3600 moves 09:03 to 12:03, and nine fraction
  // digits appear because of the added 123 ns.
  EXPECT_EQ(FormatRFC3339Nano({at + 123ns, 3 * 3600}), "2024-05-01T12:03:07.500000123+03:00");
  // Taking off 500 ms leaves a whole second, so no fraction is printed; -5400 s is -01:30, giving
  // 07:33:07.
  EXPECT_EQ(FormatRFC3339Nano({at - 500ms, -5400}), "2024-05-01T07:33:07-01:30");
  EXPECT_EQ(FormatDateTime({at, 3 * 3600}), "2024-05-01 12:03:07");
  for (const ZonedTime t : {ZonedTime{at, 0}, ZonedTime{at + 1ns, 7200}, ZonedTime{at, -3600}}) {
    auto back = ParseRFC3339(FormatRFC3339Nano(t));
    // ASSERT ends the test on failure, before *back is read without a value.
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, t);
  }
  // Rejected in turn: empty text, no time, month 13, no offset, a point without digits, and
  // trailing text.
  for (const char* bad : {"", "2024-05-01", "2024-13-01T00:00:00Z", "2024-05-01T00:00:00",
                          "2024-05-01T00:00:00.Z", "2024-05-01T00:00:00Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(JSONString, EscapesLikeAStandardEncoder) {
  EXPECT_EQ(JSONString("C:\\app\\\"x\"\n\t<&>\x01"),
            "\"C:\\\\app\\\\\\\"x\\\"\\n\\t\\u003c\\u0026\\u003e\\u0001\"");
  EXPECT_EQ(JSONString("\xC3\xA7\xFF\xE2\x80\xA8"), "\"\xC3\xA7\\ufffd\\u2028\"");
}

}  // namespace
}  // namespace tavik::base
