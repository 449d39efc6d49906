/*
 * Turns the arguments of a script call into a statement with parameters, and the values a database
 * client hands back into script values. On the way out, QueryArgs checks the call and converts
 * arguments with GoValue; on the way back, ScriptValue visits a Cell with ToScript and recurses
 * into lists and maps. RowBuilder and NewRowsInstance pack converted values into rows and into the
 * object a script works with. Times become text through FormatTime, which does its calendar
 * arithmetic in 64-bit day counts.
 */
#include "connect/sql.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "stdlib/args.h"

namespace tavik::connect {

using runtime::Value;
using runtime::ValueKind;

// The result is a view that owns no text, so copy it if it must outlive the options. An empty text
// still counts as present.
std::optional<std::string_view> OptionText(const runtime::Object& options, std::string_view key) {
  const Value* v = options.Get(key);
  if (!v || !(v->is(ValueKind::Str) || v->is(ValueKind::Raw))) return std::nullopt;
  return v->text();
}

// Nothing is converted: a float or a numeric text such as "5" gives nullopt.
std::optional<int64_t> OptionInt(const runtime::Object& options, std::string_view key) {
  const Value* v = options.Get(key);
  if (!v || !v->is(ValueKind::Int)) return std::nullopt;
  return v->int_value();
}

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

base::Result<Statement> QueryArgs(const runtime::Context& ctx, std::string_view name,
                                  runtime::Args args) {
  // The count is checked first, so args[0] exists when it is read below; -1 sets no upper limit.
  if (auto st = stdlib::WantArgs(ctx, name, args, 1, -1); !st) return st.error();
  auto text = stdlib::ArgText(ctx, name, args, 0);
  if (!text) return text.error();
  Statement s;
  s.text = std::string(*text);
  for (size_t i = 1; i < args.size(); ++i) {
    if (const runtime::Array* list = args[i].AsArray()) {
      // An empty array adds no parameter at all, and an array inside this one reaches GoValue
      // whole and becomes its display text.
      for (const Value& item : list->Items) s.params.push_back(GoValue(item));
    } else {
      s.params.push_back(GoValue(args[i]));
    }
  }
  return s;
}

Param GoValue(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Str:
    case ValueKind::Raw:
      return std::string(v.text());
    case ValueKind::Int:
      return v.int_value();
    case ValueKind::Float:
      return v.float_value();
    case ValueKind::Bool:
      return v.bool_value();
    case ValueKind::Null:
    case ValueKind::Absent:
      return std::monostate{};
    default:
      return v.Display();
  }
}

namespace {

std::string UuidText(const Uuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < u.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, which groups the 32 digits as 8-4-4-4-12 and makes
    // 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 15]);
  }
  return out;
}

// Overloads for text, lists and maps take non-const references so that they can move the contents
// out of the cell.
struct ToScript {
  Value operator()(std::monostate) const { return Value::Null(); }
  Value operator()(int64_t i) const { return runtime::NewInt(i); }
  Value operator()(double d) const { return Value::Float(d); }
  Value operator()(bool b) const { return Value::Bool(b); }
  Value operator()(std::string& s) const { return runtime::NewStr(std::move(s)); }
  Value operator()(Bytes& b) const { return runtime::NewStr(std::move(b.data)); }
  Value operator()(const Uuid& u) const { return runtime::NewStr(UuidText(u)); }
  Value operator()(const TimePoint& t) const { return runtime::NewStr(FormatTime(t)); }
  Value operator()(CellList& list) const {
    std::vector<Value> items;
    items.reserve(list.size());
    for (Cell& c : list) items.push_back(ScriptValue(std::move(c)));
    return Value(runtime::NewArray(std::move(items)));
  }
  Value operator()(CellMap& map) const {
    // The sort is stable so that equal keys stay in delivery order and the one delivered last is
    // set last.
    std::stable_sort(map.begin(), map.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto obj = runtime::NewObject();
    for (auto& [key, cell] : map) obj->Set(key, ScriptValue(std::move(cell)));
    return Value(std::move(obj));
  }
  // Unsigned values become decimal text, small ones too, since the largest do not fit in int64_t.
  // They need at most 20 digits, and to_chars adds no terminator, hence the explicit length.
  Value operator()(uint64_t u) const {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    return runtime::NewStr(std::string_view(buf, r.ptr - buf));
  }
  Value operator()(Value& v) const { return std::move(v); }
};

}  // namespace

