#include "kovraconn/result.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "connect/sql.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/freeze.h"
#include "runtime/object.h"
#include "stdlib/args.h"
#include "stdlib/json.h"

namespace tavik::kovraconn {

using runtime::Value;

Value CellValue(const kovra::Cell& cell) {
  struct V {
    Value operator()(std::monostate) const { return Value::Null(); }
    Value operator()(bool b) const { return Value::Bool(b); }
    Value operator()(int64_t i) const { return runtime::NewInt(i); }
    Value operator()(uint64_t u) const {
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value::Str(std::to_string(u));
      }
      return runtime::NewInt(static_cast<int64_t>(u));
    }
    Value operator()(double d) const { return Value::Float(d); }
    Value operator()(const std::string& s) const { return Value::Str(s); }
  };
  return std::visit(V{}, cell);
}

namespace {

// True when no column name repeats, so a row's cells append without a search for their key.
bool DistinctNames(const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

// One cell into a row object: appended when the names are distinct, else set (a repeated name
// keeps its first place and takes the last value).
void PutCell(runtime::Object& obj, bool distinct, const std::string& name, Value v) {
  if (distinct) {
    obj.AppendNew(name, std::move(v));
  } else {
    obj.Set(std::string_view(name), std::move(v));
  }
}

// A typed cell as a row's value. A column's text that repeats the row above's (a batch's time,
// a status) shares that row's value instead of a copy of its own: texts are immutable to
// scripts. `prev` is the column's value in the row above.
template <class T>
Value RowCell(Value& prev, T v) {
  if constexpr (std::is_same_v<T, std::string_view>) {
    if (prev.is(runtime::ValueKind::Str) && prev.text() == v) return prev;
    prev = Value::Str(v);
    return prev;
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    return Value::Null();
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return Value::Float(v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return CellValue(kovra::Cell(v));
  } else {
    return runtime::NewInt(v);
  }
}

}  // namespace

void RowCollector::Start(const std::vector<std::string>& columns) {
  if (keys_) {
    later_ = true;
    return;
  }
  keys_.emplace(columns);
  above_.assign(columns.size(), Value());
}

void RowCollector::Expect(size_t rows) {
  if (!later_) rows_.reserve(rows);
}

void RowCollector::Row(std::span<const kovra::CellView> cells) {
  if (later_ || !keys_) return;
  rows_.push_back(Value(runtime::Object::FromRow(*keys_, [&](size_t j) {
    if (j >= cells.size()) return Value::Null();  // a row has a cell per column
    return std::visit([&](auto v) { return RowCell(above_[j], v); }, cells[j]);
  })));
}

std::vector<Value> RowCollector::Take(const kovra::StatementResult& result) {
  if (!keys_) return ResultRows(result);
  return std::move(rows_);
}

std::vector<Value> ResultRows(const kovra::StatementResult& r) {
  std::vector<Value> rows;
  if (!r.Cells.Empty()) {
    const kovra::Packed& cells = r.Cells;
    const size_t width = std::min(r.Columns.size(), cells.Width());
    const runtime::RowKeys keys(
        std::vector<std::string>(r.Columns.begin(), r.Columns.begin() + width));
    rows.reserve(cells.RowCount());
    std::vector<Value> above(width);
    for (size_t i = 0; i < cells.RowCount(); ++i) {
      rows.push_back(Value(runtime::Object::FromRow(keys, [&](size_t j) {
        return cells.Read(i, j, [&](auto v) { return RowCell(above[j], v); });
      })));
    }
    return rows;
  }
  const bool distinct = DistinctNames(r.Columns);
  // A read's rows may come as typed values alone; other answers come as texts alone.
  const size_t n = std::max(r.Rows.size(), r.Values.size());
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto obj = runtime::NewObject();
    obj->Reserve(r.Columns.size());
    const auto* typed = i < r.Values.size() ? &r.Values[i] : nullptr;
    for (size_t j = 0; j < r.Columns.size(); ++j) {
      if (typed && j < typed->size()) {
        PutCell(*obj, distinct, r.Columns[j], CellValue((*typed)[j]));
      } else if (i < r.Rows.size() && j < r.Rows[i].size()) {
        const std::string& text = r.Rows[i][j];
        PutCell(*obj, distinct, r.Columns[j], text == "null" ? Value::Null() : Value::Str(text));
      }
    }
    rows.push_back(Value(std::move(obj)));
  }
  return rows;
}

base::Result<Value> RowsToArray(const runtime::Context& ctx, std::string_view name,
                                const std::vector<Value>& rows, runtime::Args args) {
  if (auto st = stdlib::WantArgs(ctx, name, args, 0, 1); !st) return st.error();
  if (args.empty()) return Value(runtime::NewArray(rows));
  runtime::Array* target = args[0].AsArray();
  if (!target) return ctx.Errorf("%s bir dizi bekler, %s verildi", name, args[0].Type().String());
  if (target->Frozen()) return runtime::FrozenError(ctx.Pos());
  std::vector<Value> copy = rows;
  target->Items.insert(target->Items.end(), copy.begin(), copy.end());
  return args[0];
}

base::Result<Value> JSONText(const runtime::Context& ctx, const Value& v) {
  std::string json;
  if (auto st = stdlib::EncodeJSON(ctx, json, v); !st) return st.error();
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return Value::Raw(std::move(out));
}

size_t RowCount(const kovra::StatementResult& r) {
  if (r.Later) return r.Later->RowCount();
  if (!r.Cells.Empty()) return r.Cells.RowCount();
  return std::max(r.Rows.size(), r.Values.size());
}

namespace {

// A result's rows as the database handed them over, made into row objects by the first method
// that reads them: a write's result is mostly asked for its count alone. The list they go into
// is the methods' bound value; rows made into a list that was shared or frozen meanwhile (the
// result kept by services.once) are shared or frozen as the list's earlier rows would have been.
class LazyRows {
 public:
  explicit LazyRows(kovra::StatementResult answer) : answer_(std::move(answer)) {}

