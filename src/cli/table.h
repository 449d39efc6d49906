#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tavik::cli {

// Rows as aligned columns: each column as wide as its widest cell plus two blanks, cells
// left-aligned, the last cell of a row written without padding; one line per row.
std::string FormatTable(const std::vector<std::vector<std::string>>& rows);

// Whole seconds as hours, minutes and seconds without leading zero units: 45s, 2m5s, 1h0m7s.
std::string DurationText(std::chrono::seconds d);

}  // namespace tavik::cli
