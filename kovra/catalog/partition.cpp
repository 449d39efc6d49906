// set_partition and set_distribution steps of create_schema.
#include "base/utf8.h"
#include "kovra/catalog/compile.h"
#include "kovra/catalog/names.h"
#include "kovra/catalog/readers.h"

namespace kovra::catalog {

namespace base = tavik::base;
using kovql::Errorf;
using kovql::Kind;
using kovql::Value;

namespace {

// Duration values carry nanoseconds, while a temporal partition keeps its start and period in
// seconds; these constants bridge the two.
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kHour = 3600 * kNanosPerSecond;

bool TemporalPartitionType(std::string_view t) {
  return t == "date" || t == "datetime" || t == "timestamp";
}

// One range boundary: a whole number, or a date string read as Unix seconds.
base::Result<int64_t> Boundary(const Partition& p, const Schema& s, const Value& v) {
  // The result has the unit of p.start, either a plain integer or Unix seconds, so OnBoundary can
  // subtract the two directly.
  if (!p.temporal) return readers::AsInt(v, "range boundary");
  if (v.kind != Kind::kString) {
    return Errorf(v.pos, "date boundary must be a string such as '2026-07-01'");
  }
  // The text is parsed by the type of the partition field, as CompilePartition does for start;
  // reading the two by different types could shift a boundary off the grid.
  const Field* f = s.FindField(p.field);
  base::Result<Instant> t = ParseTemporalISO(f ? f->type : "date", v.text);
  if (!t.ok()) return Errorf(v.pos, "%s", t.error().Message());
  return t->seconds;
}

// True when value = start + n * period for a whole n; computed wide, so no extreme overflows.
bool OnBoundary(const Partition& p, int64_t value) {
  // With start 100 and period 50, the value 250 gives 150 % 50 = 0 and passes, while 260 leaves 10
  // and fails. Values below start pass too when they are whole periods away: 0 gives -100 % 50 =
  // 0. The period is tested first so that a zero never reaches the division.
  const __int128 diff = static_cast<__int128>(value) - p.start;
  return p.period > 0 && diff % p.period == 0;
}

// host:port or [host]:port with a non-empty host and a port from 1 to 65535.
bool ValidRemote(std::string_view addr) {
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    // The colon must directly follow the bracket, so '[::1]:7070' splits into host '::1' and port
    // '7070', while '[::1]' and '[::1]7070' are refused.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.find(':');
    // A second colon is refused because an IPv6 address without brackets leaves unclear where the
    // host ends and the port begins.
    if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
      return false;
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  }
  // Five digits at most keep n at or below 99999, so the sum below cannot overflow. Leading zeros
  // are accepted: '00080' is port 80.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  int64_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

// The one non-empty string argument of file(...) or remote(...).
base::Result<const Value*> OneString(const Value& call) {
  // The returned pointer refers to an element of call, so call must outlive it. Trimming serves
  // only the emptiness test; the caller gets the text with its spaces.
  if (call.elems.size() != 1) return Errorf(call.pos, "%s() takes one string", call.text);
  const Value& arg = call.elems[0];
  if (arg.kind != Kind::kString || base::TrimSpace(arg.text).empty()) {
    return Errorf(arg.pos, "%s() takes a non-empty string", call.text);
  }
  return &arg;
}

}  // namespace

// Reads a step of the form {field: {strategy, period, start}} and stops at the first error.
// Options may come in any order, so the loop only records which were seen, and the required ones
// are checked after it. The field must already be in schema, because its type decides how start
// and period are read.
base::Result<Partition> CompilePartition(const Schema& schema, const kovql::Step& step) {
  base::Result<const Value*> obj = readers::SingleObject(step);
  if (!obj.ok()) return obj.error();
  const Value& o = **obj;
  if (o.keys.size() != 1) {
    return Errorf(o.pos, "partition by exactly one field (composite partitioning is not supported yet)");
  }
  const Field* f = schema.FindField(o.keys[0]);
  if (!f) return Errorf(o.key_pos[0], "partition field '%s' is not in .fields()", o.keys[0]);
  if (!IsInt(f->type) && !TemporalPartitionType(f->type)) {
    return Errorf(o.key_pos[0], "range partitioning needs an integer or date field; '%s' is %s",
                  f->name, f->type);
  }
  const Value& opts = o.elems[0];
  if (opts.kind != Kind::kObject) {
    return Errorf(opts.pos, "partition spec must be an object: {strategy: range, period: ...}");
  }
  Partition p;
  p.field = f->name;
  // Set up front, so a spec may leave strategy out; the loop only refuses other values.
  p.strategy = "range";
  p.temporal = TemporalPartitionType(f->type);
  bool has_period = false, has_start = false;
  for (size_t n = 0; n < opts.keys.size(); ++n) {
    const std::string& key = opts.keys[n];
    const Value& v = opts.elems[n];
    if (key == "strategy") {
      // Both range and 'range' are accepted. A value that is neither a string nor a bare word
      // becomes an empty text and so fails the test below.
      const std::string* s = readers::AsName(v);
      const std::string text = s ? *s : std::string();
      if (text != "range") {
        return Errorf(v.pos, "partition strategy '%s' is not supported yet; only range", text);
      }
    } else if (key == "start") {
      has_start = true;
      if (!p.temporal) {
        base::Result<int64_t> start = readers::AsInt(v, "start");
        if (!start.ok()) return start.error();
        p.start = *start;
      } else {
        if (v.kind != Kind::kString) {
          return Errorf(v.pos, "start for a date field must be a date string such as '2026-01-01'");
        }
        base::Result<Instant> t = ParseTemporalISO(f->type, v.text);
        if (!t.ok()) return Errorf(v.pos, "%s", t.error().Message());
        p.start = t->seconds;
      }
    } else if (key == "period") {
      has_period = true;
      if (!p.temporal) {
        base::Result<int64_t> period = readers::AsInt(v, "period");
        if (!period.ok()) return period.error();
        if (*period < 1) return Errorf(v.pos, "period must be positive");
        p.period = *period;
      } else {
        if (v.kind != Kind::kDuration) {
          return Errorf(v.pos, "period for a date field must be a duration such as 180d or 4w");
        }
        // The one-hour minimum also keeps the division below from giving zero, which OnBoundary
        // would refuse for every value. 1h is stored as 3600; a fraction of a second is dropped.
        if (v.i < kHour) return Errorf(v.pos, "period must be at least 1h");
        p.period = v.i / kNanosPerSecond;
      }
    } else if (key == "private_key" || key == "use_remote_server" ||
               key == "remote_server_ip_tables") {
      return Errorf(opts.key_pos[n],
                    "'%s' belongs to .set_distribution(): partitioning says how data is split, "
                    "distribution says where each part lives",
                    key);
    } else {
      return Errorf(opts.key_pos[n], "unknown partition option '%s' (strategy, period, start)", key);
    }
  }
  if (!has_period) {
    return Errorf(opts.pos, "partition needs a period, e.g. period: 10000 or period: 180d");
  }
  // An integer partition may omit start and then keeps the default of Partition.
  if (p.temporal && !has_start) {
    return Errorf(opts.pos, "a date partition needs start, e.g. start: '2026-01-01'");
  }
  return p;
}

// The call name picks the kind, and only the matching member is filled: path for file, address for
// remote, neither for local.
base::Result<Location> CompileLocation(const Value& v) {
  if (v.kind != Kind::kCall) {
    return Errorf(v.pos, "location must be local(), file('path.kovp') or remote('host:port')");
  }
  Location loc;
  if (v.text == "local") {
    if (!v.elems.empty()) return Errorf(v.pos, "local() takes no arguments");
    loc.kind = "local";
    return loc;
  }
  if (v.text == "file") {
    base::Result<const Value*> arg = OneString(v);
    if (!arg.ok()) return arg.error();
    std::string path = (*arg)->text;
    // The extension is sought only after the last slash of either sort, so a dot in a directory
    // name does not count: 'data.v1/p0' becomes 'data.v1/p0.kovp', while 'p0.db' is refused.
    const size_t slash = path.find_last_of("/\\");
    const std::string_view base_name =
        std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    const size_t dot = base_name.rfind('.');
    if (dot == std::string_view::npos) {
      // Appending may move the buffer that base_name views, so base_name must not be read after
      // this.
      path += ".kovp";
    } else if (base_name.substr(dot) != ".kovp") {
      return Errorf((*arg)->pos, "partition files use %s (got %s)", ".kovp", base_name.substr(dot));
    }
    loc.kind = "file";
    loc.path = std::move(path);
    return loc;
  }
  if (v.text == "remote") {
    base::Result<const Value*> arg = OneString(v);
    if (!arg.ok()) return arg.error();
    if (!ValidRemote((*arg)->text)) {
      return Errorf((*arg)->pos, "remote address must be host:port, e.g. '10.0.0.12:7070'");
    }
    loc.kind = "remote";
    loc.address = (*arg)->text;
    return loc;
  }
  return Errorf(v.pos, "unknown location %s() (local, file, remote)", v.text);
}

// Returns the placements in ascending order without overlap, with every start and end on a
// partition boundary. Each range is read in full before its members are checked against each other
// and then against the range before it. Gaps between ranges are accepted.
base::Result<std::vector<Placement>> CompileDistribution(const Schema& schema,
                                                         const kovql::Step& step) {
  base::Result<const Value*> obj = readers::SingleObject(step);
  if (!obj.ok()) return obj.error();
  const Value& o = **obj;
  // The caller must have set schema.partition before this step is compiled; its field, start and
  // period drive all the checks below.
  const Partition& p = *schema.partition;
  if (o.keys.size() != 1 || o.keys[0] != p.field) {
    return Errorf(o.pos, "distribution must be keyed by the partition field: {'%s': [...]}", p.field);
  }
  const Value& list = o.elems[0];
  if (list.kind != Kind::kArray || list.elems.empty()) {
    return Errorf(list.pos,
                  "distribution takes a list of ranges: [{start: ..., end: ..., location: ...}]");
  }
  std::vector<Placement> out;
  for (size_t r = 0; r < list.elems.size(); ++r) {
    const Value& range = list.elems[r];
    if (range.kind != Kind::kObject) return Errorf(range.pos, "each range must be an object");
    Placement pl;
    bool has_start = false, has_location = false;
    for (size_t n = 0; n < range.keys.size(); ++n) {
      const std::string& key = range.keys[n];
      const Value& v = range.elems[n];
      if (key == "start" || key == "end") {
        base::Result<int64_t> b = Boundary(p, schema, v);
        if (!b.ok()) return b.error();
        // With both ends on the grid, a range covers whole periods, so no single part is divided
        // between two locations.
        if (!OnBoundary(p, *b)) {
          return Errorf(v.pos, "%s must fall on a partition boundary (start + n \u00d7 period)", key);
        }
        if (key == "start") {
          pl.start = *b;
          has_start = true;
        } else {
          pl.end = *b;
        }
      } else if (key == "location") {
        base::Result<Location> loc = CompileLocation(v);
        if (!loc.ok()) return loc.error();
        pl.location = std::move(loc.value());
        has_location = true;
      } else if (key == "credential") {
        const std::string* name = readers::AsName(v);
        if (!name) return Errorf(v.pos, "credential must be the name of a stored key");
        // The Error converts to true when it holds an error. Only the name is stored in the
        // placement, not the key.
        if (base::Error e = ValidName("credential", *name)) {
          return Errorf(v.pos, "%s", e.Message());
        }
        pl.credential = *name;
      } else if (key == "key" || key == "secret" || key == "password" || key == "private_key") {
        return Errorf(range.key_pos[n],
                      "never put keys in a schema: store the key in the system keychain and write "
                      "credential: 'name' instead");
      } else if (key == "gt" || key == "lt") {
        return Errorf(range.key_pos[n], "use start (inclusive) and end (exclusive)");
      } else {
        return Errorf(range.key_pos[n],
                      "unknown range option '%s' (start, end, location, credential)", key);
      }
    }
    if (!has_start || !has_location) return Errorf(range.pos, "each range needs start and location");
    // The end is exclusive, so an end equal to start would be an empty range.
    if (pl.end && *pl.end <= pl.start) return Errorf(range.pos, "end must be greater than start");
    if (!pl.end && r + 1 < list.elems.size()) {
      return Errorf(range.pos, "only the last range may leave end open");
    }
    // Checked after the loop because credential may be written before or after location.
    if (pl.location.kind == "remote" && pl.credential.empty()) {
      return Errorf(range.pos,
                    "a remote range needs credential: 'name' (a key stored in the system keychain)");
    }
    // Touching ranges are fine: an end of 10000 may be followed by a start of 10000. Comparing
    // with the previous range is enough, since each range ends after it starts and the list so far
    // is already in order.
    if (!out.empty() && (!out.back().end || *out.back().end > pl.start)) {
      return Errorf(range.pos, "ranges must be in order and must not overlap");
    }
    out.push_back(std::move(pl));
  }
  return out;
}

}  // namespace kovra::catalog