  // Errors: a write's rows kept for later that could not be read back.
  base::Result<const std::vector<Value>*> Items(const Value& bound) {
    runtime::Array* list = bound.AsArray();
    std::lock_guard lock(mu_);
    if (answer_) {
      if (auto st = kovra::query::Realize(*answer_); !st) return st.error();
      std::vector<Value> rows = ResultRows(*answer_);
      answer_.reset();
      for (const Value& row : rows) {
        if (list->Frozen()) {
          runtime::FreezeValue(row);
        } else {
          runtime::ShareInto(*list, row);
        }
      }
      list->Items = std::move(rows);
    }
    return &list->Items;
  }

 private:
  std::mutex mu_;
  std::optional<kovra::StatementResult> answer_;  // until the rows are made
};

// The result object over the row list `list`; `lazy` makes its rows on first use.
Value MakeResult(bool single, const kovra::StatementResult& result, size_t length,
                 runtime::Ref<runtime::Array> rows, std::shared_ptr<LazyRows> lazy) {
  auto inst = runtime::NewInstance("kovra_result");
  auto columns = runtime::NewArray();
  for (const auto& c : result.Columns) columns->Items.push_back(Value::Str(c));
  inst->Fields->Set("columns", Value(columns));
  inst->Fields->Set("length", runtime::NewInt(static_cast<int64_t>(length)));
  inst->Fields->Set("affected", runtime::NewInt(result.RowsAffected));
  inst->Fields->Set("message", Value::Str(result.Message));
  const Value self(inst);
  // The methods reach the row list through their bound value so that tracing sees it.
  const Value list(rows);
  auto items = [lazy](const Value& bound) -> base::Result<const std::vector<Value>*> {
    if (lazy) return lazy->Items(bound);
    return &bound.AsArray()->Items;
  };
  inst->Methods["to_array"] = Value(runtime::NewBoundNative(
      "kovra.result.to_array", list,
      [items](const runtime::Context& ctx, const Value& bound,
              runtime::Args args) -> base::Result<Value> {
        auto rows = items(bound);
        if (!rows) return rows.error();
        return RowsToArray(ctx, "kovra.result.to_array", **rows, args);
      }));
  auto first = [items](const runtime::Context&, const Value& bound,
                       runtime::Args) -> base::Result<Value> {
    auto rows = items(bound);
    if (!rows) return rows.error();
    return (*rows)->empty() ? Value::Null() : (*rows)->front();
  };
  inst->Methods["to_object"] =
      Value(runtime::NewBoundNative("kovra.result.to_object", list, first));
  inst->Methods["first"] = Value(runtime::NewBoundNative("kovra.result.first", list, first));
  inst->Methods["to_json"] = Value(
      runtime::NewBoundNative("kovra.result.to_json", list,
                              [single, items](const runtime::Context& ctx, const Value& bound,
                                              runtime::Args) -> base::Result<Value> {
                                auto got = items(bound);
                                if (!got) return got.error();
                                const std::vector<Value>& rows = **got;
                                if (!single) return JSONText(ctx, Value(runtime::NewArray(rows)));
                                return JSONText(ctx, rows.empty() ? Value::Null() : rows.front());
                              }));
  // Bound on each access: bound here, the method would hold its own object in a cycle that
  // only the run's end frees (a loop of inserts would grow until then).
  inst->Methods["commit"] = Value(runtime::NewReceiverNative(
      runtime::StaticName{"kovra.result.commit"},
      [](const runtime::Context&, const Value& bound, runtime::Args) -> base::Result<Value> {
        return bound.absent() ? Value::Null() : bound;
      }));
  return self;
}

}  // namespace

Value NewResult(bool single, kovra::StatementResult result) {
  const size_t length = RowCount(result);
  kovra::StatementResult head;
  head.Columns = result.Columns;
  head.RowsAffected = result.RowsAffected;
  head.Message = result.Message;
  return MakeResult(single, head, length, runtime::NewArray(),
                    std::make_shared<LazyRows>(std::move(result)));
}

Value NewResult(bool single, const kovra::StatementResult& result, std::vector<Value> rows) {
  const size_t length = rows.size();
  return MakeResult(single, result, length, runtime::NewArray(std::move(rows)), nullptr);
}

}  // namespace tavik::kovraconn
