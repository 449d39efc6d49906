#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "runtime/value.h"

// What the SQL connectors share: reading a statement and its parameters from a call, turning
// script values into statement parameters and values delivered by a client into script values,
// and the rows object that a query leaves behind.
namespace tavik::connect {

// One statement parameter, always bound by the server and never spliced into the text.
using Param = std::variant<std::monostate /* NULL */, std::string, int64_t, double, bool>;

// The statement text and its flattened parameters.
struct Statement {
  std::string text;
  std::vector<Param> params;
};

// A point in time: seconds since 1970-01-01T00:00:00Z and the zone offset it is shown with.
struct TimePoint {
  int64_t unix_seconds = 0;
  int32_t offset_seconds = 0;
};

// Bytes that are not text to the client (a byte string), kept apart from text for clarity only:
// both become a text value.
struct Bytes {
  std::string data;
};

// A 16-byte identifier.
using Uuid = std::array<uint8_t, 16>;

struct Cell;
using CellList = std::vector<Cell>;
using CellMap = std::vector<std::pair<std::string, Cell>>;

// A value as a database client delivers it, before it becomes a script value. A value the
// client renders itself (a numeric, an interval) arrives already rendered, as Text.
struct Cell {
  std::variant<std::monostate /* NULL */, int64_t, double, bool, std::string, Bytes, Uuid,
               TimePoint, CellList, CellMap, uint64_t, runtime::Value /* decoded already */>
      v;
};

// An option's text (a Str or a Raw); absent when missing or of another kind.
std::optional<std::string_view> OptionText(const runtime::Object& options, std::string_view key);
// An option's integer; absent when missing or of another kind.
std::optional<int64_t> OptionInt(const runtime::Object& options, std::string_view key);
// Empty after trimming white space.
bool IsBlank(std::string_view s);

// args[0] is the statement text; every further argument is a parameter, and an array gives its
// items (one level only). `name` is the method name used in argument messages.
base::Result<Statement> QueryArgs(const runtime::Context& ctx, std::string_view name,
                                  runtime::Args args);

// A script value as a parameter; values with no parameter form go as their display text.
Param GoValue(const runtime::Value& v);

// A delivered value as a script value (maps get their keys in ascending byte order).
runtime::Value ScriptValue(Cell cell);

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar; exact for years
// within ±10^12 (every year whose seconds since 1970 fit in 64 bits), month 1-12, day 1-31.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);

// RFC 3339 with whole seconds and the offset ("Z" for UTC), for any point in time.
std::string FormatTime(const TimePoint& t);

// The rows object of a query: fields `items` and `length`, methods `to_array` and `first`.
runtime::Ref<runtime::Instance> NewRowsInstance(std::vector<runtime::Value> rows);

// A row object under construction: column names fixed once, values set in column order.
class RowBuilder {
 public:
  explicit RowBuilder(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  size_t Width() const { return columns_.size(); }
  // A new row object; a later column of an earlier column's name replaces its value in place.
  runtime::Value Build(std::vector<runtime::Value> values) const;

 private:
  std::vector<std::string> columns_;
};

}  // namespace tavik::connect
