#pragma once

// Statement results as people and programs read them: aligned tables, JSON lines or CSV.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/kovra/db.h"

namespace kovra::tools {

enum class Format { kTable, kJSON, kCSV };

// The text of one result:
// - table: the message (for a description, its title) above the columns, aligned by display
//   width, with a rule under the header; a read's row count after them;
// - JSON: one object per line with statement, message, columns, rows (typed values where the
//   result has them, else the display texts) and rows_affected;
// - CSV: the header and the rows as RFC 4180 fields, lines ending in a line feed as Unix tools
//   expect (no message); nothing for a result without columns.
std::string Render(const StatementResult& r, Format f);

// Aligned columns with a header and a rule under it, each line without trailing blanks.
std::string Table(const std::vector<std::string>& columns,
                  const std::vector<std::vector<std::string>>& rows);

// How many terminal columns a text takes (wide characters count two, combining marks none).
size_t DisplayWidth(std::string_view s);

}  // namespace kovra::tools
