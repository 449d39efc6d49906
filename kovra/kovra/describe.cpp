// The description of a schema (or of the system schema `privileges`) as tables of text.
#include <ctime>

#include "base/format.h"
#include "kovra/catalog/errcode.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/describe.h"
#include "kovra/table/table.h"

namespace kovra {
using tavik::base::Errorf;
using tavik::base::Sprintf;

// Fractions of a minute are cut off, not rounded: 14:30:59 shows as 14:30. localtime_r fills the
// tm on this stack, so descriptions running side by side under the shared lock do not share a
// result buffer.
std::string LocalMinute(const catalog::Instant& t) {
  std::time_t secs = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

namespace {

// Uses gmtime_r so that a boundary names the same day whatever zone the server runs in. The time
// of day is dropped: 86399 gives 1970-01-01 and 86400 gives 1970-01-02.
std::string UTCDay(int64_t seconds) {
  std::time_t secs = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Decimal is tested first, so it shows precision and scale, as in decimal(10,2), even if a maximum
// length is set. For other types a length of 0 or less means that none is shown.
std::string FieldType(const catalog::Field& f) {
  if (f.type == "decimal") return Sprintf("decimal(%d,%d)", f.precision, f.scale);
  if (f.max_length > 0) return Sprintf("%s(%d)", f.type, f.max_length);
  return f.type;
}

// The order decides which form wins: a function such as now() goes before null, and null before
// the literal. No default gives an empty cell, and so does an empty literal.
std::string FieldDefault(const catalog::Field& f) {
  if (!f.default_value) return "";
  if (!f.default_value->func.empty()) return f.default_value->func + "()";
  if (f.default_value->null) return "null";
  return f.default_value->literal;
}

// The encoding utf8 and the format iso8601 are left out, so the cell names only what departs from
// them. A guid primary key gives "primary key; guid".
std::string FieldRules(const catalog::Field& f) {
  std::vector<std::string> rules;
  if (f.primary_key) rules.push_back("primary key");
  if (f.guid) rules.push_back("guid");
  if (f.autoincrement) rules.push_back("autoincrement");
  if (!f.encoding.empty() && f.encoding != "utf8") rules.push_back(f.encoding);
  if (!f.format.empty() && f.format != "iso8601") rules.push_back("format " + f.format);
  for (const auto& c : f.checks) rules.push_back(c.String());
  std::string out;
  for (size_t i = 0; i < rules.size(); ++i) out += (i ? "; " : "") + rules[i];
  return out;
}

// The caller must keep the catalog alive and unchanged during the call, as DescribeSchema does
// with its shared lock. The grants are gone through once per user and joined in catalog order, as
// in "sales:read, hr:write".
StatementResult Privileges(const catalog::Catalog& cat) {
  StatementResult r;
  r.Message = "system schema: users (passwords stored as argon2id hashes) and their grants";
  r.Columns = {"user", "created_at", "grants"};
  for (const auto& u : cat.privileges.users) {
    std::string grants;
    for (const auto& g : cat.privileges.grants) {
      if (g.user != u.name) continue;
      if (!grants.empty()) grants += ", ";
      grants += g.schema + ":" + g.permission.name;
    }
    if (grants.empty()) grants = "none (remote access denied)";
    r.Rows.push_back({u.name, LocalMinute(u.created_at), grants});
  }
  return r;
}

}  // namespace

std::string PartValue(const catalog::Partition& p, int64_t v, bool period) {
  if (!p.temporal) return std::to_string(v);
  if (!period) return UTCDay(v);
  // Whole days are tested first, so 2592000 gives 30d and 0 gives 0d, while 90000 falls through to
  // 25h0m0s.
  if (v % 86400 == 0) return Sprintf("%dd", v / 86400);
  // The remainder is taken before the division: for 5400, 5400 % 3600 is 1800 and 1800 / 60 is 30,
  // which gives 1h30m0s.
  const int64_t h = v / 3600, m = v % 3600 / 60, s = v % 60;
  if (h != 0) return Sprintf("%dh%dm%ds", h, m, s);
  if (m != 0) return Sprintf("%dm%ds", m, s);
  return Sprintf("%ds", s);
}

// The shared lock is held to the end because s points into the catalog behind cat_, which a
// publish may replace only under the exclusive lock.
Outcome<std::vector<StatementResult>> DB::DescribeSchema(std::string_view name) {
  std::shared_lock l(mu_);
  if (closed_) return ErrClosed;
  // Answered before the lookup, so this name always means the system schema here.
  if (name == "privileges") return std::vector<StatementResult>{Privileges(*cat_)};
  const catalog::Schema* s = cat_->FindSchema(name);
  if (s == nullptr) {
    return errcode::Wrap(errcode::kNotFound, Errorf("schema '%s' does not exist", name));
  }
  uint64_t rows = 0;
  size_t files = 0;
  // Rows and files are read in one transaction, so both figures describe the same state.
  Status st = View([&](storage::Tx& tx) -> Status {
    auto t = table::Table::Open(tx, *s);
    auto n = t.Count();
    if (!n) return n.error();
    rows = *n;
    files = t.Partitions().size();
    return {};
  });
  if (!st) return st.error();

  std::vector<StatementResult> out(1);
  // This reference points into out, and a later push_back may move the elements. Fill the field
  // table completely before adding another result.
  StatementResult& fields = out[0];
  fields.Message = Sprintf("schema %s (id %d, version %d, %d rows in %d partition file(s), created %s)",
                           s->name, s->id, s->version, rows, files, LocalMinute(s->created_at));
  fields.Columns = {"#", "field", "type", "null", "default", "rules"};
  for (const auto& f : s->fields) {
    fields.Rows.push_back({std::to_string(f.id), f.name, FieldType(f), f.nullable ? "yes" : "no",
                           FieldDefault(f), FieldRules(f)});
  }
  if (!s->indexes.empty()) {
    StatementResult idx;
    idx.Columns = {"index", "field", "unique", "type"};
    for (const auto& i : s->indexes) {
      idx.Rows.push_back({i.name, i.field, i.unique ? "yes" : "no", i.type});
    }
    out.push_back(std::move(idx));
  }
  if (s->partition) {
    const catalog::Partition& p = *s->partition;
    StatementResult parts;
    parts.Message = Sprintf("partitioned by %s: range, every %s from %s", p.field,
                            PartValue(p, p.period, true), PartValue(p, p.start, false));
    parts.Columns = {"range", "location", "credential"};
    for (const auto& pl : s->distribution) {
      // Ranges include their start and exclude their end: a plain partition from 0 to 100 shows as
      // [0, 100). A placement without an end runs to ∞.
      std::string range = "[" + PartValue(p, pl.start, false) + ", " +
                          (pl.end ? PartValue(p, *pl.end, false) : std::string("∞")) + ")";
      std::string where = pl.location.kind == "file"     ? "file " + pl.location.path
                          : pl.location.kind == "remote" ? "remote " + pl.location.address
                                                         : pl.location.kind;
      parts.Rows.push_back({range, where, pl.credential});
    }
    // A partitioned schema without placements still gets one row, so the table does not look
    // empty.
    if (s->distribution.empty()) parts.Rows.push_back({"all", "local", ""});
    out.push_back(std::move(parts));
  }
  return out;
}

}  // namespace kovra
