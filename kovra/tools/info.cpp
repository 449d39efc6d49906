// The container report of `kovra info`.
#include "kovra/tools/info.h"

#include <cstdio>

#include "base/format.h"
#include "base/jsonstring.h"
#include "kovra/kovra/keys_source.h"

namespace kovra::tools {
namespace {

using tavik::base::AppendJSONString;
using tavik::base::Sprintf;

// The share as a percentage with one decimal: 3 of 4 gives "75.0%". A whole of zero gives "-"
// instead of a division by zero, so a schema without pages still gets a line.
std::string Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * double(part) / double(whole));
  return buf;
}

}  // namespace

// Divides by 1024 until the value is below 1024 or the unit is TiB. 1536 is divided once, giving v
// = 1.5 and u = 0, so "1.5 KiB"; 2048 TiB stays "2048.0 TiB", as there is no larger unit. The
// early return for small values matters: it guarantees at least one pass of the loop, so u is no
// longer -1 when it indexes units.
std::string ByteText(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = double(n);
  int u = -1;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

// Asks the database for its parts in turn and gives up with the first error, so a caller gets a
// full set of facts or none.
Outcome<InfoFacts> GatherInfo(DB& db) {
  auto stats = db.GetStats();
  if (!stats) return stats.error();
  auto figures = db.Figures();
  if (!figures) return figures.error();
  auto pool = db.Pool();
  if (!pool) return pool.error();
  return InfoFacts{db.Path(), std::move(*stats), std::move(*figures), *pool, db.GetEncryption()};
}

std::string InfoReport(const InfoFacts& facts, Format format) {
  const std::vector<SchemaFigures>* figures = &facts.schemas;
  const catalog::Pool* pool = &facts.pool;
  const EncryptionInfo& enc = facts.encryption;
  const Stats& s = facts.stats;
  // The free count is capped at the page count, so the subtraction can't fall below zero and turn
  // into a huge unsigned number.
  const uint64_t used = s.PageCount - std::min(s.PageCount, s.FreePages);

  // JSON carries sizes as plain byte counts, not as rounded texts, and returns here; the code
  // below serves the table and CSV.
  if (format == Format::kJSON) {
    std::string out = "{\"path\":";
    AppendJSONString(out, facts.path);
    out += ",\"page_size\":" + std::to_string(s.PageSize);
    out += ",\"encrypted\":";
    out += enc.Encrypted ? "true" : "false";
    out += ",\"key_source\":";
    AppendJSONString(out, enc.KeySource);
    out += Sprintf(",\"files\":%d,\"pages\":%d,\"free_pages\":%d,\"file_bytes\":%d,\"log_bytes\":%d",
                   s.Files, s.PageCount, s.FreePages, s.FileBytes, s.WALBytes);
    out += Sprintf(",\"users\":%d,\"schemas\":[", s.Users);
    for (size_t i = 0; i < figures->size(); ++i) {
      const SchemaFigures& f = (*figures)[i];
      out += i > 0 ? ",{\"name\":" : "{\"name\":";
      AppendJSONString(out, f.Name);
      out += Sprintf(",\"rows\":%d,\"files\":%d,\"pages\":%d,\"free_pages\":%d}", f.Rows, f.Files,
                     f.Pages, f.FreePages);
    }
    return out + "]}\n";
  }

  std::vector<std::vector<std::string>> about = {
      {"container", facts.path},
      {"pages", Sprintf("%d bytes each", s.PageSize)},
      {"encryption",
       enc.Encrypted ? enc.Algorithm + ", key from the " + enc.KeySource : std::string("none")},
      {"data files", Sprintf("%d file(s), %d pages, %s", s.Files, s.PageCount,
                             ByteText(s.FileBytes))},
      {"page fill", Sprintf("%s (%d free page(s))", Percent(used, s.PageCount), s.FreePages)},
      {"log", ByteText(uint64_t(s.WALBytes))},
      {"users", std::to_string(s.Users)},
      {"pool", Sprintf("%d connections, %d concurrent queries, %ds query timeout",
                       pool->max_connections, pool->max_concurrent_queries,
                       pool->query_timeout_seconds)},
  };
  std::string out;
  // Values start at column 12. Labels must be no longer than that: the subtraction is unsigned,
  // and a longer label would ask for an enormous padding string.
  for (const auto& kv : about) out += kv[0] + std::string(12 - kv[0].size(), ' ') + kv[1] + "\n";
  out += "\n";
  // CSV keeps only the schema table, so that its first line is the header.
  if (format == Format::kCSV) out.clear();
  std::vector<std::vector<std::string>> rows;
  for (const SchemaFigures& f : *figures) {
    // Size is the schema's pages times the page size; fill leaves out its free pages, so 10 pages
    // with 3 free show "70.0%".
    rows.push_back({f.Name, std::to_string(f.Rows), std::to_string(f.Files),
                    std::to_string(f.Pages), ByteText(f.Pages * uint64_t(s.PageSize)),
                    Percent(f.Pages - std::min(f.Pages, f.FreePages), f.Pages)});
  }
  // The message stays empty, so Render adds neither a title nor a row count.
  StatementResult r;
  r.Columns = {"schema", "rows", "files", "pages", "size", "fill"};
  r.Rows = std::move(rows);
  return out + Render(r, format);
}

}  // namespace kovra::tools