Value ScriptValue(Cell cell) { return std::visit(ToScript{}, cell.v); }

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays within 0-399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date y is
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

namespace {

// The date of the proleptic Gregorian calendar that lies `days` days after 1970-01-01.
void CivilFromDays(int64_t days, int64_t& y, int64_t& m, int64_t& d) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era: doe 146096 gives 145999 / 365 = 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

}  // namespace

std::string FormatTime(const TimePoint& t) {
  // Any point in time is shown, however far: the calendar is computed here, not by gmtime.
  int64_t offset = t.offset_seconds;
  int64_t local;
  if (__builtin_add_overflow(t.unix_seconds, offset, &local)) {
    local = t.unix_seconds;  // only at the very ends of the range: shown in UTC instead
    offset = 0;
  }
  int64_t days = local / 86400, secs = local % 86400;
  // The remainder is negative before 1970: local -1 gives days 0 and secs -1, which become day -1
  // and 86399, or 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t year, month, day;
  CivilFromDays(days, year, month, day);
  std::string out = base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, secs / 3600,
                                  secs / 60 % 60, secs % 60);
  if (offset == 0) return out + "Z";
  // The offset was widened to 64 bits above, so negating even INT32_MIN cannot overflow.
  const int64_t off = offset < 0 ? -offset : offset;
  out += base::Sprintf("%s%02d:%02d", offset < 0 ? "-" : "+", off / 3600, off / 60 % 60);
  return out;
}

// Rows follow the columns: missing values become null and surplus ones are ignored. The builder is
// unchanged, so it can build any number of rows.
Value RowBuilder::Build(std::vector<Value> values) const {
  auto row = runtime::NewObject();
  for (size_t i = 0; i < columns_.size(); ++i) {
    row->Set(columns_[i], i < values.size() ? std::move(values[i]) : Value::Null());
  }
  return Value(std::move(row));
}

runtime::Ref<runtime::Instance> NewRowsInstance(std::vector<Value> rows) {
  auto inst = runtime::NewInstance("postgres_rows");
  // Counted before the rows are moved into the array.
  const int64_t count = static_cast<int64_t>(rows.size());
  auto items = runtime::NewArray(std::move(rows));
  // The field and both methods share this one array, so changes made to it show up in to_array and
  // first; length is a number fixed here.
  inst->Fields->Set("items", Value(items));
  inst->Fields->Set("length", runtime::NewInt(count));
  // The methods read the list through the Native's receiver so that tracing sees it.
  inst->Methods["to_array"] = Value(runtime::NewBoundNative(
      "postgres.rows.to_array", Value(items),
      [](const runtime::Context& ctx, const Value& bound,
         runtime::Args args) -> base::Result<Value> {
        constexpr std::string_view kName = "postgres.rows.to_array";
        if (auto st = stdlib::WantArgs(ctx, kName, args, 0, 1); !st) return st.error();
        const auto& own = bound.AsArray()->Items;
        // Without an argument the caller gets a new array, so adding to it leaves the rows object
        // alone.
        if (args.empty()) return Value(runtime::NewArray(own));
        runtime::Array* target = args[0].AsArray();
        if (!target)
          return ctx.Errorf("%s bir dizi bekler, %s verildi", kName, args[0].Type().String());
        // Checked before anything is appended, so a refused target keeps its contents.
        if (target->Frozen()) return runtime::FrozenError(ctx.Pos());
        // Copy first: the target may be the list itself.
        std::vector<Value> copy = own;
        target->Items.insert(target->Items.end(), copy.begin(), copy.end());
        return args[0];
      }));
  inst->Methods["first"] = Value(runtime::NewBoundNative(
      "postgres.rows.first", Value(items),
      [](const runtime::Context&, const Value& bound, runtime::Args) -> base::Result<Value> {
        const auto& own = bound.AsArray()->Items;
        // An empty result gives null, not an error.
        return own.empty() ? Value::Null() : own.front();
      }));
  return inst;
}

}  // namespace tavik::connect
