/*
 * Pins the exact text of tables and durations, blanks included.
 */
#include "cli/table.h"

#include <gtest/gtest.h>

namespace tavik::cli {
namespace {

TEST(Table, AlignsColumnsAndLeavesTheLastCellUnpadded) {
  // "12345" makes the first column 5 wide, so "PID" is followed by 5 + 2 - 3 = 4 blanks.
  EXPECT_EQ(FormatTable({{"PID", "SURE", "DOSYA"}, {"12345", "2m5s", "/app/main.tavik"}}),
            "PID    SURE  DOSYA\n"
            "12345  2m5s  /app/main.tavik\n");
  // Widths count characters, not bytes.
  EXPECT_EQ(FormatTable({{"\xC3\xA7", "x"}, {"ab", "y"}}), "\xC3\xA7   x\nab  y\n");
}

TEST(Table, DurationText) {
  using std::chrono::seconds;
  // 90061 is 25 * 3600 + 60 + 1: hours run past 24.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"}, {45, "45s"}, {125, "2m5s"}, {120, "2m0s"}, {3607, "1h0m7s"}, {90061, "25h1m1s"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(DurationText(seconds(s)), want) << s;
}

}  // namespace
}  // namespace tavik::cli
