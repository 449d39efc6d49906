/*
 * Lays out rows as aligned text columns, measuring all rows before writing any, and formats
 * durations.
 */
#include "cli/table.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"

namespace tavik::cli {

std::string FormatTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // The last cell sets no width, and i + 1 keeps an empty row from wrapping below zero.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], base::RuneCount(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] + 2 - base::RuneCount(row[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

std::string DurationText(std::chrono::seconds d) {
  int64_t s = d.count();
  std::string sign = s < 0 ? "-" : "";
  if (s < 0) s = -s;
  // 3607 gives h 1, m 60 % 60 = 0 and sec 7: 1h0m7s.
  const int64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return base::Sprintf("%s%dh%dm%ds", sign, h, m, sec);
  if (m > 0) return base::Sprintf("%s%dm%ds", sign, m, sec);
  return base::Sprintf("%s%ds", sign, sec);
}

}  // namespace tavik::cli
