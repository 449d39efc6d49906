// Tables, JSON lines and CSV from statement results.
#include "kovra/tools/render.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>

#include "base/floattext.h"
#include "base/jsonstring.h"
#include "base/utf8.h"

namespace kovra::tools {
namespace {

using tavik::base::AppendJSONString;

// Writes a typed cell as a JSON value. JSON has no number for NaN or the infinities, so these
// become quoted strings and the line still parses. The visitor needs an overload that fits each
// alternative of Cell, or std::visit won't compile.
void AppendCell(std::string& out, const Cell& c) {
  struct V {
    std::string& out;
    void operator()(std::monostate) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(int64_t v) { out += std::to_string(v); }
    void operator()(uint64_t v) { out += std::to_string(v); }
    void operator()(double v) {
      if (std::isfinite(v)) {
        tavik::base::AppendFloatText(out, v);
      } else {
        AppendJSONString(out, std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity"));
      }
    }
    void operator()(const std::string& s) { AppendJSONString(out, s); }
  };
  std::visit(V{out}, c);
}

// Quotes a field only if it holds a comma, a quote or a line end, and doubles inner quotes: a"b
// becomes "a""b". Everything else passes through unchanged, including an empty field.
std::string CSVField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string CSVRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += CSVField(fields[i]);
  }
  return out + "\n";
}

// A cell on one line: line ends and tabs shown as escapes, so rows stay one line each.
std::string OneLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

size_t DisplayWidth(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    const auto d = tavik::base::DecodeRune(s, i);
    // A width of zero or less adds nothing to the sum.
    const int cw = utf8proc_charwidth(static_cast<utf8proc_int32_t>(d.rune));
    w += cw > 0 ? size_t(cw) : 0;
    // Moves on by at least one byte, so the loop ends even if the decoder reports a size of zero.
    i += d.size > 0 ? size_t(d.size) : 1;
  }
  return w;
}

// Works in two passes, because a column's width is known only after its last cell has been seen.
// The header decides the number of columns: a short row is filled with empty cells, and surplus
// cells are dropped.
std::string Table(const std::vector<std::string>& columns,
                  const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  std::vector<size_t> width(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) width[c] = DisplayWidth(columns[c]);
  for (const auto& row : rows) {
    auto& line = cells.emplace_back();
    for (size_t c = 0; c < columns.size(); ++c) {
      line.push_back(OneLine(c < row.size() ? row[c] : ""));
      // Measured after the escaping, which makes a text longer: a, line feed, b takes four columns
      // once shown as a\nb.
      width[c] = std::max(width[c], DisplayWidth(line.back()));
    }
  }
  auto put = [&](const std::vector<std::string>& fields) {
    std::string out;
    for (size_t c = 0; c < fields.size(); ++c) {
      if (c > 0) out += " | ";
      out += fields[c];
      // The width is the maximum over these same texts, so the difference is never negative. The
      // last column needs no padding.
      if (c + 1 < fields.size()) out.append(width[c] - DisplayWidth(fields[c]), ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = put(columns);
  for (size_t c = 0; c < columns.size(); ++c) {
    // As wide as the " | " between fields, which puts each plus sign under a bar: widths 2 and 3
    // give ---+----.
    if (c > 0) out += "-+-";
    out.append(width[c], '-');
  }
  out += "\n";
  for (const auto& line : cells) out += put(line);
  return out;
}

std::string Render(const StatementResult& r, Format f) {
  switch (f) {
    case Format::kTable: {
      std::string out;
      // A message such as "3 row(s)" is a count and goes below the table in parentheses; other
      // messages go above it.
      const bool counted = r.Message.ends_with(" row(s)");
      if (!r.Message.empty() && !counted) out += r.Message + "\n";
      if (!r.Columns.empty()) out += Table(r.Columns, r.Rows);
      if (counted) out += "(" + r.Message + ")\n";
      return out;
    }
    case Format::kCSV: {
      if (r.Columns.empty()) return "";
      std::string out = CSVRecord(r.Columns);
      for (const auto& row : r.Rows) out += CSVRecord(row);
      return out;
    }
    case Format::kJSON: {
      std::string out = "{\"statement\":";
      AppendJSONString(out, r.Statement);
      out += ",\"message\":";
      AppendJSONString(out, r.Message);
      out += ",\"columns\":[";
      for (size_t c = 0; c < r.Columns.size(); ++c) {
        if (c > 0) out += ',';
        AppendJSONString(out, r.Columns[c]);
      }
      out += "],\"rows\":[";
      // Typed values are used only if there is one list of them for each row, which makes
      // Values[i] valid below. A row whose list is too short falls back to the display text, as a
      // JSON string, for the cells it lacks.
      const bool typed = !r.Values.empty() && r.Values.size() == r.Rows.size();
      for (size_t i = 0; i < r.Rows.size(); ++i) {
        if (i > 0) out += ',';
        out += '[';
        for (size_t c = 0; c < r.Rows[i].size(); ++c) {
          if (c > 0) out += ',';
          if (typed && c < r.Values[i].size()) {
            AppendCell(out, r.Values[i][c]);
          } else {
            AppendJSONString(out, r.Rows[i][c]);
          }
        }
        out += ']';
      }
      out += "],\"rows_affected\":" + std::to_string(r.RowsAffected) + "}\n";
      return out;
    }
  }
  // Reached only with a value outside the enumerators, since each case returns.
  return "";
}

}  // namespace kovra::tools
